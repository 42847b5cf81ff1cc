// Channel masks given as a dict of peer id to channel bitmask.
#pragma once

#include "base/json.hpp"
#include "src/frame/object.hpp"

namespace jorv {

// [[peer, mask], ...] in the dict's order: keys unsigned 32-bit, values unsigned 64-bit (TypeError or
// OverflowError on a bad entry). The entries are those the dict had when the read began, even when the
// conversions (__index__) or another thread change it meanwhile.
PyResult<base::json::Value> channel_mask_pairs(PyObject* dict);

}  // namespace jorv
