// ClassBuilder: how a subsystem adds the Python members of one class in its own file.
//
//   namespace jorv {
//   JORV_NATIVE_CLASS(mirk::audio::ViConfig, ViConfig);   // in a header the subsystem's files share
//   namespace {
//   mirk::audio::ViConfig vi_new(bool enabled, float limit) { return {enabled, limit}; }
//   constexpr auto kViNew = decl::constructor(nullptr, stubs::kClass<ClassId::ViConfig>,
//                                             decl::arg("enabled", stubs::kBool, true),
//                                             decl::arg("attenuation_limit_db", stubs::kFloat, 100.0f));
//   const decl::MethodBlock<ClassId::ViConfig, kViNew> vi_block("src/pipeline", __LINE__);
//   const Registration vi_members([] {
//     ClassBuilder<mirk::audio::ViConfig> c;
//     c.constructor<&vi_new, kViNew>();
//     c.property<&mirk::audio::ViConfig::enabled>("enabled", "Whether the effect is active");
//   });
//   }  // namespace
//   }  // namespace jorv
//
// A method's name, doc, parameter names, defaults and type hints come from its one declaration
// (members.hpp); a body whose parameter count differs from it does not compile. Every entry point catches
// C++ exceptions: a Panic becomes PanicException. See src/frame/README.md.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <new>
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
#include "src/frame/error.hpp"
#include "src/frame/members.hpp"

