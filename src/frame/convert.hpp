// Conversions between Python objects and native values.
//
// FromPy<T>::from(obj) reads an argument or a property value; it fails with the texts users see
// ("'{}' object is not an instance of '{}'", OverflowError "out of range integral type conversion
// attempted", or the interpreter's own error). ToPy<T>::to(value) builds the Python result.
//
// Native classes: `JORV_NATIVE_CLASS(Type, Id)` (inside namespace jorv) declares that the Python class Id
// holds a `Type`. Then a `Type` parameter accepts only instances of that class (the value is copied out
// under a shared borrow), `Borrowed<Type>` keeps the instance borrowed for the call without copying, and a
// returned `Type` becomes a new instance of the class.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "src/frame/classes.hpp"
#include "src/frame/error.hpp"

namespace jorv {

template <class T>
struct NativeClass;  // specialised by JORV_NATIVE_CLASS: static constexpr ClassId id

#define JORV_NATIVE_CLASS(Type, Id)                      \
  template <>                                            \
  struct NativeClass<Type> {                             \
    static constexpr ::jorv::ClassId id = ::jorv::ClassId::Id; \
  }

template <class T>
concept NativeClassType = requires { NativeClass<T>::id; };

template <class E>
struct NativeEnum;  // specialised in enums.hpp: static constexpr ClassId id

template <class E>
concept NativeEnumType = requires { NativeEnum<E>::id; };

// ---- argument wrapper types ----

// A bytes object (or subclass), copied.
struct Bytes {
  std::vector<std::uint8_t> data;
};
// A bytes argument read in place: a bytes object cannot change and the caller holds it for the call, so its
// contents may be read with the GIL released.
struct BytesView {
  std::span<const std::uint8_t> data;
};
// A bytes-like argument: bytes, bytearray (or subclasses), or a sequence of ints 0..255; copied.
struct ByteBuffer {
  std::vector<std::uint8_t> data;
};
// A dict (or subclass), borrowed for the call.
struct Dict {
  PyObject* object;
};
// Any object, borrowed for the call.
struct AnyObject {
  PyObject* object;
};

// An instance of a native class, borrowed shared for the duration of the call.
template <class T>
class Borrowed {
 public:
  Borrowed(PyObject* o, SharedBorrow&& b) : object_(o), borrow_(std::move(b)) {}
  const T& operator*() const { return native_value<T>(object_); }
  const T* operator->() const { return &native_value<T>(object_); }
  PyObject* object() const { return object_; }

 private:
  PyObject* object_;
  SharedBorrow borrow_;
};

// The self argument of a member body that also needs the Python object (to return itself, for example).
template <class T>
struct Self {
  PyObject* object;
  T& value;
};

// ---- errors ----

// The qualified name of an object's type, for messages.
std::string type_qualname(PyObject* o);
// "'{}' object is not an instance of '{}'" (or "'None' is not an instance of '{}'" for None).
PyError not_an_instance(PyObject* o, std::string_view expected);
PyError out_of_range();
// The same for an integer `value` outside lowest..=highest, holding that as the detail its argument's name
// is put before (PyError::name_argument). `value` is an int, or an object with __index__.
PyError out_of_range(PyObject* value, std::string_view lowest, std::string_view highest);
// After a failed integer conversion of `value`: the interpreter's OverflowError (beyond the 64 bits a
// conversion reads) becomes out_of_range, any other error (no integer at all) is taken as it is.
PyError integer_failure(PyObject* value, std::string_view lowest, std::string_view highest);

// ---- FromPy ----

template <class T, class = void>
struct FromPy;

template <>
struct FromPy<bool> {
  static PyResult<bool> from(PyObject* o);
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct FromPy<I> {
  static PyResult<I> from(PyObject* o) {
    // The range the message names: I's own, which the argument's type in the stub does not show.
    static const std::string lowest = std::to_string(+std::numeric_limits<I>::min());
    static const std::string highest = std::to_string(+std::numeric_limits<I>::max());
    if constexpr (std::is_unsigned_v<I> && sizeof(I) > sizeof(std::uint32_t)) {
      Ref index = Ref::steal(PyNumber_Index(o));
      if (!index) return Err{PyError::fetch()};
      unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return Err{integer_failure(index.get(), lowest, highest)};
      if (v > std::numeric_limits<I>::max()) return Err{out_of_range(index.get(), lowest, highest)};
      return static_cast<I>(v);
    } else {
      long long v = PyLong_AsLongLong(o);
      if (v == -1 && PyErr_Occurred()) return Err{integer_failure(o, lowest, highest)};
      if (!std::in_range<I>(v)) return Err{out_of_range(o, lowest, highest)};
      return static_cast<I>(v);
    }
  }
};

template <>
struct FromPy<double> {
  static PyResult<double> from(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return Err{PyError::fetch()};
    return v;
  }
};

// Narrowing to single precision: finite values beyond the float range become infinities (never UB).
inline float narrow_to_f32(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > static_cast<double>(std::numeric_limits<float>::max())) {
    // Values that round to FLT_MAX stay finite; larger ones overflow to infinity, as IEEE rounding does.
    return v < 3.4028235677973366e38 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
  }
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) {
    return v > -3.4028235677973366e38 ? -std::numeric_limits<float>::max() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v);
}

