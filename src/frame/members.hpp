// Member declarations: each Python method is declared once, beside its body, with its name, docstring,
// parameters (name, type hint, default) and result hint:
//
//   constexpr auto kSetPosition = decl::method("set_position", "Set the 3D position ...", kNone,
//                                              decl::arg("x", kFloat), decl::arg("y", kFloat),
//                                              decl::arg("z", kFloat), decl::arg("channel", kInt, 0));
//   ... c.method<&set_position, kSetPosition, Borrow::Exclusive>();          // the binding
//   const MethodBlock<ClassId::Encoder, kEncoderNew, kSetPosition, ...> encoder_block("src/encoder", ...);
//
// From that one declaration come the argument description the calls are matched against (names, required
// count, the text signature with its defaults: args.cpp), the body's default values, and the method's
// type-stub record (the method blocks below, read by scripts/stubgen.py through src/stubs/registry.cpp).
#pragma once

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/panic.hpp"
#include "src/frame/args.hpp"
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
// Renders a default value as text (as the stub writes it: needs the interpreter attached; as the text
// signature shows it: does not).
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
  DefaultFn shown_default;   // the default as the text signature shows it; null for a required argument
};

enum class MethodKind : int { Instance = 0, Static = 1, Constructor = 3 };

struct MethodRecord {
  const char* name;
  MethodKind kind;
  const ArgRecord* args;
  std::size_t arg_count;
  HintFn result;
  const char* doc;  // null: none (constructors: shown by the stub only; the class doc is the live one)
  const ArgSpec* (*spec)();  // the argument description made from this record; null for unary slots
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

// The registry of method blocks: the head of a singly linked list, filled during loading, never emptied.
extern std::atomic<MethodBlockRecord*> g_method_block_records;

// Lock-free push at the head; safe if initialisers run concurrently, allocates nothing.
template <class R>
void link_record(std::atomic<R*>& head, R& record) {
  R* current = head.load(std::memory_order_relaxed);
  do {
    record.next = current;
  } while (!head.compare_exchange_weak(current, &record, std::memory_order_release, std::memory_order_relaxed));
}

struct LinkMethodBlock {
  explicit LinkMethodBlock(MethodBlockRecord& r) { link_record(g_method_block_records, r); }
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
    const bool word_start =
        i == 0 || !(text[i - 1] == '_' || text[i - 1] == '.' || (text[i - 1] >= 'a' && text[i - 1] <= 'z') ||
                    (text[i - 1] >= 'A' && text[i - 1] <= 'Z') || (text[i - 1] >= '0' && text[i - 1] <= '9'));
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

// A hint naming a class of the module, its name taken from the class list: class_hint<ClassId::Room> is
// "JorvRoom", class_hint<ClassId::Position, "builtins.list[", "]"> is "builtins.list[JorvPosition]".
template <ClassId Id, HintText Before = "", HintText After = "">
TypeHint class_hint() {
  static constexpr std::string_view name = class_name(Id);
  static constexpr std::size_t size = Before.view().size() + name.size() + After.view().size();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> t{};
    std::size_t n = 0;
    for (char ch : Before.view()) t[n++] = ch;
    for (char ch : name) t[n++] = ch;
    for (char ch : After.view()) t[n++] = ch;
    return t;
  }();
  static constexpr unsigned imports = imports_of({text.data(), size});
  return {{text.data(), size}, imports};
}
template <ClassId Id>
inline constexpr HintFn kClass = &class_hint<Id>;

inline constexpr HintFn kInt = &hint<"builtins.int">;
inline constexpr HintFn kFloat = &hint<"builtins.float">;
inline constexpr HintFn kStr = &hint<"builtins.str">;
inline constexpr HintFn kBool = &hint<"builtins.bool">;
// Audio samples: a sequence of floats, or an array of floating-point items (the stub's _Samples: its
// protocol takes NumPy's float arrays and no integer ones).
inline constexpr HintFn kSamples = &hint<"_Samples">;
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

// A default as the text signature shows it: an enumeration variant, which a signature cannot spell, as "...".
template <auto V>
std::string shown_default() {
  using T = decltype(V);
  if constexpr (std::is_same_v<T, bool>) {
    return V ? "True" : "False";
  } else if constexpr (std::is_enum_v<T>) {
    return "...";
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(std::is_same_v<T, float>, "a double default: spell it as Python's repr() does");
    return render_float_default(V);
  } else {
    static_assert(std::is_integral_v<T>, "a default the text signature has no spelling for");
    return std::to_string(V);
  }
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
  template <std::size_t N>
  constexpr Members(const std::array<MemberRecord, N>& a) : items(a.data()), count(N) {}
};

}  // namespace jorv::stubs

