// The awaitable behind __anext__ of the room's three streams.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "src/frame/awaitable.hpp"
#include "src/network/channels.hpp"

namespace jorv {

// The end of a stream, as `async for` expects it.
PyError end_of_stream();

// Returns a future that resolves to `convert(item)` for the next item of the queue (readers of one queue
// are served in the order they asked), or fails with StopAsyncIteration once the queue is closed and
// drained. An item already queued is taken at once and the future returned settled; otherwise the reader
// waits in the queue, and the producer hands the item to the loop's hub, which converts it on the loop's
// thread. Cancelling the future withdraws the wait; an item already handed over is dropped.
template <class T, class Convert>
PyResult<Ref> next_from_queue(const std::shared_ptr<network::QueueReceiver<T>>& queue, Convert convert) {
  PyResult<LoopSlot> reserved = LoopSlot::reserve();
  if (!reserved.ok()) return Err{std::move(reserved).error()};
  LoopSlot slot = std::move(reserved).value();
  const std::shared_ptr<Completion>& done = slot.completion();
  // The queue's lock is taken with the interpreter let go; the waiter runs on the producer's thread and
  // touches nothing of Python.
  auto taken = without_interpreter([&] {
    auto t = queue->take_or_wait([done, convert](std::optional<T> item) {
      if (!item) return done->fail(end_of_stream());
      done->complete(
          [item = std::move(*item), convert]() mutable -> PyResult<Ref> { return convert(std::move(item)); });
    });
    if (t.ticket != 0) done->on_cancel([queue, ticket = t.ticket] { queue->cancel(ticket); });
    return t;
  });
  if (taken.item) return std::move(slot).settled(convert(std::move(*taken.item)));
  if (taken.ticket == 0) return std::move(slot).settled(Err{end_of_stream()});
  PyResult<Ref> future = std::move(slot).waiting();
  if (!future.ok()) without_interpreter([&] { queue->cancel(taken.ticket); });  // nobody could take the item
  return future;
}

}  // namespace jorv
