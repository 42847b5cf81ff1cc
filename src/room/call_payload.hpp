// A room call's message or user data written as MessagePack straight from its Python value, on the
// calling thread, in one walk of the value: the bytes a room sends for it, with no JSON text, no second
// tree and no second packing in between. The walk stops as soon as the bytes pass the most a room accepts,
// and a container or a str that cannot fit is refused before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/frame/object.hpp"

namespace jorv {

// How a call names its message or user data: where the value lies in the call's JSON text, the levels of
// arrays and objects around it (the call's own object and its content).
inline constexpr int kPayloadOuterLevels = 2;

struct PayloadWrite {
  enum class Kind : std::uint8_t {
    Written,     // `bytes` holds the packed value
    Larger,      // the packed value is larger than the bound: `size` bytes, or `at_least` of them
    Unfinished,  // larger than the calling thread's share of work
    // Anything else (a value the JSON form refuses or reads differently, an error the interpreter raised, a
    // sequence other than a list or tuple): the caller goes the long way, which names it.
    Other,
  };
  Kind kind = Kind::Other;
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  bool at_least = false;
  std::string why;  // Other: what stopped the walk, in words
};

// Where the walk runs. The program's thread (the loop's, most often) writes a value of up to about a
// quarter of a million items (256 bytes of a str counting as one), a few milliseconds: a larger one is
// Unfinished, the same value always. The conversion thread takes all the time it needs, and lets the other
// Python threads (the loop's among them) run every 2 ms meanwhile.
enum class PayloadPace : std::uint8_t { Caller, Worker };

// A strong reference to a value being written. Let go of with the interpreter attached, except on a thread
// that the interpreter's end unwinds: there it is left to the process's end.
class HeldValue {
 public:
  HeldValue() = default;
  explicit HeldValue(PyObject* o) : o_(Py_XNewRef(o)) {}
  HeldValue(HeldValue&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  HeldValue& operator=(HeldValue&& other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue();
  PyObject* get() const { return o_; }
  // This thread no longer has the interpreter for good: every value it still holds is left as it is.
  static void leave_all_on_this_thread();

 private:
  PyObject* o_ = nullptr;
};

// Interpreter attached. The value packed as the room's JSON reading of its compact JSON text would pack
// it (None nil, bool, int in its shortest form, finite float as a 64-bit float and the others nil, str,
// dict with str keys ordered by their UTF-8 bytes, list and tuple as arrays), or Larger once it passes
// `bound` bytes. Reads lists and dicts inside their critical sections and holds what it descends into.
PayloadWrite write_payload(PyObject* value, std::size_t bound, PayloadPace pace);

}  // namespace jorv
