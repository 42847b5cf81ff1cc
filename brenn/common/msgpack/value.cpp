/*
 * Converts between the generic Value tree and MessagePack bytes, and writes JSON values as
 * MessagePack. The writers recurse through write_value_at and write_json_at with a depth counter
 * checked against kWriteDepthLimit, and turn each primitive's false into an encode error. Reading
 * first walks the bytes once with walk_values to find where one whole value ends. It then builds
 * the tree without recursion over only that prefix, using a stack of Open containers that attach
 * fills and closes. is_one_value runs the same walk and builds nothing.
 */
#include "brenn/common/msgpack/value.hpp"

#include <bit>
#include <new>
#include <optional>

#include "brenn/common/msgpack/read.hpp"

namespace brenn::common::msgpack {

MessagePackEncodeError write_refused() {
  return {MessagePackEncodeError::Kind::InvalidValueWrite, "error while writing multi-byte MessagePack value"};
}

namespace {

using EncodeResult = base::Result<base::Unit, MessagePackEncodeError>;

// Turns a primitive writer's bool into the Result the visitors return, so each leaf case is one
// line.
EncodeResult check(bool ok) {
  if (!ok) return base::Err{write_refused()};
  return base::Unit{};
}

// The top-level value is at depth 0, so a value nested down to depth 1024 is written and one more
// level is refused with the DepthLimit kind.
EncodeResult check_depth(int depth) {
  if (depth > kWriteDepthLimit) return base::Err{MessagePackEncodeError{MessagePackEncodeError::Kind::DepthLimit, {}}};
  return base::Unit{};
}

// Narrowed to the 32-bit count the array and map header writers take.
std::uint32_t count_of(const auto& elements) { return static_cast<std::uint32_t>(elements.size()); }

// An array or a map of either tree: `header` says whether its header was written; then each element (an
// item, or a key and its value) through the tree's own writer.
template <class Elements, class WriteElement>
EncodeResult write_elements(bool header, const Elements& elements, WriteElement write_element) {
  // A refused header stops before any element, so no element bytes follow a header that failed.
  if (!header) return base::Err{write_refused()};
  for (const auto& element : elements) {
    // The first failing element ends the loop and its error is returned; later elements are not
    // written.
    JORV_TRY(auto done, write_element(element));
    (void)done;
  }
  return base::Unit{};
}

EncodeResult write_value_at(Sink& sink, const Value& value, int depth) {
  // Checked before the visit, so even a leaf sitting too deep is refused.
  JORV_TRY(auto shallow, check_depth(depth));
  (void)shallow;
  // Array items, map keys and map values are each one level deeper than their container.
  const auto inner = [&](const Value& item) { return write_value_at(sink, item, depth + 1); };
  return std::visit(
      [&](const auto& v) -> EncodeResult {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return check(write_nil(sink));
        } else if constexpr (std::is_same_v<T, bool>) {
          return check(write_bool(sink, v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return check(write_uint(sink, v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return check(write_sint(sink, v));
        } else if constexpr (std::is_same_v<T, float>) {
          return check(write_f32(sink, v));
        } else if constexpr (std::is_same_v<T, double>) {
          return check(write_f64(sink, v));
        } else if constexpr (std::is_same_v<T, String>) {
          const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(v.bytes.data()),
                                                    v.bytes.size());
          // Bytes that are not valid UTF-8 (for example a lone 0xFF) go out as bin, so reading
          // them back yields a Binary rather than a String.
          if (!base::is_utf8(bytes)) return check(write_bin(sink, bytes));
          return check(write_str(sink, v.bytes));
        } else if constexpr (std::is_same_v<T, Binary>) {
          return check(write_bin(sink, v.bytes));
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          return write_elements(write_array_header(sink, count_of(v)), v, inner);
        } else if constexpr (std::is_same_v<T, Value::Map>) {
          return write_elements(write_map_header(sink, count_of(v)), v, [&](const MapEntry& entry) -> EncodeResult {
            // The key is written before its value; a key that fails stops the entry before its
            // value.
            JORV_TRY(auto key, inner(entry.key));
            (void)key;
            return inner(entry.value);
          });
        } else {
          // Ext is the only alternative left, so this branch needs no test.
          return check(write_ext(sink, v.type, v.data));
        }
      },
      value.storage());
}

EncodeResult write_json_at(Sink& sink, const base::json::Value& value, int depth) {
  JORV_TRY(auto shallow, check_depth(depth));
  (void)shallow;
  const auto inner = [&](const base::json::Value& item) { return write_json_at(sink, item, depth + 1); };
  return std::visit(
      [&](const auto& v) -> EncodeResult {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, base::json::Null>) {
          return check(write_nil(sink));
        } else if constexpr (std::is_same_v<T, bool>) {
          return check(write_bool(sink, v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return check(write_uint(sink, v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return check(write_sint(sink, v));
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          // Both float widths are widened and written as f64 (nine bytes); JSON numbers never use
          // the f32 form.
          return check(write_f64(sink, static_cast<double>(v)));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return check(write_str(sink, v));
        } else if constexpr (std::is_same_v<T, base::json::Array>) {
          return write_elements(write_array_header(sink, count_of(v)), v, inner);
        } else {
          // json::Object is a std::map: keys already ascend in byte order.
          return write_elements(write_map_header(sink, count_of(v)), v, [&](const auto& entry) -> EncodeResult {
            // Keys are written directly as str, and a refusal becomes the same write_refused error
            // the leaves report.
            if (!write_str(sink, entry.first)) return base::Err{write_refused()};
            return inner(entry.second);
          });
        }
      },
      value.storage());
}

}  // namespace

base::Result<base::Unit, MessagePackEncodeError> write_value(Sink& sink, const Value& value) {
  // Recursion starts at depth 0.
  return write_value_at(sink, value, 0);
}

base::Result<base::Unit, MessagePackEncodeError> write_json_value(Sink& sink, const base::json::Value& value) {
  // Recursion starts at depth 0.
  return write_json_at(sink, value, 0);
}

base::Result<std::vector<std::uint8_t>, MessagePackEncodeError> write_msgpack_value(const Value& value) {
  // A growable sink never returns false, so the errors that can arise here are the depth limit or
  // a failed allocation while the vector grows.
  try {
    std::vector<std::uint8_t> out;
    Sink sink(out);
    JORV_TRY(auto done, write_value(sink, value));
    (void)done;
    return out;
  } catch (const std::bad_alloc&) {
    // The allocation failure is reported under the Syntax kind with its own message, not rethrown.
    return base::Err{MessagePackEncodeError{MessagePackEncodeError::Kind::Syntax, "out of memory"}};
  }
}

namespace {

// A length or number the walk has measured: there is no end to meet.
std::uint64_t measured(std::optional<std::uint64_t> field) {
  // The building only reads inside the prefix the walk accepted, so a missing field means the walk
  // and the reading disagree, which is a broken invariant and not bad input.
  if (!field) base::panic("a measured MessagePack value cut off");
  return *field;
}

// The value at the cursor whose marker `m` (no array's, map's or the reserved one's) has been taken.
Value leaf_value(Cursor& c, std::uint8_t m) {
  // Copies into owned vectors so the Value outlives the input span.
  const auto copy = [](std::span<const std::uint8_t> d) { return std::vector<std::uint8_t>(d.begin(), d.end()); };
  switch (family(m)) {
    case Family::Nil: return Value(Nil{});
    // Whether the marker's inline_length is nonzero tells true from false.
    case Family::Bool: return Value(marker(m).inline_length != 0);
    case Family::Uint: return Value(measured(read_number(c, m)));
    // The 64-bit result is reinterpreted as signed; Value's int64 constructor then stores any
    // non-negative result as uint64, so an int form holding 5 equals Value(5u).
    case Family::Int: return Value(static_cast<std::int64_t>(measured(read_number(c, m))));
    // Only the low 32 bits hold the float's bit pattern.
    case Family::Float32: return Value(std::bit_cast<float>(static_cast<std::uint32_t>(measured(read_number(c, m)))));
    case Family::Float64: return Value(std::bit_cast<double>(measured(read_number(c, m))));
    case Family::Str: {
      // The bytes are kept whether or not they are UTF-8.
      const auto data = c.take(static_cast<std::size_t>(measured(read_length(c, m))));
      return Value(String{std::string(data.begin(), data.end())});
    }
    case Family::Bin: return Value(Binary{copy(c.take(static_cast<std::size_t>(measured(read_length(c, m)))))});
    case Family::Ext: {
      const auto n = static_cast<std::size_t>(measured(read_length(c, m)));
      // The order is length, then type byte, then data, which matches the order write_ext writes
      // them.
      const auto type = static_cast<std::int8_t>(c.take_byte());
      return Value(Ext{type, copy(c.take(n))});
    }
    case Family::Reserved:
    // Arrays and maps are handled by read_msgpack_value before it calls here, so these cases fall
    // through to the panic.
    case Family::Array:
    case Family::Map: break;
  }
  base::panic("a measured MessagePack value holds the reserved marker");
}

// A container being filled.
struct Open {
  Value container;          // an Array or a Map
  std::uint64_t remaining;  // elements or entries still to come
  bool is_map;
  // True while a map key waits in `key` for its value.
  bool have_key = false;
  Value key;
};

// Puts a finished value into the innermost open container, closing those that become full; true, with the
// whole value in `v`, once none is left open.
bool attach(std::vector<Open>& open, Value& v) {
  // One finished value can close several containers. For [[1]], attaching 1 fills the inner array,
  // which becomes `v` and is attached to the outer one; that fills too, and the loop ends with the
  // whole tree.
  while (!open.empty()) {
    Open& top = open.back();
    if (top.is_map) {
      if (!top.have_key) {
        top.key = std::move(v);
        top.have_key = true;
        // A lone key does not count toward `remaining`, which counts whole entries.
        return false;
      }
      std::get<Value::Map>(top.container.storage()).push_back(MapEntry{std::move(top.key), std::move(v)});
      top.have_key = false;
    } else {
      std::get<Value::Array>(top.container.storage()).push_back(std::move(v));
    }
    // Only containers with a count above zero are pushed, so this decrement never wraps.
    if (--top.remaining > 0) return false;
    v = std::move(top.container);
    open.pop_back();
  }
  return true;
}

}  // namespace

base::Result<ReadValue, MessagePackDecodeError> read_msgpack_value(std::span<const std::uint8_t> bytes,
                                                                   std::uint16_t max_depth) {
  // The one walk of the grammar decides, with its rules of levels, lengths and ends, whether the bytes
  // begin with a whole value; the building below only reads what it has measured, and meets no end.
  MeasureState state;
  const auto walked = walk_values(bytes, state, {.contents_within = true, .levels = max_depth});
  if (!walked.ok()) return base::Err{walk_stop_error(walked.error(), bytes, state)};
  // The cursor sees only the walked prefix, so building cannot read past the value the walk
  // accepted.
  Cursor c(bytes.first(walked.value()));
  std::vector<Open> open;
  while (true) {
    // Each pass takes one marker: it either opens a container or produces a value to attach.
    const std::uint8_t m = c.take_byte();
    const Family f = family(m);
    Value v;
    if (f == Family::Array || f == Family::Map) {
      const std::uint64_t count = measured(read_length(c, m));
      v = f == Family::Array ? Value(Value::Array{}) : Value(Value::Map{});
      // An empty container is complete at once and is attached like a leaf.
      if (count > 0) {
        // No reservation from the declared count: every element must still arrive as bytes.
        open.push_back(Open{std::move(v), count, f == Family::Map, false, Value()});
        continue;
      }
    } else {
      v = leaf_value(c, m);
    }
    // `remaining` counts the bytes after the value; if the walk ends after 3 of 4 bytes, it is 1.
    if (attach(open, v)) return ReadValue{std::move(v), bytes.size() - walked.value()};
  }
}

bool is_one_value(std::span<const std::uint8_t> bytes, std::uint16_t max_depth) {
  MeasureState state;
  auto end = walk_values(bytes, state, {.contents_within = true, .levels = max_depth});
  // Trailing bytes after the value make this false, as does any walk error.
  return end.ok() && end.value() == bytes.size();
}

}  // namespace brenn::common::msgpack
