/*
 * Keeps each stream's written but unacknowledged bytes in a deque of chunks, and decides which
 * stream sends next. write() appends bytes and queues the stream in Ready. The flush calls next()
 * for a Turn of up to 16 spans starting at the stream's sent offset, hands it to the transport,
 * then reports the outcome with written(), which moves the sent cursor and pops, rotates or parks
 * the stream. acked() raises the contiguous acknowledged offset and frees whole chunks, while
 * buffered_ sums end minus acked over the streams not dropped. Reset, stop, credit and close calls
 * set the flags that next() checks.
 */
#include "brenn/common/quic/send_streams.hpp"

#include <algorithm>

#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {

base::VoidResult<WriteError> SendStreams::write(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  auto it = streams_.find(id);
  // Remote unidirectional streams are receive-only, and a local stream must already have send
  // state from open().
  bool sendable = Ngtcp2Adapter::is_bidi_stream(id) || Ngtcp2Adapter::is_local_stream(id);
  if (it == streams_.end()) {
    // Our own streams get their send state when opened; without it the stream has been closed (finished
    // and acknowledged, or stopped by the peer, which the transport answers with a reset).
    if (!sendable || Ngtcp2Adapter::is_local_stream(id)) return base::Err{WriteError::closed_stream()};
    // Only a bidirectional stream the peer opened gets here: it gets its send state on its first
    // write.
    it = streams_.emplace(id, Stream{}).first;
  }
  Stream& s = it->second;
  if (s.failure) return base::Err{*s.failure};
  if (s.fin || s.shut) return base::Err{WriteError::closed_stream()};
  if (!data.empty()) {
    // Appending in place happens only when the whole write fits in spare capacity, so the vector
    // never reallocates and spans the transport holds stay valid.
    if (!s.chunks.empty() && s.chunks.back().capacity() - s.chunks.back().size() >= data.size()) {
      std::vector<std::uint8_t>& last = s.chunks.back();
      if (s.unsent == s.chunks.size()) {  // the last chunk was sent in full: its new bytes are the next to go
        --s.unsent;
        // For example, a fully sent 300-byte chunk gives unsent 1 and unsent_pos 300; after this
        // step both are 0, and next() skips the 300 sent bytes to hand out only the new ones.
        s.unsent_pos -= last.size();
      }
      last.insert(last.end(), data.begin(), data.end());
    } else {
      std::vector<std::uint8_t>& chunk = s.chunks.emplace_back();
      // Capacity of at least kChunk lets later small writes share this chunk, and a larger write
      // gets a chunk of its own size.
      chunk.reserve(std::max(data.size(), kChunk));
      chunk.assign(data.begin(), data.end());
    }
    s.end += data.size();
    buffered_ += data.size();
  }
  if (fin) s.fin = true;
  // An empty write without fin still queues the stream, and next() drops it when nothing is found;
  // a blocked stream rejoins only through credited().
  if (!s.blocked) ready_.push(id, s.priority);
  return base::ok();
}

std::optional<SendStreams::Turn> SendStreams::next() {
  for (;;) {
    auto front = ready_.front();
    if (!front) return std::nullopt;
    const std::int64_t id = *front;
    auto it = streams_.find(id);
    // Entries for closed, shut or blocked streams are thrown out here, not when that state
    // changed.
    if (it == streams_.end() || it->second.shut || it->second.blocked) {
      ready_.pop(id);
      continue;
    }
    const Stream& s = it->second;
    Turn turn;
    turn.id = id;
    std::uint64_t pos = s.unsent_pos;
    // The walk starts at the cursor chunk, and a partly sent chunk yields only its tail past sent.
    for (auto c = s.chunks.begin() + static_cast<std::ptrdiff_t>(s.unsent); c != s.chunks.end(); ++c) {
      const auto& chunk = *c;
      std::uint64_t chunk_end = pos + chunk.size();
      if (chunk_end > s.sent) {
        std::uint64_t skip = s.sent > pos ? s.sent - pos : 0;
        turn.vecs[turn.nvec++] = std::span<const std::uint8_t>(chunk.data() + skip, chunk.size() - skip);
        // When all 16 spans fill, the loop stops before pos reaches end, so the FIN waits for a
        // later turn.
        if (turn.nvec == turn.vecs.size()) break;
      }
      pos = chunk_end;
    }
    const bool want_fin = s.fin && !s.fin_sent;
    if (turn.nvec == 0 && !want_fin) {
      ready_.pop(id);
      continue;
    }
    // The FIN goes only with the stream's last bytes.
    turn.fin = want_fin && (pos >= s.end || turn.nvec < turn.vecs.size());
    return turn;
  }
}

