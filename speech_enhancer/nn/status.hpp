// The engine's way of failing: a text that names what was wrong (and, as it travels up, where).
#pragma once

#include <string>
#include <utility>

#include "base/result.hpp"

namespace enhancer::nn {

using Status = brenn::common::Result<brenn::common::Unit, std::string>;

inline brenn::common::Err<std::string> fail(std::string message) { return brenn::common::Err{std::move(message)}; }

}  // namespace enhancer::nn