template <>
struct FromPy<float> {
  static PyResult<float> from(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return Err{PyError::fetch()};
    return narrow_to_f32(v);
  }
};

template <>
struct FromPy<std::string> {
  static PyResult<std::string> from(PyObject* o);
};

template <>
struct FromPy<Bytes> {
  static PyResult<Bytes> from(PyObject* o);
};

template <>
struct FromPy<BytesView> {
  static PyResult<BytesView> from(PyObject* o);
};

template <>
struct FromPy<ByteBuffer> {
  static PyResult<ByteBuffer> from(PyObject* o);
};

// Audio samples: a sequence of numbers read as 32-bit floats (a list, a tuple, an array or any sequence).
// Raw PCM is refused with a TypeError that says how to convert it: a str, bytes, a bytearray, and any
// buffer (memoryview, array.array, NumPy array) whose items are not floating point.
template <>
struct FromPy<std::vector<float>> {
  static PyResult<std::vector<float>> from(PyObject* o);
};

template <>
struct FromPy<Dict> {
  static PyResult<Dict> from(PyObject* o) {
    if (!PyDict_Check(o)) return Err{not_an_instance(o, "dict")};
    return Dict{o};
  }
};

template <>
struct FromPy<AnyObject> {
  static PyResult<AnyObject> from(PyObject* o) { return AnyObject{o}; }
};

template <class T>
struct FromPy<std::optional<T>> {
  static PyResult<std::optional<T>> from(PyObject* o) {
    if (o == Py_None) return std::optional<T>{};
    PyResult<T> v = FromPy<T>::from(o);
    if (!v.ok()) return Err{std::move(v).error()};
    return std::optional<T>{std::move(v).value()};
  }
};

template <NativeClassType T>
struct FromPy<T> {
  static PyResult<T> from(PyObject* o) {
    constexpr ClassId id = NativeClass<T>::id;
    if (!is_instance(o, id)) return Err{not_an_instance(o, class_info(id).name)};
    SharedBorrow borrow(o);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    return T(native_value<T>(o));
  }
};

template <NativeClassType T>
struct FromPy<Borrowed<T>> {
  static PyResult<Borrowed<T>> from(PyObject* o) {
    constexpr ClassId id = NativeClass<T>::id;
    if (!is_instance(o, id)) return Err{not_an_instance(o, class_info(id).name)};
    SharedBorrow borrow(o);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    return Borrowed<T>(o, std::move(borrow));
  }
};

// Reads an enumeration value stored in an instance of its class (see enums.hpp).
int enum_value_of(PyObject* o);

template <NativeEnumType E>
struct FromPy<E> {
  static PyResult<E> from(PyObject* o) {
    constexpr ClassId id = NativeEnum<E>::id;
    if (!is_instance(o, id)) return Err{not_an_instance(o, class_info(id).name)};
    return static_cast<E>(enum_value_of(o));
  }
};

// ---- ToPy ----

template <class T, class = void>
struct ToPy;

inline PyResult<Ref> checked(PyObject* o) {
  if (!o) return Err{PyError::fetch()};
  return Ref::steal(o);
}

