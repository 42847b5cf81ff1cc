// The sending sides of a connection's streams: the bytes written and not yet acknowledged, and the order in
// which streams take their turns in the packets (the scheduler). The protocol state itself stays behind
// the ngtcp2 adapter; this object hands it the next stream's bytes and records what it took.
//
// Threading: the runtime's thread, under the transport lock like the rest of the protocol state.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/quic/ngtcp2_adapter.hpp"

namespace brenn::common::quic {

class SendStreams {
 public:
  // The unsent bytes of the stream whose turn it is, as the transport takes them.
  struct Turn {
    std::int64_t id = 0;
    std::array<std::span<const std::uint8_t>, 16> vecs;
    std::size_t nvec = 0;
    bool fin = false;  // the FIN goes with these bytes
    std::span<const std::span<const std::uint8_t>> data() const { return {vecs.data(), nvec}; }
  };

  // A stream of our own was opened.
  void open(std::int64_t id) { streams_[id]; }
  // The stream's count of bytes the peer never acknowledged outlives its sending side: a ledger of what was
  // written on it asks after the stream was reset or has closed (the transport tells nothing more of those
  // bytes then). Kept for the connection's life, so only for its few streams that need it.
  void keep_unacked(std::int64_t id);
  // Queues bytes (copied), optionally finishing the stream.
  base::VoidResult<WriteError> write(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  // The next stream with something to send, by priority and turn; streams with nothing to send leave the
  // queue on the way. nullopt: none.
  std::optional<Turn> next();
  // What the transport did with a turn: records the bytes it took and moves the stream in the queue.
  void written(const Turn& turn, const Ngtcp2Adapter::WriteOutcome& out);
  // The peer acknowledged [offset, offset + length) of the stream; false if the stream is unknown.
  bool acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  // The peer granted flow-control credit: a blocked stream takes its turns again; true if one was blocked.
  bool credited(std::int64_t id);
  // We reset the stream: nothing of it is sent (again), and what was in flight no longer counts as buffered;
  // its acknowledged offset stays what the peer acknowledged.
  void reset(std::int64_t id);
  // The peer asked us to stop sending.
  void stopped(std::int64_t id, std::uint64_t code);
  // The transport released the stream; false if it had no sending side here.
  bool closed(std::int64_t id);
  // The connection ended: every later write fails with `error`.
  void fail_all(const ConnectionError& error);
  void set_priority(std::int64_t id, std::int32_t priority);

  // Whether every byte written has been acknowledged and every finish sent, streams that were stopped or
  // reset aside (nothing more of those is delivered).
  bool settled() const;
  bool has(std::int64_t id) const { return streams_.count(id) != 0; }
  // The stream's bytes the peer has not acknowledged: after a reset too (what it never acknowledged before
  // stays unacknowledged), and after the stream closed for one kept with keep_unacked; else 0 once closed.
  std::uint64_t unacked_bytes(std::int64_t id) const;
  std::uint64_t buffered() const { return buffered_; }
  std::uint64_t window_free() const;
  template <class F>
  void for_each_id(F f) const {
    for (const auto& [id, s] : streams_) f(id);
  }

 private:
  // Small writes share a chunk of this size: a burst of short messages is a few chunks, not one each. (Small
  // enough for the allocator's per-thread cache, and for a quiet stream's one message.)
  static constexpr std::size_t kChunk = 1024;
  struct Stream {
    // The bytes written and not yet acknowledged. The transport keeps pointers into them until they are
    // acknowledged: a chunk grows only within its capacity, which never moves its bytes.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t base = 0;    // stream offset of chunks.front()
    // The chunk that holds offset `sent` (chunks.size() when all is sent) and its stream offset: a turn
    // starts there instead of walking the chunks already sent.
    std::size_t unsent = 0;
    std::uint64_t unsent_pos = 0;
    std::uint64_t end = 0;     // stream offset after the last queued byte
    std::uint64_t sent = 0;    // bytes handed to the protocol
    std::uint64_t acked = 0;   // contiguous acknowledged offset
    bool fin = false;          // finish requested
    bool fin_sent = false;
    bool blocked = false;      // waiting for flow-control credit
    bool shut = false;         // the sending side is gone (reset, stop sending, closed)
    bool dropped = false;      // reset: its unacknowledged bytes left buffered_
    bool kept = false;         // keep_unacked
    std::int32_t priority = 0;
    std::optional<WriteError> failure;
  };
  // Streams with data or a FIN to send, by priority (highest first), each level in turn order.
  class Ready {
   public:
    void push(std::int64_t id, std::int32_t priority);  // no-op when already waiting
    std::optional<std::int64_t> front() const;
    void pop(std::int64_t id);
    void rotate(std::int64_t id);  // the front stream goes to the back of its level
    void reprioritise(std::int64_t id, std::int32_t priority);

   private:
    std::map<std::int32_t, std::deque<std::int64_t>, std::greater<>> levels_;
    std::map<std::int64_t, std::int32_t> where_;
  };

  void release(Stream& s, std::uint64_t acked_end);
  // Takes the stream's unacknowledged bytes out of buffered_ (once).
  void drop(Stream& s);
  // Moves the unsent cursor past the chunks sent in full.
  static void advance(Stream& s);

  std::map<std::int64_t, Stream> streams_;
  std::map<std::int64_t, std::uint64_t> closed_unacked_;  // kept streams that closed with bytes unacknowledged
  std::uint64_t buffered_ = 0;  // sum over streams_ not dropped of end - acked
  Ready ready_;
};

}  // namespace brenn::common::quic
