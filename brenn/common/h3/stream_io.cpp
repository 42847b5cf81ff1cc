/*
 * Turns the callbacks of a quic::Connection into state that coroutines can wait on: each callback
 * records what arrived (chunks and end flags per stream, new stream ids, stops, datagrams, the
 * close) and notifies the Notify a waiting task left there. The awaitable methods loop: they check
 * the state, and if nothing is ready they store a fresh Notify, wait and check again, so an early
 * or extra wake only costs one more round. Each awaitable holds shared_from_this() across its
 * suspensions. Once closed_ is set, every wait returns at its next check.
 */
#include "brenn/common/h3/stream_io.hpp"

namespace brenn::common::h3 {
namespace {

// In QUIC stream ids, bit 0x2 marks a unidirectional stream.
bool is_uni(std::int64_t id) { return (id & 0x2) != 0; }

}  // namespace

StreamIo::StreamIo(std::shared_ptr<quic::Connection> connection) : connection_(std::move(connection)) {}

std::shared_ptr<StreamIo> StreamIo::attach(std::shared_ptr<quic::Connection> connection) {
  std::shared_ptr<StreamIo> io(new StreamIo(connection));
  // Waits started on a connection that is already closed then return at once instead of waiting
  // for a connection_closed call.
  if (connection->is_closed()) io->closed_ = true;
  // (The events interface is a private base: the cast is made here, where it is accessible.)
  connection->set_events(std::shared_ptr<quic::ConnectionEvents>(io, static_cast<quic::ConnectionEvents*>(io.get())));
  return io;
}

asio::any_io_executor StreamIo::executor() const { return connection_->runtime()->context().get_executor(); }

// An empty slot is left alone; a woken waiter is not cleared, and since the loops re-check their
// state a second notify is harmless.
void StreamIo::wake(std::shared_ptr<Notify>& waiter) {
  if (waiter) waiter->notify();
}

StreamIo::RecvState& StreamIo::recv_state(std::int64_t id) { return recv_[id]; }

void StreamIo::stream_opened(std::int64_t id) {
  int kind = is_uni(id) ? 0 : 1;
  incoming_[kind].push_back(id);
  // Creates the receive state now, so data that arrives before accept() is buffered under this id.
  recv_state(id);
  wake(accept_waiter_[kind]);
}

void StreamIo::stream_data(std::int64_t id, Bytes data, bool fin) {
  RecvState& s = recv_state(id);
  // After release() data is credited back to flow control at once and dropped; the fin removes the
  // entry because nothing will read it.
  if (s.released) {
    connection_->consume(id, data.size());
    if (fin) recv_.erase(id);
    return;
  }
  // A fin with no bytes only marks the end, so a read never returns empty data ahead of the end.
  if (!data.empty()) s.chunks.push_back(std::move(data));
  if (fin) s.end = true;
  wake(s.waiter);
}

void StreamIo::stream_reset(std::int64_t id, std::uint64_t) {
  auto it = recv_.find(id);
  // A reset of a stream never seen leaves an ended state, so a later read returns the end at once.
  if (it == recv_.end()) {
    recv_[id].end = true;
    return;
  }
  if (it->second.released) {
    recv_.erase(it);
    return;
  }
  // Chunks already buffered stay readable; read returns them before it reports the end.
  it->second.end = true;
  wake(it->second.waiter);
}

void StreamIo::stream_stopped(std::int64_t id, std::uint64_t) {
  // Creates the watch if none exists, so a wait_stopped that starts later finds stopped already
  // set.
  SendWatch& w = send_[id];
  w.stopped = true;
  wake(w.waiter);
}

void StreamIo::stream_writable(std::int64_t) { wake_space_waiters(); }

void StreamIo::wake_space_waiters() {
  if (space_waiters_.empty()) return;
  // The list is moved out and cleared before notifying, so each waiter is woken once and one that
  // waits again joins a fresh list.
  auto waiters = std::move(space_waiters_);
  space_waiters_.clear();
  for (auto& w : waiters) w->notify();
}

void StreamIo::stream_closed(std::int64_t id) {
  // Finished and acknowledged, or stopped: a watcher of the sending side is done.
  auto it = send_.find(id);
  if (it != send_.end()) {
    it->second.stopped = true;
    wake(it->second.waiter);
  }
}

void StreamIo::datagram(Bytes data) {
  if (const auto sink = datagram_sink_) {
    (*sink)(std::move(data));
    return;
  }
  // At the limit the oldest is dropped, so the held ones are always the newest.
  if (held_datagrams_.size() >= kMaxHeldDatagrams) {
    held_datagrams_.pop_front();
    held_dropped_.fetch_add(1, std::memory_order_relaxed);  // the room's dump counts it
  }
  held_datagrams_.push_back(std::move(data));
}

void StreamIo::set_datagram_sink(std::function<void(Bytes)> sink) {
  datagram_sink_ = sink ? std::make_shared<const std::function<void(Bytes)>>(std::move(sink)) : nullptr;
  // A sink that removes itself while it takes the held ones leaves the rest held for the next.
  while (!held_datagrams_.empty()) {
    // The sink is read again on each round, so one that removes itself stops the draining and the
    // rest stay held.
    const auto current = datagram_sink_;
    if (!current) break;
    Bytes d = std::move(held_datagrams_.front());
    held_datagrams_.pop_front();
    (*current)(std::move(d));
  }
}

void StreamIo::connection_closed(const quic::ConnectionError&) {
  // Set before any wake so that every woken loop sees it at its check and returns.
  closed_ = true;
  for (auto& [id, s] : recv_) wake(s.waiter);
  for (auto& [id, w] : send_) wake(w.waiter);
  wake(accept_waiter_[0]);
  wake(accept_waiter_[1]);
  for (auto& w : closed_waiters_) w->notify();
  wake_space_waiters();
  if (const auto listener = close_listener_) listener();  // a copy: the call may remove the listener
}

asio::awaitable<base::Result<std::int64_t, quic::ConnectionError>> StreamIo::open_stream(bool bidi) {
  auto self = shared_from_this();
  auto done = std::make_shared<Notify>(executor());
  auto result = std::make_shared<std::optional<base::Result<std::int64_t, quic::ConnectionError>>>();
  // The callback stores the result before it notifies, and a notify that comes before the wait is
  // remembered, so the result cannot be missed.
  connection_->open_stream(bidi, [done, result](base::Result<std::int64_t, quic::ConnectionError> r) {
    result->emplace(std::move(r));
    done->notify();
  });
  co_await done->wait();
  co_return std::move(**result);
}

asio::awaitable<std::optional<std::int64_t>> StreamIo::accept(bool bidi) {
  auto self = shared_from_this();
  int kind = bidi ? 1 : 0;
  // Ids queued before the close are still handed out; nullopt comes only once the queue is empty
  // and closed_ is set.
  while (incoming_[kind].empty()) {
    if (closed_) co_return std::nullopt;
    auto waiter = std::make_shared<Notify>(executor());
    accept_waiter_[kind] = waiter;
    co_await waiter->wait();
  }
  std::int64_t id = incoming_[kind].front();
  incoming_[kind].pop_front();
  co_return id;
}

asio::awaitable<StreamChunk> StreamIo::read(std::int64_t stream_id, std::size_t max) {
  auto self = shared_from_this();
  for (;;) {
    RecvState& s = recv_state(stream_id);
    if (!s.chunks.empty()) {
      Bytes& front = s.chunks.front();
      StreamChunk out;
      // For example a 1000-byte front chunk read with max 300 yields 300 bytes and leaves 700 at
      // the front for the next read.
      if (max != 0 && front.size() > max) {
        out.data = front.slice(0, max);
        front.advance(max);
      } else {
        out.data = std::move(front);
        s.chunks.pop_front();
      }
      // Credit goes back only for bytes handed to the reader, so unread data keeps limiting the
      // peer.
      connection_->consume(stream_id, out.data.size());
      co_return out;
    }
    // The end is reported only after every buffered chunk has been read.
    if (s.end || closed_ || s.released) co_return StreamChunk{{}, true};
    auto waiter = std::make_shared<Notify>(executor());
    s.waiter = waiter;
    co_await waiter->wait();
  }
}

base::VoidResult<quic::WriteError> StreamIo::write(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                                   bool fin) {
  return connection_->write(stream_id, data, fin);
}

asio::awaitable<bool> StreamIo::wait_send_space(std::uint64_t n) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return false;
    // Rechecked after every wake, since an acknowledgement may free fewer than n bytes.
    if (connection_->send_window_free() >= n) co_return true;
    auto waiter = std::make_shared<Notify>(executor());
    space_waiters_.push_back(waiter);
    co_await waiter->wait();
  }
}

