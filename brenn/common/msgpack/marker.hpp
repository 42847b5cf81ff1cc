// The MessagePack marker table: what each first byte of a value announces. Every reader and the walk over
// values classify markers here, so a marker's family, the width of its length field and the size of its
// fixed data are written once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brenn::common::msgpack {

enum class Family : std::uint8_t { Nil, Reserved, Bool, Uint, Int, Float32, Float64, Str, Bin, Ext, Array, Map };

struct Marker {
  Family family = Family::Reserved;
  // Width in bytes of the big-endian length or count field after the marker; 0 where the marker holds it.
  std::uint8_t width = 0;
  // A number's bytes (0 for a fixint, whose value is the marker itself).
  std::uint8_t fixed = 0;
  // The length or count a fix form holds (fixstr, fixext data without its type byte, fixarray, fixmap); a
  // boolean's value.
  std::uint8_t inline_length = 0;
};

namespace detail {
constexpr std::array<Marker, 256> make_markers() {
  std::array<Marker, 256> t{};
  for (unsigned m = 0x00; m <= 0x7F; ++m) t[m] = {Family::Uint, 0, 0, 0};  // positive fixint
  for (unsigned m = 0x80; m <= 0x8F; ++m) t[m] = {Family::Map, 0, 0, static_cast<std::uint8_t>(m & 0x0F)};
  for (unsigned m = 0x90; m <= 0x9F; ++m) t[m] = {Family::Array, 0, 0, static_cast<std::uint8_t>(m & 0x0F)};
  for (unsigned m = 0xA0; m <= 0xBF; ++m) t[m] = {Family::Str, 0, 0, static_cast<std::uint8_t>(m & 0x1F)};
  for (unsigned m = 0xE0; m <= 0xFF; ++m) t[m] = {Family::Int, 0, 0, 0};  // negative fixint
  t[0xC0] = {Family::Nil};
  t[0xC1] = {Family::Reserved};
  t[0xC2] = {Family::Bool, 0, 0, 0};
  t[0xC3] = {Family::Bool, 0, 0, 1};
  t[0xC4] = {Family::Bin, 1};
  t[0xC5] = {Family::Bin, 2};
  t[0xC6] = {Family::Bin, 4};
  t[0xC7] = {Family::Ext, 1};
  t[0xC8] = {Family::Ext, 2};
  t[0xC9] = {Family::Ext, 4};
  t[0xCA] = {Family::Float32, 0, 4};
  t[0xCB] = {Family::Float64, 0, 8};
  t[0xCC] = {Family::Uint, 0, 1};
  t[0xCD] = {Family::Uint, 0, 2};
  t[0xCE] = {Family::Uint, 0, 4};
  t[0xCF] = {Family::Uint, 0, 8};
  t[0xD0] = {Family::Int, 0, 1};
  t[0xD1] = {Family::Int, 0, 2};
  t[0xD2] = {Family::Int, 0, 4};
  t[0xD3] = {Family::Int, 0, 8};
  t[0xD4] = {Family::Ext, 0, 0, 1};
  t[0xD5] = {Family::Ext, 0, 0, 2};
  t[0xD6] = {Family::Ext, 0, 0, 4};
  t[0xD7] = {Family::Ext, 0, 0, 8};
  t[0xD8] = {Family::Ext, 0, 0, 16};
  t[0xD9] = {Family::Str, 1};
  t[0xDA] = {Family::Str, 2};
  t[0xDB] = {Family::Str, 4};
  t[0xDC] = {Family::Array, 2};
  t[0xDD] = {Family::Array, 4};
  t[0xDE] = {Family::Map, 2};
  t[0xDF] = {Family::Map, 4};
  return t;
}
inline constexpr std::array<Marker, 256> kMarkers = make_markers();
}  // namespace detail

constexpr const Marker& marker(std::uint8_t m) { return detail::kMarkers[m]; }
constexpr Family family(std::uint8_t m) { return detail::kMarkers[m].family; }

// The n bytes big-endian.
constexpr std::uint64_t big_endian(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace brenn::common::msgpack
