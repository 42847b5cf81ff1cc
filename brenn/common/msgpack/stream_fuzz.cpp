// Arbitrary bytes through the stream framing: frames cut from the buffer must measure as complete values,
// and socket items read from the whole input must equal those read as the bytes trickle in.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/stream.hpp"

namespace mp = brenn::common::msgpack;

namespace {

// One entry per message: its announced length and the bytes of it still owed after the chunks read.
struct Message {
  std::uint64_t length;
  std::uint64_t owed;
  friend bool operator==(const Message&, const Message&) = default;
};

std::vector<Message> socket_items(std::span<const std::uint8_t> input, std::size_t step, bool& failed) {
  mp::SocketReadState state;
  std::vector<std::uint8_t> buffer;
  std::vector<Message> out;
  std::size_t fed = 0;
  failed = false;
  while (true) {
    auto item = mp::read_socket_item(state, buffer);
    if (!item.ok()) {
      failed = true;
      return out;
    }
    if (item.value()) {
      if (item.value()->kind == mp::SocketItem::Kind::Length) {
        out.push_back({item.value()->length, item.value()->length});
      } else {
        if (out.empty() || item.value()->chunk.empty() || item.value()->chunk.size() > out.back().owed) __builtin_trap();
        out.back().owed -= item.value()->chunk.size();
      }
      continue;
    }
    if (fed == input.size()) return out;
    const std::size_t n = std::min(step, input.size() - fed);
    buffer.insert(buffer.end(), input.begin() + fed, input.begin() + fed + n);
    fed += n;
  }
}


// Frames cut by a FrameReader fed in pieces of `step` bytes; the error text ends the list.
std::vector<std::vector<std::uint8_t>> frames_in_pieces(std::span<const std::uint8_t> input, std::size_t step) {
  mp::FrameReader reader;
  std::vector<std::uint8_t> buffer;
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t fed = 0;
  while (true) {
    auto frame = reader.next(buffer);
    if (!frame.ok()) {
      const auto text = frame.error().display();
      out.emplace_back(text.begin(), text.end());
      return out;
    }
    if (frame.value()) {
      out.push_back(std::move(*frame.value()));
      continue;
    }
    if (fed == input.size()) return out;
    const std::size_t n = std::min(step, input.size() - fed);
    buffer.insert(buffer.end(), input.begin() + fed, input.begin() + fed + n);
    fed += n;
  }
}

// The same with the stateless cut over the whole input.
std::vector<std::vector<std::uint8_t>> frames_whole(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> buffer(input.begin(), input.end());
  std::vector<std::vector<std::uint8_t>> out;
  while (true) {
    auto frame = mp::read_msgpack_frame(buffer);
    if (!frame.ok()) {
      const auto text = frame.error().display();
      out.emplace_back(text.begin(), text.end());
      return out;
    }
    if (!frame.value()) return out;
    out.push_back(std::move(*frame.value()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (frames_in_pieces(input, 1) != frames_whole(input)) __builtin_trap();
  if (frames_in_pieces(input, 7) != frames_whole(input)) __builtin_trap();
  std::vector<std::uint8_t> buffer(data, data + size);
  while (true) {
    const std::size_t before = buffer.size();
    auto frame = mp::read_msgpack_frame(buffer);
    if (!frame.ok()) {
      if (buffer.size() != before) __builtin_trap();  // nothing consumed on failure
      break;
    }
    if (!frame.value()) {
      if (buffer.size() != before) __builtin_trap();
      break;
    }
    const auto& f = *frame.value();
    auto end = mp::skip_msgpack_value(f, 0);
    if (f.empty() || !end.ok() || end.value() != f.size() || buffer.size() + f.size() != before) __builtin_trap();
    // The record reader's walk (contents checked against the end) agrees on a complete frame.
    mp::MeasureState state;
    auto checked = mp::walk_values(f, state, {.contents_within = true});
    if (!checked.ok() || checked.value() != f.size()) __builtin_trap();
  }

  bool whole_failed = false, trickle_failed = false;
  const auto whole = socket_items({data, size}, size == 0 ? 1 : size, whole_failed);
  const auto trickle = socket_items({data, size}, 1, trickle_failed);
  if (whole_failed != trickle_failed) __builtin_trap();
  // Chunk boundaries differ; the lengths and the bytes still owed per message do not.
  if (whole != trickle) __builtin_trap();
  return 0;
}
