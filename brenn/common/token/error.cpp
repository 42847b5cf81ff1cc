/*
 * Turns the time values and token errors into text and does the second-and-nanosecond arithmetic
 * behind them. SignedDuration::display writes a signed ISO 8601 duration from a magnitude computed
 * without overflow. Instant::now floors the clock reading so nanoseconds stay in range. difference
 * subtracts instants with saturation and yields the amounts that TokenError::display prints for
 * NotYetValid and Expired.
 */
#include "brenn/common/token/error.hpp"

#include <chrono>
#include <limits>

namespace brenn::common::token {

std::string SignedDuration::display() const {
  std::string out;
  std::uint64_t secs;
  std::uint32_t ns;
  // A negative duration prints as a minus sign and then its magnitude: -3 s + 750,000,000 ns gives
  // below 2, secs 2 and ns 250,000,000, printed as -PT2.25S.
  if (seconds < 0) {
    out.push_back('-');
    // |d| without overflowing at the lower end of the range.
    const auto below = static_cast<std::uint64_t>(-(seconds + 1));  // -s - 1
    if (nanos != 0) {
      secs = below;
      ns = 1000000000u - static_cast<std::uint32_t>(nanos);
    } else {
      secs = below + 1;
      ns = 0;
    }
  } else {
    secs = static_cast<std::uint64_t>(seconds);
    ns = static_cast<std::uint32_t>(nanos);
  }
  out += "P";
  if (secs == 0 && ns == 0) return out + "0D";
  out += "T" + std::to_string(secs);
  if (ns != 0) {
    std::string frac = std::to_string(ns);
    // Left-pads to nine digits, then drops trailing zeros: 1000 ns becomes 000001000 and then
    // 000001. The loop ends because ns is nonzero here.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "S";
}

Instant Instant::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so instants before 1970 would give negative nanoseconds.
  // Borrowing one second keeps nanos in 0..999,999,999.
  if (rem < 0) {
    rem += 1000000000;
    s -= 1;
  }
  return Instant{s, static_cast<std::uint32_t>(rem)};
}

SignedDuration difference(const Instant& a, const Instant& b) {
  std::int64_t secs;
  if (__builtin_sub_overflow(a.seconds, b.seconds, &secs)) {
    return a.seconds > b.seconds ? SignedDuration{std::numeric_limits<std::int64_t>::max(), 999999999}
                                 : SignedDuration{std::numeric_limits<std::int64_t>::min(), 0};
  }
  std::int64_t ns = static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos);
  if (ns < 0) {
    // Borrowing from the lowest seconds value would overflow, so the result clamps to INT64_MIN
    // with zero nanoseconds.
    if (secs == std::numeric_limits<std::int64_t>::min()) return SignedDuration{secs, 0};
    ns += 1000000000;
    secs -= 1;
  }
  return SignedDuration{secs, static_cast<std::int32_t>(ns)};
}

std::string TokenError::display() const {
  switch (kind_) {
    case Kind::Malformed: return "token is not formatted correctly";
    case Kind::InvalidBase64:
      // Errors built through the plain Kind constructor carry no payload, and their parentheses
      // are left empty.
      return "token contains invalid base64 encoding (" + (base64_error() ? base64_error()->display() : "") + ")";
    case Kind::InvalidJson:
      return "token contains invalid json (" + (json_error() ? json_error()->display() : "") + ")";
    case Kind::UnsupportedAlgorithm: return "algorithm used for signing the token is not supported";
    case Kind::UnknownKeyId: return "token with unknown key id";
    case Kind::InvalidSignature: return "token has invalid signature";
    case Kind::InvalidSubject: return "token has invalid subject";
    case Kind::InvalidAudience: return "token has invalid audience";
    case Kind::NotYetValid:
      return "token is not yet valid; " + (duration() ? duration()->display() : "") + " too early";
    case Kind::Expired:
      return "token has expired; " + (duration() ? duration()->display() : "") + " too late";
  }
  // Reached only for a kind value outside the enumerators.
  return "token is not formatted correctly";
}

}  // namespace brenn::common::token
