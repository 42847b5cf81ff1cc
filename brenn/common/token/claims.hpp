// The claims of a room token and the reading of token JSON (header and claims).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brenn/common/json_reader.hpp"
#include "brenn/common/token/error.hpp"
#include "brenn/common/token/signing.hpp"

namespace brenn::common::token {

enum class Subject { Connect };
enum class Audience { Sfu, Gateway };

const char* audience_name(Audience a);  // "sfu", "gateway"

// One value, or a list of values (possibly empty); a single value never equals a list of one.
template <class T>
struct OneOrMany {
  std::variant<T, std::vector<T>> value;

  static OneOrMany one(T v) { return OneOrMany{std::variant<T, std::vector<T>>(std::in_place_index<0>, std::move(v))}; }
  static OneOrMany many(std::vector<T> v) {
    return OneOrMany{std::variant<T, std::vector<T>>(std::in_place_index<1>, std::move(v))};
  }
  bool is_one() const { return value.index() == 0; }
  bool contains(const T& t) const {
    if (const T* one = std::get_if<0>(&value)) return *one == t;
    for (const T& x : std::get<1>(value)) {
      if (x == t) return true;
    }
    return false;
  }
  friend bool operator==(const OneOrMany&, const OneOrMany&) = default;
};

struct Claims {
  std::string uid;
  std::optional<std::string> cid;
  OneOrMany<std::string> rid;
  std::optional<std::string> nsp;
  std::optional<std::string> adr;
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<Instant> exp;
  std::optional<Instant> nbf;
  std::optional<std::vector<std::string>> tgs;
  std::optional<Instant> tsp;
  std::optional<std::uint32_t> pid;

  friend bool operator==(const Claims&, const Claims&) = default;
};

// Exactly one JSON value (object or array form of the record), then only white space.
base::Result<Claims, json::Error> read_token_claims(std::string_view bytes);
base::Result<Header, json::Error> read_token_header(std::string_view bytes);

}  // namespace brenn::common::token
