// JorvRoom: joined(), datagrams and commands, sockets, streams, statistics, dump and close.
#include "src/room/room.hpp"

#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/room/stats.hpp"
#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/records/json_records.hpp"
#include "mirk/audio/jitter.hpp"
#include "mirk/crypto/utils.hpp"
#include "src/frame/awaitable.hpp"
#include "src/frame/binding.hpp"
#include "src/frame/conversion.hpp"
#include "src/frame/queue_read.hpp"
#include "src/room/call_payload.hpp"
#include "src/room/event_bridge.hpp"
#include "src/room/masks.hpp"
#include "src/room/send_rpc.hpp"

namespace jorv {

namespace json = base::json;
namespace dg = brenn::common::datagram;
using brenn::client::RoomHandle;

void RoomLinkImpl::request_user_data_resend() {
  if (std::shared_ptr<RoomHandle> room = room_.lock()) room->request_user_data_resend();
}

void RoomLinkImpl::push_message(std::vector<std::uint8_t> packed) {
  if (!brenn::common::records::names_within_bound(packed)) {
    if (base::log_enabled()) base::log(brenn::client::kWorkerLogTarget, base::Level::Warn, brenn::client::kKeyBoundText);
    if (std::shared_ptr<RoomHandle> room = room_.lock()) room->count_dropped_event();
    return;
  }
  messages_.send(RoomMessage::of(std::move(packed)));
}

void RoomCore::close(bool released) const {
  using brenn::client::RoomError;
  // After the calls made before it, a big one still being packed among them.
  if (released) {
    order->close(*handle, {brenn::client::RoomCommand::Release{}});
  } else {
    order->close(*handle, {brenn::client::RoomCommand::Close{}});
  }
  // The worker ends the room a moment later, on the pool's thread; every reader sees it closed from now on,
  // with the text the worker reports for it. A room that has ended already keeps its own text.
  if (join) {
    const RoomError reason = released ? RoomError{RoomError::Released{}} : RoomError{RoomError::Requested{}};
    join->set_unless(JoinState::closed(reason.display()), &JoinState::is_final);
  }
}

RoomCore::~RoomCore() {
  if (crypto) mirk::crypto::unregister_cipher_room(cipher_id);
  if (handle) close(/*released=*/true);
}

namespace {

// A peer's key, derived on a thread of the room's choosing before the user data that brings it is opened.
class PreparedPeerKey final : public brenn::client::PreparedUserData {
 public:
  explicit PreparedPeerKey(std::shared_ptr<mirk::crypto::PreparedKey> key) : key(std::move(key)) {}
  void run() override { key->derive(); }
  const std::shared_ptr<mirk::crypto::PreparedKey> key;
};

// The room filter of a room joined with a cipher: its RoomCrypto.
class CipherFilter final : public brenn::client::RoomFilter {
  using Bytes_ = std::vector<std::uint8_t>;

 public:
  explicit CipherFilter(std::shared_ptr<mirk::crypto::RoomCrypto> crypto) : crypto_(std::move(crypto)) {}
  std::optional<Bytes_> outgoing_user_data(Bytes_ data) override { return crypto_->outgoing_user_data(std::move(data)); }
  std::optional<Bytes_> incoming_user_data(std::uint32_t sender, Bytes_ data) override {
    return crypto_->incoming_user_data(sender, std::move(data));
  }
  std::shared_ptr<brenn::client::PreparedUserData> prepare_incoming_user_data(
      std::uint32_t sender, std::span<const std::uint8_t> data) override {
    auto key = crypto_->prepare_user_data(sender, data);
    if (!key) return nullptr;
    return std::make_shared<PreparedPeerKey>(std::move(key));
  }
  std::optional<Bytes_> incoming_prepared_user_data(std::uint32_t sender, Bytes_ data,
                                                    brenn::client::PreparedUserData* prepared) override {
    // Only this filter prepares the user data it is given.
    auto* peer_key = static_cast<PreparedPeerKey*>(prepared);
    return crypto_->incoming_user_data(sender, std::move(data), peer_key ? peer_key->key.get() : nullptr);
  }
  std::optional<Bytes_> outgoing_message(Bytes_ data) override { return crypto_->outgoing_message(std::move(data)); }
  std::optional<Bytes_> incoming_message(std::uint32_t sender, Bytes_ data) override {
    return crypto_->incoming_message(sender, std::move(data));
  }

