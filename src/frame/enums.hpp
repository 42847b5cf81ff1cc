// The five value enumerations: JorvSocketType, JorvNoiseSuppressionLevel, JorvGainControllerVersion,
// JorvEffectType, JorvCryptoPeerStatus.
//
// Each variant is one cached instance, held as a class attribute for the life of the process. A parameter
// of one of these C++ enum types accepts only instances of its class; returning one gives the cached
// instance (so `is` comparison with the class attribute holds).
#pragma once

#include <cstdint>

#include "mirk/audio/config.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

// Delivery guarantee of a socket, as the Python layer sees it.
enum class SocketType : std::uint8_t { Reliable = 0, Unreliable = 1 };

// A peer's encryption status, as the Python layer sees it.
enum class CryptoPeerStatus : std::int8_t { PasswordMismatch = -1, Unknown = 0, Unencrypted = 1, Encrypted = 2 };

template <>
struct NativeEnum<SocketType> {
  static constexpr ClassId id = ClassId::SocketType;
};
template <>
struct NativeEnum<CryptoPeerStatus> {
  static constexpr ClassId id = ClassId::CryptoPeerStatus;
};
template <>
struct NativeEnum<mirk::audio::NoiseSuppressionLevel> {
  static constexpr ClassId id = ClassId::NoiseSuppressionLevel;
};
template <>
struct NativeEnum<mirk::audio::GainControllerVersion> {
  static constexpr ClassId id = ClassId::GainControllerVersion;
};
template <>
struct NativeEnum<mirk::audio::EffectType> {
  static constexpr ClassId id = ClassId::EffectType;
};

}  // namespace jorv
