// The awaitable behind __anext__ of the room's three streams.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "src/frame/stream_read.hpp"
#include "src/network/channels.hpp"

namespace jorv {

// Takes the items of a queue of the room for a stream read: what every stream's source shares. `taken_`
// belongs to the read's own steps.
template <class T>
class QueueTaker : public StreamSource {
 public:
  explicit QueueTaker(std::shared_ptr<network::QueueReceiver<T>> queue) : queue_(std::move(queue)) {}

  Look look(std::function<void()> wake) final {
    auto t = queue_->take_or_wait(std::move(wake));
    if (t.item) {
      taken_ = std::move(t.item);
      return Look{Kind::Item, 0};
    }
    return t.ticket != 0 ? Look{Kind::Waiting, t.ticket} : Look{Kind::Ended, 0};
  }
  bool take_claimed(std::uint64_t ticket) final {
    taken_ = queue_->take_claimed(ticket);
    return taken_.has_value();
  }
  void withdraw(std::uint64_t ticket) final { queue_->withdraw(ticket); }

 protected:
  // The item the read took, which it now owns.
  T release_taken() {
    T item = std::move(*taken_);
    taken_.reset();
    return item;
  }

  const std::shared_ptr<network::QueueReceiver<T>> queue_;  // the queue locks itself
  std::optional<T> taken_;                                  // the read's steps only (never two at once)
};

// A queue of the room whose items become Python values through `convert`.
template <class T, class Convert>
class QueueSource final : public QueueTaker<T> {
 public:
  QueueSource(std::shared_ptr<network::QueueReceiver<T>> queue, Convert convert)
      : QueueTaker<T>(std::move(queue)), convert_(std::move(convert)) {}

  PyResult<Ref> convert() override { return convert_(this->release_taken()); }

 private:
  Convert convert_;  // fixed
};

// Returns an awaitable that resolves to `convert(item)` for the next item of the queue (readers of one
// queue are served in the order they asked), or raises StopAsyncIteration once the queue is closed and
// drained. A read that is cancelled takes no item: what it was woken for stays first in the queue.
template <class T, class Convert>
PyResult<Ref> next_from_queue(const std::shared_ptr<network::QueueReceiver<T>>& queue, Convert convert) {
  return new_stream_read(std::make_shared<QueueSource<T, Convert>>(queue, std::move(convert)));
}

}  // namespace jorv