void SendStreams::written(const Turn& turn, const Ngtcp2Adapter::WriteOutcome& out) {
  using Status = Ngtcp2Adapter::WriteStatus;
  auto it = streams_.find(turn.id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (out.consumed > 0) {
    // Only a positive count moves sent, since failed outcomes can report a negative consumed.
    s.sent += static_cast<std::uint64_t>(out.consumed);
    advance(s);
  }
  // The FIN counts as sent only when every byte before it is out and the transport took the turn.
  if (turn.fin && s.sent == s.end && (out.status == Status::More || out.status == Status::Packet) &&
      out.consumed >= 0) {
    s.fin_sent = true;
  }
  const bool drained = s.sent == s.end && (!s.fin || s.fin_sent);
  switch (out.status) {
    case Status::More:
      // With More the stream stays at the front, so the same packet keeps filling from it.
      if (drained) ready_.pop(turn.id);
      break;
    case Status::Packet:
      if (drained) {
        ready_.pop(turn.id);
      } else {
        ready_.rotate(turn.id);  // round robin among streams of one priority
      }
      break;
    case Status::StreamBlocked:
      s.blocked = true;
      ready_.pop(turn.id);
      break;
    case Status::StreamShut:
      s.shut = true;
      ready_.pop(turn.id);
      break;
    default: break;  // the connection failed, or is congestion- or flow-limited: the stream keeps its place
  }
}

bool SendStreams::acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  Stream& s = it->second;
  // The range is taken as reaching back to acked, and release only moves acked forward, so a
  // repeated or older range changes nothing.
  release(s, offset + length);
  // Release whole chunks that are fully acknowledged.
  while (!s.chunks.empty() && s.base + s.chunks.front().size() <= s.acked) {
    s.base += s.chunks.front().size();
    s.chunks.pop_front();
    if (s.unsent > 0) {
      --s.unsent;  // acknowledged bytes were sent: the cursor is past them
    } else {
      // The cursor stays at index 0, which now names the next chunk, so its offset becomes the new
      // base.
      s.unsent_pos = s.base;
    }
  }
  return true;
}

bool SendStreams::credited(std::int64_t id) {
  auto it = streams_.find(id);
  // Only a blocked stream is queued again.
  if (it == streams_.end() || !it->second.blocked) return false;
  it->second.blocked = false;
  ready_.push(id, it->second.priority);
  return true;
}

void SendStreams::keep_unacked(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second.kept = true;
}

void SendStreams::reset(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.shut = true;
  s.failure = WriteError::closed_stream();
  // end and acked stay, so unacked_bytes still reports end - acked after the reset.
  s.chunks.clear();
  s.unsent = 0;
  drop(s);  // nothing of a reset stream is sent again
}

void SendStreams::stopped(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Unlike reset, the chunks and their count in buffered_ stay until closed() drops them.
  it->second.failure = WriteError::stopped(code);
  it->second.shut = true;
}

bool SendStreams::closed(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  Stream& s = it->second;
  // A stream closes with bytes unacknowledged only when its sending side was reset (by us, or by the
  // transport when the peer stopped it): those bytes may never have arrived.
  if (s.kept && s.end > s.acked) closed_unacked_[id] = s.end - s.acked;
  // drop takes the rest of end - acked out of buffered_, unless a reset already did.
  drop(s);
  streams_.erase(it);
  return true;
}

