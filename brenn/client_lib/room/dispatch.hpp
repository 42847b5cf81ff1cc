// The room's handling of server events (with the filter calls on user data and messages) and of the
// application's outgoing calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "brenn/client_lib/room/error.hpp"
#include "brenn/client_lib/room/events.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/stream.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/packed_event.hpp"
#include "brenn/common/records/records.hpp"
#include "brenn/common/records/room_events.hpp"

namespace brenn::client {

// Room events and the user data inside them; the message stream reads every JSON text this allows
// (common::msgpack::read_msgpack_value; the top-level value is level 1).
inline constexpr std::uint16_t kValueDepthLimit = common::json::kUserDataLevels;

using common::records::value_to_json;

// One message of the room stream: walked, filtered and delivered as an Rpc event. Its values are never built
// here: the event's compact form is written straight from its bytes, and the program's values are made from
// that (src/frame/msgpack_build.hpp); a value that is no event is dropped with nothing made of it.
base::VoidResult<RoomError> handle_room_message(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                                std::span<const std::uint8_t> bytes);
// One server event after the handlers: its record and compact form, or nothing when it is dropped.
// `prepared`: what prepare_event made ready for it, if anything.
std::optional<common::records::StreamEvent> filter_event(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                                         const common::records::PackedEvent& event,
                                                         PreparedUserData* prepared = nullptr);
// The slow work the filter would do for an event's user data (RoomFilter::prepare_incoming_user_data for a
// PeerJoined or PeerChanged the handlers take), to run off the pool thread before the event is handled;
// none when there is none. `handed`: the bytes take_handed_bytes took out of the event, if it did.
std::shared_ptr<PreparedUserData> prepare_event(RoomFilter& filter, const common::records::PackedEvent& event,
                                                const Bytes* handed = nullptr);

// The steps of handle_room_message one by one, for a message big enough that its walk and compact form are
// made off the pool thread (both touch nothing but the bytes; any thread):
// - the event the bytes hold (a view into them), nothing when they hold no event (a map whose first entry is
//   a name and a map), which is dropped (and counted, count_dropped_event); bytes that are no whole value
//   within kValueDepthLimit levels are the room's Decode error;
base::Result<std::optional<common::records::PackedEvent>, RoomError> decode_room_event(
    std::span<const std::uint8_t> bytes);
void count_dropped_event(const std::weak_ptr<RoomHandle>& room);
// - for an event that hands a member's binary bytes to the filter (a peer's message or user data, which the
//   filter takes over): those bytes moved out of the event's own buffer `bytes` (which `event` views) rather
//   than copied, with the event that is left, now alone in `bytes`, holding empty binary in their place; the
//   handler's member takes that place when the event is written. Nothing, and `bytes` untouched, when the
//   event hands no such bytes. A big message thus costs no second copy of its bytes before it is written.
struct HandedBytes {
  common::records::PackedEvent event;
  Bytes bytes;
};
std::optional<HandedBytes> take_handed_bytes(std::vector<std::uint8_t>& bytes,
                                             const common::records::PackedEvent& event);
// - the handlers and the filter (the room's worker): nothing when the event is dropped (and counted). User data and
//   messages stay the bytes the filter gave back, untouched: a message of millions of values costs the
//   room's worker nothing but the filter. `user_data` takes the place of the body's first member of its
//   name, or with `append` is added at the body's end. `handed`: take_handed_bytes's bytes, which the
//   handler hands the filter in place of a copy of the member's;
struct HandledEvent {
  std::optional<common::records::UserDataMember> user_data;
  bool append = false;
};
std::optional<HandledEvent> handle_event(const std::weak_ptr<RoomHandle>& room, RoomFilter& filter,
                                         const common::records::PackedEvent& event,
                                         PreparedUserData* prepared = nullptr, Bytes* handed = nullptr);
// - the event written with what its handler left (any thread), then its delivery (the room's worker).
common::records::StreamEvent written_event(const common::records::PackedEvent& event, const HandledEvent& handled);
void deliver_rpc(const std::weak_ptr<RoomHandle>& room, common::records::StreamEvent event);
// The written event, or nothing (dropped and counted, with a warning in the log) when one of its map keys
// would be named by more than its bound (common::records::names_within_bound): such a key's text could
// double with every level of keys inside it. Any thread.
std::optional<common::records::StreamEvent> bounded_event(const std::weak_ptr<RoomHandle>& room,
                                                          common::records::StreamEvent event);
// The warning for such an event, also where the room's cipher adds an event.
inline constexpr const char* kKeyBoundText = "dropped a room event whose map key would be named by more than its bound";
// The most bytes a message or user data may have as the room's filter sends it: the event that brings it
// to the other peers (MessageReceived, PeerJoined, PeerChanged) must fit in one frame of their room
// stream, with room left for the event's other members.
inline constexpr std::size_t kMaxPeerValueBytes = common::msgpack::kMaxFrameSize - 1024;
// Why a call cannot reach the other peers: its message or user data, packed and grown by `filter_growth`
// bytes (what a cipher adds), is larger than kMaxPeerValueBytes ("message of {} bytes is larger than a
// room accepts ({} bytes)", or "user_data of ..."); nothing when it fits.
std::optional<std::string> oversized_value(const common::records::Call& call, std::size_t filter_growth);
// The same text for a message or user data ("message" or "user_data") known to pack into `size` bytes, or
// into at least that many ("message of at least {} bytes ...") where its writing stopped at the limit.
std::string oversized_text(const char* what, std::size_t size, bool at_least);

// One application call before it is sent: nothing (go on without sending), the call, or the reason to
// drop it (also the text of oversized_value for what the filter made too large).
base::Result<std::optional<common::records::Call>, std::string> prepare_call(const std::weak_ptr<RoomHandle>& room,
                                                                             RoomFilter& filter,
                                                                             common::records::Call call);

// Every datagram arriving on the room's connection. One the reader refuses is dropped and counted, with a
// warning now and then: the room's datagrams come from its peers, and one peer's bad bytes must not cost
// every other member its connection and the calls in flight on it.
// Runs where the connection hands the datagram up (the pool thread, no lock held); a voice or position
// datagram is delivered in the bytes it came in.
void handle_datagram(const std::weak_ptr<RoomHandle>& room, common::Bytes bytes);
// The channels of the sender's positions that lie within hearing range of the own positions.
std::uint64_t channels_in_range(std::span<const common::Position> header, std::span<const common::Position> own);

}  // namespace brenn::client
