// Argument descriptions of members (made from their declarations: members.hpp), and the reading of positional and
// keyword arguments into them with the TypeError texts users see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/frame/classes.hpp"
#include "src/frame/object.hpp"

namespace jorv {

enum class MemberKind { Instance, Static, Constructor };

struct ArgSpec {
  ClassId cls;
  std::string member;              // "set_position", "__new__"
  MemberKind kind;
  std::vector<std::string> names;  // parameter names in order
  std::size_t required;            // leading parameters without default
  std::string shown;               // "JorvEncoder.set_position()" as the messages write it
  std::string text_signature;      // "set_position($self, x, y, z, channel=0)"
  std::vector<std::string> defaults;  // the defaults shown, one per optional parameter ("0", "True", "...")
};

// The description of a member, made from its declaration in its class's method block (members.hpp), or
// null when no block declares it (unary slots have none).
const ArgSpec* find_arg_spec(ClassId cls, std::string_view member);

// Matches the call's arguments to the parameters: `out[i]` receives the (borrowed) object given for
// parameter i, or null when it was not given. Fails with the arity and keyword TypeErrors.
PyVoid match_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** out);
// The same for the tuple-and-dict calling shape of constructors.
PyVoid match_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace jorv
