/*
 * Builds the compact token text. The header JSON names the algorithm and an optional key id.
 * Header and payload are each Base64url-encoded without padding and joined by a dot, and that
 * joined ASCII text is the signing input.
 */
#include "brenn/common/token/signing.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"

namespace brenn::common::token {

const char* algorithm_name(Algorithm alg) { return alg == Algorithm::EdDSA ? "EdDSA" : "none"; }

std::string header_json(const Header& header) {
  std::string out;
  out.reserve(128);
  out += "{\"alg\":";
  base::json::write_string(out, algorithm_name(header.alg));
  if (header.kid) {
    out += ",\"kid\":";
    base::json::write_string(out, *header.kid);
  }
  out += "}";
  return out;
}

std::string sign_token(std::optional<std::string> kid, const std::optional<KeyPair>& key, std::string_view payload) {
  const Header header{key ? Algorithm::EdDSA : Algorithm::None, std::move(kid)};
  std::string token = base::base64::encode(header_json(header), base::base64::Alphabet::UrlSafeNoPad);
  token.push_back('.');
  token += base::base64::encode(payload, base::base64::Alphabet::UrlSafeNoPad);
  if (key) {
    const auto sig = key->sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    token.push_back('.');
    token += base::base64::encode(sig, base::base64::Alphabet::UrlSafeNoPad);
  } else {
    // An unsigned token still gets its third dot, so it keeps three parts with an empty signature.
    token.push_back('.');
  }
  return token;
}

}  // namespace brenn::common::token
