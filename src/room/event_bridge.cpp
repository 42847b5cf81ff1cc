#include "src/room/event_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "brenn/client_lib/room/handle.hpp"

namespace jorv {

namespace records = brenn::common::records;
using brenn::client::RoomStatus;
using Opened = mirk::crypto::RoomCrypto::OpenedDatagram;

namespace {

// Sealed datagrams from a sender the room's cipher does not know yet. A peer's key comes with its user data
// on the room stream, its voice on datagrams, which overtake the stream: right behind the peer's
// announcement, and for as long as the room is still opening the user data of the peers announced before
// it (a storm of new peers takes seconds of key derivation). Such a datagram waits for the key, which opens
// it in its turn, for kHeldTime at most (voice older than the jitter buffer's window is never played) and
// kHeldLimit of them (the oldest go first), or until the room ends. The datagrams that never open are counted
// with those the room could not read (datagrams_invalid).
class HeldDatagrams {
 public:
  static constexpr std::size_t kHeldLimit = 1024;  // about 10 peers' voice for kHeldTime, 1.3 MB at most
  static constexpr std::chrono::milliseconds kHeldTime{2000};

  void hold(brenn::client::DatagramEvent e) JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    expire_locked(std::chrono::steady_clock::now());
    if (held_.size() >= kHeldLimit) drop_oldest_locked();
    std::weak_ptr<brenn::client::RoomHandle> room = e.room;
    e.room = nullptr;  // the room holds this queue: no cycle through it
    held_.push_back(Held{std::chrono::steady_clock::now(), std::move(room), std::move(e)});
  }
  // The room has ended and no key comes any more: what still waits is dropped and counted.
  void drop_all() JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    while (!held_.empty()) drop_oldest_locked();
  }
  bool empty() const JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return held_.empty();
  }
  // The datagrams whose sender's key has come, in their order (`open` tries one: nothing while its key is
  // still to come), with those past their time dropped. `sender`: only that sender's are tried.
  template <class Open>
  void release(const Open& open, std::optional<std::uint32_t> sender = std::nullopt) JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    expire_locked(std::chrono::steady_clock::now());
    std::vector<std::uint32_t> waiting;  // senders found still waiting: the rest of their datagrams wait too
    for (auto it = held_.begin(); it != held_.end();) {
      const std::uint32_t from = it->event.sender_peer_id;
      if ((sender && from != *sender) || std::ranges::find(waiting, from) != waiting.end()) {
        ++it;
        continue;
      }
      it->event.room = it->room.lock();
      const bool done = open(it->event);
      it->event.room = nullptr;
      if (!done) {
        waiting.push_back(from);
        ++it;
        continue;
      }
      it = held_.erase(it);
    }
  }

 private:
  struct Held {
    std::chrono::steady_clock::time_point arrived;
    std::weak_ptr<brenn::client::RoomHandle> room;
    brenn::client::DatagramEvent event;
  };
  void expire_locked(std::chrono::steady_clock::time_point now) JORV_REQUIRES(mutex_) {
    while (!held_.empty() && now - held_.front().arrived > kHeldTime) drop_oldest_locked();
  }
  void drop_oldest_locked() JORV_REQUIRES(mutex_) {
    if (auto room = held_.front().room.lock()) room->dropped_arrivals().count_invalid(std::chrono::steady_clock::now());
    held_.pop_front();
  }
  mutable base::Mutex mutex_;
  std::deque<Held> held_ JORV_GUARDED_BY(mutex_);
};

JoinState join_state_of(const records::JoinedEvent& e) {
  return JoinState::joined(e.own_peer_id, e.room_id, e.customer);
}

struct Bridge {
  BridgeEnds ends;
  std::shared_ptr<HeldDatagrams> held = std::make_shared<HeldDatagrams>();

  void observe(const records::EventRecord& record, mirk::crypto::RoomCrypto::EventOrigin origin) const {
    if (ends.crypto) ends.crypto->observe_room_event(record, origin);
  }
  void queue_message(std::vector<std::uint8_t> packed) const { ends.messages.send(RoomMessage::of(std::move(packed))); }

  void operator()(brenn::client::StatusChangedEvent& e) const {
    switch (e.status) {
      case RoomStatus::Closed:
        ends.join->set_unless(JoinState::closed(e.message), &JoinState::is_final);
        // Before the room reads closed, so that its final counts hold these.
        if (!held->empty()) held->drop_all();
        break;
      case RoomStatus::Joining: ends.join->set_unless(JoinState::joining(), &JoinState::is_final); break;
      case RoomStatus::Joined: break;  // the server's "Joined" message sets the state
    }
    records::StreamEvent event = records::status_event(e.status, std::move(e.message));
    observe(event.record, mirk::crypto::RoomCrypto::EventOrigin::OwnStatus);
    queue_message(std::move(event.packed));
  }
  void operator()(brenn::client::RpcEvent& e) const {
    if (const auto* joined = std::get_if<records::JoinedEvent>(&e.record))
      ends.join->set_unless(join_state_of(*joined), &JoinState::is_final);
    observe(e.record, mirk::crypto::RoomCrypto::EventOrigin::Server);
    queue_message(std::move(e.packed));
    // The event may have brought a held datagram's key (a peer's user data).
    if (ends.crypto && !held->empty()) held->release([this](brenn::client::DatagramEvent& d) { return open(d); });
  }
  void operator()(brenn::client::DatagramEvent& e) const {
    if (!ends.crypto) {
      queue_datagram(e, std::move(e.payload));  // the connection's copy, which the Python bytes are made from
      return;
    }
    // The sender's datagrams held before this one go first.
    if (!held->empty()) {
      held->release([this](brenn::client::DatagramEvent& d) { return open(d); }, e.sender_peer_id);
    }
    if (!open(e)) held->hold(std::move(e));
  }
  // Opens a datagram and queues it; false while its sender's key is still to come. One the room's keys
  // refuse otherwise is dropped: it is counted when no key is known for its sender.
  bool open(brenn::client::DatagramEvent& e) const {
    Opened opened = ends.crypto->open_incoming_datagram(e.sender_peer_id,
                                                        brenn::common::datagram::read_at(e.places, e.payload.span()));
    switch (opened.outcome) {
      case Opened::Outcome::Opened: queue_datagram(e, brenn::common::Bytes(std::move(opened.bytes))); break;
      case Opened::Outcome::KeyPending: return false;
      case Opened::Outcome::Refused:
        if (opened.error == mirk::crypto::CryptoError::MissingPeerKey && e.room)
          e.room->dropped_arrivals().count_invalid(std::chrono::steady_clock::now());
        break;
      case Opened::Outcome::Poisoned: break;
    }
    return true;
  }
  void queue_datagram(const brenn::client::DatagramEvent& e, brenn::common::Bytes bytes) const {
    DatagramRecord record;
    record.bytes = std::move(bytes);
    record.channel_mask = e.channel_mask;
    record.room_id = e.room ? e.room->id() : 0;
    record.peer_id = e.sender_peer_id;
    record.ssrc_id = e.stream_id;
    ends.datagrams.send(std::move(record));
  }
  void operator()(brenn::client::SocketMessageEvent& e) const {
    ends.sockets.send(SocketMessageRecord{std::move(e.socket), std::move(e.payload)});
  }
};

}  // namespace

brenn::client::EventCallback make_event_callback(BridgeEnds ends) {
  auto bridge = std::make_shared<Bridge>(Bridge{std::move(ends)});
  return [bridge](brenn::client::RoomEvent event) { std::visit(*bridge, event); };
}

}  // namespace jorv
