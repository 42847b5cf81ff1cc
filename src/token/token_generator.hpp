// JorvTokenGenerator: an access key with the signing key read from it. Made only by generate() and
// from_access_key(); never changes afterwards.
#pragma once

#include <optional>
#include <string>

#include "brenn/common/token/access_key.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

// A text holding a secret: its bytes are wiped when it is released.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(); }

  const std::string& text() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

struct TokenGenerator {
  SecretText access_key;
  std::string key_id;
  std::optional<brenn::common::token::KeyPair> key_pair;
};

JORV_NATIVE_CLASS(TokenGenerator, TokenGenerator);

}  // namespace jorv
