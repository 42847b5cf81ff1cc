// Awaitable access to the streams and datagrams of one QUIC connection. A StreamIo installs itself as the
// layer above the connection (quic::ConnectionEvents) and buffers what arrives per stream until a task
// reads it; tasks on the connection's runtime then open, accept, read and write streams with co_await.
//
// Threading: everything here runs on the connection's runtime thread.
#pragma once

// g++ 12 mistakes the coroutine frames' sized operator delete of asio::awaitable for a mismatch with
// their operator new; the frames are allocated and freed by the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio.hpp>
#include <asio/experimental/channel.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "brenn/common/bytes.hpp"
#include "brenn/common/quic/connection.hpp"

namespace brenn::common::h3 {

// A wake-up signal for one waiting task: notify() before wait() is remembered once. Once the runtime has
// begun to end, notify() does nothing: the tasks are being destroyed, not resumed.
class Notify {
 public:
  explicit Notify(const asio::any_io_executor& executor)
      : channel_(executor, 1), ended_(runtime::runtime_ended_flag(executor)) {}
  void notify() {
    if (!ended_->load(std::memory_order_acquire)) channel_.try_send(asio::error_code{}, 0);
  }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::channel<void(asio::error_code, int)> channel_;
  std::shared_ptr<const std::atomic<bool>> ended_;
};

// A first-come-first-served asynchronous mutex.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& executor)
      : channel_(executor, 1), ended_(runtime::runtime_ended_flag(executor)) {
    channel_.try_send(asio::error_code{}, 0);
  }
  asio::awaitable<void> lock() {
    // Free: taken at once. A wait on the channel, even one that is satisfied at once, resumes the caller
    // through the runtime's queue, and a burst of calls then takes the queue round once per call.
    if (channel_.try_receive([](asio::error_code, int) {})) co_return;
    co_await channel_.async_receive(asio::use_awaitable);
  }
  void unlock() {
    if (!ended_->load(std::memory_order_acquire)) channel_.try_send(asio::error_code{}, 0);
  }

 private:
  asio::experimental::channel<void(asio::error_code, int)> channel_;
  std::shared_ptr<const std::atomic<bool>> ended_;
};

// What one read of a receive stream gives: a chunk, or the end (finished, reset or connection lost).
struct StreamChunk {
  Bytes data;
  bool end = false;
};

