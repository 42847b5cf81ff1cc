// The awaitable that __anext__ of a stream returns: one read of a queue, lossless when it is cancelled.
//
// A plain future that resolves to the item cannot be: once the hub has set its result, the task awaiting
// it can still be cancelled before it runs (a time-out that fires in the same loop iteration, a
// Task.cancel from elsewhere), and the task then raises CancelledError and drops the result. So the read
// works as asyncio.Queue.get does. While the queue is empty the read waits on a future of the running
// loop that only says "look again"; the item is taken from the queue when the task runs the read again,
// on the loop's thread, and handed to it in the same step. A read cancelled before that takes nothing:
// it withdraws from the queue, passing on its claim to the next reader, and the item keeps its place.
//
// An item too large to turn into Python objects on the loop's thread is converted on another thread; the
// read waits for the finished value on a future that again only says "look again", and hands the value
// over in the step that finds it ready. A read that ends before that gives the item back to the front of
// its queue, its conversion with it, so the next read takes it first and finds it converted or under way.
// Until the item is handed over or given back, no other read of the queue takes one: however long an
// item's conversion, the reads are handed the items in the order they came.
//
// The read starts when it is first awaited (a read that is never awaited takes nothing) and is awaited
// once. It needs a running loop then (RuntimeError otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "src/frame/object.hpp"

namespace jorv {

// The conversion of one taken item on another thread.
class Conversion {
 public:
  virtual ~Conversion() = default;
  // Any thread, GIL released: runs `wake` (touching nothing of Python) once the value is ready, at
  // once when it is. A later call replaces an earlier wake that has not run.
  virtual void when_ready(std::function<void()> wake) = 0;
  // Any thread: whether the value is ready.
  virtual bool ready() const = 0;
  // GIL held, once ready: the value, or the error of the conversion (taken once); the queue's
  // next read may take its item from then on.
  virtual PyResult<Ref> take() = 0;
  // GIL released: the read ends without the value; the item goes back to the front of its queue,
  // with this conversion (which goes on).
  virtual void give_back() = 0;
};

// One queue as a read sees it.
class StreamSource {
 public:
  virtual ~StreamSource() = default;

  enum class Kind : std::uint8_t { Item, Waiting, Ended };
  struct Look {
    Kind kind = Kind::Ended;
    std::uint64_t ticket = 0;  // Waiting
  };
  // GIL released. Takes the next item (kept for convert()), or queues `wake` (run on any thread,
  // touching nothing of Python) under a new ticket, or finds the queue closed and drained.
  virtual Look look(std::function<void()> wake) = 0;
  // GIL released. The reader of `ticket` was woken: takes the item claimed for it (kept for
  // convert()); false when it holds no claim (woken by the close), and then it looks again.
  virtual bool take_claimed(std::uint64_t ticket) = 0;
  // GIL held, on the loop's thread: the conversion elsewhere of the item the last look took,
  // when it is too large to convert here (the item then belongs to the conversion); nothing otherwise.
  virtual std::shared_ptr<Conversion> convert_elsewhere() { return nullptr; }
  // GIL held: the Python value of the item the last look took (consumed even on failure).
  virtual PyResult<Ref> convert() = 0;
  // Any thread, with or without the GIL: the reader of `ticket` no longer waits. Idempotent.
  virtual void withdraw(std::uint64_t ticket) = 0;
};

// A new read of `source`, to be awaited.
PyResult<Ref> new_stream_read(std::shared_ptr<StreamSource> source);

// Creates the read's type. Called by the module's initialisation, under the interpreter.
PyVoid init_stream_reads();

}  // namespace jorv