 private:
  std::shared_ptr<mirk::crypto::RoomCrypto> crypto_;
};

}  // namespace

// The datagrams kept for a program that does not read them (or reads too slowly): the oldest go first.
// Voice older than the jitter buffer's window (its 100 slots of 20 ms, 2 s) is never played, so a
// decoder fed late gains nothing from older datagrams; each talking peer sends one datagram per slot.
// The service puts no cap on a room's peers, so the bound takes 64 peers talking at once, beyond any
// conversation a room carries: 6,400 datagrams, about 2 MB with their records (100-byte voice). Room and
// socket messages are never dropped: losing one would change what the program knows of the room (see
// UnreadEventsMeter below for what bounds them instead).
constexpr std::size_t kTalkingPeersKept = 64;
constexpr std::size_t kDatagramQueueCapacity = mirk::audio::JitterBuffer::kMaxSlots * kTalkingPeersKept;

// The room's messages and socket messages are never dropped: what the program leaves unread is counted,
// and past a bound the room stops reading the streams that bring more (brenn::client::UnreadEvents and
// UnreadSockets), so the peers wait for QUIC flow control. The meters count each item with queued_size.
template <class T>
class UnreadEventsMeter final : public channels::QueueMeter<T> {
 public:
  explicit UnreadEventsMeter(std::shared_ptr<brenn::client::UnreadEvents> unread) : unread_(std::move(unread)) {}
  void entered(const T& item) override { unread_->add(queued_size(item)); }
  void left(const T& item) override { unread_->remove(queued_size(item)); }

 private:
  std::shared_ptr<brenn::client::UnreadEvents> unread_;
};

class UnreadSocketsMeter final : public channels::QueueMeter<SocketMessageRecord> {
 public:
  explicit UnreadSocketsMeter(std::shared_ptr<brenn::client::UnreadSockets> unread) : unread_(std::move(unread)) {}
  void entered(const SocketMessageRecord& m) override { unread_->queued(socket_of(m), queued_size(m)); }
  void left(const SocketMessageRecord& m) override { unread_->taken(socket_of(m), queued_size(m)); }

