/*
 * Carries an application's messages between peers in a room over reliable and unreliable sockets.
 * A reliable send goes into a per-socket outbox that a writer task on the pool's runtime writes
 * out, and each session the connection publishes is given that outbox. An unreliable send is
 * encoded at once as a datagram with the session prefix and sent on the current session. Arriving
 * streams are matched to a registered socket by key, or given a new one. A coroutine then
 * reassembles length-announced messages, pausing while too much is unread, and hands each one to
 * the room's downstream.
 */
#include "brenn/client_lib/socket/socket.hpp"

#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/h3/stream_io.hpp"
#include "brenn/common/room/streams.hpp"
#include "brenn/common/runtime/runtime.hpp"

namespace brenn::client {

using base::Err;

std::string SocketError::display() const {
  switch (kind) {
    case Kind::Closed: return "socket closed";
    case Kind::TooLarge: return "message can be at most " + std::to_string(limit) + " bytes long";
    case Kind::NegativeField: return "socket priority and label must not be negative for unreliable sockets";
  }
  return "socket closed";
}

// The key drops the remote peer: sockets of one kind opened on the same port to different peers
// share a key, and the port is masked with kPortLimit - 1.
std::uint64_t outbound_socket_key(std::uint32_t port) {
  return common::SocketAddress::create(0, port & (kPortLimit - 1), true)->value;
}

// An arrival flagged inbound answers a socket this side opened, so it maps to the key open_socket
// registered for that port; anything else is keyed by its full address.
std::uint64_t arriving_socket_key(common::SocketAddress address) {
  if (address.inbound()) return outbound_socket_key(address.port());
  return address.value;
}

SocketHandle::SocketHandle(SocketKind kind, common::SocketAddress address, std::int32_t priority, std::int32_t label,
                           std::weak_ptr<RoomHandle> room, std::shared_ptr<ConnectionCell> connection,
                           std::shared_ptr<common::runtime::Runtime> runtime)
    : kind_(kind), address_(address), priority_(priority), label_(label), id_(next_id()), room_(std::move(room)),
      connection_(std::move(connection)), runtime_(std::move(runtime)) {}

SocketHandle::~SocketHandle() {
  // The queue's sending end goes with the socket: what is queued is still written, then the stream ends.
  if (outbox_) outbox_->close_queue();
}

// The socket keeps the connection it was made on; after a reconnect the room's connection differs,
// so every older socket refuses sends.
bool SocketHandle::connection_current() const {
  auto room = room_.lock();
  // A room the program closed refuses at once, though its connection still drains what came before.
  return room && !room->closing() && room->current_connection() == connection_;
}

base::VoidResult<SocketError> SocketHandle::send(std::vector<std::uint8_t> bytes) {
  return kind_ == SocketKind::Reliable ? send_reliable(std::move(bytes)) : send_unreliable(std::move(bytes));
}

// The size check comes before the state check, so an oversized message reports TooLarge even on a
// dead socket. The outbox and its writer are made on the first send only, under writer_mutex_.
base::VoidResult<SocketError> SocketHandle::send_reliable(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kMaxReliableMessage) return Err{SocketError{SocketError::Kind::TooLarge, kMaxReliableMessage}};
  if (!connection_current()) return Err{SocketError{SocketError::Kind::Closed, 0}};
  base::MutexLock lock(writer_mutex_);
  if (writer_closed_ || !runtime_) return Err{SocketError{SocketError::Kind::Closed, 0}};
  if (!outbox_) {
    outbox_ = std::make_shared<common::SocketOutbox>(common::records::HelloSocket{address_, priority_, label_});
    common::start_socket_writer(runtime_, outbox_);
    std::weak_ptr<common::SocketOutbox> weak = outbox_;
    // The callback holds the outbox weakly, so it does not keep a closed socket's outbox alive;
    // each session published afterwards gets the outbox and its writer.
    connection_->on_publish([weak](const std::shared_ptr<RoomConnection>& session) {
      auto outbox = weak.lock();
      if (!outbox || !session) return;
      // Known to the connection, which lets the socket write out what it was given before it closes.
      session->senders->add(outbox);
      outbox->set_session(session->session);
    });
  }
  if (!outbox_->send(std::move(bytes))) return Err{SocketError{SocketError::Kind::Closed, 0}};
  return base::Unit{};
}

