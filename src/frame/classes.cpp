/*
 * Builds, once per class, the Python type objects for the listed classes and keeps the
 * per-instance header that every instance shares. class_def exposes the mutable ClassDef table
 * (slots, methods, getsets, attributes, size, destroy). That table has to be filled before the
 * first class_object call for an id, because the type is then built from it and cached in a
 * OnceCell. alloc_instance creates bare instances that record their creating thread. dealloc later
 * destroys the stored value on that thread, or leaks it when a thread-bound value is dropped
 * elsewhere. SharedBorrow and ExclusiveBorrow use the header's counter as a reader/writer flag: a
 * count of shared holders, or -1 while exclusively held.
 */
#include "src/frame/classes.hpp"

#include <array>
#include <utility>

#include "base/panic.hpp"
#include "src/frame/error.hpp"

namespace jorv {

namespace {

// The stringized id is joined to "Jorv" by literal concatenation, so the Room row yields the name
// "JorvRoom"; the trailing comma lets every row be one initializer element.
#define JORV_CLASS_INFO_(id, doc, signature, thread_path) ClassInfo{"Jorv" #id, doc, signature, thread_path},
constexpr std::array<ClassInfo, kClassCount> kClasses = {JORV_CLASSES(JORV_CLASS_INFO_)};
#undef JORV_CLASS_INFO_

// Built lazily on first use, with each entry's id set to its index and every other field
// value-initialized (empty vectors, null destroy) until callers of class_def fill it in.
std::array<ClassDef, kClassCount>& defs() {
  static std::array<ClassDef, kClassCount> d = [] {
    std::array<ClassDef, kClassCount> a{};
    for (int i = 0; i < kClassCount; ++i) a[i].id = static_cast<ClassId>(i);
    return a;
  }();
  return d;
}

// One cell per class, holding the created type object so class_object builds each type at most
// once.
std::array<OnceCell, kClassCount> g_class_cells;

// Reports the interpreter's current exception (or `message` as a RuntimeError) as unraisable, keeping any
// exception that was already set.
void write_unraisable(PyObject* cls, const std::string& message) {
  PyObject* saved = PyErr_GetRaisedException();
  Ref text = new_str(message);
  // If building the message string or the exception fails, that failure stays set and is what
  // PyErr_WriteUnraisable reports instead.
  PyObject* exc = text ? PyObject_CallOneArg(cls, text.get()) : nullptr;
  if (exc) PyErr_SetRaisedException(exc);
  // PyErr_WriteUnraisable consumes the current exception, so restoring `saved` afterwards returns
  // the error state to what it was on entry.
  PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(saved);
}

// One instantiation per class index, so each type's tp_dealloc knows its ClassId at compile time.
template <int I>
void dealloc(PyObject* self) {
  constexpr ClassId id = static_cast<ClassId>(I);
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked first so the collector never visits an object whose value is being torn down.
  PyObject_GC_UnTrack(self);
  auto* base = reinterpret_cast<PyBase*>(self);
  const ClassDef& def = defs()[I];
  // has_value is false for instances whose value was never stored or was already destroyed, and a
  // null destroy means there is nothing to run.
  if (base->has_value && def.destroy) {
    const char* path = class_info(id).thread_type_path;
    if (path && base->thread_id != current_thread_id()) {
      // The value may only be touched on its own thread: it stays allocated for the rest of the process.
      write_unraisable(PyExc_RuntimeError, std::string(path) + " is unsendable, but is being dropped on another thread");
    } else {
      // A C++ exception must not cross this C callback, so it is reported as an unraisable panic
      // exception; if that class cannot be obtained, the message is dropped.
      try {
        def.destroy(self);
      } catch (const std::exception& e) {
        PyResult<PyObject*> cls = panic_exception_class();
        if (cls.ok()) write_unraisable(cls.value(), e.what());
      }
    }
    // Cleared on every path, including the leak and the throw, so the value is never destroyed
    // twice.
    base->has_value = false;
  }
  // The type is read before freeing because self is gone afterwards; instances of heap types own a
  // reference to their type, released here last.
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Reports only the type reference; values held in the instance are not exposed to the collector.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Expands to &dealloc<0> … &dealloc<kClassCount-1>, so kDeallocs[i] is the destructor for class i.
template <std::size_t... I>
constexpr std::array<destructor, kClassCount> make_deallocs(std::index_sequence<I...>) {
  return {&dealloc<static_cast<int>(I)>...};
}
constexpr std::array<destructor, kClassCount> kDeallocs = make_deallocs(std::make_index_sequence<kClassCount>{});

PyResult<Ref> create_class_object(ClassId id) {
  const int i = static_cast<int>(id);
  const ClassInfo& info = class_info(id);
  ClassDef& def = defs()[i];
  const std::string failure = std::string("failed to create type object for `") + info.name + "`";
  // A recorded setup error, or a failure further down, aborts through base::panic instead of
  // returning an error.
  if (!def.setup_error.empty()) base::panic(failure + ": " + def.setup_error);

  // Names and docs stay alive with the class (the interpreter keeps pointers into the PyType_Spec name).
  static std::array<std::string, kClassCount> names;
  static std::array<std::string, kClassCount> docs;
  // The part before the last dot becomes `__module__`, so the type reports module "builtins" and
  // name "JorvRoom".
  names[i] = std::string("builtins.") + info.name;
  docs[i] = def.has_constructor && info.constructor_signature
                ? std::string(info.constructor_signature) + "\n--\n\n" + info.doc
                : std::string(info.doc);

  // Kept static because the slot array is rebuilt from def.slots for each class and must stay
  // valid with the spec.
  static std::array<std::vector<PyType_Slot>, kClassCount> slot_tables;
  std::vector<PyType_Slot>& slots = slot_tables[i];
  slots = def.slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(kDeallocs[i])});
  slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
  slots.push_back({Py_tp_doc, const_cast<char*>(docs[i].c_str())});
  if (!def.methods.empty()) {
    // The sentinel is appended only when missing, so a repeat call does not add a second one;
    // tp_methods then points into this vector, which must not grow afterwards.
    if (def.methods.back().ml_name != nullptr) def.methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, def.methods.data()});
  }
  if (!def.getsets.empty()) {
    if (def.getsets.back().name != nullptr) def.getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, def.getsets.data()});
  }
  // PyType_FromSpec reads slots up to this {0, nullptr} terminator.
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  // Without a constructor, Python code cannot call the type, but alloc_instance can still create
  // instances through tp_alloc.
  if (!def.has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{names[i].c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
  PyObject* cls = PyType_FromSpec(&spec);
  if (!cls) {
    PyErr_Clear();
    base::panic(failure);
  }
  Ref owned = Ref::steal(cls);
  for (const auto& [name, index] : def.attributes) {
    // Each listed attribute is built from the new type and its index and set on the class; any
    // failure panics with the type's name.
    PyResult<Ref> value = def.attribute_init(reinterpret_cast<PyTypeObject*>(cls), index);
    if (!value.ok() || PyObject_SetAttrString(cls, name, value.value().get()) < 0) {
      PyErr_Clear();
      base::panic(failure);
    }
  }
  return owned;
}

}  // namespace