 private:
  static std::uint32_t socket_of(const SocketMessageRecord& m) { return m.socket ? m.socket->id() : 0; }
  std::shared_ptr<brenn::client::UnreadSockets> unread_;
};

PyResult<RoomObject> create_room(const std::shared_ptr<brenn::client::ConnectionPool>& pool, brenn::common::records::HelloRoom hello,
                                 std::string gateway, std::shared_ptr<mirk::crypto::CipherState> cipher) {
  auto unread_events = std::make_shared<brenn::client::UnreadEvents>();
  auto unread_sockets = std::make_shared<brenn::client::UnreadSockets>();
  auto join = channels::make_watch<JoinState>(JoinState::joining());
  auto datagrams = channels::make_queue<DatagramRecord>(kDatagramQueueCapacity);
  auto messages = channels::make_queue<RoomMessage>(0, std::make_shared<UnreadEventsMeter<RoomMessage>>(unread_events));
  auto sockets = channels::make_queue<SocketMessageRecord>(0, std::make_shared<UnreadSocketsMeter>(unread_sockets));

  auto core = std::make_shared<RoomCore>();
  if (cipher) {
    auto bound = without_interpreter([&] { return cipher->bind(); });
    if (!bound.ok()) return Err{PyError::jorv(mirk::crypto::display(bound.error()))};
    core->crypto = bound.value().room;
    core->cipher_id = bound.value().cipher_id;
  }
  std::shared_ptr<brenn::client::RoomFilter> filter;
  if (core->crypto) {
    filter = std::make_shared<CipherFilter>(core->crypto);
  } else {
    filter = std::make_shared<brenn::client::NoFilter>();
  }
  channels::QueueSideSender<RoomMessage> link_messages = messages.sender.side();
  auto downstream = std::make_shared<brenn::client::Downstream>(
      make_event_callback(BridgeEnds{join.sender, std::move(datagrams.sender), std::move(messages.sender),
                                     std::move(sockets.sender), core->crypto}),
      std::move(unread_events), std::move(unread_sockets));
  join.sender.reset();  // the callback holds the only writer now

  core->handle = without_interpreter([&] {
    return brenn::client::spawn_room(pool, gateway, std::move(hello), std::move(filter), std::move(downstream));
  });
  if (core->crypto) {
    core->link = std::make_shared<RoomLinkImpl>(core->handle, std::move(link_messages));
    without_interpreter([&] { mirk::crypto::register_cipher_room(core->cipher_id, core->link); });
  }
  core->join = std::move(join.receiver);
  core->datagrams = std::move(datagrams.receiver);
  core->messages = std::move(messages.receiver);
  core->sockets = std::move(sockets.receiver);
  core->gateway = std::move(gateway);
  return RoomObject{std::move(core)};
}

namespace {

// ---- joined() ----

void wait_joined(std::shared_ptr<channels::WatchState<JoinState>> watch, std::shared_ptr<Completion> done) {
  if (done->cancelled()) return;
  const auto snap = watch->read();
  switch (snap.value.kind) {
    case JoinState::Kind::Joined:
      return done->complete([s = snap.value]() {
        return to_py(std::tuple<std::uint32_t, std::string, std::string>(s.own_peer_id, s.room_id, s.customer));
      });
    case JoinState::Kind::Closed:
      return done->fail(module_error_into_exception(ModuleError::join_room(snap.value.message)));
    case JoinState::Kind::Joining:
      break;
  }
  if (!snap.sender_alive) return done->fail(module_error_into_exception(ModuleError::room_closed()));
  // Runs once, possibly on the pool thread: completing touches nothing of Python, so it looks again there.
  const std::uint64_t ticket = watch->wait_changed(snap.version, [watch, done]() { wait_joined(watch, done); });
  // When the watch changed meanwhile, the pool thread may have waited again and given the newer wait's hook
  // already; this one then cancels a ticket that is gone, and both run.
  if (ticket != 0) done->on_cancel([watch, ticket] { watch->cancel(ticket); });
}

PyResult<Ref> room_joined(const RoomObject& self) {
  return spawn_awaitable([watch = self.core->join](std::shared_ptr<Completion> done) { wait_joined(watch, done); });
}

// ---- properties ----

std::uint32_t room_id(const RoomObject& self) { return self.core->handle->id(); }

// The room's locks are taken with the GIL released (the pool thread holds them while it may wait).
std::optional<std::string> room_name(const RoomObject& self) {
  return without_interpreter([&] {
    RoomHandle::StateLock lock(*self.core->handle);
    return self.core->handle->state().room_id;
  });
}

std::optional<std::string> room_customer(const RoomObject& self) {
  const auto snap = without_interpreter([&] { return self.core->join->read(); });
  if (snap.value.kind != JoinState::Kind::Joined) return std::nullopt;
  return snap.value.customer;
}

std::optional<std::uint32_t> room_own_peer_id(const RoomObject& self) { return self.core->handle->own_peer_id(); }

std::optional<ConnectionStatsRecord> room_stats(const RoomObject& self) {
  std::optional<brenn::client::RoomConnectionStats> s = without_interpreter([&]() -> std::optional<brenn::client::RoomConnectionStats> {
    std::shared_ptr<brenn::client::ConnectionCell> cell = self.core->handle->current_connection();
    if (!cell) return std::nullopt;
    return brenn::client::connection_stats(*cell);
  });
  if (!s) return std::nullopt;
  return ConnectionStatsRecord{s->udp_tx_datagrams, s->udp_tx_bytes, s->udp_tx_loss, s->udp_rx_datagrams,
                               s->udp_rx_bytes,     s->cwnd,         s->congestion_events, s->rtt};
}

// ---- send_datagram ----

// The datagram with the own peer id filled in where the encoder left sender 0 (in a new buffer, with its
// reading); nothing when it goes unchanged, which is anything that does not read as a position or voice
// datagram; an error when it names another peer.
using Restamped = std::optional<dg::StampedDatagram>;
PyResult<Restamped> stamped(const dg::OutgoingDatagram& datagram, std::optional<std::uint32_t> own) {
  const dg::DatagramHeader* header = datagram.sender_header();
  if (!own || !header || header->peer_id == *own) return Restamped();
  if (header->peer_id != 0) {
    return Err{datagram_send_error_into_exception("datagram claims sender " + std::to_string(header->peer_id) +
                                                  ", but own peer id is " + std::to_string(*own))};
  }
  return dg::stamp_sender(datagram, *own);
}

// The bytes object is read in place (it cannot change, and the caller holds it); only a datagram that gets
// its sender filled in, or sealed, is copied before the transport takes its own copy. Its header is read
// once, here, and written once where the sender is filled in: the room records the positions read, and the
// cipher seals behind the header of the bytes that go out (stamping and sealing leave the positions as
// they are).
PyResult<Unit> room_send_datagram(const RoomObject& self, BytesView data) {
  const RoomCore& core = *self.core;
  const dg::OutgoingDatagram outgoing = dg::read_outgoing(data.data);
  JORV_TRY(const Restamped restamped, stamped(outgoing, core.handle->own_peer_id()));
  const dg::OutgoingDatagram& read = restamped ? restamped->read : outgoing;
  const std::span<const std::uint8_t> bytes = restamped ? std::span<const std::uint8_t>(restamped->bytes) : data.data;
  // A refusal names the largest datagram the program may give: the room's limit less what the room adds to
  // this one (its own peer id, a seal).
  const auto sent = [&](std::span<const std::uint8_t> out) -> PyResult<Unit> {
    auto r = core.handle->send_datagram(out, read.positions());
    if (r.ok()) return Unit{};
    const auto added = static_cast<std::int64_t>(out.size()) - static_cast<std::int64_t>(data.data.size());
    const std::int64_t largest = std::max<std::int64_t>(static_cast<std::int64_t>(r.error().limit) - added, 0);
    return Err{datagram_send_error_into_exception("datagram can be at most " + std::to_string(largest) +
                                                  " bytes long")};
  };
  return without_interpreter([&]() -> PyResult<Unit> {
    if (core.crypto) {
      auto sealed = core.crypto->encrypt_outgoing_datagram(read);
      if (!sealed.ok()) return Err{crypto_error_into_exception(std::string(mirk::crypto::display(sealed.error())))};
      if (!sealed.value().empty()) return sent(sealed.value());
      return Unit{};
    }
    if (bytes.empty()) return Unit{};  // a QUIC datagram carries at least one byte: nothing to send
    return sent(bytes);
  });
}

// ---- commands ----

void send_json(const RoomCore& core, const json::Value& value) {
  std::string text = json::to_string(value);
  without_interpreter([&] {
    core.order->send(*core.handle,
                     {brenn::client::RoomCommand::Rpc{std::vector<std::uint8_t>(text.begin(), text.end())}});
  });
}

PyResult<Unit> room_send_rpc(const RoomObject& self, AnyObject rpc) { return send_rpc(*self.core, rpc.object); }

PyResult<Unit> room_set_channel_masks(const RoomObject& self, Dict masks, bool reset) {
  JORV_TRY(json::Value pairs, channel_mask_pairs(masks.object));
  json::Object body;
  body.emplace("masks", std::move(pairs));
  body.emplace("reset", json::Value(reset));
  json::Object command;
  command.emplace("SetChannelMasks", json::Value(std::move(body)));
  send_json(*self.core, json::Value(std::move(command)));
  return Unit{};
}

void room_close(const RoomObject& self) {
  without_interpreter([&] { self.core->close(); });
}

// ---- streams ----

RpcStreamHandle room_rpcs(const RoomObject& self) { return RpcStreamHandle{self.core->messages}; }
DatagramStreamHandle room_datagrams(const RoomObject& self) { return DatagramStreamHandle{self.core->datagrams}; }
SocketStreamHandle room_sockets(const RoomObject& self) { return SocketStreamHandle{self.core->sockets}; }

// ---- sockets ----

PyResult<SocketRef> room_create_socket(const RoomObject& self, std::uint32_t remote_peer_id,
                                       brenn::client::SocketKind kind, std::int32_t priority, std::int32_t label) {
  RoomCore& core = *self.core;
  // Every call uses a port up, failed ones too; the counter stops at the limit instead of wrapping around
  // to ports that are already in use.
  std::uint32_t port = core.next_port.load(std::memory_order_relaxed);
  while (port < brenn::client::kPortLimit &&
         !core.next_port.compare_exchange_weak(port, port + 1, std::memory_order_relaxed)) {
  }
  if (port >= brenn::client::kPortLimit) {
    return Err{socket_create_error_into_exception("no socket ports left on this room")};
  }
  // A socket of a closed room could never send: refused, as its sends would be.
  if (core.handle->closing())
    return Err{socket_create_error_into_exception("failed to create socket; the room is closed")};
  std::shared_ptr<brenn::client::SocketHandle> socket = without_interpreter([&] {
    return kind == brenn::client::SocketKind::Reliable
               ? brenn::client::open_reliable_socket(core.handle, remote_peer_id, port, priority, label)
               : brenn::client::open_unreliable_socket(core.handle, remote_peer_id, port, priority, label);
  });
  if (!socket) return Err{socket_create_error_into_exception("failed to create socket; the room is not connected")};
  return SocketRef{std::move(socket)};
}

// ---- dump ----

json::Value position_json(const brenn::common::Position& p) {
  auto bits = [](std::int32_t v) {
    json::Object o;
    o.emplace("bits", json::Value(static_cast<std::int64_t>(v)));
    return json::Value(std::move(o));
  };
  json::Object o;
  o.emplace("x", bits(p.x));
  o.emplace("y", bits(p.y));
  o.emplace("z", bits(p.z));
  o.emplace("channel", json::Value(static_cast<std::uint64_t>(p.channel)));
  return json::Value(std::move(o));
}

json::Value msgpack_json(const brenn::common::msgpack::Value& v) {
  namespace mp = brenn::common::msgpack;
  return std::visit(
      [](const auto& x) -> json::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, mp::Nil>) {
          return json::Value(nullptr);
        } else if constexpr (std::is_same_v<X, mp::String>) {
          return json::Value(x.bytes);
        } else if constexpr (std::is_same_v<X, mp::Binary>) {
          json::Array a;
          for (std::uint8_t b : x.bytes) a.emplace_back(b);
          return json::Value(std::move(a));
        } else if constexpr (std::is_same_v<X, mp::Ext>) {
          json::Array a;
          for (std::uint8_t b : x.data) a.emplace_back(b);
          return json::Value(std::move(a));
        } else if constexpr (std::is_same_v<X, mp::Value::Array>) {
          json::Array a;
          for (const auto& item : x) a.push_back(msgpack_json(item));
          return json::Value(std::move(a));
        } else if constexpr (std::is_same_v<X, mp::Value::Map>) {
          json::Object o;
          for (const auto& e : x) {
            if (const auto* key = std::get_if<mp::String>(&e.key.storage())) o.insert_or_assign(key->bytes, msgpack_json(e.value));
          }
          return json::Value(std::move(o));
        } else {
          return json::Value(x);
        }
      },
      v.storage());
}

