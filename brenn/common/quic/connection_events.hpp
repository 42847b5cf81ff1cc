// What the layer above hears from a connection, and the queue that carries it there.
//
// The transport reports events while ngtcp2 reads a packet or handles a deadline, under the transport
// lock. Calling the layer above from there would let it re-enter the protocol state half-way through a
// packet, and would keep a voice thread's direct datagram send waiting while it works. So the connection
// keeps its own books at once and queues typed records here; once the packet (or the batch of packets) is
// handled it hands them over in order, through the one ConnectionEvents interface, with the lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "base/thread_annotations.hpp"
#include "brenn/common/bytes.hpp"
#include "brenn/common/quic/errors.hpp"

namespace brenn::common::quic {

// Implemented by the layer above; every call runs on the runtime's thread with the transport lock free, so
// a handler may call back into the connection (write, consume, reset, close) and may drop its own last
// reference to it.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void stream_opened(std::int64_t stream_id) = 0;  // by the peer
  // Received bytes in order; the layer above keeps them (they were copied out of the transport's buffers
  // once, into this value). Consumed bytes are reported with Connection::consume.
  virtual void stream_data(std::int64_t stream_id, Bytes data, bool fin) = 0;
  virtual void stream_reset(std::int64_t stream_id, std::uint64_t code) = 0;
  virtual void stream_stopped(std::int64_t stream_id, std::uint64_t code) = 0;  // the peer's STOP_SENDING
  virtual void stream_writable(std::int64_t stream_id) = 0;  // buffered data was acknowledged
  virtual void stream_closed(std::int64_t stream_id) = 0;    // the transport has released the stream
  virtual void datagram(Bytes data) = 0;
  // The established connection has ended; nothing follows.
  virtual void connection_closed(const ConnectionError& error) = 0;
};

// The records, one per ConnectionEvents call.
namespace event {
struct StreamOpened {
  std::int64_t stream_id;
};
struct StreamData {
  std::int64_t stream_id;
  Bytes data;
  bool fin;
};
struct StreamReset {
  std::int64_t stream_id;
  std::uint64_t code;
};
struct StreamStopped {
  std::int64_t stream_id;
  std::uint64_t code;
};
struct StreamWritable {
  std::int64_t stream_id;
};
struct StreamClosed {
  std::int64_t stream_id;
};
struct Datagram {
  Bytes data;
};
struct Closed {
  ConnectionError error;
};
}  // namespace event

using ConnectionEvent = std::variant<event::StreamOpened, event::StreamData, event::StreamReset, event::StreamStopped,
                                     event::StreamWritable, event::StreamClosed, event::Datagram, event::Closed>;

// The records waiting for the layer above, and whether it listens. Until it is installed the records stay
// (the peer's first stream data and datagrams may arrive before the layer above has taken the connection);
// once the connection drops its listener (abort, teardown) nothing is kept. The connection's transport
// lock guards it.
class EventQueue {
 public:
  enum class State { Waiting, Installed, Dropped };

  // Nothing follows the connection's end: a record pushed after it is dropped.
  void push(ConnectionEvent event);
  void install(std::weak_ptr<ConnectionEvents> listener) {
    if (state_ == State::Dropped) return;
    listener_ = std::move(listener);
    state_ = State::Installed;
  }
  // Forgets the listener and every record, for good.
  void drop() {
    state_ = State::Dropped;
    listener_.reset();
    events_.clear();
  }
  State state() const { return state_; }
  // Whether records wait for a listener that is installed.
  bool due() const { return state_ == State::Installed && !events_.empty(); }
  // Moves the waiting records into the empty `batch` (whose capacity is reused) and locks the listener:
  // null once the layer above is gone.
  std::shared_ptr<ConnectionEvents> take(std::vector<ConnectionEvent>& batch) {
    batch.swap(events_);
    return listener_.lock();
  }
  // Returns the records of `batch` from `from` on, not delivered, to the head of the queue: they go ahead
  // of those pushed since they were taken. `batch` is left empty.
  void put_back(std::vector<ConnectionEvent>& batch, std::size_t from);

 private:
  State state_ = State::Waiting;
  bool ended_ = false;  // the connection's end was pushed
  std::weak_ptr<ConnectionEvents> listener_;
  std::vector<ConnectionEvent> events_;
};

// Makes the call the record stands for (the record's bytes move to the receiver).
void deliver(ConnectionEvents& to, ConnectionEvent& event);

// Hands the queued records to the listener in order until none is left, `guard` (the queue's lock) held
// only while the queue is touched: a handler may push more (they follow), call back into the connection or
// drop the listener (nothing more is delivered). The records of a listener that is gone go to `unheard`.
// A handler that throws has broken an invariant of the layer above; its exception goes on to the caller,
// but the records after the one it was handling go back to the head of the queue, so that the next
// delivery still hands them over in order: the connection's end above all, after which no other comes.
// `batch` is the caller's, reused for its capacity. The queue comes by pointer: the caller does not hold
// `guard` when it hands it over.
void deliver_queued(EventQueue* queue, base::Mutex& guard, std::vector<ConnectionEvent>& batch,
                    const std::function<void(ConnectionEvent&)>& unheard);

}  // namespace brenn::common::quic