class StreamIo : public std::enable_shared_from_this<StreamIo>, private quic::ConnectionEvents {
 public:
  // Installs itself as the connection's layer above and takes what the connection received so far. Call
  // once per connection, on its runtime thread.
  static std::shared_ptr<StreamIo> attach(std::shared_ptr<quic::Connection> connection);

  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }
  asio::any_io_executor executor() const;
  bool closed() const { return closed_; }

  // Opens a stream of our own (waits while the peer's limit is reached).
  asio::awaitable<base::Result<std::int64_t, quic::ConnectionError>> open_stream(bool bidi);
  // The next stream the peer opened; nothing once the connection is closed.
  asio::awaitable<std::optional<std::int64_t>> accept(bool bidi);
  // Next received bytes of a stream in order, at most max of them (0: any amount).
  asio::awaitable<StreamChunk> read(std::int64_t stream_id, std::size_t max = 0);
  // Queues bytes on a stream (the transport copies them).
  base::VoidResult<quic::WriteError> write(std::int64_t stream_id, std::span<const std::uint8_t> data,
                                           bool fin = false);
  // Waits until the connection's send window takes n more bytes; false once the connection is closed.
  asio::awaitable<bool> wait_send_space(std::uint64_t n);
  // Waits until the peer stops the stream, the transport releases it (finished and acknowledged), or the
  // connection closes.
  asio::awaitable<void> wait_stopped(std::int64_t stream_id);
  // Where received datagrams go: `sink` takes each one in the connection's hand-over, with no queue in
  // between (a sink must not wait). While none is installed they are held, the newest kMaxHeldDatagrams of
  // them, and the next sink takes those first, in order, when it is installed. An empty function removes
  // the sink. Held datagrams outlive the connection's close: its last ones are still handed over.
  void set_datagram_sink(std::function<void(Bytes)> sink);
  // The held datagrams dropped for newer ones (any thread).
  std::uint64_t held_datagrams_dropped() const { return held_dropped_.load(std::memory_order_relaxed); }
  // Called when the connection closes (one listener; an empty function removes it).
  void set_close_listener(std::function<void()> listener) { close_listener_ = std::move(listener); }
  asio::awaitable<void> wait_closed();

  // Our sends of higher-priority streams go first (see quic::Connection::set_stream_priority).
  void set_priority(std::int64_t stream_id, std::int32_t priority) { connection_->set_stream_priority(stream_id, priority); }
  void stop_sending(std::int64_t stream_id, std::uint64_t code);
  void reset(std::int64_t stream_id, std::uint64_t code);
  // The stream will not be read any more: drops what is buffered and what arrives later.
  void release(std::int64_t stream_id);
  void close(std::uint64_t code, std::string reason);
  // What our side refused of what the server sent, when that ends or breaks the connection (a control-stream
  // frame, data on a stream kept silent): the first such text, so that whoever sees the connection end can
  // say why rather than only that it ended. Runtime thread.
  void refuse(std::string why) {
    if (refusal_.empty()) refusal_ = std::move(why);
  }
  const std::string& refusal() const { return refusal_; }

  // Received datagrams kept while no sink takes them; older ones are dropped beyond this.
  static constexpr std::size_t kMaxHeldDatagrams = 4096;

 private:
  struct RecvState {
    std::deque<Bytes> chunks;
    bool end = false;
    bool released = false;
    std::shared_ptr<Notify> waiter;
  };
  struct SendWatch {
    bool stopped = false;
    std::shared_ptr<Notify> waiter;
  };

  explicit StreamIo(std::shared_ptr<quic::Connection> connection);
  // quic::ConnectionEvents
  void stream_opened(std::int64_t id) override;
  void stream_data(std::int64_t id, Bytes data, bool fin) override;
  void stream_reset(std::int64_t id, std::uint64_t code) override;
  void stream_stopped(std::int64_t id, std::uint64_t code) override;
  void stream_writable(std::int64_t id) override;
  void stream_closed(std::int64_t id) override;
  void datagram(Bytes data) override;
  void connection_closed(const quic::ConnectionError& error) override;
  void wake_space_waiters();
  static void wake(std::shared_ptr<Notify>& waiter);
  RecvState& recv_state(std::int64_t id);

  std::shared_ptr<quic::Connection> connection_;
  bool closed_ = false;
  std::string refusal_;
  std::map<std::int64_t, RecvState> recv_;
  std::map<std::int64_t, SendWatch> send_;
  std::deque<std::int64_t> incoming_[2];  // [0] unidirectional, [1] bidirectional
  std::shared_ptr<Notify> accept_waiter_[2];
  // Shared so that a sink that replaces itself while it runs is not destroyed under its own call.
  std::shared_ptr<const std::function<void(Bytes)>> datagram_sink_;
  std::deque<Bytes> held_datagrams_;
  std::atomic<std::uint64_t> held_dropped_{0};  // written on the runtime thread, read anywhere
  std::function<void()> close_listener_;
  std::vector<std::shared_ptr<Notify>> closed_waiters_;
  std::vector<std::shared_ptr<Notify>> space_waiters_;  // woken by acknowledgements
};

// An established WebTransport session: its connection (through the stream hub) and its id, the quarter
// stream id of its CONNECT request.
struct Session {
  std::shared_ptr<StreamIo> io;
  std::uint64_t session_id = 0;
  const std::shared_ptr<quic::Connection>& connection() const { return io->connection(); }
};

}  // namespace brenn::common::h3
