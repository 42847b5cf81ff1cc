/*
 * Reads the JSON header and claims of a room token with a streaming json::Reader. read_record
 * walks either an object with named members or an array with one element per field. It hands each
 * field's index to a callback, which picks the reader for that field and stores the result through
 * assign. Values that may be one item or a list are read whole into a Node tree first and then
 * matched untagged by one_or_many_from_node. Errors from a field are wrapped by read_record with
 * the position of the enclosing object or array.
 */
#include "brenn/common/token/claims.hpp"

#include <array>
#include <functional>

namespace brenn::common::token {

using json::Error;
using json::Node;
using json::Reader;

const char* audience_name(Audience a) { return a == Audience::Gateway ? "gateway" : "sfu"; }

namespace {

// read_token_header casts the index of the matched name to Algorithm, so the order of this array
// decides which value each name yields.
constexpr std::string_view kAlgorithmNames[] = {"none", "EdDSA"};

// ---- Forms read from the buffered tree (untagged one-or-many values) ----------------------------------

// A unit variant from the tree: its name as a string, or a one-member object {name: null}.
template <class E, std::size_t N>
std::optional<E> variant_from_node(const Node& node, const std::array<std::string_view, N>& names) {
  // Matching is by position: the index in names becomes the enum value. So "connect" at index 0
  // gives Subject::Connect, and "gateway" at index 1 gives Audience::Gateway. An object with more
  // than one member, or whose member is not null, matches nothing.
  const std::string* name = nullptr;
  if (node.is_string()) {
    name = &node.as_string();
  } else if (node.is_object() && node.as_object().size() == 1 && node.as_object()[0].second.is_null()) {
    name = &node.as_object()[0].first;
  }
  if (!name) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) return static_cast<E>(i);
  }
  return std::nullopt;
}

std::optional<std::string> string_from_node(const Node& node) {
  if (node.is_string()) return node.as_string();
  return std::nullopt;
}