json::Value hello_json(const brenn::common::records::HelloRoom& h) {
  json::Object o;
  o.emplace("token", json::Value("<redacted>"));
  if (h.room_id) o.emplace("room_id", json::Value(*h.room_id));
  if (!h.user_data.is_binary()) {
    o.emplace("user_data", msgpack_json(h.user_data.value()));
  } else if (!h.user_data.bytes().empty()) {
    json::Array a;
    for (std::uint8_t b : h.user_data.bytes()) a.emplace_back(b);
    o.emplace("user_data", json::Value(std::move(a)));
  }
  if (!h.parameters.empty()) o.emplace("parameters", json::Value(h.parameters));
  if (!h.channel_masks.empty()) {
    json::Array a;
    for (const auto& [peer, mask] : h.channel_masks) {
      a.emplace_back(json::Array{json::Value(static_cast<std::uint64_t>(peer.value)), json::Value(mask.bits)});
    }
    o.emplace("channel_masks", json::Value(std::move(a)));
  }
  if (!h.positions.empty()) {
    json::Array a;
    for (const auto& p : h.positions) a.push_back(position_json(p));
    o.emplace("positions", json::Value(std::move(a)));
  }
  if (!h.platform_identifiers.empty()) {
    json::Array a;
    for (const auto& id : h.platform_identifiers) a.emplace_back(id);
    o.emplace("platform_identifiers", json::Value(std::move(a)));
  }
  return json::Value(std::move(o));
}

