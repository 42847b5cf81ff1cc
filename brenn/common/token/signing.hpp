// Room tokens: compact JSON Web Tokens (header.payload.signature, each URL-safe Base64 without padding)
// signed with Ed25519. The payload is the caller's text, signed byte for byte as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brenn/common/token/access_key.hpp"

namespace brenn::common::token {

enum class Algorithm { None, EdDSA };

const char* algorithm_name(Algorithm alg);  // "none", "EdDSA"

struct Header {
  Algorithm alg = Algorithm::None;
  std::optional<std::string> kid;
  friend bool operator==(const Header&, const Header&) = default;
};

// The header as written: {"alg":"EdDSA","kid":"..."} without white space; "kid" only when present.
std::string header_json(const Header& header);

// Signs `payload` with the key pair (alg "EdDSA"), or makes an unsigned token (alg "none", ending with
// ".") without one. `kid` only decides whether the header names a key id.
std::string sign_token(std::optional<std::string> kid, const std::optional<KeyPair>& key, std::string_view payload);

}  // namespace brenn::common::token