void SendStreams::fail_all(const ConnectionError& error) {
  for (auto& [id, s] : streams_) {
    // A stream already failed by a reset or stop keeps its own error.
    if (!s.failure) s.failure = WriteError::lost(error);
  }
}

void SendStreams::set_priority(std::int64_t id, std::int32_t priority) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.priority = priority;
  // Only a waiting stream moves, and a stream that is not waiting takes the new priority at its
  // next push.
  ready_.reprioritise(id, priority);
}

bool SendStreams::settled() const {
  for (const auto& [id, s] : streams_) {
    if (s.shut || s.failure) continue;
    // Only whether the FIN was sent is checked here, not whether it was acknowledged.
    if (s.acked < s.end || (s.fin && !s.fin_sent)) return false;
  }
  return true;
}

std::uint64_t SendStreams::unacked_bytes(std::int64_t id) const {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second.end - it->second.acked;
  auto gone = closed_unacked_.find(id);
  return gone == closed_unacked_.end() ? 0 : gone->second;
}

std::uint64_t SendStreams::window_free() const {
  // Clamped at 0 because write() never refuses bytes, so buffered_ can pass send_window.
  return buffered_ >= TransportConfig::send_window ? 0 : TransportConfig::send_window - buffered_;
}

void SendStreams::advance(Stream& s) {
  // A chunk is passed only when sent reaches its end, so a partly sent chunk stays the cursor.
  while (s.unsent < s.chunks.size() && s.unsent_pos + s.chunks[s.unsent].size() <= s.sent) {
    s.unsent_pos += s.chunks[s.unsent].size();
    ++s.unsent;
  }
}

void SendStreams::release(Stream& s, std::uint64_t acked_end) {
  if (acked_end <= s.acked) return;
  // A dropped stream already left buffered_, so a late acknowledgement moves only acked; min keeps
  // buffered_ from wrapping below zero.
  if (!s.dropped) buffered_ -= std::min(buffered_, acked_end - s.acked);
  s.acked = acked_end;
}

void SendStreams::drop(Stream& s) {
  if (s.dropped) return;
  buffered_ -= std::min(buffered_, s.end - s.acked);
  s.dropped = true;
}

// ---- the turn order ------------------------------------------------------------------------------------

void SendStreams::Ready::push(std::int64_t id, std::int32_t priority) {
  // where_ rejects a duplicate id, so a stream waits once and keeps the priority it was first
  // queued with.
  if (!where_.emplace(id, priority).second) return;  // already waiting
  levels_[priority].push_back(id);
}

std::optional<std::int64_t> SendStreams::Ready::front() const {
  if (levels_.empty()) return std::nullopt;
  // levels_ sorts by greater<>, so begin() is the highest priority, and an emptied level is
  // erased, so its deque is never empty here.
  return levels_.begin()->second.front();
}

void SendStreams::Ready::pop(std::int64_t id) {
  auto w = where_.find(id);
  if (w == where_.end()) return;
  auto level = levels_.find(w->second);
  auto& q = level->second;
  // The search is linear within one level, and the id is present there because where_ recorded it.
  q.erase(std::find(q.begin(), q.end(), id));
  if (q.empty()) levels_.erase(level);
  where_.erase(w);
}

void SendStreams::Ready::rotate(std::int64_t id) {
  auto w = where_.find(id);
  if (w == where_.end()) return;
  auto& q = levels_[w->second];
  // Only the stream at its level's front moves, so rotating a stream that is not at the front does
  // nothing.
  if (!q.empty() && q.front() == id) {
    q.pop_front();
    q.push_back(id);
  }
}

void SendStreams::Ready::reprioritise(std::int64_t id, std::int32_t priority) {
  if (where_.count(id) == 0) return;
  pop(id);
  push(id, priority);
}

}  // namespace brenn::common::quic
