// Every place where the module reads CPython's internals rather than its public C API: how a big dict is
// presized, and where the hash index of a new dict keeps its slots and entries. Each is used only on the
// interpreter whose layout it was written against (CPython 3.13, checked with PY_VERSION_HEX and, where
// the interpreter's own headers are installed, a static_assert on every field read); any other interpreter
// gets the public path: an empty dict that grows as members go in, and no prefetch.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

// 3.13 exactly: the layouts read here are that version's, and a later one may move any of them.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define JORV_CPYTHON_INTERNALS 1
#else
#define JORV_CPYTHON_INTERNALS 0
#endif

namespace jorv::cpython {

// Whether this build knows the interpreter's internals (the interpreter it is built for is 3.13).
bool internals_known();

// Whether the internals are used: where known, unless a test has asked for the public path. For the frame's
// tests only: the public path must give the same values (use_internals(false) switches every later call to
// it, use_internals(true) back).
bool internals_in_use();
void use_internals(bool use);

// Whether dict_for_members(members) makes a table that takes long enough in one step (its memory is set
// with the GIL held) to let other threads run before it.
bool makes_big_table(Py_ssize_t members);

// A new, empty dict that takes `members` members without growing: growing copies every member so far in
// one step with the GIL held (tens of milliseconds at a million members). On the public path a plain
// PyDict_New(), which grows. Null with the interpreter's exception set when it fails.
PyObject* dict_for_members(Py_ssize_t members);

// Fetches from memory what the insertions of names still to come into a new big dict will read, while the
// present one runs. A big dict's insertions go to random slots of a hash index of megabytes, and each
// waited for its slot, then for the entry that slot held (whose hash the lookup compares), one after the
// other: the interpreter's lookup was 40-46% of the conversion, and the conversion takes a quarter less
// time with these fetches. Active only on a dict whose keys object reads as the table the interpreter
// makes for that many members (keys of any kind, empty, slots of 4 bytes, 2^16 slots or more: an index of
// 256 KiB, beyond the caches nearest the processor), and only while the dict still holds that table, so
// every slot read lies in it. A prefetch of an address that proves wrong costs its time, never a fault.
class SlotsAhead {
 public:
  // `dict`: new, empty, made by dict_for_members(members), and this thread's own.
  SlotsAhead(PyObject* dict, std::size_t members);
  bool active() const { return index_ != nullptr; }

  // Before an insertion, the names the later ones will put in (each null when there is none), each some
  // insertions nearer than the one before it: each step reads only what an earlier step fetched (a
  // name's hash was computed before the insertions begin, and is cached in the str).
  // `name`: its object (where its hash is); `slot`: its first slot in the index; `probe`: the entry that
  // slot holds, and the probe's next slot; `next`: the entry that next slot holds.
  // Inline: it runs once for every member of a map of millions (out of line, the conversion of 2.8 M
  // members took 5 % longer).
  void fetch(PyObject* next, PyObject* probe, PyObject* slot, PyObject* name) const {
#if JORV_CPYTHON_INTERNALS
    if (index_ == nullptr || reinterpret_cast<PyDictObject*>(dict_)->ma_keys != keys_) return;
    if (name != nullptr) __builtin_prefetch(name, 0, 3);
    if (slot != nullptr) __builtin_prefetch(index_ + (hash_of(slot) & mask_), 0, 3);
    if (probe != nullptr) {
      // The entry the first slot holds, if any (an empty one ends the insertion there), and the next slot.
      const std::size_t hash = hash_of(probe);
      const std::size_t first = hash & mask_;
      const std::int32_t at = slot_at(first);
      if (at >= 0) {
        fetch_entry(at);
        __builtin_prefetch(index_ + next_of(first, hash), 0, 3);
      }
    }
    if (next != nullptr) {
      // Where the first slot held another name's entry: the entry the next slot holds.
      const std::size_t hash = hash_of(next);
      const std::size_t first = hash & mask_;
      if (slot_at(first) >= 0) fetch_entry(slot_at(next_of(first, hash)));
    }
#else
    (void)next;
    (void)probe;
    (void)slot;
    (void)name;
#endif
  }

  // PyDictKeyEntry: me_hash, me_key, me_value.
  static constexpr std::size_t kEntryBytes = sizeof(Py_hash_t) + 2 * sizeof(PyObject*);

 private:
  // A str's hash, cached in it (PyASCIIObject.hash; computed before the insertions begin).
  static std::size_t hash_of(PyObject* name) {
    return static_cast<std::size_t>(reinterpret_cast<PyASCIIObject*>(name)->hash);
  }
  // The probe's next slot after `slot` (Objects/dictobject.c's `i = mask & (i*5 + perturb + 1)` after
  // `perturb >>= PERTURB_SHIFT`, 5, with perturb the hash; no header says it, so no assert can: a probe that
  // moved costs only prefetches of the wrong slot, which bench/bench_room_big_maps.py shows as slower maps).
  std::size_t next_of(std::size_t slot, std::size_t hash) const { return (slot * 5 + (hash >> 5) + 1) & mask_; }
  // The index's slot: a volatile read, as the compiler drops a plain one whose value only prefetches use.
  std::int32_t slot_at(std::size_t slot) const { return *static_cast<const volatile std::int32_t*>(index_ + slot); }
  void fetch_entry(std::int32_t at) const {
    if (at >= 0) __builtin_prefetch(entries_ + static_cast<std::size_t>(at) * kEntryBytes, 0, 3);
  }

  PyObject* dict_;
  const void* keys_;
  const std::int32_t* index_ = nullptr;
  const char* entries_ = nullptr;
  std::size_t mask_ = 0;
};

}  // namespace jorv::cpython