// With no session yet, the message is counted as discarded and the call still succeeds. A session
// whose connection reports no datagram size refuses with Closed.
base::VoidResult<SocketError> SocketHandle::send_unreliable(std::vector<std::uint8_t> bytes) {
  if (closed_.load() || !connection_current()) return Err{SocketError{SocketError::Kind::Closed, 0}};
  auto session = connection_->session();
  if (!session) {
    // The room is connecting: nothing sends it, and the room's books say so, as for its voice.
    if (auto room = room_.lock()) room->ended_sends().datagrams_discarded(1);
    return base::Unit{};
  }
  if (!session->connection()->max_datagram_size()) return Err{SocketError{SocketError::Kind::Closed, 0}};
  const std::size_t max = datagram_limit(*session);
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 32);
  common::datagram::write_session_prefix(out, session->session_id());
  common::msgpack::Sink sink(out);
  common::datagram::Socket message{address_, priority_, label_, bytes};
  auto written = common::datagram::encode_datagram(common::datagram::Datagram(message), sink);
  // Encoding fails only for fields the datagram cannot carry, which this reports as NegativeField.
  if (!written.ok()) return Err{SocketError{SocketError::Kind::NegativeField, 0}};
  // The limit named is the largest message taken: the room's datagram limit less this socket's fields.
  const std::size_t fields = out.size() - bytes.size();
  // Example: max 1200 and a 1200-byte message encoded to 1230 bytes gives fields 30, so the error
  // names 1170. If the fields alone exceed max, it names 0.
  if (out.size() > max) return Err{SocketError{SocketError::Kind::TooLarge, max > fields ? max - fields : 0}};
  if (!session->connection()->send_datagram(out).ok()) return Err{SocketError{SocketError::Kind::Closed, 0}};
  return base::Unit{};
}

// Unreliable sockets only set a flag. Reliable ones mark the writer closed, so later sends fail
// while queued messages are still written.
void SocketHandle::close() {
  if (kind_ == SocketKind::Unreliable) {
    closed_.store(true);
    return;
  }
  base::MutexLock lock(writer_mutex_);
  writer_closed_ = true;
  if (outbox_) outbox_->close_queue();
}

// Queue figures come only from a reliable socket that has sent; otherwise they keep SocketInfo's
// defaults.
SocketInfo SocketHandle::info() const {
  SocketInfo info;
  if (kind_ == SocketKind::Reliable) {
    base::MutexLock lock(writer_mutex_);
    if (outbox_) {
      info.unsent_bytes = outbox_->queued_bytes();
      info.messages_unacknowledged_at_loss = outbox_->ledger()->cut_off();
    }
  }
  info.remote_peer_id = address_.peer_id();
  info.priority = priority_;
  info.label = label_;
  info.kind = kind_;
  info.inbound = address_.inbound();
  return info;
}

namespace {
// Returns null for an out-of-range port, an address create refuses, or, for reliable sockets, a
// pool that is gone or released. Unreliable sockets get no runtime.
std::shared_ptr<SocketHandle> open_socket(const std::shared_ptr<RoomHandle>& room, SocketKind kind,
                                          std::uint32_t remote_peer_id, std::uint32_t port, std::int32_t priority,
                                          std::int32_t label) {
  if (port >= kPortLimit) return nullptr;
  auto address = common::SocketAddress::create(remote_peer_id, port, false);
  if (!address) return nullptr;
  std::shared_ptr<common::runtime::Runtime> runtime;
  if (kind == SocketKind::Reliable) {
    auto pool = room->pool().lock();
    if (!pool || pool->released()) return nullptr;
    runtime = pool->runtime();
  }
  auto socket = std::make_shared<SocketHandle>(kind, *address, priority, label, room, room->current_connection(),
                                               std::move(runtime));
  room->register_socket({kind, outbound_socket_key(port)}, socket);
  return socket;
}
}  // namespace

