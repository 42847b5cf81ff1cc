// The engine's way of failing: a text that names what was wrong (and, as it travels up, where).
#pragma once

#include <string>
#include <utility>

#include "base/result.hpp"

namespace enhancer::nn {

using base::Err;
using base::Result;
using base::Unit;

using Status = Result<Unit, std::string>;

inline Err<std::string> fail(std::string message) { return Err{std::move(message)}; }

}  // namespace enhancer::nn
