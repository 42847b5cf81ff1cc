// The awaitable behind __anext__ of a stream fed by a queue: the room's three streams and a socket's.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "src/channels/channels.hpp"
#include "src/frame/stream_read.hpp"

namespace jorv {

// Takes the items of a queue of the room for a stream read: what every stream's source shares. `taken_`
// and `turn_` belong to the read's own steps. The read holds the queue's turn from taking an item until it
// has handed it over (or given it back), so that no reader of the queue is handed a later item first.
template <class T>
class QueueTaker : public StreamSource {
 public:
  explicit QueueTaker(std::shared_ptr<channels::QueueReceiver<T>> queue) : queue_(std::move(queue)) {}
  ~QueueTaker() override {
    if (taken_) turn_.give_back(std::move(*taken_));  // taken and never converted: it keeps its place
  }

  Look look(std::function<void()> wake) final {
    auto t = queue_->take_or_wait(std::move(wake));
    if (t.item) {
      keep(std::move(t));
      return Look{Kind::Item, 0};
    }
    return t.ticket != 0 ? Look{Kind::Waiting, t.ticket} : Look{Kind::Ended, 0};
  }
  bool take_claimed(std::uint64_t ticket) final {
    auto t = queue_->take_claimed(ticket);
    if (!t.item) return false;
    keep(std::move(t));
    return true;
  }
  void withdraw(std::uint64_t ticket) final { queue_->withdraw(ticket); }

 protected:
  // The item the read took, which it now owns; the caller takes the turn with it (turn_).
  T release_taken() {
    T item = std::move(*taken_);
    taken_.reset();
    return item;
  }

  const std::shared_ptr<channels::QueueReceiver<T>> queue_;  // the queue locks itself
  std::optional<T> taken_;                                  // the read's steps only (never two at once)
  channels::QueueTurn<T> turn_;  // held with taken_

 private:
  void keep(channels::QueueTaken<T> t) {
    taken_ = std::move(t.item);
    turn_ = std::move(t.turn);
  }
};

// A queue of the room whose items become Python values through `convert`.
template <class T, class Convert>
class QueueSource final : public QueueTaker<T> {
 public:
  QueueSource(std::shared_ptr<channels::QueueReceiver<T>> queue, Convert convert)
      : QueueTaker<T>(std::move(queue)), convert_(std::move(convert)) {}

  PyResult<Ref> convert() override {
    channels::QueueTurn<T> turn = std::move(this->turn_);  // over once the item is converted: handed over
    return convert_(this->release_taken());
  }

 private:
  Convert convert_;  // fixed
};

// Returns an awaitable that resolves to `convert(item)` for the next item of the queue (readers of one
// queue are served in the order they asked), or raises StopAsyncIteration once the queue is closed and
// drained. A read that is cancelled takes no item: what it was woken for stays first in the queue.
template <class T, class Convert>
PyResult<Ref> next_from_queue(const std::shared_ptr<channels::QueueReceiver<T>>& queue, Convert convert) {
  return new_stream_read(std::make_shared<QueueSource<T, Convert>>(queue, std::move(convert)));
}

}  // namespace jorv
