/*
 * Gives each bound enumeration its Python class, whose variants are single cached instances.
 * enum_specs holds one EnumSpec per BoundEnums entry, in tuple order, so a template index E and an
 * array index name the same enumeration. register_enum fills each class's definition, with one
 * attribute per member. When the class is created, variant_attribute builds each member's instance
 * into that spec's cells, where enum_instance_by_value later finds it by value.
 */
#include "src/frame/enums.hpp"

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "src/frame/binding.hpp"

namespace jorv {

namespace {

// The index, not the value, selects the member's name, so repr still works where values are sparse
// or repeat.
struct EnumCell {
  int value;
  int index;  // position in declaration order
};

// One bound enumeration as the frame reads it at run time: its members in declaration order, and the
// cached instance of each.
struct EnumSpec {
  ClassId id;
  std::size_t count;
  int (*value)(std::size_t index);
  const char* (*name)(std::size_t index);
  // One cell per member in declaration order: filled once by variant_attribute, then read by
  // enum_instance_by_value through peek.
  std::vector<OnceCell>* cells;
};

template <class Binding>
EnumSpec spec_for() {
  using E = typename Binding::type;
  // A static per Binding, so each enumeration's cells outlive every class object, sized to its
  // member count.
  static std::vector<OnceCell> cells(base::enum_size<E>);
  return {Binding::id, base::enum_size<E>,
          [](std::size_t i) { return static_cast<int>(base::enum_members<E>[i].value); },
          [](std::size_t i) { return base::enum_members<E>[i].name; }, &cells};
}

constexpr std::size_t kEnumCount = std::tuple_size_v<BoundEnums>;

template <std::size_t... I>
std::array<EnumSpec, kEnumCount> make_specs(std::index_sequence<I...>) {
  return {spec_for<std::tuple_element_t<I, BoundEnums>>()...};
}

// Built on first call, which may come during static registration.
const std::array<EnumSpec, kEnumCount>& enum_specs() {
  static const std::array<EnumSpec, kEnumCount> specs = make_specs(std::make_index_sequence<kEnumCount>{});
  return specs;
}

// Only a bound enumeration's ClassId is valid; any other is a panic rather than an error.
const EnumSpec& spec_of(ClassId id) {
  for (const EnumSpec& s : enum_specs()) {
    if (s.id == id) return s;
  }
  base::panic("not an enumeration class");
}

const EnumSpec* spec_of_type(PyTypeObject* type) {
  for (const EnumSpec& s : enum_specs()) {
    if (class_object(s.id) == type) return &s;
  }
  return nullptr;
}

// Fills the class attribute of one variant: creates its instance straight from the new class object
// (the class cell is still being filled, so the instance cannot be made through class_object).
template <int E>
PyResult<Ref> variant_attribute(PyTypeObject* cls, int index) {
  const EnumSpec& spec = enum_specs()[E];
  // get_or_init runs the lambda at most once; the cell keeps the stolen reference, so the caller
  // gets a borrowed one.
  PyResult<PyObject*> cached = (*spec.cells)[static_cast<std::size_t>(index)].get_or_init([&]() -> PyResult<Ref> {
    PyObject* o = cls->tp_alloc(cls, 0);
    if (!o) return Err{PyError::fetch()};
    auto* base = reinterpret_cast<PyBase*>(o);
    // The frame's per-instance fields are set by hand: a borrow count of zero and the creating
    // thread, then the value, and only then has_value.
    new (&base->borrow) std::atomic<Py_ssize_t>(0);
    base->thread_id = current_thread_id();
    new (static_cast<PyCell<EnumCell>*>(base)->storage) EnumCell{spec.value(static_cast<std::size_t>(index)), index};
    base->has_value = true;
    return Ref::steal(o);
  });
  if (!cached.ok()) return Err{std::move(cached).error()};
  return Ref::borrow(cached.value());
}

const EnumCell& cell_of(PyObject* o) { return native_value<EnumCell>(o); }

PyObject* enum_repr(PyObject* self) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    SharedBorrow borrow(self);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    const EnumSpec* spec = spec_of_type(Py_TYPE(self));
    if (!spec) base::panic("not an enumeration instance");
    const EnumCell& cell = cell_of(self);
    // For class X whose member at index 1 is named B, this yields "X.B".
    return to_py(std::string(class_info(spec->id).name) + "." + spec->name(static_cast<std::size_t>(cell.index)));
  });
}

PyObject* enum_int(PyObject* self) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    SharedBorrow borrow(self);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    return to_py(cell_of(self).value);
  });
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    SharedBorrow borrow(self);
    if (!borrow.ok()) return Err{SharedBorrow::error()};
    // An op outside the six comparisons is left to Python.
    if (op < Py_LT || op > Py_GE) return Ref::borrow(Py_NotImplemented);
    const long long mine = cell_of(self).value;
    long long theirs = 0;
    if (Py_TYPE(other) == Py_TYPE(self)) {
      SharedBorrow other_borrow(other);
      if (!other_borrow.ok()) return Ref::borrow(Py_NotImplemented);
      theirs = cell_of(other).value;
    } else if (PyLong_Check(other) || PyIndex_Check(other)) {
      theirs = PyLong_AsLongLong(other);
      if (theirs == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return Ref::borrow(Py_NotImplemented);
      }
    } else {
      return Ref::borrow(Py_NotImplemented);
    }
    if (op == Py_EQ) return Ref::borrow(mine == theirs ? Py_True : Py_False);
    if (op == Py_NE) return Ref::borrow(mine != theirs ? Py_True : Py_False);
    // Only equality is answered; ordering is left to the other operand.
    return Ref::borrow(Py_NotImplemented);
  });
}

template <int E>
void register_enum() {
  const EnumSpec& spec = enum_specs()[E];
  ClassDef& def = class_def(spec.id);
  def.basicsize = sizeof(PyCell<EnumCell>);
  def.has_value_type = true;
  def.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&enum_repr)});
  def.slots.push_back({Py_nb_int, reinterpret_cast<void*>(&enum_int)});
  def.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)});
  // Each attribute carries its member's index, which attribute_init later receives.
  for (std::size_t i = 0; i < spec.count; ++i) def.attributes.emplace_back(spec.name(i), static_cast<int>(i));
  def.attribute_init = &variant_attribute<E>;
}

template <std::size_t... I>
void register_enums(std::index_sequence<I...>) {
  (register_enum<I>(), ...);
}

// Runs during static initialization, before any class object is made.
const Registration enums_registered([] { register_enums(std::make_index_sequence<kEnumCount>{}); });

}  // namespace

// Does no type check: o must be an instance of a bound enumeration class.
int enum_value_of(PyObject* o) { return cell_of(o).value; }

PyResult<Ref> enum_instance_by_value(ClassId id, int value) {
  const EnumSpec& spec = spec_of(id);
  class_object(id);  // creates the class and, with it, every variant's instance
  // With repeated values, the first member in declaration order wins; a value matching none is a
  // panic.
  for (std::size_t i = 0; i < spec.count; ++i) {
    if (spec.value(i) == value) {
      PyObject* o = (*spec.cells)[i].peek();
      if (!o) base::panic(std::string("missing variant instance of ") + class_info(id).name);
      return Ref::borrow(o);
    }
  }
  base::panic(std::string("invalid value ") + std::to_string(value) + " of " + class_info(id).name);
}

}  // namespace jorv