std::shared_ptr<SocketHandle> open_reliable_socket(const std::shared_ptr<RoomHandle>& room, std::uint32_t remote_peer_id,
                                                   std::uint32_t port, std::int32_t priority, std::int32_t label) {
  return open_socket(room, SocketKind::Reliable, remote_peer_id, port, priority, label);
}

std::shared_ptr<SocketHandle> open_unreliable_socket(const std::shared_ptr<RoomHandle>& room,
                                                     std::uint32_t remote_peer_id, std::uint32_t port,
                                                     std::int32_t priority, std::int32_t label) {
  return open_socket(room, SocketKind::Unreliable, remote_peer_id, port, priority, label);
}

// Arrivals from peer id 0 are refused. An inbound arrival with no matching socket is dropped,
// because the socket it answers is gone. An outbound one gets a new socket flagged inbound.
std::shared_ptr<SocketHandle> socket_for_arrival(const std::shared_ptr<RoomHandle>& room, SocketKind kind,
                                                 common::SocketAddress a, std::int32_t priority, std::int32_t label) {
  if (a.peer_id() == 0) return nullptr;
  const SocketKey key{kind, arriving_socket_key(a)};
  if (auto found = room->find_socket(key)) return found;
  if (a.inbound()) return nullptr;
  std::shared_ptr<common::runtime::Runtime> runtime;
  if (kind == SocketKind::Reliable) {
    auto pool = room->pool().lock();
    if (!pool || pool->released()) return nullptr;
    runtime = pool->runtime();
  }
  auto socket = std::make_shared<SocketHandle>(kind, a.with_inbound(true), priority, label, room,
                                               room->current_connection(), std::move(runtime));
  // If two arrivals race, register_socket_if_absent keeps the first, so both readers use the same
  // socket.
  return room->register_socket_if_absent(key, std::move(socket));
}

namespace {

void deliver_socket_message(const std::weak_ptr<RoomHandle>& weak, const std::shared_ptr<SocketHandle>& socket,
                            std::vector<std::uint8_t> bytes) {
  auto room = weak.lock();
  if (!room || !room->downstream()) return;
  auto downstream = room->downstream();
  // The room reference is dropped before delivery, so the handler does not run with this function
  // holding the room.
  room.reset();
  deliver_event(downstream, SocketMessageEvent{socket, std::move(bytes)});
}

// The part of a message a reader holds, as its room's unread socket bytes count it.
struct Assembly {
  // Bytes currently reported to unread as assembling; let_go hands them back and zeroes this, so
  // the destructor after let_go reports nothing.
  std::shared_ptr<UnreadSockets> unread;  // none: the room's application bounds nothing
  // Identifies this reader to unread; it comes from new_reader and is 0 when there is nothing to
  // bound.
  std::uint64_t reader = 0;
  std::uint64_t counted = 0;
  explicit Assembly(std::shared_ptr<UnreadSockets> u)
      : unread(std::move(u)), reader(unread ? unread->new_reader() : 0) {}
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;
  ~Assembly() { let_go(); }
  void grew(std::uint64_t n) {
    if (!unread || n == 0) return;
    unread->assembling(n);
    counted += n;
  }
  void let_go() {
    if (unread) unread->assembled(reader, std::exchange(counted, 0));
  }
};

// Waits until the room may read on from this socket's stream: while the application leaves too many of
// the room's, or of this socket's, messages unread, the stream is not read and its peer waits for flow
// control credit. One wake-up serves the reader throughout (a late one only costs another look).
class ReadGate {
 public:
  ReadGate(const asio::any_io_executor& executor, const std::shared_ptr<common::runtime::Runtime>& runtime)
      : wake_(std::make_shared<common::h3::Notify>(executor)) {
    // Both captures are weak, so a waker unread keeps does not keep the runtime or the gate alive.
    // The notify is posted onto the runtime, not run on the caller's thread.
    waker_ = [weak_runtime = std::weak_ptr<common::runtime::Runtime>(runtime),
              weak_wake = std::weak_ptr<common::h3::Notify>(wake_)] {
      if (auto r = weak_runtime.lock()) {
        r->post([weak_wake] {
          if (auto w = weak_wake.lock()) w->notify();
        });
      }
    };
  }
  // With nothing to bound, the gate never waits.
  asio::awaitable<void> pass(Assembly& assembly, std::uint32_t socket) {
    if (!assembly.unread) co_return;
    while (!assembly.unread->may_read(assembly.reader, socket, assembly.counted, waker_)) co_await wake_->wait();
  }

