// Broken invariants ("fatal errors") throw Panic. The Python layer catches it at every entry point and
// turns it into the module's PanicException; nothing lets it reach the C API or abort the process.
#pragma once

#include <exception>
#include <string>

// On a function that catches abi::__forced_unwind (to let a thread's forced unwinding go on): that
// "exception" has no object, so the reference the handler binds is null, which the undefined-behaviour
// sanitizer would stop at.
#define JORV_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace base {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace base
