// Type-stub records: a static description of the module's whole Python interface (classes, properties,
// methods, arguments with type hints and defaults, enumerations), from which the stub tool
// (scripts/stubgen.py) writes jorv_voice.pyi.
//
// Every record is a static object linked into the registry of its kind by a static initialiser when the
// library is loaded. Nothing in the module reads the registries while it runs; the tool reaches them
// through the exported entry point `jorv_voice_stub_records` (registry.cpp).
//
// Methods and properties are declared once, beside their bodies, and their records listed in method blocks
// (src/frame/members.hpp), from which the frame also makes their argument descriptions and property names
// and docs. Here: classes and enumerations. Class names and docs come from the frame's class table
// (classes.cpp), an enumeration's variants from its own table (base/enum_table.hpp); a property record
// without a doc shows the doc its class registered for it, so no text is written twice.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include "base/enum_table.hpp"
#include "src/frame/classes.hpp"
#include "src/frame/enums.hpp"
#include "src/frame/members.hpp"

namespace jorv::stubs {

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
extern std::atomic<EnumRecord*> g_enum_records;

struct LinkClass {
  explicit LinkClass(ClassRecord& r) { link_record(g_class_records, r); }
};
struct LinkEnum {
  explicit LinkEnum(EnumRecord& r) { link_record(g_enum_records, r); }
};

// A class record of one of the module's classes: name and doc from the frame's class table.
template <ClassId Id>
ClassRecord class_record(Members getters = {}, Members setters = {}) {
  const ClassInfo& info = class_info(Id);
  return {info.name, nullptr,       info.doc, getters.items, getters.count, setters.items,
          setters.count, nullptr,   0,        &identity<Id>, nullptr};
}

// The variants of an enumeration, from its table.
template <class E>
inline constexpr auto kVariantRecords = [] {
  std::array<VariantRecord, base::enum_size<E>> variants{};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    variants[i] = {base::enum_members<E>[i].name, base::enum_members<E>[i].doc};
  }
  return variants;
}();

// The record of a bound enumeration (src/frame/enums.hpp): name and doc from the frame's class table,
// variants from the enumeration's own.
template <class Binding>
EnumRecord enum_record() {
  const ClassInfo& info = class_info(Binding::id);
  const auto& variants = kVariantRecords<typename Binding::type>;
  return {&identity<Binding::id>, info.name, info.doc, variants.data(), variants.size(), nullptr, nullptr};
}

}  // namespace jorv::stubs