asio::awaitable<void> StreamIo::wait_stopped(std::int64_t stream_id) {
  auto self = shared_from_this();
  for (;;) {
    SendWatch& w = send_[stream_id];
    // A stream the transport no longer tracks counts as stopped, so the wait cannot outlast it.
    if (w.stopped || closed_ || !connection_->has_send_state(stream_id)) break;
    auto waiter = std::make_shared<Notify>(executor());
    w.waiter = waiter;
    co_await waiter->wait();
  }
  send_.erase(stream_id);
}

asio::awaitable<void> StreamIo::wait_closed() {
  auto self = shared_from_this();
  if (closed_) co_return;
  auto waiter = std::make_shared<Notify>(executor());
  closed_waiters_.push_back(waiter);
  co_await waiter->wait();
}

void StreamIo::stop_sending(std::int64_t stream_id, std::uint64_t code) { connection_->stop_sending(stream_id, code); }

void StreamIo::reset(std::int64_t stream_id, std::uint64_t code) { connection_->reset_stream(stream_id, code); }

void StreamIo::release(std::int64_t stream_id) {
  auto it = recv_.find(stream_id);
  if (it == recv_.end()) return;
  std::uint64_t buffered = 0;
  // Buffered bytes are credited back before they are dropped, so data nobody will read does not
  // keep the peer's window short.
  for (auto& c : it->second.chunks) buffered += c.size();
  if (buffered) connection_->consume(stream_id, buffered);
  // With the end already in, nothing more can arrive and the entry goes; otherwise it stays marked
  // released so that stream_data discards later data, and a pending read wakes and returns the
  // end.
  if (it->second.end) {
    recv_.erase(it);
  } else {
    it->second.chunks.clear();
    it->second.released = true;
    wake(it->second.waiter);
  }
}

void StreamIo::close(std::uint64_t code, std::string reason) { connection_->close(code, std::move(reason)); }

}  // namespace brenn::common::h3
