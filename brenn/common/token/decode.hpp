// Reading room tokens back: splitting, decoding, optional signature verification against known keys and
// optional checks of the claims (subject, audience, validity window with a leeway).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "brenn/common/token/claims.hpp"

namespace brenn::common::token {

using TokenKeyMap = std::unordered_map<std::string, std::optional<KeyPair>>;

struct TokenValidation {
  // Neither the signature nor the claims are checked.
  struct Unchecked {};
  // The claims are checked, the signature is not.
  struct ClaimsOnly {
    Audience expected_audience = Audience::Sfu;
    SignedDuration leeway;
  };
  // The signature is checked, the claims are not. `keys` must outlive the call.
  struct SignatureOnly {
    bool allow_unsigned = false;
    const TokenKeyMap* keys = nullptr;
  };
  // Both are checked.
  struct Full {
    Audience expected_audience = Audience::Sfu;
    bool allow_unsigned = false;
    SignedDuration leeway;
    const TokenKeyMap* keys = nullptr;
  };
  std::variant<Unchecked, ClaimsOnly, SignatureOnly, Full> form;
};

struct DecodedToken {
  Claims claims;
  std::string token;
  std::optional<std::string> kid;
};

base::Result<DecodedToken, TokenError> decode_token(std::string token, const TokenValidation& validation,
                                                    std::optional<Instant> now = std::nullopt);

base::VoidResult<TokenError> validate_claims(const Claims& claims, Audience expected_audience, SignedDuration leeway,
                                             std::optional<Instant> now = std::nullopt);

// Equal in uid, cid, rid, nsp, adr, ups, sub, aud and tgs; exp, nbf, tsp and pid are ignored.
bool claims_similar(const Claims& a, const Claims& b);

bool has_audience(const Claims& claims, Audience audience, bool default_value);

// The gateway address: "https://" followed by `adr`, when that is an absolute URI with an authority.
struct GatewayUri {
  std::string text;            // the whole URI
  std::string host;            // host name, IPv4 address or bracketed IPv6 address
  std::optional<std::uint16_t> port;
  std::string path_and_query;  // "/" when the address has no path
};
std::optional<GatewayUri> gateway_uri(const Claims& claims);

}  // namespace brenn::common::token
