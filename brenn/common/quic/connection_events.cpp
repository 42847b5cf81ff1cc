/*
 * Turns the connection's queued records into ConnectionEvents calls and runs the loop that hands
 * them over. Records are pushed and taken under the caller's lock; each round of the delivery
 * takes the whole queue into a reused batch, releases the lock, then calls the listener record by
 * record, or `unheard` when the listener is gone. A throwing handler returns the rest of its batch
 * to the queue's head before the exception goes on.
 */
#include "brenn/common/quic/connection_events.hpp"

#include <iterator>

namespace brenn::common::quic {
namespace {

struct Call {
  ConnectionEvents& to;
  void operator()(event::StreamOpened& e) const { to.stream_opened(e.stream_id); }
  void operator()(event::StreamData& e) const { to.stream_data(e.stream_id, std::move(e.data), e.fin); }
  void operator()(event::StreamReset& e) const { to.stream_reset(e.stream_id, e.code); }
  void operator()(event::StreamStopped& e) const { to.stream_stopped(e.stream_id, e.code); }
  void operator()(event::StreamWritable& e) const { to.stream_writable(e.stream_id); }
  void operator()(event::StreamClosed& e) const { to.stream_closed(e.stream_id); }
  void operator()(event::Datagram& e) const { to.datagram(std::move(e.data)); }
  void operator()(event::Closed& e) const { to.connection_closed(e.error); }
};

}  // namespace

void deliver(ConnectionEvents& to, ConnectionEvent& event) { std::visit(Call{to}, event); }

void EventQueue::push(ConnectionEvent event) {
  // A Closed record sets ended_, so any later push is ignored and the end stays last.
  if (state_ == State::Dropped || ended_) return;
  ended_ = std::holds_alternative<event::Closed>(event);
  events_.push_back(std::move(event));
}

void EventQueue::put_back(std::vector<ConnectionEvent>& batch, std::size_t from) {
  if (state_ != State::Dropped && from < batch.size()) {
    // Inserted at the front so they precede records pushed while the batch was out.
    events_.insert(events_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                   std::make_move_iterator(batch.end()));
  }
  batch.clear();
}

void deliver_queued(EventQueue* queue, base::Mutex& guard, std::vector<ConnectionEvent>& batch,
                    const std::function<void(ConnectionEvent&)>& unheard) {
  for (;;) {
    std::shared_ptr<ConnectionEvents> listener;
    {
      base::MutexLock lock(guard);
      // Handlers may push more, so the loop only stops once a fresh look finds nothing due.
      if (!queue->due()) return;
      listener = queue->take(batch);
    }
    std::size_t next = 0;
    try {
      for (; next < batch.size(); ++next) {
        if (queue->state() == EventQueue::State::Dropped) break;  // a handler aborted: nobody hears more
        if (listener) {
          deliver(*listener, batch[next]);
        } else {
          unheard(batch[next]);
        }
      }
    } catch (...) {  // also the forced unwinding of a cancelled thread, which goes on unchanged
      base::MutexLock lock(guard);
      // The record whose handler threw counts as handled: with a batch of three throwing at index
      // 1, only index 2 goes back.
      queue->put_back(batch, next + 1);
      throw;
    }
    // Cleared, not released, so its capacity is reused by the next take.
    batch.clear();
  }
}

}  // namespace brenn::common::quic