namespace jorv::decl {

// A parameter without default; with a default value (a constant: bool, integer, float, enumeration); or
// with None (an optional parameter, or AnyObject).
struct NoDefault {};
struct NoneDefault {};

template <class V>
struct Arg {
  const char* name;
  stubs::HintFn hint;
  V value;
};

constexpr Arg<NoDefault> arg(const char* name, stubs::HintFn hint) { return {name, hint, {}}; }
template <class V>
constexpr Arg<V> arg(const char* name, stubs::HintFn hint, V value) {
  return {name, hint, value};
}
constexpr Arg<NoneDefault> arg_none(const char* name, stubs::HintFn hint) { return {name, hint, {}}; }

template <class... A>
struct Method {
  const char* name;
  stubs::MethodKind kind;
  const char* doc;
  stubs::HintFn result;
  std::tuple<Arg<A>...> args;
  bool unary_slot = false;  // repr, __aiter__, __anext__: called through a type slot, no argument description
};

template <class... A>
constexpr Method<A...> method(const char* name, const char* doc, stubs::HintFn result, Arg<A>... args) {
  return {name, stubs::MethodKind::Instance, doc, result, {args...}};
}
template <class... A>
constexpr Method<A...> static_method(const char* name, const char* doc, stubs::HintFn result, Arg<A>... args) {
  return {name, stubs::MethodKind::Static, doc, result, {args...}};
}
// The class call. Its doc is the stub's only: the class's own doc stands for it at run time.
template <class... A>
constexpr Method<A...> constructor(const char* doc, stubs::HintFn result, Arg<A>... args) {
  return {"__new__", stubs::MethodKind::Constructor, doc, result, {args...}};
}
// A unary special method (repr, __aiter__, __anext__): no parameters and no argument description.
constexpr Method<> slot(const char* name, stubs::HintFn result) {
  return {name, stubs::MethodKind::Instance, nullptr, result, {}, true};
}

template <const auto& D>
inline constexpr std::size_t arg_count = std::tuple_size_v<decltype(D.args)>;

template <const auto& D, std::size_t I>
using ArgValue = std::remove_cvref_t<decltype(std::get<I>(D.args).value)>;

// The stub record of parameter I.
template <const auto& D, std::size_t I>
constexpr stubs::ArgRecord arg_record() {
  constexpr auto& a = std::get<I>(D.args);
  using V = ArgValue<D, I>;
  if constexpr (std::is_same_v<V, NoDefault>) {
    return {a.name, a.hint, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<V, NoneDefault>) {
    return {a.name, a.hint, &stubs::render_none, a.hint, &stubs::render_none};
  } else {
    return {a.name, a.hint, &stubs::render_default<std::get<I>(D.args).value>, a.hint,
            &stubs::shown_default<std::get<I>(D.args).value>};
  }
}

template <const auto& D, std::size_t... I>
constexpr auto arg_records(std::index_sequence<I...>) {
  return std::array<stubs::ArgRecord, sizeof...(I)>{arg_record<D, I>()...};
}

template <const auto& D>
inline constexpr auto kArgRecords = arg_records<D>(std::make_index_sequence<arg_count<D>>{});

// The argument description of a member of class Id, made once from its declaration.
ArgSpec make_arg_spec(ClassId cls, const stubs::MethodRecord& record);

template <ClassId Id, const auto& D>
const ArgSpec* arg_spec();

template <ClassId Id, const auto& D>
constexpr stubs::MethodRecord method_record() {
  const stubs::ArgRecord* args = arg_count<D> ? kArgRecords<D>.data() : nullptr;
  return {D.name, D.kind, args, arg_count<D>, D.result, D.doc, D.unary_slot ? nullptr : &arg_spec<Id, D>};
}

template <ClassId Id, const auto& D>
inline constexpr stubs::MethodRecord kMethodRecord = method_record<Id, D>();

template <ClassId Id, const auto& D>
const ArgSpec* arg_spec() {
  static const ArgSpec spec = make_arg_spec(Id, kMethodRecord<Id, D>);
  return &spec;
}

// The body's value of an omitted optional parameter of type P.
template <class P, const auto& D, std::size_t I>
P default_value() {
  using V = ArgValue<D, I>;
  if constexpr (std::is_same_v<V, NoneDefault>) {
    if constexpr (std::is_same_v<P, AnyObject>) {
      return AnyObject{Py_None};
    } else {
      return P{std::nullopt};
    }
  } else {
    return static_cast<P>(std::get<I>(D.args).value);
  }
}

// A property with its access: `Access` is the body or field a read-only property reads (decl::getter<&f>)
// or the field a read-write property reads and writes (decl::property<&T::field>), with its name, type hint
// and doc.
template <auto Access, bool Writable>
struct Property {
  static constexpr auto kAccess = Access;
  static constexpr bool kWritable = Writable;
  stubs::MemberRecord record;
};
template <auto Body>
constexpr Property<Body, false> getter(const char* name, stubs::HintFn hint, const char* doc) {
  return {{name, hint, doc}};
}
template <auto Field>
constexpr Property<Field, true> property(const char* name, stubs::HintFn hint, const char* doc) {
  return {{name, hint, doc}};
}

// The properties of a class, each written once, in one list:
//
//   constexpr auto kViProperties = decl::properties(
//       decl::property<&ViConfig::enabled>("enabled", kBool, "Whether the effect is active"), ...);
//   ... c.properties(kViProperties);                                        // the binding
//   const MethodBlock<ClassId::ViConfig, kViNew> vi_block("src/config", __LINE__, kViProperties);
//
// The binding registers them in list order; the method block lists them all among the class's getters and
// the read-write ones among its setters.
template <class... P>
struct Properties {
  static constexpr std::size_t kSetterCount = (std::size_t{0} + ... + std::size_t{P::kWritable});
  std::array<stubs::MemberRecord, sizeof...(P)> getters;
  std::array<stubs::MemberRecord, kSetterCount> setters;
};
template <class... P>
constexpr Properties<P...> properties(P... p) {
  Properties<P...> list{{p.record...}, {}};
  std::size_t n = 0;
  ((P::kWritable ? void(list.setters[n++] = p.record) : void()), ...);
  return list;
}

// A property declared apart from its binding: name, type hint and doc. The binding
// (ClassBuilder::getter<&body, kDecl>, ClassBuilder::property<&T::field, kDecl>) and the class's method
// block (its getters, and its setters for a read-write property) both take it.
constexpr stubs::MemberRecord getter(const char* name, stubs::HintFn hint, const char* doc) {
  return {name, hint, doc};
}
constexpr stubs::MemberRecord property(const char* name, stubs::HintFn hint, const char* doc) {
  return {name, hint, doc};
}

// The method records of one class, in the order the stub lists them, linked into the registry.
template <ClassId Id, const auto&... D>
class MethodBlock {
 public:
  MethodBlock(const char* file, int line, stubs::Members getters = {}, stubs::Members setters = {})
      : record_{&stubs::identity<Id>, getters.items,   getters.count, setters.items, setters.count,
                kMethods.data(),      kMethods.size(), file,          line,          nullptr},
        link_(record_) {}
  // With the class's property list (kept for the process, as a namespace-scope constant).
  template <class... P>
  MethodBlock(const char* file, int line, const Properties<P...>& properties)
      : MethodBlock(file, line, properties.getters, properties.setters) {}

 private:
  // (an array, not a C array: a block may hold properties alone)
  static constexpr std::array<stubs::MethodRecord, sizeof...(D)> kMethods = {kMethodRecord<Id, D>...};
  stubs::MethodBlockRecord record_;
  stubs::LinkMethodBlock link_;
};

}  // namespace jorv::decl
