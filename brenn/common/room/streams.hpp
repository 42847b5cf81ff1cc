// Message framing over QUIC streams: the writer that encodes items into a buffer and writes them out,
// the reader that cuts MessagePack frames (or reliable-socket items) off a receive stream, the room
// call writer, and the sender task of a reliable socket.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/common/h3/stream_io.hpp"
#include "brenn/common/msgpack/stream.hpp"
#include "brenn/common/records/records.hpp"

namespace brenn::common {

inline constexpr const char* kStreamsLogTarget = "brenn_common::streams";
inline constexpr std::size_t kMessageBufferSize = 8192;
inline constexpr std::size_t kSocketPieceSize = 4096;
// A reader hands the pool thread back to the other connections' work after taking this many bytes off a
// stream in one go, so one stream whose data keeps arriving never holds it for long.
inline constexpr std::size_t kReadBytesPerTurn = 64 * 1024;

// A failure of a framed stream write: an I/O failure (the QUIC write error's text, or "failed to write
// frame to transport" when the stream accepted nothing) or the encoder's error.
struct StreamWriteError {
  enum class Kind { Io, Framing } kind = Kind::Io;
  std::string text;
  std::string display() const { return text; }
};

// A failure of a framed stream read: the framing error, or an I/O failure ("bytes remaining on stream").
struct StreamReadFailure {
  std::string text;
  std::string display() const { return text; }
};

using EncodeFn = std::function<base::Result<base::Unit, msgpack::MessagePackEncodeError>(std::vector<std::uint8_t>&)>;

// Writes encoded items to the send half of one stream through an 8192-byte buffer.
class MessageWriter {
 public:
  MessageWriter(std::shared_ptr<h3::StreamIo> io, std::int64_t stream_id);
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;
  ~MessageWriter();  // finishes the stream's sending side

  std::int64_t stream_id() const { return stream_id_; }
  // Writes out the buffer first once 8192 bytes or more are pending, then encodes the item into it.
  base::VoidResult<StreamWriteError> feed(const EncodeFn& encode);
  base::VoidResult<StreamWriteError> feed_bytes(std::span<const std::uint8_t> bytes);
  // Writes every buffered byte to the stream.
  base::VoidResult<StreamWriteError> flush();
  // Bytes handed to the stream so far (after what was written before the writer), and those of the stream
  // its peer has not acknowledged yet.
  std::uint64_t written() const { return written_; }
  std::uint64_t unacknowledged() const;
  // Keeps unacknowledged() true after the stream's sending side is gone (stopped or reset by the peer, or
  // the stream closed): what the peer never acknowledged stays unacknowledged. Runtime thread.
  void keep_unacknowledged();

 private:
  std::shared_ptr<h3::StreamIo> io_;
  std::int64_t stream_id_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

// Reads a receive stream into a buffer and cuts complete items off its front.
class MessageReader {
 public:
  MessageReader(std::shared_ptr<h3::StreamIo> io, std::int64_t stream_id, std::vector<std::uint8_t> initial = {});
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  ~MessageReader();  // releases the stream (and its slot, if it was counted)

  std::int64_t stream_id() const { return stream_id_; }
  // The next MessagePack value; nothing at a clean end; "bytes remaining on stream" when the stream ends
  // inside one. A large value arriving in many pieces is walked once, each piece where the last one ended.
  // After skip_oversized_frames, a value larger than a frame may be is skipped and comes as an empty frame
  // (no value is empty), in its place in the stream.
  asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>, StreamReadFailure>> next_frame();
  void skip_oversized_frames() { frames_.skip_oversized(); }
  // The next item of a reliable socket stream (after its hello).
  asio::awaitable<base::Result<std::optional<msgpack::OwnedSocketItem>, StreamReadFailure>> next_socket_item();
  // Runs when the reader goes (the uni-stream registry's release).
  void on_release(std::function<void()> fn) { on_release_ = std::move(fn); }

 private:
  asio::awaitable<bool> fill();  // false at the end of the stream

  std::shared_ptr<h3::StreamIo> io_;
  std::int64_t stream_id_;
  std::vector<std::uint8_t> buffer_;
  msgpack::FrameReader frames_;
  std::uint64_t skips_reported_ = 0;
  std::optional<std::vector<std::uint8_t>> held_;  // the frame after skipped ones not reported yet
  msgpack::SocketReadState socket_state_;
  std::size_t read_this_turn_ = 0;  // bytes taken since the reader last gave the thread back
  bool ended_ = false;
  std::function<void()> on_release_;
};

// The calls written on a room stream that its peer may not have acknowledged yet: where each ends on the
// stream, kept until the stream's acknowledged bytes reach it. Acknowledgement is of the bytes in order
// from the stream's start, so a call is acknowledged once fewer bytes than were written after it are not.
class CallLedger {
 public:
  // The stream's writer has handed it `written` bytes, the last ones a call to count when `counted`;
  // `unacked`: the stream's bytes not yet acknowledged.
  void wrote(std::uint64_t written, bool counted, std::uint64_t unacked);
  // The counted calls not acknowledged while `unacked` bytes of the stream are not.
  std::uint64_t unacknowledged(std::uint64_t unacked) const;

