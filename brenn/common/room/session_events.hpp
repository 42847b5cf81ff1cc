// What a room connection's WebTransport session carries, for the room client: the room's messages and the
// socket streams its peers open towards us (each of these headed by its hello) merged into one stream of
// events, and its datagrams, which go straight to a sink of the reader's.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brenn/common/bytes.hpp"
#include "brenn/common/h3/session.hpp"
#include "brenn/common/h3/stream_io.hpp"
#include "brenn/common/records/records.hpp"
#include "brenn/common/room/streams.hpp"

namespace brenn::common {

// A socket stream a peer opened towards us: its session, its hello and the reader standing after it.
struct SocketStreamEvent {
  std::uint64_t session_id = 0;
  records::HelloSocket hello;
  std::shared_ptr<MessageReader> reader;
};
struct MessageEvent {
  std::vector<std::uint8_t> bytes;  // one MessagePack value from the room stream
  bool oversized = false;           // instead, a value larger than a frame may be, skipped (no bytes)
  std::string broken;               // instead, why the room stream cannot be read on (no bytes); the last event
};
using SessionEvent = std::variant<MessageEvent, SocketStreamEvent>;

// The merged events of a room connection: room messages and this session's socket streams, in arrival
// order within each source. Ends (for good) when the connection closes or either source ends or fails.
class SessionEvents {
 public:
  SessionEvents(h3::Session session, std::unique_ptr<MessageReader> room_reader);
  ~SessionEvents();
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // The next event; nothing once the events have ended.
  asio::awaitable<std::optional<SessionEvent>> next();

  // Without waiting: the next queued event, or none with `ended` telling whether any will still come.
  // Taking an event this way cannot lose it to a cancelled wait, which makes it the form for a reader
  // that waits on several sources at once (see set_waker).
  struct Polled {
    std::optional<SessionEvent> event;
    bool ended = false;
  };
  // `messages` false: room messages stay queued (the reader holds them back; the room stream is then no
  // longer read once the few queued here fill up) and the next other event comes, except once the events
  // have ended: what is left is then handed over, messages too, so that the end is seen.
  Polled try_next(bool messages = true);
  // Called on the runtime's thread whenever an event is queued or the events end (one waker; an empty
  // function removes it).
  void set_waker(std::function<void()> waker);
  // Where the session's datagrams go (each one a QUIC datagram, session prefix included): the sink takes
  // them on the runtime's thread as the connection hands them up, after those that arrived before it was
  // installed; while none is, they wait in the session's bounded store (h3::StreamIo::set_datagram_sink).
  // Voice is the bulk of the traffic and needs none of the ordering against the other sources, so it
  // skips their queue and the reader's turn. An empty function removes the sink. Runtime thread.
  void set_datagram_sink(std::function<void(Bytes)> sink);
  // Datagrams dropped from that store when it was full (any thread).
  std::uint64_t datagrams_held_dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<runtime::Runtime> runtime_;
};

// The next socket stream the server hands over, read up to its hello; streams whose hello cannot be read
// are dropped (and released). Nothing once the connection accepts no more streams.
asio::awaitable<std::optional<SocketStreamEvent>> next_socket_stream(h3::UniStreamAcceptor& acceptor,
                                                                     const std::shared_ptr<h3::StreamIo>& io);

}  // namespace brenn::common
