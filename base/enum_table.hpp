// Enumerations declared from one list of their members. The list gives each member's name, value and doc;
// the enumeration and a table of its members are both made from it, so everything that shows the
// enumeration elsewhere (names in error texts, the Python classes and their type stub) reads the table and
// none of it can miss a member or spell one differently:
//
//   #define MIRK_EFFECT_TYPES(X) X(Vad, 0, nullptr) X(Apm, 1, "The audio-processing effect.") ...
//   BASE_ENUM(EffectType, std::uint8_t, MIRK_EFFECT_TYPES)
//
// declares `enum class EffectType : std::uint8_t { Vad = 0, Apm = 1, ... }` in the current namespace, and
// base::enum_members<EffectType> is then its members in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace base {

template <class E>
struct EnumMember {
  E value;
  const char* name;
  const char* doc;  // null when the member has none
};

// The members of an enumeration declared with BASE_ENUM, in declaration order (found through the
// enumeration's own namespace).
template <class E>
inline constexpr auto enum_members = base_enum_members(static_cast<E*>(nullptr));

template <class E>
constexpr std::size_t enum_size = enum_members<E>.size();

// The member's name, or "" for a value outside the enumeration.
template <class E>
constexpr std::string_view enum_name(E value) {
  for (const EnumMember<E>& m : enum_members<E>) {
    if (m.value == value) return m.name;
  }
  return {};
}

// Whether no two members share a value: a value must name one member, or its name and doc would depend on
// which member a lookup happens to meet first.
template <class Array>
constexpr bool enum_values_distinct(const Array& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].value == members[j].value) return false;
    }
  }
  return true;
}

}  // namespace base

#define BASE_ENUM_DECLARE_MEMBER_(name, value, doc) name = (value),
#define BASE_ENUM_TABLE_ROW_(name, value, doc) ::base::EnumMember<Enum_>{Enum_::name, #name, doc},

// Declares `enum class Name : Underlying` from LIST (a macro calling X(name, value, doc) once per member)
// and its table.
#define BASE_ENUM(Name, Underlying, LIST)                                                           \
  enum class Name : Underlying { LIST(BASE_ENUM_DECLARE_MEMBER_) };                                 \
  constexpr auto base_enum_members(Name*) {                                                         \
    using Enum_ = Name;                                                                             \
    constexpr auto members = std::array{LIST(BASE_ENUM_TABLE_ROW_)};                                \
    static_assert(::base::enum_values_distinct(members), "two members of " #Name " share a value"); \
    return members;                                                                                 \
  }
