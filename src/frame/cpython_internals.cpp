// CPython's internals, read in this file alone (see cpython_internals.hpp). Written against CPython 3.13's
// Include/internal/pycore_dict.h and Objects/dictobject.c: every other interpreter takes the public path.
#include "src/frame/cpython_internals.hpp"

#include <atomic>
#include <bit>
#include <cstdint>

// Where the interpreter's own internal headers are installed, the mirrors below are checked against them
// field by field. Those headers are written for the interpreter's own build: they are read here for their
// layouts only, with the warnings their inline functions raise in a C++ build of ours switched off. The
// free-threaded build's are not C++ (pycore_object.h converts its atomics' void* implicitly): there the
// mirror is checked at run time instead, by the values its head must read as (SlotsAhead's constructor),
// and a head that reads otherwise leaves the prefetch off.
#if JORV_CPYTHON_INTERNALS && !defined(Py_GIL_DISABLED) && __has_include(<internal/pycore_dict.h>)
#define JORV_CPYTHON_LAYOUT_CHECKED 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#ifndef Py_BUILD_CORE
#define Py_BUILD_CORE 1
#define JORV_UNDEF_BUILD_CORE 1
#endif
#include <internal/pycore_dict.h>
#ifdef JORV_UNDEF_BUILD_CORE
#undef Py_BUILD_CORE
#undef JORV_UNDEF_BUILD_CORE
#endif
#pragma GCC diagnostic pop
#else
#define JORV_CPYTHON_LAYOUT_CHECKED 0
#endif

namespace jorv::cpython {

namespace {

std::atomic<bool> public_path_asked{false};

#if JORV_CPYTHON_INTERNALS

// The slots of the hash index CPython makes for a dict of `members` (ESTIMATE_SIZE): the least 2^k of which
// two thirds hold them. Its entries (two thirds as many, for keys of any kind) are a hash, a key and a
// value each.
std::size_t table_slots(std::size_t members) { return std::bit_ceil((members * 3 + 1) / 2); }

// The most members _PyDict_NewPresized presizes for: a table of 2^17 slots holds two thirds as many
// (log2_max_presize). A bigger request gets that table, and grows.
constexpr Py_ssize_t kPresizedMembers = (Py_ssize_t{1} << 17) * 2 / 3;

// The head of PyDictKeysObject; its hash index follows it (dk_indices), then its entries.
struct KeysHead {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind;  // DICT_KEYS_GENERAL (0): keys of any kind, entries of hash, key and value
#ifdef Py_GIL_DISABLED
  PyMutex mutex;
#endif
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};

#ifdef Py_GIL_DISABLED
static_assert(sizeof(PyMutex) == 1);  // dk_mutex, between dk_kind and dk_version
#endif
#if JORV_CPYTHON_LAYOUT_CHECKED
static_assert(sizeof(KeysHead) == offsetof(PyDictKeysObject, dk_indices));
static_assert(offsetof(KeysHead, refcnt) == offsetof(PyDictKeysObject, dk_refcnt));
static_assert(offsetof(KeysHead, log2_size) == offsetof(PyDictKeysObject, dk_log2_size));
static_assert(offsetof(KeysHead, log2_index_bytes) == offsetof(PyDictKeysObject, dk_log2_index_bytes));
static_assert(offsetof(KeysHead, kind) == offsetof(PyDictKeysObject, dk_kind));
static_assert(offsetof(KeysHead, version) == offsetof(PyDictKeysObject, dk_version));
static_assert(offsetof(KeysHead, usable) == offsetof(PyDictKeysObject, dk_usable));
static_assert(offsetof(KeysHead, nentries) == offsetof(PyDictKeysObject, dk_nentries));
static_assert(DICT_KEYS_GENERAL == 0);
static_assert(sizeof(PyDictKeyEntry) == SlotsAhead::kEntryBytes);
static_assert(offsetof(PyDictKeyEntry, me_hash) == 0);
#endif

#endif  // JORV_CPYTHON_INTERNALS

}  // namespace

bool internals_known() { return JORV_CPYTHON_INTERNALS != 0; }
bool internals_in_use() { return internals_known() && !public_path_asked.load(std::memory_order_relaxed); }
void use_internals(bool use) { public_path_asked.store(!use, std::memory_order_relaxed); }

bool makes_big_table(Py_ssize_t members) {
#if JORV_CPYTHON_INTERNALS
  return internals_in_use() && members > kPresizedMembers;
#else
  (void)members;
  return false;
#endif
}

// A dict of up to kPresizedMembers: _PyDict_NewPresized (private API). A bigger one is made as
// dict.fromkeys makes a dict of a set's keys, at the set's size at once (dict_set_fromkeys): from an empty
// set that says it holds `members`. That set is this thread's own, new and out of the collector's sight,
// and says so only while the call makes the table, where nothing else runs (no Python code; no other
// thread: the GIL is held, and a free-threaded interpreter stops no thread that does not ask); the call
// reads its size (PySet_GET_SIZE), makes the table, and walks the set's table of eight empty slots; the
// set says it is empty again before anything else may look at it. The table is the one for keys of any
// kind (as the smaller ones _PyDict_NewPresized makes): an entry holds the key's hash, and putting a str in
// finds its slot faster among a million than in the table for str keys alone (whose probes read each
// key's hash from the str): 0.38 s against 0.54 s for 1.4 M on 3.13.
PyObject* dict_for_members(Py_ssize_t members) {
#if JORV_CPYTHON_INTERNALS
  if (internals_in_use()) {
    if (members <= kPresizedMembers) return _PyDict_NewPresized(members);
    PyObject* size_of = PySet_New(nullptr);
    if (size_of == nullptr) return nullptr;
    PyObject_GC_UnTrack(size_of);
    auto* set = reinterpret_cast<PySetObject*>(size_of);
    set->used = members;
    PyObject* dict = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyDict_Type), "fromkeys", "O", size_of);
    set->used = 0;
    Py_DECREF(size_of);
    return dict;
  }
#endif
  (void)members;
  return PyDict_New();
}

SlotsAhead::SlotsAhead(PyObject* dict, std::size_t members) : dict_(dict), keys_(nullptr) {
#if JORV_CPYTHON_INTERNALS
  if (!internals_in_use()) return;
  keys_ = reinterpret_cast<PyDictObject*>(dict)->ma_keys;
  const auto* head = static_cast<const KeysHead*>(keys_);
  const std::size_t slots = table_slots(members);
  // The values the head of a new table made for that many members reads as (new_keys_object: one
  // reference, empty, USABLE_FRACTION of its slots usable): a mirror whose fields had moved would not read
  // so, and leaves the prefetch off.
  const auto usable = static_cast<Py_ssize_t>(slots * 2 / 3);
  if (head->refcnt != 1 || head->kind != 0 || head->nentries != 0 || head->log2_size != std::countr_zero(slots) ||
      head->log2_size < 16 || head->log2_size >= 32 || head->log2_index_bytes != head->log2_size + 2 ||
      head->usable != usable || usable < static_cast<Py_ssize_t>(members))
    return;
  mask_ = slots - 1;
  index_ = reinterpret_cast<const std::int32_t*>(reinterpret_cast<std::uintptr_t>(head) + sizeof(KeysHead));
  entries_ = reinterpret_cast<const char*>(index_ + slots);
#else
  (void)members;
#endif
}

}  // namespace jorv::cpython