// The dump's content, read under the room's locks (with the GIL released).
json::Value dump_json(const RoomCore& core) {
  json::Object o;
  // Once the room has ended and its connections' drains are over, none of the counts moves again. Read
  // before them: counts read after a true here are the final ones.
  o.emplace("counts_final", json::Value(core.handle->counts_final()));
  o.emplace("cipher", json::Value(core.crypto != nullptr));
  // Unread datagrams: those waiting, and the oldest dropped for newer ones when the queue was full ...
  // Sent ones: dropped unsent for waiting too long, bytes a closing connection left unacknowledged, and
  // calls that ended connections took with them unacknowledged.
  const auto cell = core.handle->current_connection();
  const auto current = cell ? brenn::client::connection_stats(*cell) : std::nullopt;
  const auto& ended = core.handle->ended_sends();
  // ... and those the connections dropped before the room's worker took them (beyond the store it holds
  // for a new connection).
  o.emplace("datagrams_dropped", json::Value(core.datagrams->dropped() + ended.datagrams_held_dropped() +
                                             (current ? current->datagrams_held_dropped : 0)));
  o.emplace("datagrams_queued", json::Value(static_cast<std::uint64_t>(core.datagrams->queued())));
  // What became of those that left in packets: acknowledged by the server, or lost on the path (declared
  // lost, or never acknowledged before their connection ended).
  o.emplace("datagrams_acknowledged",
            json::Value(ended.datagrams_acknowledged() + (current ? current->datagrams_acknowledged : 0)));
  o.emplace("datagrams_lost", json::Value(ended.datagrams_lost() + (current ? current->datagrams_lost : 0)));
  o.emplace("datagrams_expired", json::Value(ended.datagrams_expired() + (current ? current->datagrams_expired : 0)));
  // ... and dropped unsent otherwise (a full send buffer, too large for the packets).
  o.emplace("datagrams_unsent", json::Value(ended.datagrams_unsent() + (current ? current->datagrams_unsent : 0)));
  // Arriving ones dropped: unreadable, and unreliable socket messages past the bounds of what is unread.
  const auto& arrivals = core.handle->dropped_arrivals();
  o.emplace("datagrams_invalid", json::Value(arrivals.invalid()));
  o.emplace("socket_messages_dropped", json::Value(arrivals.socket_messages()));
  // Taken and never sent otherwise: no connection took them (the room was connecting), or their connection
  // ended first.
  o.emplace("datagrams_discarded",
            json::Value(ended.datagrams_discarded() + (current ? current->datagrams_discarded : 0)));
  // Server events that never reached rpcs(): no event (a name and a map of fields), refused by the room's
  // rules, or larger than a frame may be.
  o.emplace("events_dropped", json::Value(core.handle->events_dropped()));
  o.emplace("unacknowledged_at_close", json::Value(ended.unacknowledged()));
  o.emplace("calls_unacknowledged_at_loss", json::Value(ended.calls_unacknowledged()));
  // Reliable socket messages an ended connection (or a drain cut off at its bound) left not wholly
  // acknowledged, queued ones too.
  o.emplace("socket_messages_unacknowledged_at_loss", json::Value(ended.socket_messages_unacknowledged()));
  // Calls the room discarded for want of a connection: made while it connected or reconnected, or left
  // queued when its connection ended, or made once it had closed.
  o.emplace("calls_discarded", json::Value(core.handle->calls_discarded()));

  o.emplace("gateway", core.gateway ? json::Value(*core.gateway) : json::Value(nullptr));
  {
    RoomHandle::StateLock lock(*core.handle);
    o.emplace("hello", hello_json(core.handle->state()));
  }
  o.emplace("id", json::Value(core.handle->id()));
  const auto snap = core.join->read();
  // Closed once the worker has ended, or once the program has closed the room (the worker ends soon after).
  o.emplace("is_closed", json::Value(core.handle->is_closed() || JoinState::is_final(snap.value)));
  const JoinState& join = snap.value;
  switch (join.kind) {
    // A room that ends sets its state to closed before its worker lets go of the state, also when the
    // pool's runtime takes the worker down.
    case JoinState::Kind::Joining: o.emplace("join", json::Value("pending")); break;
    case JoinState::Kind::Joined: o.emplace("join", json::Value("joined")); break;
    case JoinState::Kind::Closed: o.emplace("join", json::Value("failed: " + join.message)); break;
  }
  const auto own = core.handle->own_peer_id();
  o.emplace("own_peer_id", own ? json::Value(*own) : json::Value(nullptr));
  const auto server = core.handle->server_address();
  o.emplace("server_address", server ? json::Value(*server) : json::Value(nullptr));
  return json::Value(std::move(o));
}

