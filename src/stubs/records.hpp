// Type-stub records: a static description of the module's whole Python interface (classes, properties,
// methods, arguments with type hints and defaults, enumerations), from which the stub tool
// (scripts/stubgen.py) writes jorv_voice.pyi.
//
// Every record is a static object linked into the registry of its kind by a static initialiser when the
// library is loaded. Nothing in the module reads the registries while it runs; the tool reaches them
// through the exported entry point `jorv_voice_stub_records` (registry.cpp).
//
// Class names and docs come from the frame's class table (classes.cpp); a member record without a doc
// shows the doc its class registered for that member, so no text is written twice.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/panic.hpp"
#include "src/frame/classes.hpp"
#include "src/frame/convert.hpp"

namespace jorv::stubs {

// Modules a stub must import for a hint.
enum Import : unsigned { kImportBuiltins = 1u, kImportTyping = 2u };

// What a type-hint provider returns: the hint text and the imports it needs.
struct TypeHint {
  std::string_view text;
  unsigned imports;
};
using HintFn = TypeHint (*)();
// Renders a default value as stub text; needs the interpreter attached.
using DefaultFn = std::string (*)();
// The identity of a native class: its ClassId as an int, or kExceptionIdentity for the exception class.
using IdentityFn = int (*)();
inline constexpr int kExceptionIdentity = -1;

struct MemberRecord {
  const char* name;
  HintFn hint;
  const char* doc;  // null: the doc the class registered for this member, if any
};

struct ArgRecord {
  const char* name;
  HintFn hint;
  DefaultFn render_default;  // null for a required argument
  HintFn default_hint;       // hint of the default value (the argument's own type)
};

enum class MethodKind : int { Instance = 0, Static = 1, Constructor = 3 };

struct MethodRecord {
  const char* name;
  MethodKind kind;
  const ArgRecord* args;
  std::size_t arg_count;
  HintFn result;
  const char* doc;  // null: the doc the class registered for this method, if any (constructors: none)
};

struct ClassRecord {
  const char* name;
  const char* module;  // null except for the exception class
  const char* doc;
  const MemberRecord* getters;
  std::size_t getter_count;
  const MemberRecord* setters;
  std::size_t setter_count;
  const HintFn* bases;
  std::size_t base_count;
  IdentityFn identity;
  ClassRecord* next = nullptr;
};

struct MethodBlockRecord {
  IdentityFn identity;
  const MemberRecord* getters;
  std::size_t getter_count;
  const MemberRecord* setters;
  std::size_t setter_count;
  const MethodRecord* methods;
  std::size_t method_count;
  const char* file;
  int line;
  MethodBlockRecord* next = nullptr;
};

struct VariantRecord {
  const char* name;
  const char* doc;  // may be null
};

struct EnumRecord {
  IdentityFn identity;
  const char* name;
  const char* doc;
  const VariantRecord* variants;
  std::size_t variant_count;
  const char* module;  // always null
  EnumRecord* next = nullptr;
};

// The registries: heads of singly linked lists, filled during loading and never emptied.
extern std::atomic<ClassRecord*> g_class_records;
extern std::atomic<MethodBlockRecord*> g_method_block_records;
extern std::atomic<EnumRecord*> g_enum_records;

// Lock-free push at the head; safe if initialisers run concurrently, allocates nothing.
template <class R>
void link_record(std::atomic<R*>& head, R& record) {
  R* current = head.load(std::memory_order_relaxed);
  do {
    record.next = current;
  } while (!head.compare_exchange_weak(current, &record, std::memory_order_release, std::memory_order_relaxed));
}

struct LinkClass {
  explicit LinkClass(ClassRecord& r) { link_record(g_class_records, r); }
};
struct LinkMethodBlock {
  explicit LinkMethodBlock(MethodBlockRecord& r) { link_record(g_method_block_records, r); }
};
struct LinkEnum {
  explicit LinkEnum(EnumRecord& r) { link_record(g_enum_records, r); }
};

// ---- type hints ----

template <std::size_t N>
struct HintText {
  char value[N];
  constexpr HintText(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) value[i] = s[i];
  }
  constexpr std::string_view view() const { return {value, N - 1}; }
};

