/*
 * Decodes a compact token (three Base64url parts joined by dots), checks its signature and claims
 * as the TokenValidation form asks, and offers helpers over decoded claims. decode_token reads the
 * header first, then checks the signature over the text before the last dot, then reads and
 * validates the claims, so a bad signature is reported before any payload error. gateway_uri turns
 * the adr claim, an authority with optional path and query and no scheme, into an https URI after
 * checking its characters.
 */
#include "brenn/common/token/decode.hpp"

#include "base/base64.hpp"
#include "brenn/common/http/authority.hpp"

namespace brenn::common::token {
namespace {

base::Result<std::vector<std::uint8_t>, TokenError> decode_part(std::string_view part) {
  auto bytes = base::base64::decode(part, base::base64::Alphabet::UrlSafeNoPad);
  if (!bytes.ok()) return base::Err{TokenError::invalid_base64(bytes.error())};
  return std::move(bytes).value();
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

base::VoidResult<TokenError> check_signature(std::string_view signing_input, std::string_view signature_part,
                                             const Header& header, bool allow_unsigned, const TokenKeyMap* keys) {
  // The signature part is decoded even for alg none, so an unsigned token still needs valid
  // Base64url there; its content is then ignored when allow_unsigned holds.
  JORV_TRY(const auto signature, decode_part(signature_part));
  if (header.alg == Algorithm::None) {
    if (allow_unsigned) return base::ok();
    return base::Err{TokenError(TokenError::Kind::UnsupportedAlgorithm)};
  }
  // A missing kid, a null key map, an unknown kid and a kid mapped to a null key all give
  // UnknownKeyId.
  if (!header.kid || !keys) return base::Err{TokenError(TokenError::Kind::UnknownKeyId)};
  const auto entry = keys->find(*header.kid);
  if (entry == keys->end() || !entry->second) return base::Err{TokenError(TokenError::Kind::UnknownKeyId)};
  const auto* input = reinterpret_cast<const std::uint8_t*>(signing_input.data());
  if (!entry->second->verify(std::span<const std::uint8_t>(input, signing_input.size()), signature)) {
    return base::Err{TokenError(TokenError::Kind::InvalidSignature)};
  }
  return base::ok();
}

bool is_unreserved_or_sub_delim(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether `s` holds only unreserved characters, sub-delimiters, percent escapes and the characters of
// `extra`.
bool uri_characters(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // A percent sign needs two hex digits after it: "%2F" is consumed whole, while "%2" at the
      // end fails.
      if (i + 2 >= s.size() || !is_hex(static_cast<unsigned char>(s[i + 1])) ||
          !is_hex(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (!is_unreserved_or_sub_delim(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Characters of a path and query: pchar, "/", "?", percent escapes.
bool valid_path_and_query(std::string_view s) { return uri_characters(s, ":@/?"); }

// The inside of an IP literal, loosely: hex digits, ":" and "." (the connection judges the address).
bool ip_literal_characters(std::string_view inside) {
  if (inside.empty()) return false;
  for (const char c : inside) {
    if (!is_hex(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

// A registered name: unreserved characters, sub-delimiters and percent escapes.
bool valid_reg_name(std::string_view host) { return uri_characters(host, ""); }

}  // namespace

base::Result<DecodedToken, TokenError> decode_token(std::string token, const TokenValidation& validation,
                                                    std::optional<Instant> now) {
  // Header before the first ".", signature after the last; further dots belong to the payload part.
  const std::size_t last = token.rfind('.');
  // For "a.b.c", first is 1 and last is 3. With a single dot, as in "a.b", they coincide and the
  // token is malformed.
  const std::size_t first = token.find('.');
  if (last == std::string::npos || first == last) return base::Err{TokenError::malformed()};
  const std::string_view text(token);
  const std::string_view header_part = text.substr(0, first);
  const std::string_view payload_part = text.substr(first + 1, last - first - 1);
  const std::string_view signature_part = text.substr(last + 1);

  JORV_TRY(const auto header_bytes, decode_part(header_part));
  auto header = read_token_header(as_text(header_bytes));
  if (!header.ok()) return base::Err{TokenError::invalid_json(std::move(header).error())};

  // The signed input is the raw text of header and payload with the dot between them, not the
  // decoded bytes.
  const std::string_view signing_input = text.substr(0, last);
  // SignatureOnly skips claim validation, ClaimsOnly skips the signature, and Full does both; the
  // claims are parsed in every case.
  if (const auto* s = std::get_if<TokenValidation::SignatureOnly>(&validation.form)) {
    JORV_TRY([[maybe_unused]] const auto checked,
             check_signature(signing_input, signature_part, header.value(), s->allow_unsigned, s->keys));
  } else if (const auto* f = std::get_if<TokenValidation::Full>(&validation.form)) {
    JORV_TRY([[maybe_unused]] const auto checked,
             check_signature(signing_input, signature_part, header.value(), f->allow_unsigned, f->keys));
  }

  JORV_TRY(const auto payload_bytes, decode_part(payload_part));
  auto claims = read_token_claims(as_text(payload_bytes));
  if (!claims.ok()) return base::Err{TokenError::invalid_json(std::move(claims).error())};

  if (const auto* c = std::get_if<TokenValidation::ClaimsOnly>(&validation.form)) {
    JORV_TRY([[maybe_unused]] const auto checked, validate_claims(claims.value(), c->expected_audience, c->leeway, now));
  } else if (const auto* f = std::get_if<TokenValidation::Full>(&validation.form)) {
    JORV_TRY([[maybe_unused]] const auto checked, validate_claims(claims.value(), f->expected_audience, f->leeway, now));
  }
  // The token string is moved only now, because every view above points into it.
  DecodedToken decoded{std::move(claims).value(), std::move(token), std::move(header.value().kid)};
  return decoded;
}

base::VoidResult<TokenError> validate_claims(const Claims& claims, Audience expected_audience, SignedDuration leeway,
                                             std::optional<Instant> now) {
  const Instant at = now ? *now : Instant::now();
  // An absent sub or a single subject passes; an explicit empty list is rejected.
  if (claims.sub && !claims.sub->is_one() && std::get<1>(claims.sub->value).empty()) {
    return base::Err{TokenError(TokenError::Kind::InvalidSubject)};
  }
  if (claims.aud && !claims.aud->contains(expected_audience))
    return base::Err{TokenError(TokenError::Kind::InvalidAudience)};
  // The bounds differ: nbf fails only when d exceeds leeway, while exp fails as soon as d reaches
  // it.
  if (claims.nbf) {
    const SignedDuration d = difference(*claims.nbf, at);
    if (d > leeway) return base::Err{TokenError::not_yet_valid(d)};
  }
  if (claims.exp) {
    const SignedDuration d = difference(at, *claims.exp);
    if (d >= leeway) return base::Err{TokenError::expired(d)};
  }
  return base::ok();
}

bool claims_similar(const Claims& a, const Claims& b) {
  // exp, nbf, tsp and pid are left out, so two tokens that differ only in those fields compare
  // similar.
  return a.uid == b.uid && a.cid == b.cid && a.rid == b.rid && a.nsp == b.nsp && a.adr == b.adr && a.ups == b.ups &&
         a.sub == b.sub && a.aud == b.aud && a.tgs == b.tgs;
}

bool has_audience(const Claims& claims, Audience audience, bool default_value) {
  // Without an aud claim, the caller's default decides.
  if (!claims.aud) return default_value;
  return claims.aud->contains(audience);
}

std::optional<GatewayUri> gateway_uri(const Claims& claims) {
  if (!claims.adr) return std::nullopt;
  const std::string& adr = *claims.adr;
  const std::size_t end = adr.find_first_of("/?#");
  if (end != std::string::npos && adr[end] == '#') return std::nullopt;
  const std::string_view authority = std::string_view(adr).substr(0, end == std::string::npos ? adr.size() : end);
  const std::string_view rest = end == std::string::npos ? std::string_view() : std::string_view(adr).substr(end);
  if (authority.empty() || !valid_path_and_query(rest)) return std::nullopt;
  // Authority: [userinfo@]host[:port]; a request URI carries no user information.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  GatewayUri uri;
  const auto split = http::split_host_port(authority, &ip_literal_characters);
  if (!split.ok()) return std::nullopt;
  const std::string_view host = split.value().host;
  // A bracketed host skips the registered-name check; its inside is judged only loosely by
  // ip_literal_characters.
  if (host.empty() || (host.front() != '[' && !valid_reg_name(host))) return std::nullopt;
  uri.host = std::string(host);
  // A port separator needs a port.
  if (authority.back() == ':') return std::nullopt;
  if (const std::optional<std::string_view> port = split.value().port; port && !port->empty()) {
    const std::optional<std::uint16_t> number = http::port_number(*port);
    if (!number) return std::nullopt;
    uri.port = number;
  }
  if (rest.empty()) {
    uri.path_and_query.push_back('/');
  } else {
    // A query with no path gets "/" put in front, while text keeps adr exactly as written.
    if (rest.front() == '?') uri.path_and_query.push_back('/');
    uri.path_and_query.append(rest);
  }
  uri.text = "https://" + adr;
  return uri;
}

}  // namespace brenn::common::token