namespace jorv {

// Runs a static registration once when the library is loaded.
struct Registration {
  template <class F>
  explicit Registration(F f) {
    f();
  }
};

enum class Borrow { Shared, Exclusive };

namespace detail {

// Keeps texts that the interpreter references (names, docs) alive for the process.
const char* keep_text(std::string text);

// Runs an entry point body: converts its result or error, and turns C++ exceptions into Python ones.
// Not noexcept: a thread that the interpreter ends while it waits to attach (at exit) unwinds through here,
// and that forced unwind must go on.
template <class Fn>
JORV_CATCHES_FORCED_UNWIND PyObject* run_entry(Fn&& fn) {
  try {
    PyResult<Ref> r = fn();
    if (!r.ok()) {
      std::move(r).error().restore();
      return nullptr;
    }
    return std::move(r).value().release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const base::Panic& p) {
    PyError::panic(p.message()).restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyError::panic(e.what()).restore();
  } catch (...) {
    PyError::panic("unknown C++ exception").restore();
  }
  return nullptr;
}

template <class Fn>
int run_status_entry(Fn&& fn) {
  PyObject* r = run_entry([&]() -> PyResult<Ref> {
    PyVoid v = fn();
    if (!v.ok()) return Err{std::move(v).error()};
    return Ref::borrow(Py_None);
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

template <class R>
struct Outcome {
  static PyResult<Ref> to(R&& r) { return to_py(std::move(r)); }
};
template <class V>
struct Outcome<PyResult<V>> {
  static PyResult<Ref> to(PyResult<V>&& r) {
    if (!r.ok()) return Err{std::move(r).error()};
    return to_py(std::move(r).value());
  }
};

// Calls f and turns its result (a value, a PyResult or nothing) into a Python object.
template <class F, class... A>
PyResult<Ref> call_body(F f, A&&... a) {
  using R = std::invoke_result_t<F, A...>;
  if constexpr (std::is_void_v<R>) {
    f(std::forward<A>(a)...);
    return Ref::borrow(Py_None);
  } else {
    return Outcome<R>::to(f(std::forward<A>(a)...));
  }
}

// The self parameter of a body: `T&`, `const T&` or `Self<T>`.
template <class P>
struct SelfParam {
  static constexpr bool is_self = false;
};
template <class T>
struct SelfParam<T&> {
  static constexpr bool is_self = true;
  using Native = std::remove_const_t<T>;
  static T& make(PyObject* o) { return native_value<Native>(o); }
};
template <class T>
struct SelfParam<Self<T>> {
  static constexpr bool is_self = true;
  using Native = T;
  static Self<T> make(PyObject* o) { return Self<T>{o, native_value<T>(o)}; }
};

// Converts the matched arguments to the parameter types; missing optional ones take the defaults.
template <class Params, class Defaults, std::size_t... I>
PyResult<Params> convert_arguments(const ArgSpec& spec, PyObject** given, const Defaults& defaults,
                                   std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  constexpr std::size_t ndefaults = std::tuple_size_v<Defaults>;
  std::tuple<std::optional<std::tuple_element_t<I, Params>>...> values;
  std::optional<PyError> failure;
  auto one = [&]<std::size_t K>() {
    if (failure) return;
    using P = std::tuple_element_t<K, Params>;
    if (given[K]) {
      PyResult<P> v = FromPy<P>::from(given[K]);
      if (!v.ok()) {
        failure = std::move(v).error();
        failure->name_argument(spec.names[K]);
        return;
      }
      std::get<K>(values).emplace(std::move(v).value());
    } else if constexpr (K + ndefaults >= n) {
      std::get<K>(values).emplace(static_cast<P>(std::get<K + ndefaults - n>(defaults)));
    } else {
      base::panic("missing required argument '" + spec.names[K] + "'");
    }
  };
  (one.template operator()<I>(), ...);
  (void)one;  // a constructor without parameters expands the fold to nothing
  if (failure) return Err{std::move(*failure)};
  return Params(std::move(*std::get<I>(values))...);
}

template <class Tuple, std::size_t From, class Seq>
struct TailImpl;
template <class Tuple, std::size_t From, std::size_t... I>
struct TailImpl<Tuple, From, std::index_sequence<I...>> {
  using type = std::tuple<std::decay_t<std::tuple_element_t<From + I, Tuple>>...>;
};
// The decayed parameter types from index From on.
template <class Tuple, std::size_t From>
using Tail = typename TailImpl<Tuple, From, std::make_index_sequence<std::tuple_size_v<Tuple> - From>>::type;

// Per-body storage of the argument description and the defaults, set at registration.
template <auto F, class Defaults>
struct Bound {
  static inline const ArgSpec* spec = nullptr;
  static inline std::optional<Defaults> defaults;
};

template <ClassId Id, Borrow B>
struct Guard;  // takes the thread check and the borrow of self

template <ClassId Id>
struct Guard<Id, Borrow::Shared> {
  SharedBorrow borrow;
  explicit Guard(PyObject* self) : borrow((check_creating_thread(self, Id), self)) {}
  bool ok() const { return borrow.ok(); }
  static PyError error() { return SharedBorrow::error(); }
};
template <ClassId Id>
struct Guard<Id, Borrow::Exclusive> {
  ExclusiveBorrow borrow;
  explicit Guard(PyObject* self) : borrow((check_creating_thread(self, Id), self)) {}
  bool ok() const { return borrow.ok(); }
  static PyError error() { return ExclusiveBorrow::error(); }
};

inline void require_value(PyObject* self) {
  if (!reinterpret_cast<PyBase*>(self)->has_value) base::panic("object has no value");
}

// Instance method with parameters (vector call with keywords).
template <auto F, class Defaults, ClassId Id, Borrow B>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> PyResult<Ref> {
    using Traits = FnTraits<decltype(F)>;
    using All = typename Traits::Args;
    using Params = Tail<All, 1>;
    constexpr std::size_t n = std::tuple_size_v<Params>;
    const ArgSpec& spec = *Bound<F, Defaults>::spec;
    check_creating_thread(self, Id);
    PyObject* given[n + 1];
    PyVoid matched = match_arguments(spec, args, nargs, kwnames, given);
    if (!matched.ok()) return Err{std::move(matched).error()};
    require_value(self);
    Guard<Id, B> guard(self);
    if (!guard.ok()) return Err{guard.error()};
    PyResult<Params> params =
        convert_arguments<Params>(spec, given, *Bound<F, Defaults>::defaults, std::make_index_sequence<n>{});
    if (!params.ok()) return Err{std::move(params).error()};
    using SelfP = SelfParam<std::tuple_element_t<0, All>>;
    return std::apply(
        [&](auto&&... a) { return call_body(F, SelfP::make(self), std::move(a)...); },
        std::move(params).value());
  });
}

// Instance method without parameters.
template <auto F, ClassId Id, Borrow B>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return run_entry([&]() -> PyResult<Ref> {
    using SelfP = SelfParam<std::tuple_element_t<0, typename FnTraits<decltype(F)>::Args>>;
    check_creating_thread(self, Id);
    require_value(self);
    Guard<Id, B> guard(self);
    if (!guard.ok()) return Err{guard.error()};
    return call_body(F, SelfP::make(self));
  });
}

// Static method with parameters.
template <auto F, class Defaults>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> PyResult<Ref> {
    using Params = Tail<typename FnTraits<decltype(F)>::Args, 0>;
    constexpr std::size_t n = std::tuple_size_v<Params>;
    const ArgSpec& spec = *Bound<F, Defaults>::spec;
    PyObject* given[n + 1];
    PyVoid matched = match_arguments(spec, args, nargs, kwnames, given);
    if (!matched.ok()) return Err{std::move(matched).error()};
    PyResult<Params> params =
        convert_arguments<Params>(spec, given, *Bound<F, Defaults>::defaults, std::make_index_sequence<n>{});
    if (!params.ok()) return Err{std::move(params).error()};
    return std::apply([&](auto&&... a) { return call_body(F, std::move(a)...); }, std::move(params).value());
  });
}

