// The classes of the module (listed in class_list.hpp): their identities, class objects, instance layout,
// borrow flags and thread binding. Members are added by each subsystem in its own files through ClassBuilder
// (binding.hpp); this file holds what every class shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "src/frame/class_list.hpp"
#include "src/frame/object.hpp"

namespace jorv {

#define JORV_CLASS_ID_(id, doc, signature, thread_path) id,
#define JORV_CLASS_NAME_(id, doc, signature, thread_path) "Jorv" #id,

// The classes in registration order, from the class list, and their Python names ("JorvRoom").
enum class ClassId : int { JORV_CLASSES(JORV_CLASS_ID_) };
inline constexpr const char* kClassNames[] = {JORV_CLASSES(JORV_CLASS_NAME_)};
inline constexpr int kClassCount = static_cast<int>(std::size(kClassNames));

#undef JORV_CLASS_ID_
#undef JORV_CLASS_NAME_

// The Python name of a class, known at compile time for the type hints that name it.
constexpr const char* class_name(ClassId id) { return kClassNames[static_cast<int>(id)]; }

// Fixed class-level data, one row of the class list: the Python name, the docstring, the constructor's text
// signature (null for the classes without one) and, for the thread-bound classes, the type path of their
// messages.
struct ClassInfo {
  const char* name;
  const char* doc;
  const char* constructor_signature;
  const char* thread_type_path;
};
const ClassInfo& class_info(ClassId id);

// Instance layout shared by every class: header, borrow flag, creating thread, then the native value.
struct PyBase {
  PyObject_HEAD
  std::atomic<Py_ssize_t> borrow;  // 0 free, >0 shared borrows, -1 exclusive
  std::uint64_t thread_id;          // creating thread (thread-bound classes)
  bool has_value;                   // the native value was constructed
};

template <class T>
struct PyCell : PyBase {
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
T& native_value(PyObject* o) {
  return static_cast<PyCell<T>*>(reinterpret_cast<PyBase*>(o))->value();
}

// The mutable definition of one class, filled by static registrations before the class object is built.
struct ClassDef {
  ClassId id;
  std::size_t basicsize = sizeof(PyBase);
  void (*destroy)(PyObject*) = nullptr;  // destroys the native value
  bool has_value_type = false;
  bool has_constructor = false;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getsets;
  std::vector<PyType_Slot> slots;
  // Class attributes filled right after the class object is created (enumeration variants).
  using AttrInit = PyResult<Ref> (*)(PyTypeObject* cls, int index);
  std::vector<std::pair<const char*, int>> attributes;
  AttrInit attribute_init = nullptr;
  // A registration mistake found during static set-up; reported when the class object is built.
  std::string setup_error;
};
ClassDef& class_def(ClassId id);

// The class object, created on first need and kept for the process (borrowed reference).
// A class that cannot be created is a fatal error.
PyTypeObject* class_object(ClassId id);

// Whether `o` is an instance of the class.
bool is_instance(PyObject* o, ClassId id);

// Allocates an instance of the class with no native value yet (borrow 0, current thread recorded).
PyResult<Ref> alloc_instance(ClassId id);

// Borrow guards. A failed borrow leaves `ok()` false and the RuntimeError in `error()`.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* o);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow(SharedBorrow&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}
  bool ok() const { return base_ != nullptr; }
  static PyError error() { return PyError::runtime_error("Already mutably borrowed"); }

 private:
  PyBase* base_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* o);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return base_ != nullptr; }
  static PyError error() { return PyError::runtime_error("Already borrowed"); }

 private:
  PyBase* base_;
};

// Id of the calling thread, as stored in thread-bound instances.
std::uint64_t current_thread_id();

// Fails (fatal error) when a thread-bound instance is used from a thread other than its creator.
void check_creating_thread(PyObject* o, ClassId id);

}  // namespace jorv
