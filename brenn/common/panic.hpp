// Broken invariants ("fatal errors") throw Panic. The Python layer catches it at every entry point and
// turns it into the module's PanicException; nothing lets it reach the C API or abort the process.
#pragma once

#include <exception>
#include <string>

namespace brenn::common {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void panic(std::string message) { throw Panic(std::move(message)); }

}  // namespace brenn::common