// Static method without parameters.
template <auto F>
PyObject* static_noargs_entry(PyObject*, PyObject*) {
  return run_entry([&]() -> PyResult<Ref> { return call_body(F); });
}

// Moves a constructed native value into a new instance of `type`.
template <class T>
PyResult<Ref> emplace_into(PyTypeObject* type, T&& value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return Err{PyError::fetch()};
  auto* base = reinterpret_cast<PyBase*>(o);
  new (&base->borrow) std::atomic<Py_ssize_t>(0);
  base->thread_id = current_thread_id();
  new (static_cast<PyCell<T>*>(base)->storage) T(std::forward<T>(value));
  base->has_value = true;
  return Ref::steal(o);
}

template <class R>
struct CtorValue {
  using type = R;
};
template <class V>
struct CtorValue<PyResult<V>> {
  using type = V;
};

// Constructor (tp_new).
template <auto F, class Defaults>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> PyResult<Ref> {
    using Traits = FnTraits<decltype(F)>;
    using Params = Tail<typename Traits::Args, 0>;
    using T = typename CtorValue<typename Traits::Ret>::type;
    constexpr std::size_t n = std::tuple_size_v<Params>;
    const ArgSpec& spec = *Bound<F, Defaults>::spec;
    PyObject* given[n + 1];
    PyVoid matched = match_arguments(spec, args, kwargs, given);
    if (!matched.ok()) return Err{std::move(matched).error()};
    PyResult<Params> params =
        convert_arguments<Params>(spec, given, *Bound<F, Defaults>::defaults, std::make_index_sequence<n>{});
    if (!params.ok()) return Err{std::move(params).error()};
    if constexpr (std::is_same_v<typename Traits::Ret, T>) {
      T value = std::apply([&](auto&&... a) { return F(std::move(a)...); }, std::move(params).value());
      return emplace_into<T>(type, std::move(value));
    } else {
      PyResult<T> value = std::apply([&](auto&&... a) { return F(std::move(a)...); }, std::move(params).value());
      if (!value.ok()) return Err{std::move(value).error()};
      return emplace_into<T>(type, std::move(value).value());
    }
  });
}

// Property reader computed by a body of self.
template <auto G, ClassId Id>
PyObject* getter_entry(PyObject* self, void*) {
  return run_entry([&]() -> PyResult<Ref> {
    check_creating_thread(self, Id);
    require_value(self);
    SharedBorrow borrow(self);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    using SelfP = SelfParam<std::tuple_element_t<0, typename FnTraits<decltype(G)>::Args>>;
    return call_body(G, SelfP::make(self));
  });
}

