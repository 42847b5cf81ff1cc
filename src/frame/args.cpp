/*
 * Matches a Python call's arguments to a member's parameter list and produces the CPython-style
 * TypeError texts for arity, duplicate, unknown and missing arguments. One entry point takes the
 * vectorcall shape (an argument array plus a kwnames tuple) and the other the tuple-and-dict
 * shape. Both clear `out`, copy positional arguments into its leading slots, place each keyword by
 * name through place_keyword, and finally let check_missing report required slots still null.
 */
#include "src/frame/args.hpp"

namespace jorv {

namespace {

// Builds the list as Python writes it: {"x","y","z"} gives "'x', 'y' and 'z'", one name gives
// "'x'", and no names give an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// For example, with 3 of 4 parameters required and 5 given, the text reads "takes from 3 to 4
// positional arguments but 5 were given".
PyError too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const std::size_t n = spec.names.size();
  std::string was = given == 1 ? "was" : "were";
  if (spec.required == n) {
    return PyError::type_error(spec.shown + " takes " + std::to_string(n) + " positional arguments but " +
                               std::to_string(given) + " " + was + " given");
  }
  return PyError::type_error(spec.shown + " takes from " + std::to_string(spec.required) + " to " + std::to_string(n) +
                             " positional arguments but " + std::to_string(given) + " " + was + " given");
}

// A non-str name, or one that cannot be encoded, becomes a placeholder, and the conversion error
// is cleared so the TypeError being built replaces it.
std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    return "<invalid name>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// Places one keyword argument; fails for an unknown name or a parameter already given.
PyVoid place_keyword(const ArgSpec& spec, PyObject* name, PyObject* value, PyObject** out) {
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    // A non-str key never matches any parameter, so it ends as an unexpected keyword argument.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, spec.names[i].c_str()) == 0) {
      // This catches a parameter given both positionally and by keyword, because positional
      // arguments already fill the leading slots.
      if (out[i]) return Err{PyError::type_error(spec.shown + " got multiple values for argument '" + spec.names[i] + "'")};
      out[i] = value;
      return Unit{};
    }
  }
  return Err{PyError::type_error(spec.shown + " got an unexpected keyword argument '" + utf8_of(name) + "'")};
}

PyVoid check_missing(const ArgSpec& spec, PyObject** out) {
  std::vector<std::string> missing;
  // Only the leading `required` slots are checked; optional slots may stay null so that their
  // defaults apply.
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (!out[i]) missing.push_back(spec.names[i]);
  }
  if (missing.empty()) return Unit{};
  return Err{PyError::type_error(spec.shown + " missing " + std::to_string(missing.size()) + " required positional " +
                                 (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing))};
}

}  // namespace

PyVoid match_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** out) {
  const std::size_t n = spec.names.size();
  // Every slot is cleared first, so `out` is fully defined even when matching fails early.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs < 0 || static_cast<std::size_t>(nargs) > n) return Err{too_many_positional(spec, nargs)};
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In this calling shape keyword values follow the positional ones, so with nargs=2 and
      // kwnames ("channel",) the value is args[2].
      PyVoid placed = place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
      if (!placed.ok()) return placed;
    }
  }
  return check_missing(spec, out);
}

PyVoid match_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t n = spec.names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > n) return Err{too_many_positional(spec, nargs)};
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    PyVoid placed = Unit{};
    // The keyword dict is the call's own for ordinary calls, but a caller in C may pass one that other
    // threads can reach: it is walked under its lock (a no-op with the GIL). place_keyword runs no Python
    // code, and the values stay borrowed for the call like its positional arguments.
    Py_BEGIN_CRITICAL_SECTION(kwargs);
    while (placed.ok() && PyDict_Next(kwargs, &pos, &key, &value)) placed = place_keyword(spec, key, value, out);
    Py_END_CRITICAL_SECTION();
    if (!placed.ok()) return placed;
  }
  return check_missing(spec, out);
}

}  // namespace jorv