// No bounds check: id must be one of the listed ClassId values.
const ClassInfo& class_info(ClassId id) { return kClasses[static_cast<int>(id)]; }

ClassDef& class_def(ClassId id) { return defs()[static_cast<int>(id)]; }

// The first call for an id builds the type; later calls return the cell's cached pointer, which
// the cell keeps alive.
PyTypeObject* class_object(ClassId id) {
  PyResult<PyObject*> cls =
      g_class_cells[static_cast<int>(id)].get_or_init([id] { return create_class_object(id); });
  if (!cls.ok()) {
    base::panic(std::string("failed to create type object for `") + class_info(id).name + "`");
  }
  return reinterpret_cast<PyTypeObject*>(cls.value());
}

// Accepts subclasses too, and may build the type on first use.
bool is_instance(PyObject* o, ClassId id) { return PyObject_TypeCheck(o, class_object(id)); }

PyResult<Ref> alloc_instance(ClassId id) {
  PyTypeObject* tp = class_object(id);
  PyObject* o = tp->tp_alloc(tp, 0);
  if (!o) return Err{PyError::fetch()};
  auto* base = reinterpret_cast<PyBase*>(o);
  // The atomic is constructed in place in the allocated storage; 0 means not borrowed.
  new (&base->borrow) std::atomic<Py_ssize_t>(0);
  // The creating thread is recorded so thread-bound classes can refuse use or destruction from
  // another thread.
  base->thread_id = current_thread_id();
  base->has_value = false;
  return Ref::steal(o);
}

std::uint64_t current_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  // Each thread takes its id on its first call; ids start at 1 and are not reused, and relaxed
  // ordering suffices because only uniqueness matters.
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void check_creating_thread(PyObject* o, ClassId id) {
  const char* path = class_info(id).thread_type_path;
  // Only classes with a thread type path are checked; the others pass on any thread.
  if (path && reinterpret_cast<PyBase*>(o)->thread_id != current_thread_id()) {
    base::panic(std::string(path) + " is unsendable, but sent to another thread");
  }
}

SharedBorrow::SharedBorrow(PyObject* o) : base_(reinterpret_cast<PyBase*>(o)) {
  Py_ssize_t cur = base_->borrow.load(std::memory_order_relaxed);
  // Retries until the increment succeeds (e.g. 2 becomes 3) and gives up, leaving base_ null, once
  // the counter reads -1 for an exclusive holder.
  do {
    if (cur == -1) {
      base_ = nullptr;
      return;
    }
  } while (!base_->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
}

SharedBorrow::~SharedBorrow() {
  // Releases only a borrow that was actually acquired; the release ordering pairs with the acquire
  // in the constructors.
  if (base_) base_->borrow.fetch_sub(1, std::memory_order_release);
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* o) : base_(reinterpret_cast<PyBase*>(o)) {
  Py_ssize_t expected = 0;
  // Succeeds only from 0, so one shared holder (counter 1) or another exclusive holder (-1) makes
  // it fail, leaving base_ null.
  if (!base_->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
    base_ = nullptr;
  }
}

ExclusiveBorrow::~ExclusiveBorrow() {
  // Resets to 0, the unborrowed state, since an exclusive holder is the counter's only user.
  if (base_) base_->borrow.store(0, std::memory_order_release);
}

}  // namespace jorv