template <class M>
struct MemberPointer;
template <class T, class V>
struct MemberPointer<V T::*> {
  using Class = T;
  using Value = V;
};

template <auto M, ClassId Id>
PyObject* field_getter_entry(PyObject* self, void*) {
  return run_entry([&]() -> PyResult<Ref> {
    using MP = MemberPointer<decltype(M)>;
    check_creating_thread(self, Id);
    require_value(self);
    SharedBorrow borrow(self);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    return to_py(typename MP::Value(native_value<typename MP::Class>(self).*M));
  });
}

inline PyVoid no_deleter() { return Err{PyError::of(PyExc_AttributeError, "property has no deleter")}; }

// Property writer of a field: exclusive borrow first, then conversion; the field is unchanged on failure.
template <auto M, ClassId Id>
int field_setter_entry(PyObject* self, PyObject* value, void* closure) {
  return run_status_entry([&]() -> PyVoid {
    using MP = MemberPointer<decltype(M)>;
    if (!value) return no_deleter();
    check_creating_thread(self, Id);
    require_value(self);
    ExclusiveBorrow borrow(self);
    if (!borrow.ok()) return Err{ExclusiveBorrow::error()};
    PyResult<typename MP::Value> v = FromPy<typename MP::Value>::from(value);
    if (!v.ok()) {
      PyError e = std::move(v).error();
      e.name_argument(static_cast<const char*>(closure));
      return Err{std::move(e)};
    }
    native_value<typename MP::Class>(self).*M = std::move(v).value();
    return Unit{};
  });
}

// Property writer through a body `(T&, V) -> void | PyVoid`.
template <auto S, ClassId Id>
int setter_entry(PyObject* self, PyObject* value, void* closure) {
  return run_status_entry([&]() -> PyVoid {
    using Args = typename FnTraits<decltype(S)>::Args;
    using V = std::decay_t<std::tuple_element_t<1, Args>>;
    using SelfP = SelfParam<std::tuple_element_t<0, Args>>;
    if (!value) return no_deleter();
    check_creating_thread(self, Id);
    require_value(self);
    ExclusiveBorrow borrow(self);
    if (!borrow.ok()) return Err{ExclusiveBorrow::error()};
    PyResult<V> v = FromPy<V>::from(value);
    if (!v.ok()) {
      PyError e = std::move(v).error();
      e.name_argument(static_cast<const char*>(closure));
      return Err{std::move(e)};
    }
    using R = typename FnTraits<decltype(S)>::Ret;
    if constexpr (std::is_void_v<R>) {
      S(SelfP::make(self), std::move(v).value());
      return Unit{};
    } else {
      return S(SelfP::make(self), std::move(v).value());
    }
  });
}

// Unary slots (repr, __aiter__, __anext__): shared borrow, then the body.
template <auto F, ClassId Id>
PyObject* unary_entry(PyObject* self) {
  return run_entry([&]() -> PyResult<Ref> {
    using SelfP = SelfParam<std::tuple_element_t<0, typename FnTraits<decltype(F)>::Args>>;
    check_creating_thread(self, Id);
    require_value(self);
    SharedBorrow borrow(self);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    return call_body(F, SelfP::make(self));
  });
}

}  // namespace detail

// Adds members to the class that holds T. Use only inside a Registration (static set-up time).
template <NativeClassType T>
class ClassBuilder {
 public:
  static constexpr ClassId id = NativeClass<T>::id;

  ClassBuilder() : def_(class_def(id)) {
    def_.basicsize = sizeof(PyCell<T>);
    def_.destroy = [](PyObject* o) { native_value<T>(o).~T(); };
    def_.has_value_type = true;
  }