PyResult<Ref> room_dump(const RoomObject& self) {
  const RoomCore& core = *self.core;
  json::Value dumped = without_interpreter([&] { return dump_json(core); });
  return json_to_py(dumped);
}

// ---- context manager ----

void room_enter(const RoomObject&) {}
void room_exit(const RoomObject& self, AnyObject, AnyObject, AnyObject) {
  without_interpreter([&] { self.core->close(); });
}

// The room's methods, declared once: the argument descriptions and the stub records are made from these.
using namespace stubs;  // hints

constexpr auto kJoined =
    decl::method("joined",
                 "Wait for the room to be joined.\n\n"
                 "Returns:\n"
                 "    (own_peer_id, room_id, customer)\n\n"
                 "Raises:\n"
                 "    JorvError: If the room closes before it is joined; a first join gives up after three\n"
                 "        attempts, each up to 30 s at the gateway and 5 s at the media server",
                 &hint<"typing.Awaitable[typing.Tuple[builtins.int, builtins.str, builtins.str]]">);
constexpr auto kSendDatagram = decl::method("send_datagram",
                                            "Send a voice datagram to the room.\n\n"
                                            "Args:\n"
                                            "    data: A datagram as JorvEncoder.pop() returns it\n\n"
                                            "Raises:\n"
                                            "    JorvError: If the datagram is larger than a room carries, or names another\n"
                                            "        peer as its sender",
                                            kNone, decl::arg("data", kBytes));