template <class T, class From>
std::optional<OneOrMany<T>> one_or_many_from_node(const Node& node, From from) {
  // A single item is tried first, so "a" gives one("a") while ["a"] gives many with one element,
  // and the two stay unequal. [] gives an empty many. One element that does not match rejects the
  // whole array.
  if (auto one = from(node)) return OneOrMany<T>::one(std::move(*one));
  if (!node.is_array()) return std::nullopt;
  std::vector<T> items;
  items.reserve(node.as_array().size());
  for (const Node& n : node.as_array()) {
    auto item = from(n);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return OneOrMany<T>::many(std::move(items));
}

// ---- Field readers over the text ----------------------------------------------------------------------

base::Result<std::string, Error> read_text(Reader& r) { return r.read_string("a string"); }

template <class T, class F>
base::Result<std::optional<T>, Error> read_optional(Reader& r, F read) {
  // JSON null yields an empty optional. A member that is absent never reaches this reader and
  // keeps the default set in read_token_claims.
  JORV_TRY(const bool is_null, r.read_null_if_present());
  if (is_null) return std::optional<T>();
  JORV_TRY(T value, read(r));
  return std::optional<T>(std::move(value));
}

template <class T, class From>
base::Result<OneOrMany<T>, Error> read_one_or_many(Reader& r, From from) {
  // The value is buffered because which form applies is known only after the whole value has been
  // seen.
  JORV_TRY(const Node node, r.read_node());
  auto value = one_or_many_from_node<T>(node, from);
  if (!value) return base::Err{json::untagged_mismatch("OneOrMany")};  // positioned by the record
  return std::move(*value);
}

base::Result<Instant, Error> read_instant(Reader& r) {
  static constexpr std::string_view expected = "a unix timestamp in seconds";
  JORV_TRY(const json::Number n, r.read_number(expected));
  auto illegal = [&](const std::string& digits) {
    return r.error("value is not a legal timestamp: " + digits);
  };
  switch (n.kind) {
    case json::Number::Kind::U64:
      // The range check comes before the cast to a signed count. Floating-point numbers fall
      // through to the invalid-type error below.
      if (n.u > static_cast<std::uint64_t>(kMaxUnixSeconds)) return base::Err{illegal(std::to_string(n.u))};
      return Instant::from_unix_seconds(static_cast<std::int64_t>(n.u));
    case json::Number::Kind::I64:
      if (n.i < kMinUnixSeconds) return base::Err{illegal(std::to_string(n.i))};
      return Instant::from_unix_seconds(n.i);
    case json::Number::Kind::F64:
      break;
  }
  return base::Err{r.error(json::invalid_type(json::describe(n), expected).message())};
}

base::Result<std::uint32_t, Error> read_u32(Reader& r) {
  JORV_TRY(const json::Number n, r.read_number("u32"));
  if (n.kind == json::Number::Kind::F64)
    return base::Err{r.error(json::invalid_type(json::describe(n), "u32").message())};
  // A float is a type error, while a signed-kind number or anything above 4294967295 is a value
  // error; 4294967296, for example, fails here.
  if (n.kind == json::Number::Kind::I64 || n.u > 0xFFFFFFFFu) {
    return base::Err{r.error(json::invalid_value(json::describe(n), "u32").message())};
  }
  return static_cast<std::uint32_t>(n.u);
}

base::Result<std::vector<std::string>, Error> read_text_list(Reader& r) {
  const auto peek = r.peek_ws();
  if (!peek) return base::Err{r.peek_error("EOF while parsing a value")};
  // Only an array is accepted here. Null is handled by the enclosing read_optional, and [] yields
  // an empty vector.
  if (*peek != '[') return base::Err{r.invalid_type("a sequence")};
  JORV_TRY_VOID(r.enter_array());
  std::vector<std::string> items;
  bool first = true;
  for (;;) {
    JORV_TRY(const bool more, r.next_element(first));
    if (!more) break;
    JORV_TRY(std::string item, read_text(r));
    items.push_back(std::move(item));
  }
  JORV_TRY_VOID(r.end_array());
  return items;
}

// ---- Records --------------------------------------------------------------------------------------------

// Reads a record of `Fields` (an array of field names) into `record`: object form with names, or array
// form with one element per field; `read_field(i)` reads field i's value from the reader.
template <std::size_t N>
base::Result<base::Unit, Error> read_record(
    Reader& r, const std::array<std::string_view, N>& fields, std::string_view struct_name,
    const std::array<bool, N>& required,
    const std::function<base::Result<base::Unit, Error>(std::size_t)>& read_field) {
  const auto peek = r.peek_ws();
  if (!peek) return base::Err{r.peek_error("EOF while parsing a value")};
  const std::string expected = "struct " + std::string(struct_name);
  if (*peek == '{') {
    JORV_TRY_VOID(r.enter_object());
    std::array<bool, N> seen{};
    bool first = true;
    for (;;) {
      JORV_TRY(auto key, r.next_key(first));
      if (!key) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i] == *key) {
          index = i;
          break;
        }
      }
      // Unknown member names are skipped together with their values instead of failing the record.
      if (index == N) {
        JORV_TRY_VOID(r.colon());
        JORV_TRY_VOID(r.skip_value());
        continue;
      }
      // A repeated known name is an error even if its first value was fine. seen is set only after
      // a value reads successfully.
      if (seen[index]) return base::Err{r.object_error(json::duplicate_field(fields[index]))};
      JORV_TRY_VOID(r.colon());
      auto field = read_field(index);
      if (!field.ok()) return base::Err{r.object_error(std::move(field).error())};
      seen[index] = true;
    }
    // The required check runs after the last member, so a missing required field is reported
    // against the object as a whole.
    for (std::size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) return base::Err{r.object_error(json::missing_field(fields[i]))};
    }
    JORV_TRY_VOID(r.end_object());
    return base::Unit{};
  }
  if (*peek == '[') {
    JORV_TRY_VOID(r.enter_array());
    bool first = true;
    // Array form takes the fields positionally in declaration order, so every field must be
    // present and the required flags play no part. An array that ends early at index i reports
    // length i.
    for (std::size_t i = 0; i < N; ++i) {
      JORV_TRY(const bool more, r.next_element(first));
      if (!more) {
        return base::Err{r.array_error(json::invalid_length(i, expected + " with " + std::to_string(N) + " elements"))};
      }
      auto field = read_field(i);
      if (!field.ok()) return base::Err{r.array_error(std::move(field).error())};
    }
    JORV_TRY_VOID(r.end_array());
    return base::Unit{};
  }
  return base::Err{r.invalid_type(expected)};
}

