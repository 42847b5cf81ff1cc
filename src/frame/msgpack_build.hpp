// Python values built straight from MessagePack bytes, as their JSON form reads.
#pragma once

#include <cstdint>
#include <span>

#include "src/frame/object.hpp"

namespace jorv {

// The Python value of one packed MessagePack value (a room message), its JSON form
// (brenn::common::records::value_to_json) as Python objects: a dict for a map (member names in ascending
// order, a repeated name taking its last value), a list of byte values for binary and for a string that is
// not UTF-8, and so on. The bytes must be exactly one value whose every part lies at most
// json::kMessageTextLevels levels deep, as msgpack::walk_values counts levels (the top-level value at
// level 1; an empty container, a binary or an extension value takes the one level it lies at). Fails with
// "invalid rpc format: {}" for bytes that hold no such value or a map key named by more than its bound, or
// with the conversion-failure text when the interpreter fails. With `let_others_run` the thread yields the
// GIL to other Python threads (the program's loop, a thread reading a room's voice) every few milliseconds,
// to each of them while they wait, and before a big dict's table is made (on a free-threaded build: meets
// the interpreter's safe points, where a collection or another stop of the world may go on); with the GIL,
// the value's containers stay untracked by the collector until the whole value is made. A big dict is made
// at its final size, never grown, where the interpreter's internals allow (cpython_internals.hpp).
PyResult<Ref> message_to_py(std::span<const std::uint8_t> packed, bool let_others_run = false);

}  // namespace jorv
