/*
 * Implements the conversions declared in convert.hpp that are not inline: reading Python arguments
 * into native values (bool, str, bytes, byte buffers, float samples), building the error texts
 * users see for wrong types and out-of-range integers, and converting between base::json values
 * and Python objects in both directions. Readers of sequences first take a tuple through
 * sequence_snapshot and convert the items that tuple holds. A bytearray is copied while its buffer
 * is exported. Every failure comes back as a PyResult error: the pending interpreter error is
 * either fetched into it or cleared before a message of the module's own is built.
 */
#include "src/frame/convert.hpp"

#include <bit>
#include <cstring>

namespace jorv {

namespace json = base::json;

// Clears the pending error on either failure, so that building a message never leaves an exception
// set, and returns a placeholder text in its place.
std::string type_qualname(PyObject* o) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// None gets its own wording. Passing 3 where "str" is expected gives "'int' object is not an
// instance of 'str'".
PyError not_an_instance(PyObject* o, std::string_view expected) {
  if (o == Py_None) return PyError::type_error("'None' is not an instance of '" + std::string(expected) + "'");
  return PyError::type_error("'" + type_qualname(o) + "' object is not an instance of '" + std::string(expected) + "'");
}

PyError out_of_range() { return PyError::overflow_error("out of range integral type conversion attempted"); }

// The overflow flag picks the fallback word: negative means "a lower integer". Python's text
// replaces it when that text is at most 40 bytes. For 300 read as uint8_t the detail is "300 is
// outside 0..=255". For 10**50 (51 digits) it stays "a higher integer is outside …".
PyError out_of_range(PyObject* value, std::string_view lowest, std::string_view highest) {
  // The value as Python writes it, unless that is long (or refused: ints of thousands of digits).
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(value, &overflow);
  std::string shown = overflow < 0 ? "a lower integer" : "a higher integer";
  if (Ref text = Ref::steal(PyObject_Str(value))) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 != nullptr && size <= 40) shown.assign(utf8, static_cast<std::size_t>(size));
  }
  // Drops any error raised by the two calls above, since this function builds the error itself.
  PyErr_Clear();
  std::string detail = shown + " is outside " + std::string(lowest) + "..=" + std::string(highest);
  return std::move(out_of_range().with_value_detail(std::move(detail)));
}

// Only an OverflowError is rewritten. A TypeError, such as a str passed for an int, is returned
// unchanged.
PyError integer_failure(PyObject* value, std::string_view lowest, std::string_view highest) {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return PyError::fetch();
  PyErr_Clear();
  return out_of_range(value, lowest, highest);
}

// Matches True and False by identity, so the int 1 is refused. The NumPy scalar is recognised by
// its type name, which needs no NumPy import.
PyResult<bool> FromPy<bool>::from(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's boolean scalar (numpy.bool, numpy.bool_ before NumPy 2).
  const char* name = Py_TYPE(o)->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    int v = PyObject_IsTrue(o);
    if (v < 0) return Err{PyError::fetch()};
    return v != 0;
  }
  return Err{not_an_instance(o, "bool")};
}

PyResult<std::string> FromPy<std::string>::from(PyObject* o) {
  if (!PyUnicode_Check(o)) return Err{not_an_instance(o, "str")};
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (!text) return Err{PyError::fetch()};
  return std::string(text, static_cast<std::size_t>(size));
}

PyResult<Bytes> FromPy<Bytes>::from(PyObject* o) {
  if (!PyBytes_Check(o)) return Err{not_an_instance(o, "bytes")};
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
  return Bytes{std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o))};
}

// Points into the bytes object's own storage, so the view is valid only while the caller keeps
// that object alive.
PyResult<BytesView> FromPy<BytesView>::from(PyObject* o) {
  if (!PyBytes_Check(o)) return Err{not_an_instance(o, "bytes")};
  const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
  return BytesView{std::span<const std::uint8_t>(p, static_cast<std::size_t>(PyBytes_GET_SIZE(o)))};
}

namespace {

PyError str_not_sequence() { return PyError::type_error("Can't extract `str` to `Vec`"); }

}  // namespace

PyResult<Ref> sequence_snapshot(PyObject* o) {
  // PySequence_Tuple gives a tuple itself; a list is copied under the list's lock (on an interpreter without
  // the GIL), any other sequence is iterated. The caller's list may then change, and its items be freed, on
  // another thread while the snapshot's items, held by the tuple, are converted.
  Ref items = Ref::steal(PySequence_Tuple(o));
  if (!items) return Err{PyError::fetch()};
  return items;
}

namespace {

// Reads a sequence element by element with `read` (element -> PyResult<E>).
template <class E, class Read>
PyResult<std::vector<E>> read_sequence(PyObject* o, Read read) {
  // Checked before taking the snapshot, so a non-sequence gets the "not an instance of 'Sequence'"
  // text rather than the interpreter's iteration error.
  if (!PySequence_Check(o)) return Err{not_an_instance(o, "Sequence")};
  JORV_TRY(Ref items, sequence_snapshot(o));
  std::vector<E> out;
  out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyResult<E> v = read(PyTuple_GET_ITEM(items.get(), i));
    // The first element that fails ends the read with that element's error, and the items read
    // before it are discarded.
    if (!v.ok()) return Err{std::move(v).error()};
    out.push_back(v.value());
  }
  return out;
}

