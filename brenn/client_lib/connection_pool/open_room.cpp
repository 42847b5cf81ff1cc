#include "brenn/client_lib/connection_pool/open_room.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>

namespace brenn::client {

using namespace asio::experimental::awaitable_operators;
using base::Err;
using base::Result;
using common::ByteBuffer;
using common::VarInt;
using common::quic::BiStreamError;
using common::quic::ConnectError;

namespace {

constexpr std::chrono::seconds kOpenStreamLimit{1};

// The session task's outcome, shared between the task and the attempt that awaits it.
struct SessionSlot {
  explicit SessionSlot(const asio::any_io_executor& ex) : done(ex) {}
  std::optional<Result<common::h3::Session, ConnectError>> value;
  common::h3::Notify done;
  bool abandoned = false;  // the attempt has let go: a session that arrives now is closed at once
  bool finished = false;   // the task has ended: its cancellation signal must not be emitted any more
};

void close_session(const SessionSlot& slot) {
  if (slot.value && slot.value->ok()) slot.value->value().connection()->close(0, "bye");
}

// The task holds its own cancellation signal, so the signal outlives every operation bound to it however
// the attempt and the table entry go.
asio::awaitable<void> run_session_task(std::shared_ptr<SessionSlot> slot,
                                       std::shared_ptr<common::runtime::Runtime> runtime, std::string uri,
                                       std::optional<common::quic::ConnectOptions> options,
                                       std::shared_ptr<asio::cancellation_signal> /*held*/) {
  auto r = co_await common::h3::establish_session(std::move(runtime), std::move(uri), options);
  slot->value.emplace(std::move(r));
  slot->finished = true;
  if (slot->abandoned) close_session(*slot);
  slot->done.notify();
}

ByteBuffer stream_header(std::uint32_t type, std::uint64_t session_id) {
  ByteBuffer out;
  out.reserve(9);
  common::write_varint(out, VarInt::from_const(type));
  // Session ids are quarter stream ids, always below 2^60.
  common::write_varint(out, VarInt::from(session_id).value());
  return out;
}

}  // namespace

std::string PoolError::display() const {
  struct V {
    std::string operator()(const Connect& e) const { return e.error.display(); }
    std::string operator()(const OpenBiDi& e) const { return e.error.display(); }
    std::string operator()(const InvalidServerHello& e) const { return e.text; }
    std::string operator()(const OpenRoomRejected& e) const { return "open room was rejected: " + e.message; }
    std::string operator()(const Closed&) const { return "connection pool is closed"; }
  };
  return std::visit(V{}, value);
}

std::string PoolError::debug() const {
  struct V {
    std::string operator()(const Connect& e) const { return "Connect(" + e.error.debug() + ")"; }
    std::string operator()(const OpenBiDi& e) const { return "OpenBiDi(" + e.error.debug() + ")"; }
    std::string operator()(const InvalidServerHello& e) const { return "InvalidServerHello(" + e.text + ")"; }
    std::string operator()(const OpenRoomRejected& e) const { return "OpenRoomRejected(" + e.message + ")"; }
    std::string operator()(const Closed&) const { return "Closed"; }
  };
  return std::visit(V{}, value);
}

AttemptLease::~AttemptLease() {
  // A stopped runtime destroys its tasks (and their cancellation slots) itself and closes everything.
  if (!end_ || runtime_->stopped()) return;
  if (runtime_->in_runtime_thread()) {
    end_();
  } else {
    runtime_->post(std::move(end_));
  }
}

void SocketSenders::add(const std::shared_ptr<common::SocketOutbox>& outbox) {
  base::MutexLock lock(mutex_);
  std::erase_if(outboxes_, [](const std::weak_ptr<common::SocketOutbox>& o) { return o.expired(); });
  outboxes_.push_back(outbox);
  ledgers_.push_back(outbox->ledger());
}

std::vector<std::shared_ptr<common::SocketMessageLedger>> SocketSenders::ledgers() const {
  base::MutexLock lock(mutex_);
  return ledgers_;
}

std::vector<std::shared_ptr<common::SocketOutbox>> SocketSenders::live() const {
  std::vector<std::shared_ptr<common::SocketOutbox>> out;
  base::MutexLock lock(mutex_);
  for (const auto& weak : outboxes_)
    if (auto o = weak.lock()) out.push_back(std::move(o));
  return out;
}

ByteBuffer bidi_stream_header(std::uint64_t session_id) { return stream_header(0x41, session_id); }
ByteBuffer uni_stream_header(std::uint64_t session_id) { return stream_header(0x54, session_id); }

namespace {

// Steps after the session: the room stream, the hello and the answer.
asio::awaitable<Result<RoomConnection, PoolError>> open_room_stream(common::h3::Session session, std::uint32_t attempt,
                                                                    const std::string& uri,
                                                                    const common::records::HelloRoom& hello) {
  auto io = session.io;
  auto executor = io->executor();
  // A stream opened in the turn the limit expires is dropped with the attempt, whose lease closes the
  // connection it was opened on.
  asio::steady_timer timer(executor, kOpenStreamLimit);
  auto opened = co_await (io->open_stream(true) || timer.async_wait(asio::use_awaitable));
  if (opened.index() == 1) co_return Err{PoolError{PoolError::OpenBiDi{BiStreamError{BiStreamError::Timeout{}}}}};
  auto& stream = std::get<0>(opened);
  if (!stream.ok()) {
    co_return Err{PoolError{PoolError::OpenBiDi{BiStreamError{BiStreamError::Connection{stream.error()}}}}};
  }
  std::int64_t id = stream.value();
  auto written = io->write(id, bidi_stream_header(session.session_id));
  if (!written.ok()) co_return Err{PoolError{PoolError::OpenBiDi{BiStreamError{BiStreamError::Write{written.error()}}}}};

  auto writer = std::make_unique<common::MessageWriter>(io, id);
  auto reader = std::make_unique<common::MessageReader>(io, id);
  auto sent = writer->feed([&](std::vector<std::uint8_t>& out) { return common::records::write_bidi_hello(hello, out); });
  if (sent.ok()) sent = writer->flush();
  if (!sent.ok()) co_return Err{PoolError{PoolError::InvalidServerHello{sent.error().display()}}};

  auto frame = co_await reader->next_frame();
  if (!frame.ok()) {
    co_return Err{PoolError{PoolError::InvalidServerHello{"unable to read server hello: " + frame.error().display()}}};
  }
  if (!frame.value()) co_return Err{PoolError{PoolError::InvalidServerHello{"unexpected end of file"}}};
  auto answer = common::records::read_bidi_hello_response(*frame.value());
  if (!answer.ok()) co_return Err{PoolError{PoolError::InvalidServerHello{answer.error().display()}}};
  if (answer.value().kind == common::records::BidiHelloResponse::Kind::Rejected) {
    co_return Err{PoolError{PoolError::OpenRoomRejected{answer.value().message}}};
  }

  RoomConnection room;
  room.attempt = attempt;
  room.server_address = uri;
  room.session = session;
  room.writer = std::make_shared<common::RoomWriter>(executor, std::move(writer));
  room.events = std::make_shared<common::SessionEvents>(session, std::move(reader));
  co_return room;
}

}  // namespace

asio::awaitable<Result<RoomConnection, PoolError>> open_room(std::shared_ptr<ConnectionPool> pool, std::string server_uri,
                                                             std::optional<common::quic::ConnectOptions> options,
                                                             common::records::HelloRoom hello) {
  std::uint32_t attempt = next_id();
  auto runtime = pool->runtime();
  auto executor = runtime->context().get_executor();

  auto slot = std::make_shared<SessionSlot>(executor);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, run_session_task(slot, runtime, server_uri, options, cancel),
                 asio::bind_cancellation_slot(cancel->slot(), [slot](std::exception_ptr) {
                   // Aborted or failed without a result: wake the attempt, which then sees no value.
                   slot->finished = true;
                   if (!slot->value) slot->done.notify();
                 }));
  std::weak_ptr<common::runtime::Runtime> weak_runtime = runtime;
  auto abort = [weak_runtime, slot, cancel] {
    if (auto r = weak_runtime.lock()) r->post([slot, cancel] {
      if (!slot->finished) cancel->emit(asio::cancellation_type::terminal);
    });
  };
  if (!pool->insert_connecting(attempt, abort)) {
    cancel->emit(asio::cancellation_type::terminal);
    co_return Err{PoolError{PoolError::Closed{}}};
  }
  // From here on the lease ends whatever the attempt opened: at once when the attempt fails or is
  // dropped, with the room's connection when it succeeded. The attempt holds its pool only weakly while
  // it waits, as rooms do: a pool let go of during a join ends then, its runtime with the attempt in it.
  std::weak_ptr<ConnectionPool> weak_pool = pool;
  pool.reset();
  auto lease = std::make_shared<AttemptLease>(runtime, [weak_pool, attempt, slot, cancel] {
    slot->abandoned = true;
    if (!slot->finished) cancel->emit(asio::cancellation_type::terminal);
    close_session(*slot);
    if (auto p = weak_pool.lock()) p->remove(attempt);
  });

  co_await slot->done.wait();
  Result<RoomConnection, PoolError> outcome = Err{PoolError{PoolError::Closed{}}};
  if (slot->value) {
    if (!slot->value->ok()) {
      outcome = Err{PoolError{PoolError::Connect{std::move(slot->value->error())}}};
    } else {
      outcome = co_await open_room_stream(slot->value->value(), attempt, server_uri, hello);
    }
  }

  pool = weak_pool.lock();
  if (!pool) co_return Err{PoolError{PoolError::Closed{}}};
  if (outcome.ok()) {
    outcome.value().lease = std::move(lease);
    if (!pool->set_connected(attempt, outcome.value().connection())) co_return Err{PoolError{PoolError::Closed{}}};
  } else if (!pool->remove(attempt)) {
    co_return Err{PoolError{PoolError::Closed{}}};
  }
  co_return outcome;
}

}  // namespace brenn::client
