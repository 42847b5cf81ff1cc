/*
 * Encodes and decodes the framed messages of room and socket streams, and drives the send side of
 * reliable sockets. MessageWriter collects encoded items in a buffer that goes to the stream on
 * flush; MessageReader appends stream chunks to a buffer and cuts frames or socket items from it.
 * CallLedger records where counted calls end in the written bytes so that unacknowledged ones can
 * be counted. SocketOutbox is a mutex-guarded queue that any thread fills; run_socket_sender,
 * started by start_socket_writer on the runtime, drains it after waiting for a session, opening a
 * unidirectional stream and writing its header and hello.
 */
#include "brenn/common/room/streams.hpp"

#include <algorithm>
#include <utility>

#include "brenn/common/buffer_chain.hpp"
#include "brenn/common/h3/stream_type.hpp"

namespace brenn::common {
namespace {

constexpr const char* kBytesRemaining = "bytes remaining on stream";

// Runs fn on the connection's runtime thread: now when already there, else posted.
void on_runtime(const std::shared_ptr<h3::StreamIo>& io, std::function<void()> fn) {
  // Stream operations belong to the runtime's thread, so callers on other threads must go through
  // post.
  auto& runtime = io->connection()->runtime();
  if (runtime->in_runtime_thread()) {
    fn();
  } else {
    runtime->post(std::move(fn));
  }
}

StreamWriteError io_error(const quic::WriteError& e) { return {StreamWriteError::Kind::Io, e.display()}; }

}  // namespace

// ---- writer -----------------------------------------------------------------------------------------------

MessageWriter::MessageWriter(std::shared_ptr<h3::StreamIo> io, std::int64_t stream_id)
    : io_(std::move(io)), stream_id_(stream_id) {
  // The writer flushes only once the buffer has reached this size, so it usually holds one batch
  // plus at most one more item.
  buffer_.reserve(kMessageBufferSize);
}

// The lambda holds its own copy of io, so the final write can run after the writer is gone.
MessageWriter::~MessageWriter() {
  // Releasing the writer ends our direction of the stream.
  on_runtime(io_, [io = io_, id = stream_id_] { (void)io->write(id, {}, true); });
}

base::VoidResult<StreamWriteError> MessageWriter::flush() {
  if (buffer_.empty()) return base::ok();
  auto r = io_->write(stream_id_, buffer_);
  if (!r.ok()) return base::Err{io_error(r.error())};
  // written_ counts only bytes accepted by io, which is the offset CallLedger and the socket
  // ledger measure against.
  written_ += buffer_.size();
  buffer_.clear();
  return base::ok();
}

std::uint64_t MessageWriter::unacknowledged() const { return io_->connection()->unacked_bytes(stream_id_); }

void MessageWriter::keep_unacknowledged() { io_->connection()->keep_unacked(stream_id_); }

base::VoidResult<StreamWriteError> MessageWriter::feed(const EncodeFn& encode) {
  // The check comes before encoding, so one item may push the buffer past kMessageBufferSize; it
  // goes out with the next feed or flush.
  if (buffer_.size() >= kMessageBufferSize) {
    auto f = flush();
    if (!f.ok()) return f;
  }
  std::size_t before = buffer_.size();
  auto r = encode(buffer_);
  if (!r.ok()) {
    buffer_.resize(before);  // nothing of a failed item is written
    return base::Err{StreamWriteError{StreamWriteError::Kind::Framing, r.error().display()}};
  }
  return base::ok();
}

base::VoidResult<StreamWriteError> MessageWriter::feed_bytes(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() >= kMessageBufferSize) {
    auto f = flush();
    if (!f.ok()) return f;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return base::ok();
}

// ---- reader -----------------------------------------------------------------------------------------------

MessageReader::MessageReader(std::shared_ptr<h3::StreamIo> io, std::int64_t stream_id,
                             std::vector<std::uint8_t> initial)
    : io_(std::move(io)), stream_id_(stream_id), buffer_(std::move(initial)) {
  // Any bytes already handed in through initial stay at the front and are framed first.
  buffer_.reserve(kMessageBufferSize);
}

MessageReader::~MessageReader() {
  // ended_ is captured by value here, so the posted work sees the state at destruction time.
  on_runtime(io_, [io = io_, id = stream_id_, ended = ended_] {
    // A stream not read to its end is asked to stop, so the peer stops sending bytes nobody will
    // read.
    if (!ended) io->stop_sending(id, 0);
    io->release(id);
  });
  // This runs on the destroying thread at once, not posted; next_socket_stream uses it to free the
  // registry slot.
  if (on_release_) on_release_();
}

asio::awaitable<bool> MessageReader::fill() {
  if (read_this_turn_ >= kReadBytesPerTurn) {
    // A read of buffered bytes completes without waiting: yield now and then, or a stream whose bytes
    // queued up while the thread was busy would be read to its end before any other room ran.
    read_this_turn_ = 0;
    co_await asio::post(io_->executor(), asio::use_awaitable);
  }
  h3::StreamChunk chunk = co_await io_->read(stream_id_);
  // False means the stream has ended; the caller marks ended_ and gives up the data it has not
  // framed.
  if (chunk.end) co_return false;
  auto span = chunk.data.span();
  buffer_.insert(buffer_.end(), span.begin(), span.end());
  read_this_turn_ += span.size();
  co_return true;
}

// Gives an error, an empty optional for a clean end, or a frame; an empty vector stands for one
// oversized frame the framer skipped.
asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>, StreamReadFailure>> MessageReader::next_frame() {
  using Frame = std::optional<std::vector<std::uint8_t>>;
  for (;;) {
    // Each skip the framer counted since the last call is reported as its own empty frame before
    // anything else.
    if (skips_reported_ < frames_.skipped()) {
      ++skips_reported_;
      co_return Frame{std::vector<std::uint8_t>{}};
    }
    if (held_) co_return std::exchange(held_, std::nullopt);
    auto frame = frames_.next(buffer_);
    if (!frame.ok()) co_return base::Err{StreamReadFailure{frame.error().display()}};
    if (frame.value() && skips_reported_ < frames_.skipped()) {
      // A frame found after new skips is parked in held_ so that the skip markers go out first and
      // the order is kept.
      held_ = std::move(frame.value());  // it came after the skipped ones
      continue;
    }
    if (frame.value()) co_return std::move(frame.value());
    if (skips_reported_ < frames_.skipped()) continue;
    if (ended_) {
      // Ending with no bytes left is a clean end; for example, three stray bytes after the last
      // frame are an error instead.
      if (buffer_.empty()) co_return std::optional<std::vector<std::uint8_t>>{};
      co_return base::Err{StreamReadFailure{kBytesRemaining}};
    }
    if (!co_await fill()) ended_ = true;
  }
}

asio::awaitable<base::Result<std::optional<msgpack::OwnedSocketItem>, StreamReadFailure>>
MessageReader::next_socket_item() {
  for (;;) {
    auto item = msgpack::read_socket_item(socket_state_, buffer_);
    if (!item.ok()) co_return base::Err{StreamReadFailure{item.error().display()}};
    if (item.value()) co_return std::move(item.value());
    if (ended_) {
      // expected being zero means no item is half read, so only then does the end count as clean.
      if (buffer_.empty() && socket_state_.expected == 0) co_return std::optional<msgpack::OwnedSocketItem>{};
      co_return base::Err{StreamReadFailure{kBytesRemaining}};
    }
    if (!co_await fill()) ended_ = true;
  }
}

// ---- room calls -------------------------------------------------------------------------------------------

void CallLedger::wrote(std::uint64_t written, bool counted, std::uint64_t unacked) {
  // ends_ holds the byte offset where each counted call ended, in ascending order because offsets
  // only grow.
  written_ = written;
  if (counted) ends_.push_back(written);
  while (!ends_.empty() && written_ - ends_.front() >= unacked) ends_.pop_front();
}

std::uint64_t CallLedger::unacknowledged(std::uint64_t unacked) const {
  // This also keeps written_ - unacked from wrapping below zero.
  if (unacked >= written_) return ends_.size();
  // upper_bound counts an end exactly at the acknowledged offset as done. Example: written 100,
  // unacked 30, ends {50,80,100} gives 2.
  const auto first = std::upper_bound(ends_.begin(), ends_.end(), written_ - unacked);
  return static_cast<std::uint64_t>(ends_.end() - first);
}

asio::awaitable<base::VoidResult<StreamWriteError>> send_call(RoomWriter& writer, records::Call call, bool counted) {
  // The lock keeps feed, flush and the ledger update together, so offsets recorded match the order
  // of calls on the stream.
  co_await writer.mutex.lock();
  auto r = writer.writer->feed([&](std::vector<std::uint8_t>& out) { return records::write_call(call, out); });
  if (r.ok()) r = writer.writer->flush();
  if (r.ok()) writer.calls.wrote(writer.writer->written(), counted, writer.writer->unacknowledged());
  writer.mutex.unlock();
  co_return r;
}

// ---- reliable sockets -------------------------------------------------------------------------------------

bool SocketOutbox::send(std::vector<std::uint8_t> message) {
  std::function<void()> waker;
  {
    base::MutexLock lock(mutex_);
    // After close_queue or end, messages are refused and the caller keeps ownership of the
    // failure.
    if (closed_ || queue_closed_) return false;
    // Queued bytes are uncounted piece by piece as write_socket_message hands them to the writer,
    // or in bulk when dropped.
    queued_bytes_.fetch_add(message.size());
    // The sender takes until the queue is empty before it waits: the first message of a burst wakes it.
    if (queue_.empty()) waker = waker_;
    queue_.push_back(std::move(message));
    ledger_->taken();
  }
  // Wakers run outside the lock, as in every method here.
  if (waker) waker();
  return true;
}

void SocketOutbox::close_queue() {
  std::function<void()> waker;
  {
    base::MutexLock lock(mutex_);
    queue_closed_ = true;
    waker = waker_;
  }
  if (waker) waker();
}

void SocketOutbox::set_session(h3::Session session) {
  std::function<void()> waker;
  {
    base::MutexLock lock(mutex_);
    // Only the first session is taken, and none once the outbox has ended.
    if (session_ || closed_) return;
    session_ = std::move(session);
    waker = waker_;
  }
  if (waker) waker();
}

bool SocketOutbox::closed() const {
  base::MutexLock lock(mutex_);
  return closed_;
}

void SocketOutbox::on_closed(std::function<void()> fn) {
  {
    base::MutexLock lock(mutex_);
    if (!closed_) {
      closed_callbacks_.push_back(std::move(fn));
      return;
    }
  }
  // A callback registered after the end runs at once, on the caller's thread.
  fn();
}

SocketOutbox::Take SocketOutbox::take() {
  base::MutexLock lock(mutex_);
  Take t;
  if (!queue_.empty()) {
    t.message = std::move(queue_.front());
    queue_.pop_front();
  }
  t.queue_closed = queue_closed_;
  return t;
}

std::optional<h3::Session> SocketOutbox::session() const {
  base::MutexLock lock(mutex_);
  return session_;
}

void SocketOutbox::attach_waker(std::function<void()> waker) {
  base::MutexLock lock(mutex_);
  waker_ = std::move(waker);
}

void SocketOutbox::end() {
  // The queue and callbacks are taken out under the lock; the counters and callbacks are handled
  // after it is released.
  std::deque<std::vector<std::uint8_t>> dropped;
  std::vector<std::function<void()>> callbacks;
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
    queue_closed_ = true;
    dropped.swap(queue_);
    callbacks.swap(closed_callbacks_);
    waker_ = nullptr;
    session_.reset();
  }
  for (auto& m : dropped) queued_bytes_.fetch_sub(m.size());
  for (auto& fn : callbacks) fn();
}

