// The enumerations the module shows: each library enumeration bound to the class that shows it. The
// members, their values, names and docs all come from the enumeration's own table (base/enum_table.hpp),
// so the class's variants, its repr, the conversions both ways and the type stub cannot drift from the
// library's enumeration.
//
// Each variant is one cached instance, held as a class attribute for the life of the process. A parameter
// of one of these C++ enum types accepts only instances of its class; returning one gives the cached
// instance (so `is` comparison with the class attribute holds).
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "base/enum_table.hpp"
#include "brenn/client_lib/room/socket_kind.hpp"
#include "mirk/audio/config.hpp"
#include "mirk/crypto/peer_status.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

template <class E, ClassId Id>
struct EnumBinding {
  using type = E;
  static constexpr ClassId id = Id;

  // The frame keeps a variant's value as an int.
  static_assert(sizeof(E) < sizeof(int) || (sizeof(E) == sizeof(int) && std::is_signed_v<std::underlying_type_t<E>>),
                "an enumeration whose values do not all fit in an int");
};

// The bound enumerations; the only place a library enumeration is tied to its Python class.
using BoundEnums = std::tuple<EnumBinding<brenn::client::SocketKind, ClassId::SocketType>,
                              EnumBinding<mirk::audio::NoiseSuppressionLevel, ClassId::NoiseSuppressionLevel>,
                              EnumBinding<mirk::audio::GainControllerVersion, ClassId::GainControllerVersion>,
                              EnumBinding<mirk::audio::EffectType, ClassId::EffectType>,
                              EnumBinding<mirk::crypto::PeerStatus, ClassId::CryptoPeerStatus>>;

namespace detail {
template <class E, class List>
struct FindEnum;
template <class E, class... B>
struct FindEnum<E, std::tuple<B...>> {
  static constexpr std::size_t matches = (std::size_t{std::is_same_v<E, typename B::type>} + ... + 0);
  static constexpr ClassId id = [] {
    ClassId found{};
    ((std::is_same_v<E, typename B::type> ? (found = B::id, 0) : 0), ...);
    return found;
  }();
};
}  // namespace detail

template <class E>
  requires(detail::FindEnum<E, BoundEnums>::matches == 1)
struct NativeEnum<E> {
  static constexpr ClassId id = detail::FindEnum<E, BoundEnums>::id;
};

}  // namespace jorv
