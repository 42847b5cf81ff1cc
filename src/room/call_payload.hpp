// A room call's message or user data written as MessagePack straight from its Python value, on the
// calling thread, in one walk of the value: the bytes a room sends for it, with no JSON text, no second
// tree and no second packing in between. The walk stops as soon as the bytes pass the most a room accepts,
// and a container or a str that cannot fit is refused before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/frame/object.hpp"

namespace jorv {

// How a call names its message or user data: where the value lies in the call's JSON text, the levels of
// arrays and objects around it (the call's own object and its content).
inline constexpr int kPayloadOuterLevels = 2;

struct PayloadWrite {
  enum class Kind : std::uint8_t {
    Written,  // `bytes` holds the packed value
    Larger,   // the packed value is larger than the bound: `size` bytes, or `at_least` of them
    // Anything else (a value the JSON form refuses or reads differently, an error the interpreter raised, a
    // sequence other than a list or tuple): the caller goes the long way, which names it.
    Other,
  };
  Kind kind = Kind::Other;
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  bool at_least = false;
};

// Interpreter attached. The value packed as the room's JSON reading of its compact JSON text would pack
// it (None nil, bool, int in its shortest form, finite float as a 64-bit float and the others nil, str,
// dict with str keys ordered by their UTF-8 bytes, list and tuple as arrays), or Larger once it passes
// `bound` bytes. Reads lists and dicts inside their critical sections and holds what it descends into.
PayloadWrite write_payload(PyObject* value, std::size_t bound);

}  // namespace jorv
