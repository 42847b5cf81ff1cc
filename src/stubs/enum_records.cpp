// Type-stub records of the bound enumerations (src/frame/enums.hpp), one for each, made from the
// enumerations' own tables: binding an enumeration gives it its record.
#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

constexpr std::size_t kEnumCount = std::tuple_size_v<BoundEnums>;

template <std::size_t... I>
std::array<EnumRecord, kEnumCount> make_records(std::index_sequence<I...>) {
  return {enum_record<std::tuple_element_t<I, BoundEnums>>()...};
}

std::array<EnumRecord, kEnumCount> enum_records = make_records(std::make_index_sequence<kEnumCount>{});

struct LinkEnums {
  LinkEnums() {
    for (EnumRecord& r : enum_records) link_record(g_enum_records, r);
  }
};
const LinkEnums link_enum_records;

}  // namespace
}  // namespace jorv::stubs