// The bytes of a bytes-like object, copied while its buffer is exported: a bytearray cannot be resized
// (and its storage freed) by another thread during the copy, which fails that resize with BufferError.
PyResult<std::vector<std::uint8_t>> copy_buffer(PyObject* o) {
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return Err{PyError::fetch()};
  const auto* p = static_cast<const std::uint8_t*>(view.buf);
  std::vector<std::uint8_t> out(p, p + view.len);
  // Released only after the copy is complete, which keeps the bytearray from being resized while
  // it is read.
  PyBuffer_Release(&view);
  return out;
}

}  // namespace

PyResult<ByteBuffer> FromPy<ByteBuffer>::from(PyObject* o) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return ByteBuffer{std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(o))};
  }
  if (PyByteArray_Check(o)) {
    JORV_TRY(std::vector<std::uint8_t> bytes, copy_buffer(o));
    return ByteBuffer{std::move(bytes)};
  }
  // A str is a sequence, so without this check it would reach the per-element path. It is refused
  // with the `Vec` text instead. Other sequences are read as uint8_t items, where [1, 256] fails
  // on 256 with "256 is outside 0..=255".
  if (PyUnicode_Check(o)) return Err{str_not_sequence()};
  PyResult<std::vector<std::uint8_t>> v = read_sequence<std::uint8_t>(o, [](PyObject* e) { return FromPy<std::uint8_t>::from(e); });
  if (!v.ok()) return Err{std::move(v).error()};
  return ByteBuffer{std::move(v).value()};
}

namespace {

// Ints handed over as samples are almost always 16-bit PCM, which as floats would clip at once.
PyError not_samples(std::string_view got) {
  return PyError::type_error("samples are floats in [-1, 1], not raw PCM (got " + std::string(got) +
                             "); convert 16-bit PCM first, for example numpy.frombuffer(pcm, numpy.int16)"
                             ".astype(numpy.float32) / 32768, or [s / 32768 for s in array.array('h', pcm)]");
}

}  // namespace

PyResult<std::vector<float>> FromPy<std::vector<float>>::from(PyObject* o) {
  if (PyUnicode_Check(o)) return Err{str_not_sequence()};
  // bytes and bytearray are refused as raw PCM even though they export buffers.
  if (PyBytes_Check(o) || PyByteArray_Check(o)) return Err{not_samples(type_qualname(o))};
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for the item format and strides. If the export is refused, the error
    // is cleared and the object is read as a sequence below.
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) == 0) {
      // A buffer without a format holds unsigned bytes, so "B" stands in for it and is then
      // refused as not floating point.
      std::string_view format = view.format ? view.format : "B";
      bool native = true;
      // '=' and '@' leave `native` true. '<' counts as native only on a little-endian machine, and
      // '>' and '!' only on a big-endian one. For example, "<f" on x86 leaves format "f" with
      // native true.
      if (!format.empty() && std::string_view("<>=@!").find(format[0]) != std::string_view::npos) {
        const bool little = std::endian::native == std::endian::little;
        if (format[0] == '<') native = little;
        if (format[0] == '>' || format[0] == '!') native = !little;
        format.remove_prefix(1);
      }
      // Floating point of any width, or Python objects judged one by one.
      if (format != "f" && format != "d" && format != "e" && format != "g" && format != "O") {
        // array.array('h') has format "h" and is refused here, with the type and format named in
        // the message.
        PyError refused = not_samples(type_qualname(o) + " of item format '" + std::string(format) + "'");
        PyBuffer_Release(&view);
        return Err{std::move(refused)};
      }
      // Fast path: contiguous float32 or float64 in the machine's byte order. Other float arrays (strided,
      // half or extended precision, the other byte order) are read item by item below.
      std::optional<std::vector<float>> out;
      if (native && PyBuffer_IsContiguous(&view, 'C')) {
        if (format == "f" && view.itemsize == 4) {
          // The item count is view.len / 4, so 8 bytes of "f" give 2 floats, copied in one step.
          out.emplace(static_cast<std::size_t>(view.len / 4));
          std::memcpy(out->data(), view.buf, out->size() * sizeof(float));
        } else if (format == "d" && view.itemsize == 8) {
          const std::size_t n = static_cast<std::size_t>(view.len / 8);
          out.emplace(n);
          const auto* src = static_cast<const unsigned char*>(view.buf);
          for (std::size_t i = 0; i < n; ++i) {
            double d;
            // Each double is copied out byte by byte, which makes no assumption about the buffer's
            // alignment. It is then narrowed with narrow_to_f32, so 1e300 becomes infinity.
            std::memcpy(&d, src + i * 8, 8);
            (*out)[i] = narrow_to_f32(d);
          }
        }
      }
      PyBuffer_Release(&view);
      // Strided, half or extended precision, foreign byte order and object buffers leave `out`
      // empty. They fall through to the item-by-item read, which converts each item with
      // FromPy<float>.
      if (out) return std::move(*out);
    } else {
      PyErr_Clear();
    }
  }
  return read_sequence<float>(o, [](PyObject* e) { return FromPy<float>::from(e); });
}