// The modules a hint text names: "builtins.x" and "typing.x" at the start of a dotted name.
constexpr unsigned imports_of(std::string_view text) {
  unsigned imports = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool word_start = i == 0 || !(text[i - 1] == '_' || text[i - 1] == '.' ||
                                        (text[i - 1] >= 'a' && text[i - 1] <= 'z') ||
                                        (text[i - 1] >= 'A' && text[i - 1] <= 'Z') ||
                                        (text[i - 1] >= '0' && text[i - 1] <= '9'));
    if (!word_start) continue;
    if (text.substr(i, 9) == "builtins.") imports |= kImportBuiltins;
    if (text.substr(i, 7) == "typing.") imports |= kImportTyping;
  }
  return imports;
}

template <HintText T>
TypeHint hint() {
  static constexpr unsigned imports = imports_of(T.view());
  return {T.view(), imports};
}

inline constexpr HintFn kInt = &hint<"builtins.int">;
inline constexpr HintFn kFloat = &hint<"builtins.float">;
inline constexpr HintFn kStr = &hint<"builtins.str">;
inline constexpr HintFn kBool = &hint<"builtins.bool">;
inline constexpr HintFn kBytes = &hint<"bytes">;
inline constexpr HintFn kDict = &hint<"dict">;
inline constexpr HintFn kAny = &hint<"typing.Any">;
inline constexpr HintFn kNone = &hint<"None">;

// ---- default values ----

// Renders a Python object as default text: NaN and infinities as float(...), builtin values by repr(),
// other objects by repr() only when that text parses as an expression on its own, else "...".
std::string render_default_object(PyResult<Ref> object);
// A 32-bit float default as the shortest text that reads back as the same float: 0.9f is "0.9", as the
// method's text signature writes it, not the "0.8999999761581421" of its widening to a Python float, so
// the stub and the signature agree. NaN and infinities as render_default_object writes them.
std::string render_float_default(float value);

template <auto V>
JORV_CATCHES_FORCED_UNWIND std::string render_default() {
  try {
    if constexpr (std::is_same_v<decltype(V), float>) {
      if (std::isfinite(V)) return render_float_default(V);
    }
    return render_default_object(to_py(V));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return "...";
  }
}

inline std::string render_none() { return "None"; }

// ---- record builders ----

constexpr ArgRecord arg(const char* name, HintFn h) { return {name, h, nullptr, nullptr}; }
template <auto V>
constexpr ArgRecord arg(const char* name, HintFn h) {
  return {name, h, &render_default<V>, h};
}
constexpr ArgRecord arg_none(const char* name, HintFn h) { return {name, h, &render_none, h}; }

constexpr MethodRecord method(const char* name, MethodKind kind, HintFn result, const char* doc = nullptr) {
  return {name, kind, nullptr, 0, result, doc};
}
template <std::size_t N>
constexpr MethodRecord method(const char* name, MethodKind kind, const ArgRecord (&args)[N], HintFn result,
                              const char* doc = nullptr) {
  return {name, kind, args, N, result, doc};
}

template <ClassId Id>
int identity() {
  return static_cast<int>(Id);
}

struct Members {
  const MemberRecord* items = nullptr;
  std::size_t count = 0;
  constexpr Members() = default;
  template <std::size_t N>
  constexpr Members(const MemberRecord (&a)[N]) : items(a), count(N) {}
};

struct Methods {
  const MethodRecord* items = nullptr;
  std::size_t count = 0;
  constexpr Methods() = default;
  template <std::size_t N>
  constexpr Methods(const MethodRecord (&a)[N]) : items(a), count(N) {}
};

// A class record of one of the module's classes: name and doc from the frame's class table.
template <ClassId Id>
ClassRecord class_record(Members getters = {}, Members setters = {}) {
  const ClassInfo& info = class_info(Id);
  return {info.name, nullptr,       info.doc, getters.items, getters.count, setters.items,
          setters.count, nullptr,   0,        &identity<Id>, nullptr};
}

template <ClassId Id>
MethodBlockRecord method_block(const char* file, int line, Methods methods, Members getters = {}) {
  return {&identity<Id>, getters.items, getters.count, nullptr, 0, methods.items, methods.count, file, line, nullptr};
}

template <ClassId Id, std::size_t N>
EnumRecord enum_record(const VariantRecord (&variants)[N]) {
  const ClassInfo& info = class_info(Id);
  return {&identity<Id>, info.name, info.doc, variants, N, nullptr, nullptr};
}

}  // namespace jorv::stubs
