// The members of a map on its way to a Python dict, put in the order of their names' bytes (the order the
// program's dict shows): a radix sort on the names' first eight bytes, or a merge of the few runs they came
// in. Touches nothing of the interpreter's: runs with the GIL released.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <Python.h>

namespace jorv {

// One member of a map in the making: its name (bytes of the input, or of the builder's written names for a
// name written there longer than eight bytes), the name's first eight bytes as a big-endian number (most
// names differ there, so the sort rarely looks further, and a name that short is all there) and its value (a
// reference of the entry's own). Once sorted, the prefix's room holds the name's str, or nothing for a name
// repeated later.
struct MemberEntry {
  union {
    std::uint64_t prefix;
    PyObject* name;
  };
  std::uint32_t at;      // offset in the input or in the written names
  std::uint32_t length;  // kWritten set: in the written names
  PyObject* value;

  static constexpr std::uint32_t kWritten = 0x80000000u;
  std::size_t name_length() const { return length & ~kWritten; }
  bool written() const { return (length & kWritten) != 0; }
};

// The first eight bytes of a name (zeros past its end) as a big-endian number. (Inline, as is name(): the
// builder calls both once for every member of a map of millions.)
inline std::uint64_t name_prefix(std::string_view name) {
  std::uint8_t head[8] = {};
  std::memcpy(head, name.data(), std::min<std::size_t>(name.size(), 8));
  std::uint64_t v = 0;
  for (std::uint8_t b : head) v = (v << 8) | b;
  return v;
}

// Where the members' names lie: the input's bytes, and the names the builder wrote (of keys that are no
// string).
class MemberNames {
 public:
  MemberNames(const std::uint8_t* input, const std::string& written) : input_(input), written_(written) {}

  // A member's whole name; `head` holds it when it is all in the prefix (eight bytes or fewer).
  std::string_view name(const MemberEntry& e, char (&head)[8]) const {
    const std::size_t n = e.name_length();
    if (n > 8) return {start_of(e), n};
    for (std::size_t i = 0; i < n; ++i) head[i] = static_cast<char>(e.prefix >> (56 - 8 * i));
    return {head, n};
  }
  // Whether two sorted entries (their prefixes still in place) have the same name.
  bool same_name(const MemberEntry& a, const MemberEntry& b) const {
    return a.prefix == b.prefix && a.length == b.length && rest_of(a) == rest_of(b);
  }
  // The order of two names whose prefixes agree: one of eight bytes or fewer begins the other, and comes
  // first.
  bool rest_before(const MemberEntry& a, const MemberEntry& b) const {
    const std::size_t na = a.name_length();
    const std::size_t nb = b.name_length();
    return na <= 8 || nb <= 8 ? na < nb : rest_of(a) < rest_of(b);
  }

 private:
  const char* start_of(const MemberEntry& e) const {
    return e.written() ? written_.data() + e.at : reinterpret_cast<const char*>(input_) + e.at;
  }
  // Of a name longer than eight bytes, the bytes after the prefix; nothing of a shorter one (all in it).
  std::string_view rest_of(const MemberEntry& e) const {
    const std::size_t n = e.name_length();
    return n <= 8 ? std::string_view() : std::string_view(start_of(e) + 8, n - 8);
  }

  const std::uint8_t* input_;
  const std::string& written_;
};

// A map's entries in the order of their names: the entries, where the sort left them, and the order to read
// them in (none when they lie in that order).
class SortedMembers {
 public:
  using Order = std::unique_ptr<std::uint32_t[]>;
  SortedMembers(MemberEntry* at, std::size_t n) : at_(at), n_(n) {}
  MemberEntry& operator[](std::size_t i) const { return order_ ? at_[order_[i]] : at_[i]; }
  std::size_t size() const { return n_; }

  // Sorts by name, stably (a repeated name's entries keep their order, the last one last).
  void sort(const MemberNames& names);

 private:
  MemberEntry* at_;
  std::size_t n_;
  Order order_;
};

}  // namespace jorv
