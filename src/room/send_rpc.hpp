// send_rpc: a call's message or user data packed straight from its Python value, off the loop when it is big.
#pragma once

#include <Python.h>

#include "src/frame/object.hpp"
#include "src/room/room.hpp"

namespace jorv {

// Refuses what the room cannot read or carry, and queues the rest in the room's order of commands.
PyResult<Unit> send_rpc(const RoomCore& core, PyObject* rpc);

}  // namespace jorv