 private:
  std::deque<std::uint64_t> ends_;  // ascending
  std::uint64_t written_ = 0;
};

// The writer of a room stream, shared by every sender of calls and taken in arrival order. Runtime thread.
// The stream's unacknowledged bytes stay known after a reset or the stream's close (a server that stops the
// stream takes the calls in flight with it): its ledger counts them when the connection ends.
struct RoomWriter {
  RoomWriter(const asio::any_io_executor& executor, std::unique_ptr<MessageWriter> writer)
      : mutex(executor), stream_id(writer->stream_id()), writer(std::move(writer)) {
    this->writer->keep_unacknowledged();
  }
  h3::AsyncMutex mutex;
  std::int64_t stream_id;
  std::unique_ptr<MessageWriter> writer;
  CallLedger calls;  // the application's calls (send_call's `counted`)
};

// Writes one call on the room stream; calls are never interleaved. A `counted` call stays in the writer's
// ledger until its peer acknowledges it.
asio::awaitable<base::VoidResult<StreamWriteError>> send_call(RoomWriter& writer, records::Call call,
                                                              bool counted = false);

// What became of one reliable socket's messages: taken from the program, written whole on the socket's
// stream, acknowledged (in order) by the peer. Outlives the socket on its connection, which counts the
// messages not wholly acknowledged when it ends: a receiver drops a message cut partway.
class SocketMessageLedger {
 public:
  void taken() { taken_.fetch_add(1, std::memory_order_relaxed); }  // any thread
  // Runtime thread.
  void opened(std::int64_t stream_id) { stream_id_ = stream_id; }
  void wrote(std::uint64_t written, std::uint64_t unacked) {
    ++written_messages_;
    ends_.wrote(written, true, unacked);
  }
  // The messages taken and not wholly acknowledged, with `unacked_bytes` giving a stream's unacknowledged
  // bytes.
  template <class UnackedBytes>
  std::uint64_t unacknowledged(UnackedBytes unacked_bytes) const {
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    if (!stream_id_) return taken;
    const std::uint64_t acknowledged = written_messages_ - ends_.unacknowledged(unacked_bytes(*stream_id_));
    return taken - acknowledged;
  }
  // What the socket's connection ended with unacknowledged, once it has (any thread).
  void cut_off(std::uint64_t n) { cut_off_.store(n, std::memory_order_relaxed); }
  std::uint64_t cut_off() const { return cut_off_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> cut_off_{0};
  std::optional<std::int64_t> stream_id_;
  std::uint64_t written_messages_ = 0;
  CallLedger ends_;
};

// The outgoing side of one reliable socket, shared between the room client (any thread) and its sender
// task on the pool runtime.
class SocketOutbox {
 public:
  explicit SocketOutbox(records::HelloSocket hello) : hello_(std::move(hello)) {}

  const records::HelloSocket& hello() const { return hello_; }
  // Queues a message and adds its length to queued_bytes(); false (message dropped) once closed. Wakes the
  // sender only when the queue was empty: the sender takes until take() has no message before it waits.
  bool send(std::vector<std::uint8_t> message);
  // No further messages: the sender writes what is queued and finishes the stream.
  void close_queue();
  // Fills the session slot once; the sender then opens the socket's stream on it.
  void set_session(h3::Session session);
  // The socket has ended (closed queue written out, or a failure); messages are no longer accepted.
  bool closed() const;
  std::uint64_t queued_bytes() const { return queued_bytes_.load(); }
  // Called (on the pool thread) when the socket ends.
  void on_closed(std::function<void()> fn);

  // Sender side.
  struct Take {
    std::optional<std::vector<std::uint8_t>> message;
    bool queue_closed = false;
  };
  Take take();
  std::optional<h3::Session> session() const;
  void attach_waker(std::function<void()> waker);
  void end();  // closes, drops and uncounts what is queued, wakes the room client's waiters
  void uncount(std::uint64_t n) { queued_bytes_.fetch_sub(n); }
  const std::shared_ptr<SocketMessageLedger>& ledger() const { return ledger_; }

 private:
  void wake();
  records::HelloSocket hello_;
  // Never held while the waker or a closed callback runs.
  mutable base::Mutex mutex_;
  std::deque<std::vector<std::uint8_t>> queue_ JORV_GUARDED_BY(mutex_);
  bool queue_closed_ JORV_GUARDED_BY(mutex_) = false;
  bool closed_ JORV_GUARDED_BY(mutex_) = false;
  std::optional<h3::Session> session_ JORV_GUARDED_BY(mutex_);
  std::function<void()> waker_ JORV_GUARDED_BY(mutex_);
  std::vector<std::function<void()>> closed_callbacks_ JORV_GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> queued_bytes_{0};
  std::shared_ptr<SocketMessageLedger> ledger_ = std::make_shared<SocketMessageLedger>();
};

// Writes one socket message: its length, then pieces of at most 4096 bytes, then a flush. Each piece waits
// until the connection's send window has room for it, so what the peer has not taken stays queued here
// (and counted in the outbox's queued_bytes()) rather than in the transport.
asio::awaitable<base::VoidResult<StreamWriteError>> write_socket_message(MessageWriter& writer, h3::StreamIo& io,
                                                                         std::span<const std::uint8_t> message,
                                                                         SocketOutbox& outbox);
// The socket's sender task: waits for the session, opens the stream, writes the hello and the messages.
// wake is notified (on the runtime) whenever the outbox changes.
asio::awaitable<void> run_socket_sender(std::shared_ptr<SocketOutbox> outbox, std::shared_ptr<h3::Notify> wake);
// Waits until the peer stops the stream, it is done, or the connection closes.
asio::awaitable<void> watch_stream_stopped(std::shared_ptr<h3::StreamIo> io, std::int64_t stream_id);
// Spawns run_socket_sender on the runtime. Any thread.
void start_socket_writer(const std::shared_ptr<runtime::Runtime>& runtime, std::shared_ptr<SocketOutbox> outbox);

}  // namespace brenn::common