  // The class call. F: (params...) -> T | PyResult<T>, declared by D (decl::constructor).
  template <auto F, const auto& D>
  void constructor() {
    check_declaration<F, D, 0, stubs::MethodKind::Constructor>();
    using Defaults = DefaultsOf<F, D, 0>;
    const ArgSpec* spec = decl::arg_spec<id, D>();
    if (!bind<F, D, Defaults>(spec)) return;
    def_.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::constructor_entry<F, Defaults>)});
    def_.has_constructor = true;
  }

  // An instance method. F: (T& | const T& | Self<T>, params...) -> R | PyResult<R> | void, declared by D
  // (decl::method).
  template <auto F, const auto& D, Borrow B = Borrow::Shared>
  void method() {
    constexpr std::size_t arity = detail::FnTraits<decltype(F)>::arity;
    static_assert(arity >= 1, "an instance method takes self first");
    check_self<std::tuple_element_t<0, typename detail::FnTraits<decltype(F)>::Args>>();
    check_declaration<F, D, 1, stubs::MethodKind::Instance>();
    using Defaults = DefaultsOf<F, D, 1>;
    const ArgSpec* spec = decl::arg_spec<id, D>();
    const char* full_doc = detail::keep_text(spec->text_signature + "\n--\n\n" + (D.doc ? D.doc : ""));
    if constexpr (arity == 1) {
      def_.methods.push_back({spec->member.c_str(), &detail::noargs_entry<F, id, B>, METH_NOARGS, full_doc});
    } else {
      if (!bind<F, D, Defaults>(spec)) return;
      def_.methods.push_back({spec->member.c_str(),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                  &detail::method_entry<F, Defaults, id, B>)),
                              METH_FASTCALL | METH_KEYWORDS, full_doc});
    }
  }

  // A static method, called on the class without an instance or class argument, declared by D
  // (decl::static_method).
  template <auto F, const auto& D>
  void static_method() {
    constexpr std::size_t arity = detail::FnTraits<decltype(F)>::arity;
    check_declaration<F, D, 0, stubs::MethodKind::Static>();
    using Defaults = DefaultsOf<F, D, 0>;
    const ArgSpec* spec = decl::arg_spec<id, D>();
    const char* full_doc = detail::keep_text(spec->text_signature + "\n--\n\n" + (D.doc ? D.doc : ""));
    if constexpr (arity == 0) {
      def_.methods.push_back({spec->member.c_str(), &detail::static_noargs_entry<F>, METH_NOARGS | METH_STATIC, full_doc});
    } else {
      if (!bind<F, D, Defaults>(spec)) return;
      def_.methods.push_back({spec->member.c_str(),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                  &detail::static_entry<F, Defaults>)),
                              METH_FASTCALL | METH_KEYWORDS | METH_STATIC, full_doc});
    }
  }

  // A read-only property: a field (`&T::field`) or a body (const T& | Self<T>) -> R | PyResult<R>.
  template <auto G>
  void getter(const char* name, const char* doc) {
    def_.getsets.push_back({detail::keep_text(name), make_reader<G>(), nullptr, doc ? detail::keep_text(doc) : nullptr, nullptr});
  }

  // The same, named and documented by its declaration (decl::getter), which the class's method block lists.
  template <auto G, const stubs::MemberRecord& D>
  void getter() {
    getter<G>(D.name, D.doc);
  }

  // A read-write property of a field: reads convert the field, writes convert and store the new value.
  template <auto M>
  void property(const char* name, const char* doc) {
    static_assert(std::is_member_object_pointer_v<decltype(M)>, "property<&T::field> takes a field");
    const char* kept = detail::keep_text(name);
    def_.getsets.push_back({kept, &detail::field_getter_entry<M, id>, &detail::field_setter_entry<M, id>,
                            doc ? detail::keep_text(doc) : nullptr, const_cast<char*>(kept)});
  }

  // The same, named and documented by its declaration (decl::property), which the class's method block lists
  // among both its getters and its setters.
  template <auto M, const stubs::MemberRecord& D>
  void property() {
    property<M>(D.name, D.doc);
  }

  // Every property of a list (decl::properties), in its order: a read-only one through getter, a read-write
  // field through property.
  template <class... P>
  void properties(const decl::Properties<P...>& list) {
    std::size_t i = 0;
    (add_property<P>(list.getters[i++]), ...);
  }

  // A read-write property with a computed reader and a writer body (T&, V) -> void | PyVoid.
  template <auto G, auto S>
  void property(const char* name, const char* doc) {
    const char* kept = detail::keep_text(name);
    def_.getsets.push_back({kept, make_reader<G>(), &detail::setter_entry<S, id>, doc ? detail::keep_text(doc) : nullptr,
                            const_cast<char*>(kept)});
  }

  // A unary special method: Py_tp_repr, Py_am_aiter, Py_am_anext. F: (const T& | Self<T>) -> R.
  template <int Slot, auto F>
  void slot() {
    def_.slots.push_back({Slot, reinterpret_cast<void*>(&detail::unary_entry<F, id>)});
  }

 private:
  template <class P>
  void add_property(const stubs::MemberRecord& record) {
    if constexpr (P::kWritable) {
      property<P::kAccess>(record.name, record.doc);
    } else {
      getter<P::kAccess>(record.name, record.doc);
    }
  }

  template <auto G>
  static ::getter make_reader() {
    if constexpr (std::is_member_object_pointer_v<decltype(G)>) {
      return &detail::field_getter_entry<G, id>;
    } else {
      return &detail::getter_entry<G, id>;
    }
  }

  template <class P>
  static constexpr void check_self() {
    using SP = detail::SelfParam<P>;
    static_assert(SP::is_self, "the first parameter must be T&, const T& or Self<T>");
    static_assert(std::is_same_v<typename SP::Native, T>, "self parameter of another class");
  }

  // The body's parameters (after self when Skip is 1) are the declaration's, in number, and the
  // declaration is of the kind the body is registered as.
  template <auto F, const auto& D, std::size_t Skip, stubs::MethodKind Kind>
  static constexpr void check_declaration() {
    static_assert(detail::FnTraits<decltype(F)>::arity == decl::arg_count<D> + Skip,
                  "the body's parameters differ in number from its declaration's");
    static_assert(D.kind == Kind && !D.unary_slot, "the declaration is of another kind of member");
  }

  // The count of the declaration's leading parameters without default.
  template <const auto& D, std::size_t... I>
  static constexpr std::size_t required_of(std::index_sequence<I...>) {
    std::size_t required = 0;
    bool optional = false;
    ((optional = optional || !std::is_same_v<decl::ArgValue<D, I>, decl::NoDefault>, required += optional ? 0 : 1),
     ...);
    return required;
  }
  template <const auto& D>
  static constexpr std::size_t kRequired = required_of<D>(std::make_index_sequence<decl::arg_count<D>>{});

  // The types of the body's optional parameters, which hold the defaults.
  template <auto F, const auto& D, std::size_t Skip>
  using DefaultsOf = detail::Tail<typename detail::FnTraits<decltype(F)>::Args, Skip + kRequired<D>>;

  template <class Defaults, const auto& D, std::size_t... I>
  static Defaults make_defaults(std::index_sequence<I...>) {
    return Defaults(decl::default_value<std::tuple_element_t<I, Defaults>, D, kRequired<D> + I>()...);
  }

  // Records the member's description and defaults for its entry point. One body serves one member.
  template <auto F, const auto& D, class Defaults>
  bool bind(const ArgSpec* spec) {
    if (detail::Bound<F, Defaults>::spec && detail::Bound<F, Defaults>::spec != spec) {
      if (def_.setup_error.empty()) def_.setup_error = "one body registered for two members: " + spec->member;
      return false;
    }
    detail::Bound<F, Defaults>::spec = spec;
    detail::Bound<F, Defaults>::defaults.emplace(
        make_defaults<Defaults, D>(std::make_index_sequence<std::tuple_size_v<Defaults>>{}));
    return true;
  }

  ClassDef& def_;
};

}  // namespace jorv