constexpr auto kSendRpc =
    decl::method("send_rpc",
                 "Send an RPC command to the room.\n\n"
                 "Args:\n"
                 "    rpc: The command, e.g. {\"SendMessage\": {\"message\": {\"text\": \"hi\"}}}\n\n"
                 "Raises:\n"
                 "    JorvError: If rpc is no command the room knows, or its message or user data is larger\n"
                 "        than a room accepts (the connection is left alone)",
                 kNone, decl::arg("rpc", kAny));
constexpr auto kSetChannelMasks =
    decl::method("set_channel_masks",
                 "Tell the server which channels of which peers to receive.\n\n"
                 "Args:\n"
                 "    masks: Peer id to channel bitmask; peer id 0 sets the default for all peers\n"
                 "    reset: Whether masks not listed are reset",
                 kNone, decl::arg("masks", &hint<"dict[builtins.int, builtins.int]">), decl::arg("reset", kBool, true));
constexpr auto kClose = decl::method("close", "Close the room connection.", kNone);
constexpr auto kDatagrams =
    decl::method("datagrams", "Get an async iterator for datagrams.", kClass<ClassId::DatagramStream>);
constexpr auto kRpcs = decl::method("rpcs", "Get an async iterator for RPCs and status changes, delivered as dicts.",
                                    kClass<ClassId::RpcStream>);