asio::awaitable<base::VoidResult<StreamWriteError>> write_socket_message(MessageWriter& writer, h3::StreamIo& io,
                                                                         std::span<const std::uint8_t> message,
                                                                         SocketOutbox& outbox) {
  std::size_t fed = 0;
  auto fail = [&](StreamWriteError e) -> base::VoidResult<StreamWriteError> {
    // Bytes fed so far were already uncounted, so only the rest is uncounted on failure.
    outbox.uncount(message.size() - fed);
    return base::Err{std::move(e)};
  };
  auto r =
      writer.feed([&](std::vector<std::uint8_t>& out) -> base::Result<base::Unit, msgpack::MessagePackEncodeError> {
        msgpack::write_socket_length(out, message.size());
        return base::Unit{};
      });
  if (!r.ok()) co_return fail(r.error());
  while (fed < message.size()) {
    std::size_t n = std::min(kSocketPieceSize, message.size() - fed);
    // Room for this piece and whatever the writer's buffer may flush with it.
    if (!co_await io.wait_send_space(kMessageBufferSize + kSocketPieceSize + 16)) {
      co_return fail(StreamWriteError{StreamWriteError::Kind::Io, "connection lost"});
    }
    auto w = writer.feed_bytes(message.subspan(fed, n));
    if (!w.ok()) co_return fail(w.error());
    fed += n;
    outbox.uncount(n);
  }
  auto flushed = writer.flush();
  // Only a fully flushed message updates the ledger with the new write offset.
  if (flushed.ok()) outbox.ledger()->wrote(writer.written(), writer.unacknowledged());
  co_return flushed;
}