template <class T>
base::Result<base::Unit, Error> assign(base::Result<T, Error> value, T& out) {
  if (!value.ok()) return base::Err{std::move(value).error()};
  out = std::move(value).value();
  return base::Unit{};
}

}  // namespace

base::Result<Claims, Error> read_token_claims(std::string_view bytes) {
  // The position of each name is the index the switch in read_field dispatches on, so the two
  // lists must change together.
  static constexpr std::array<std::string_view, 13> fields = {"uid", "cid", "rid", "nsp", "adr", "ups", "sub",
                                                              "aud", "exp", "nbf", "tgs", "tsp", "pid"};
  // Only uid and rid must appear in object form; every other field stays empty when absent.
  static constexpr std::array<bool, 13> required = {true, false, true, false, false, false, false,
                                                    false, false, false, false, false, false};
  static constexpr std::array<std::string_view, 1> subject_names = {"connect"};
  static constexpr std::array<std::string_view, 2> audience_names = {"sfu", "gateway"};
  Reader r(bytes);
  // rid starts as an empty list only as a placeholder; it is required, so a successful read always
  // replaces it.
  Claims c{std::string(), std::nullopt, OneOrMany<std::string>::many({}), std::nullopt, std::nullopt, std::nullopt,
           std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto subject = [](const Node& n) { return variant_from_node<Subject>(n, subject_names); };
  auto audience = [](const Node& n) { return variant_from_node<Audience>(n, audience_names); };
  auto read_field = [&](std::size_t i) -> base::Result<base::Unit, Error> {
    switch (i) {
      case 0: return assign(read_text(r), c.uid);
      case 1: return assign(read_optional<std::string>(r, read_text), c.cid);
      case 2: return assign(read_one_or_many<std::string>(r, string_from_node), c.rid);
      case 3: return assign(read_optional<std::string>(r, read_text), c.nsp);
      case 4: return assign(read_optional<std::string>(r, read_text), c.adr);
      case 5: return assign(read_optional<std::string>(r, read_text), c.ups);
      case 6:
        return assign(read_optional<OneOrMany<Subject>>(r, [&](Reader& rr) { return read_one_or_many<Subject>(rr, subject); }),
                      c.sub);
      case 7:
        return assign(
            read_optional<OneOrMany<Audience>>(r, [&](Reader& rr) { return read_one_or_many<Audience>(rr, audience); }),
            c.aud);
      case 8: return assign(read_optional<Instant>(r, read_instant), c.exp);
      case 9: return assign(read_optional<Instant>(r, read_instant), c.nbf);
      case 10: return assign(read_optional<std::vector<std::string>>(r, read_text_list), c.tgs);
      case 11: return assign(read_optional<Instant>(r, read_instant), c.tsp);
      // Index 12, the last field, pid.
      default: return assign(read_optional<std::uint32_t>(r, read_u32), c.pid);
    }
  };
  JORV_TRY_VOID(read_record(r, fields, "Claims", required, read_field));
  // Only white space may follow the record; anything else fails the whole read.
  JORV_TRY_VOID(r.finish());
  return c;
}

base::Result<Header, Error> read_token_header(std::string_view bytes) {
  static constexpr std::array<std::string_view, 2> fields = {"alg", "kid"};
  static constexpr std::array<bool, 2> required = {true, false};
  Reader r(bytes);
  Header h;
  auto read_field = [&](std::size_t i) -> base::Result<base::Unit, Error> {
    if (i == 0) {
      // alg accepts only a name from kAlgorithmNames, given as a string or a one-member object
      // with a null value.
      JORV_TRY(const std::size_t alg, r.read_unit_variant(kAlgorithmNames));
      h.alg = static_cast<Algorithm>(alg);
      return base::Unit{};
    }
    return assign(read_optional<std::string>(r, read_text), h.kid);
  };
  JORV_TRY_VOID(read_record(r, fields, "Header", required, read_field));
  JORV_TRY_VOID(r.finish());
  return h;
}

}  // namespace brenn::common::token