template <>
struct ToPy<Ref> {
  static PyResult<Ref> to(Ref v) { return v; }
};
template <>
struct ToPy<Unit> {
  static PyResult<Ref> to(Unit) { return Ref::borrow(Py_None); }
};
template <>
struct ToPy<bool> {
  static PyResult<Ref> to(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ToPy<I> {
  static PyResult<Ref> to(I v) {
    if constexpr (std::is_signed_v<I>) {
      return checked(PyLong_FromLongLong(v));
    } else {
      return checked(PyLong_FromUnsignedLongLong(v));
    }
  }
};
template <class F>
  requires std::is_floating_point_v<F>
struct ToPy<F> {
  // Single precision is widened exactly.
  static PyResult<Ref> to(F v) { return checked(PyFloat_FromDouble(static_cast<double>(v))); }
};
template <>
struct ToPy<std::string> {
  static PyResult<Ref> to(const std::string& v) {
    Ref s = new_str(v);
    if (!s) return Err{PyError::fetch()};
    return s;
  }
};
template <>
struct ToPy<std::string_view> {
  static PyResult<Ref> to(std::string_view v) {
    Ref s = new_str(v);
    if (!s) return Err{PyError::fetch()};
    return s;
  }
};
template <>
struct ToPy<const char*> {
  static PyResult<Ref> to(const char* v) { return ToPy<std::string_view>::to(v); }
};
template <>
struct ToPy<Bytes> {
  static PyResult<Ref> to(const Bytes& v) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data.data()),
                                             static_cast<Py_ssize_t>(v.data.size())));
  }
};
template <class T>
struct ToPy<std::optional<T>> {
  static PyResult<Ref> to(std::optional<T> v) {
    if (!v) return Ref::borrow(Py_None);
    return ToPy<T>::to(std::move(*v));
  }
};
template <class T>
struct ToPy<std::vector<T>> {
  static PyResult<Ref> to(std::vector<T> v) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return Err{PyError::fetch()};
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyResult<Ref> item = ToPy<T>::to(std::move(v[i]));
      if (!item.ok()) return Err{std::move(item).error()};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), std::move(item).value().release());
    }
    return list;
  }
};
template <class... Ts>
struct ToPy<std::tuple<Ts...>> {
  static PyResult<Ref> to(std::tuple<Ts...> v) {
    Ref tuple = Ref::steal(PyTuple_New(sizeof...(Ts)));
    if (!tuple) return Err{PyError::fetch()};
    std::optional<PyError> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((failure ? void() : [&] {
         PyResult<Ref> item = ToPy<std::decay_t<Ts>>::to(std::move(std::get<I>(v)));
         if (!item.ok()) {
           failure = std::move(item).error();
         } else {
           PyTuple_SET_ITEM(tuple.get(), I, std::move(item).value().release());
         }
       }()),
       ...);
    }(std::index_sequence_for<Ts...>{});
    if (failure) return Err{std::move(*failure)};
    return tuple;
  }
};

// A JSON value as Python objects: objects become dicts (keys ascending), arrays lists, numbers int or
// float, strings str, booleans bool, null None.
PyResult<Ref> json_to_py(const base::json::Value& value);
template <>
struct ToPy<base::json::Value> {
  static PyResult<Ref> to(const base::json::Value& v) { return json_to_py(v); }
};

// A Python object as a JSON value: None, bool, int (64-bit range), float, str, dict with str keys, and
// sequences (list, tuple and others) as arrays. Anything else is a TypeError; nesting deeper than 1024
// levels (or a container that contains itself) is a ValueError.
PyResult<base::json::Value> py_to_json(PyObject* o);

// A tuple of the items of the sequence `o`, taken whole: read a caller's list through this, never through
// borrowed items, since another thread may change the list (and free its items) meanwhile.
PyResult<Ref> sequence_snapshot(PyObject* o);

// Creates a new instance of the native class that holds `T`, moving the value in.
template <NativeClassType T>
PyResult<Ref> new_object(T value) {
  PyResult<Ref> obj = alloc_instance(NativeClass<T>::id);
  if (!obj.ok()) return obj;
  PyObject* o = obj.value().get();
  new (static_cast<PyCell<T>*>(reinterpret_cast<PyBase*>(o))->storage) T(std::move(value));
  reinterpret_cast<PyBase*>(o)->has_value = true;
  return obj;
}

template <NativeClassType T>
struct ToPy<T> {
  static PyResult<Ref> to(T v) { return new_object<T>(std::move(v)); }
};

// The cached instance of an enumeration variant, by its value.
PyResult<Ref> enum_instance_by_value(ClassId id, int value);

template <NativeEnumType E>
struct ToPy<E> {
  static PyResult<Ref> to(E v) { return enum_instance_by_value(NativeEnum<E>::id, static_cast<int>(v)); }
};

template <class T>
PyResult<Ref> to_py(T&& value) {
  return ToPy<std::decay_t<T>>::to(std::forward<T>(value));
}

}  // namespace jorv
