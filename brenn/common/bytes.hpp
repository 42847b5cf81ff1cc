// Bytes: a reference-counted, immutable byte slice. Sub-slicing and trimming share the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/panic.hpp"

namespace brenn::common {

class Bytes {
 public:
  Bytes() = default;
  // Takes the vector by value; every copy and slice of this Bytes shares that one storage.
  explicit Bytes(std::vector<std::uint8_t> data)
      : storage_(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))), offset_(0),
        length_(storage_->size()) {}
  static Bytes copy_from(std::span<const std::uint8_t> data) {
    return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  static Bytes copy_from(std::string_view text) {
    return Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // A default-constructed Bytes has no storage and gives a null pointer with length 0.
  const std::uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), length_}; }
  // No bounds check; i must be below size().
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // The bytes [from, to) of this slice, sharing the storage.
  Bytes slice(std::size_t from, std::size_t to) const {
    // Bounds are relative to this slice, not the storage; from == to gives an empty slice that
    // still holds the storage.
    if (from > to || to > length_) base::panic("byte slice out of range");
    // The copy shares storage_; only offset_ and length_ change.
    Bytes out = *this;
    out.offset_ += from;
    out.length_ = to - from;
    return out;
  }
  // Drops the first n bytes without copying.
  void advance(std::size_t n) {
    if (n > length_) base::panic("byte slice out of range");
    offset_ += n;
    length_ -= n;
  }

  // Compares contents, not storage. Two empty slices are equal without calling memcmp, even if one
  // has a null data().
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.length_ == b.length_ && (a.length_ == 0 || std::memcmp(a.data(), b.data(), a.length_) == 0);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> storage_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

}  // namespace brenn::common