constexpr auto kSockets =
    decl::method("sockets", "Get an async iterator for incoming socket messages, from sockets opened on either side.",
                 kClass<ClassId::SocketStream>);
constexpr auto kCreateSocket =
    decl::method("create_socket",
                 "Open a socket to a peer for arbitrary data.\n\n"
                 "Sockets live on the room's connection: after a reconnect they are closed and have to be created\n"
                 "again. The remote peer sees the socket with its first message, as a JorvSocketMessage on its\n"
                 "sockets() stream.",
                 kClass<ClassId::Socket>, decl::arg("remote_peer_id", kInt),
                 decl::arg("kind", kClass<ClassId::SocketType>, brenn::client::SocketKind::Reliable),
                 decl::arg("priority", kInt, 0), decl::arg("label", kInt, 0));
constexpr auto kDump = decl::method("dump",
                                    "Dump the room state for debugging.\n\n"
                                    "The token inside the join parameters is redacted; everything else is verbatim.",
                                    kAny);
constexpr auto kEnter = decl::method("__enter__", nullptr, kNone);
constexpr auto kExit = decl::method("__exit__", nullptr, kNone, decl::arg("_exc_type", kAny),
                                    decl::arg("_exc_val", kAny), decl::arg("_exc_tb", kAny));

constexpr auto kRoomProperties =
    decl::properties(decl::getter<&room_id>("id", kInt, "Get the room's unique reference ID."),
                     decl::getter<&room_name>(
                         "name", &hint<"typing.Optional[builtins.str]">,
                         "Get the room name, once known.\n\n"
                         "Set from the join call when a name was given, otherwise filled in by the server when the\n"
                         "token carries exactly one room."),
                     decl::getter<&room_customer>("customer", &hint<"typing.Optional[builtins.str]">,
                                                  "Get the customer the room belongs to, once joined."),
                     decl::getter<&room_own_peer_id>("own_peer_id", &hint<"typing.Optional[builtins.int]">,
                                                     "Get the own peer ID, once joined."),
                     decl::getter<&room_stats>("stats", &class_hint<ClassId::ConnectionStats, "typing.Optional[", "]">,
                                               "Get current connection statistics for the room, if connected."));
const decl::MethodBlock<ClassId::Room, kJoined, kSendDatagram, kSendRpc, kSetChannelMasks, kClose, kDatagrams, kRpcs,
                        kCreateSocket, kSockets, kDump, kEnter, kExit>
    room_block("src/room", __LINE__, kRoomProperties);

const Registration room_members([] {
  ClassBuilder<RoomObject> c;
  c.properties(kRoomProperties);
  c.method<&room_joined, kJoined>();
  c.method<&room_send_datagram, kSendDatagram>();
  c.method<&room_send_rpc, kSendRpc>();
  c.method<&room_set_channel_masks, kSetChannelMasks>();
  c.method<&room_close, kClose>();
  c.method<&room_datagrams, kDatagrams>();
  c.method<&room_rpcs, kRpcs>();
  c.method<&room_sockets, kSockets>();
  c.method<&room_create_socket, kCreateSocket>();
  c.method<&room_dump, kDump>();
  c.method<&room_enter, kEnter>();
  c.method<&room_exit, kExit>();
});

}  // namespace
}  // namespace jorv