asio::awaitable<void> watch_stream_stopped(std::shared_ptr<h3::StreamIo> io, std::int64_t stream_id) {
  co_await io->wait_stopped(stream_id);
}

asio::awaitable<void> run_socket_sender(std::shared_ptr<SocketOutbox> outbox, std::shared_ptr<h3::Notify> wake) {
  // However the sender ends, what it still holds is dropped and uncounted and the socket is closed.
  std::deque<std::vector<std::uint8_t>> local;
  struct EndGuard {
    std::shared_ptr<SocketOutbox> outbox;
    std::deque<std::vector<std::uint8_t>>* local;
    ~EndGuard() {
      for (auto& m : *local) outbox->uncount(m.size());
      outbox->end();
    }
  } guard{outbox, &local};

  // Until the room is connected, keep what is queued.
  std::optional<h3::Session> session;
  // Before a session exists, the queue is still drained into local, so send keeps waking the
  // sender on the first message of each burst.
  for (;;) {
    session = outbox->session();
    if (session) break;
    auto t = outbox->take();
    if (t.message) {
      local.push_back(std::move(*t.message));
      continue;
    }
    // A queue closed before any session means nothing is sent and no stream is opened; the guard
    // drops what local holds.
    if (t.queue_closed) co_return;
    co_await wake->wait();
  }
  auto io = session->io;
  auto opened = co_await io->open_stream(false);
  if (!opened.ok()) co_return;
  std::int64_t id = opened.value();
  io->set_priority(id, outbox->hello().priority);
  // The writer finishes the stream when it goes, whatever happens below.
  MessageWriter writer(io, id);
  // What the peer acknowledged stays known after the stream is gone, for the connection's end to count.
  writer.keep_unacknowledged();
  outbox->ledger()->opened(id);
  ByteBuffer header;
  header.reserve(8);
  // The stream starts with its type and the session id as varints, written directly rather than
  // through the writer.
  write_varint(header, VarInt::from_const(h3::StreamType::WebTransport));
  auto sid = VarInt::from(session->session_id);
  // A session id that cannot be encoded as a varint ends the sender.
  if (!sid.ok()) co_return;
  write_varint(header, sid.value());
  if (!io->write(id, header).ok()) co_return;
  auto hello =
      writer.feed([&](std::vector<std::uint8_t>& out) { return records::write_uni_hello(outbox->hello(), out); });
  if (hello.ok()) hello = writer.flush();
  if (!hello.ok()) co_return;
  asio::co_spawn(io->executor(), watch_stream_stopped(io, id), asio::detached);

  // Messages held while waiting go out first, keeping their queue order ahead of newer ones.
  while (!local.empty()) {
    auto m = std::move(local.front());
    local.pop_front();
    auto written = co_await write_socket_message(writer, *io, m, *outbox);
    if (!written.ok()) co_return;
  }
  for (;;) {
    auto t = outbox->take();
    if (t.message) {
      auto message = std::move(*t.message);
      auto written = co_await write_socket_message(writer, *io, message, *outbox);
      if (!written.ok()) co_return;
      continue;
    }
    if (t.queue_closed) co_return;
    co_await wake->wait();
  }
}

void start_socket_writer(const std::shared_ptr<runtime::Runtime>& runtime, std::shared_ptr<SocketOutbox> outbox) {
  // A Notify is used because the outbox's waker may fire on any thread while the sender waits on
  // the runtime.
  auto wake = std::make_shared<h3::Notify>(runtime->context().get_executor());
  std::weak_ptr<runtime::Runtime> weak_runtime = runtime;
  // The waker holds the runtime weakly, so the outbox does not keep it alive; once it is gone,
  // wakes are dropped.
  outbox->attach_waker([weak_runtime, wake] {
    if (auto r = weak_runtime.lock()) r->post([wake] { wake->notify(); });
  });
  bool posted = runtime->post(
      [runtime, outbox, wake] { asio::co_spawn(runtime->context(), run_socket_sender(outbox, wake), asio::detached); });
  if (!posted) outbox->end();  // the pool has stopped: the socket ends at once
}

}  // namespace brenn::common
