// The awaitable behind __anext__ of the room's three streams.
#pragma once

#include <asio/post.hpp>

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
// drained. The conversion runs on the shared runtime with the interpreter attached, never on the thread
// that queued the item. Cancelling the future withdraws the wait; an item already taken is dropped.
template <class T, class Convert>
PyResult<Ref> next_from_queue(const std::shared_ptr<network::QueueReceiver<T>>& queue, Convert convert) {
  return spawn_awaitable([queue, convert](std::shared_ptr<Completion> done) {
    if (done->cancelled()) return;
    // The waiter runs once, possibly on the pool thread: it hands its reference to the completion on, so
    // that the completion is never released (which takes the interpreter) on that thread.
    const std::uint64_t ticket = queue->receive([done, convert](std::optional<T> item) mutable {
      asio::post(awaitable_runtime(), [done = std::move(done), convert, item = std::move(item)]() mutable {
        if (!item) return done->fail(end_of_stream());
        done->complete([&]() -> PyResult<Ref> { return convert(std::move(*item)); });
      });
    });
    if (ticket != 0) done->on_cancel([queue, ticket] { queue->cancel(ticket); });
  });
}

}  // namespace jorv