 private:
  std::shared_ptr<common::h3::Notify> wake_;
  std::function<void()> waker_;  // runs on any thread
};

// A Length item starts a message and the following Chunk items fill it until the announced count
// reaches zero. A message over kMaxReliableMessage is counted down but not stored or delivered.
// Chunks arriving before any Length are ignored.
asio::awaitable<void> read_reliable_socket(std::weak_ptr<RoomHandle> room, std::shared_ptr<SocketHandle> socket,
                                           std::shared_ptr<common::MessageReader> reader,
                                           std::shared_ptr<UnreadSockets> unread) {
  std::vector<std::uint8_t> message;
  std::uint64_t expected = 0;
  bool skipping = false;
  bool in_message = false;
  Assembly assembly(std::move(unread));
  ReadGate gate(co_await asio::this_coro::executor, socket->runtime());
  for (;;) {
    co_await gate.pass(assembly, socket->id());
    auto item = co_await reader->next_socket_item();
    // On end of stream or an error the coroutine ends; a partly built message is dropped, and the
    // Assembly destructor returns its counted bytes.
    if (!item.ok() || !item.value()) co_return;
    auto& it = *item.value();
    if (it.kind == common::msgpack::SocketItem::Kind::Length) {
      expected = it.length;
      skipping = expected > kMaxReliableMessage;
      // The buffer grows with the bytes that arrive: the announced length is the peer's word only, and a
      // stream announcing 10 MiB and sending one byte must not cost 10 MiB.
      message.clear();
      in_message = true;
    } else if (in_message && !skipping) {
      message.insert(message.end(), it.chunk.begin(), it.chunk.end());
      assembly.grew(it.chunk.size());
    }
    // Clamping keeps expected from wrapping. Example: length 5, then chunks of 3 and 2, leaves 2
    // and then 0, and the message is delivered.
    if (in_message && it.kind == common::msgpack::SocketItem::Kind::Chunk) expected -= std::min<std::uint64_t>(expected, it.chunk.size());
    // A Length of 0 completes on the same pass, so an empty message is delivered at once.
    if (in_message && expected == 0) {
      in_message = false;
      // Delivered, the message counts as queued: the part it was is let go of first.
      assembly.let_go();
      if (!skipping) deliver_socket_message(room, socket, std::exchange(message, {}));
    }
  }
}

}  // namespace

// A room already gone reports Abandoned. A stream with no socket, or with a socket lacking a
// runtime, is dropped and still reports success.
base::VoidResult<RoomError> handle_uni_stream(const std::weak_ptr<RoomHandle>& weak, common::SocketStreamEvent event) {
  auto room = weak.lock();
  if (!room) return Err{RoomError{RoomError::Abandoned{}}};
  auto socket = socket_for_arrival(room, SocketKind::Reliable, event.hello.address, event.hello.priority,
                                   event.hello.label);
  if (!socket || !socket->runtime()) return base::Unit{};
  auto unread = room->downstream() ? room->downstream()->unread_sockets() : nullptr;
  // The reader runs detached on the socket's runtime and holds the room only weakly, so it does
  // not keep the room alive.
  asio::co_spawn(socket->runtime()->context(),
                 read_reliable_socket(weak, socket, std::move(event.reader), std::move(unread)), asio::detached);
  return base::Unit{};
}

}  // namespace brenn::client
