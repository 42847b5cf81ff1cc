// Errors of access keys and room tokens, and the time values they carry.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/base64.hpp"
#include "brenn/common/json_reader.hpp"

namespace brenn::common::token {

// A signed duration: whole seconds carrying the sign and nanoseconds in 0..999,999,999, so that minus
// 2.25 seconds is -3 s + 750,000,000 ns. Ordered by seconds, then nanoseconds.
struct SignedDuration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  // ISO 8601 duration text with a sign: "PT90S", "PT0.5S", "-PT2.25S", "P0D".
  std::string display() const;

  friend auto operator<=>(const SignedDuration&, const SignedDuration&) = default;
};

// A point in time in UTC: seconds since 1970-01-01T00:00:00Z and nanoseconds in 0..999,999,999.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static Instant from_unix_seconds(std::int64_t s) { return Instant{s, 0}; }
  static Instant now();

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// a - b; saturates at the ends of the seconds range instead of overflowing.
SignedDuration difference(const Instant& a, const Instant& b);

// The seconds range of legal instants: the calendar years -262143 to 262142.
inline constexpr std::int64_t kMinUnixSeconds = -8334601228800;
inline constexpr std::int64_t kMaxUnixSeconds = 8210266876799;

class TokenError {
 public:
  enum class Kind {
    Malformed,
    InvalidBase64,
    InvalidJson,
    UnsupportedAlgorithm,
    UnknownKeyId,
    InvalidSignature,
    InvalidSubject,
    InvalidAudience,
    NotYetValid,
    Expired,
  };

  explicit TokenError(Kind kind) : kind_(kind) {}
  static TokenError malformed() { return TokenError(Kind::Malformed); }
  static TokenError invalid_base64(base::base64::DecodeError e) { return TokenError(Kind::InvalidBase64, e); }
  static TokenError invalid_json(json::Error e) { return TokenError(Kind::InvalidJson, std::move(e)); }
  static TokenError not_yet_valid(SignedDuration d) { return TokenError(Kind::NotYetValid, d); }
  static TokenError expired(SignedDuration d) { return TokenError(Kind::Expired, d); }

  Kind kind() const { return kind_; }
  const base::base64::DecodeError* base64_error() const { return std::get_if<base::base64::DecodeError>(&payload_); }
  const json::Error* json_error() const { return std::get_if<json::Error>(&payload_); }
  const SignedDuration* duration() const { return std::get_if<SignedDuration>(&payload_); }

  std::string display() const;

  friend bool operator==(const TokenError&, const TokenError&) = default;

 private:
  using Payload = std::variant<std::monostate, base::base64::DecodeError, json::Error, SignedDuration>;
  TokenError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace brenn::common::token