// ---- JSON ----

PyResult<Ref> json_to_py(const json::Value& value) {
  // Walks the variant recursively. Containers are built here, and every other alternative (bool,
  // numbers, strings) goes through to_py.
  return std::visit(
      [](const auto& v) -> PyResult<Ref> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, json::Null>) {
          return Ref::borrow(Py_None);
        } else if constexpr (std::is_same_v<V, json::Array>) {
          // PyList_New leaves every slot empty. Each slot is filled once by PyList_SET_ITEM, which
          // takes over the item's reference. On an early return, the Ref releases the partly
          // filled list.
          Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
          if (!list) return Err{PyError::fetch()};
          for (std::size_t i = 0; i < v.size(); ++i) {
            PyResult<Ref> item = json_to_py(v[i]);
            if (!item.ok()) return item;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), std::move(item).value().release());
          }
          return list;
        } else if constexpr (std::is_same_v<V, json::Object>) {
          Ref dict = Ref::steal(PyDict_New());
          if (!dict) return Err{PyError::fetch()};
          for (const auto& [key, item_value] : v) {
            Ref k = new_str(key);
            if (!k) return Err{PyError::fetch()};
            PyResult<Ref> item = json_to_py(item_value);
            if (!item.ok()) return item;
            // PyDict_SetItem adds references of its own, so `k` and `item` still drop theirs at
            // the end of the iteration.
            if (PyDict_SetItem(dict.get(), k.get(), item.value().get()) < 0) return Err{PyError::fetch()};
          }
          return dict;
        } else {
          return to_py(v);
        }
      },
      value.storage());
}

namespace {

// Bounds the recursion. A list that contains itself reaches this depth and fails with ValueError
// instead of recursing without end.
constexpr int kMaxJsonDepth = 1024;

PyResult<json::Value> py_to_json_at(PyObject* o, int depth) {
  // The top object is at depth 0, so any object 1025 levels below it is refused, even a scalar.
  if (depth > kMaxJsonDepth) return Err{PyError::value_error("nesting too deep to convert into a JSON value")};
  if (o == Py_None) return json::Value(nullptr);
  // Tested before PyLong_Check, because bool is a subclass of int and True would otherwise become
  // the integer 1.
  if (PyBool_Check(o)) return json::Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return Err{PyError::fetch()};
    if (overflow == 0) return json::Value(static_cast<std::int64_t>(v));
    // Positive values beyond int64 are tried as unsigned. 2**63 becomes uint64
    // 9223372036854775808, while 2**64 fails with the interpreter's OverflowError. Negative
    // overflow, such as -2**63-1, gets the "too small" error.
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Err{PyError::fetch()};
      return json::Value(static_cast<std::uint64_t>(u));
    }
    return Err{PyError::overflow_error("int too small to convert into a JSON integer")};
  }
  if (PyFloat_Check(o)) return json::Value(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    PyResult<std::string> s = FromPy<std::string>::from(o);
    if (!s.ok()) return Err{std::move(s).error()};
    return json::Value(std::move(s).value());
  }
  if (PyDict_Check(o)) {
    json::Object object;
    // Iterate over a snapshot of the items, taken under the dict's lock: conversion may run Python code that
    // changes the dict, and other threads may change it too; the snapshot holds its keys and values.
    Ref items = Ref::steal(PyDict_Items(o));
    if (!items) return Err{PyError::fetch()};
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      // Only str keys are kept, so {1: 2} fails with a TypeError that names 'int'.
      if (!PyUnicode_Check(key)) {
        return Err{PyError::type_error("dict key must be str to convert into a JSON value, not '" + type_qualname(key) + "'")};
      }
      PyResult<std::string> k = FromPy<std::string>::from(key);
      if (!k.ok()) return Err{std::move(k).error()};
      PyResult<json::Value> v = py_to_json_at(PyTuple_GET_ITEM(pair, 1), depth + 1);
      if (!v.ok()) return v;
      object.insert_or_assign(std::move(k).value(), std::move(v).value());
    }
    return json::Value(std::move(object));
  }
  // str was already handled above, and bytes and bytearray are excluded here. Those fall through
  // to the final TypeError rather than becoming arrays of ints.
  if (PySequence_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o)) {
    JORV_TRY(Ref items, sequence_snapshot(o));
    json::Array array;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      PyResult<json::Value> v = py_to_json_at(PyTuple_GET_ITEM(items.get(), i), depth + 1);
      if (!v.ok()) return v;
      array.push_back(std::move(v).value());
    }
    return json::Value(std::move(array));
  }
  // Anything left, such as a set, which is not a sequence, ends here.
  return Err{PyError::type_error("'" + type_qualname(o) + "' object cannot be converted into a JSON value")};
}

}  // namespace

// Starts the walk at depth 0, the top object's level.
PyResult<json::Value> py_to_json(PyObject* o) { return py_to_json_at(o, 0); }

}  // namespace jorv
