// What the application has been handed but has not read yet, and the bounds past which the room stops
// reading the QUIC streams that bring more. A stream that is not read is not consumed, so QUIC flow
// control makes the sending peer wait; nothing is dropped. Reading (the application taking from its
// queues) lets the room read on.
//
// The application's side counts (any thread); the room's side looks and waits (the pool thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/thread_annotations.hpp"

namespace brenn::client {

// Room events the application has not read: past this the room stops taking messages off its room stream
// (what it learns there for itself, such as peer keys and reconnect tokens, waits with them). Normal
// traffic, events of a few kilobytes read as they come, never meets it.
inline constexpr std::uint64_t kUnreadRoomEventsBound = std::uint64_t{4} << 20;
// Socket messages the application has not read, of one socket: past this the room stops reading that
// socket's stream.
inline constexpr std::uint64_t kUnreadSocketBound = std::uint64_t{1} << 20;
// Socket messages the application has not read, of all of a room's sockets together with the parts of
// messages still arriving: past this the room stops reading every socket stream of the room.
inline constexpr std::uint64_t kUnreadRoomSocketsBound = std::uint64_t{4} << 20;

// Unread room events: a count of bytes with a bound. The room's worker looks before taking a message off
// the room stream, and its listener is called whenever the count falls below the bound.
class UnreadEvents {
 public:
  explicit UnreadEvents(std::uint64_t bound = kUnreadRoomEventsBound) : bound_(bound) {}
  UnreadEvents(const UnreadEvents&) = delete;
  UnreadEvents& operator=(const UnreadEvents&) = delete;

  void add(std::uint64_t n);
  // Calls the listener (after the lock) when the count falls from the bound or above to below it.
  void remove(std::uint64_t n);
  bool over() const;
  std::uint64_t bytes() const;
  // One listener, any thread; an empty function removes it.
  void set_listener(std::function<void()> listener);

 private:
  mutable base::Mutex mutex_;
  const std::uint64_t bound_;
  std::uint64_t bytes_ JORV_GUARDED_BY(mutex_) = 0;
  std::function<void()> listener_ JORV_GUARDED_BY(mutex_);
};

// Unread socket messages of one room, per socket (by the socket's id) and together, with the bytes of
// messages that readers are still putting together. A reader looks before it reads on (may_read) and
// otherwise waits for its waker.
//
// A message still arriving counts towards the room's bound, or a thousand streams each sending most of a
// big message would hold a thousand big messages. So that such parts cannot stop every reader while the
// application has read everything, one reader at a time (the lead) may finish its message past the bound
// once nothing delivered is left unread.
class UnreadSockets {
 public:
  explicit UnreadSockets(std::uint64_t socket_bound = kUnreadSocketBound,
                         std::uint64_t room_bound = kUnreadRoomSocketsBound)
      : socket_bound_(socket_bound), room_bound_(room_bound) {}
  UnreadSockets(const UnreadSockets&) = delete;
  UnreadSockets& operator=(const UnreadSockets&) = delete;

  // The application's queue: a message of the socket entered it, or left it.
  void queued(std::uint32_t socket, std::uint64_t n);
  void taken(std::uint32_t socket, std::uint64_t n);

  // The socket, or the room, is past its bound: where messages cannot wait at the sender (unreliable
  // sockets), new ones are dropped.
  bool full(std::uint32_t socket) const;

  // The readers, each known by a number of its own (new_reader). `partial`: the bytes of its message the
  // reader holds so far. True when it may read on; otherwise a copy of `waker` is kept and called (any
  // thread, once) when something changes.
  std::uint64_t new_reader();
  bool may_read(std::uint64_t reader, std::uint32_t socket, std::uint64_t partial, const std::function<void()>& waker);
  // The reader's message grew by n bytes.
  void assembling(std::uint64_t n);
  // The reader lets go of the n bytes of its message (delivered, when they enter the queue right after,
  // or dropped) and of the lead.
  void assembled(std::uint64_t reader, std::uint64_t n);

  // For tests and dumps.
  std::uint64_t queued_bytes() const;
  std::uint64_t assembling_bytes() const;

 private:
  std::vector<std::function<void()>> take_waiters_locked() JORV_REQUIRES(mutex_);
  static void wake(std::vector<std::function<void()>> waiters);

  mutable base::Mutex mutex_;
  const std::uint64_t socket_bound_;
  const std::uint64_t room_bound_;
  // Queued bytes by socket id; no zero entries.
  std::map<std::uint32_t, std::uint64_t> per_socket_ JORV_GUARDED_BY(mutex_);
  std::uint64_t queued_ JORV_GUARDED_BY(mutex_) = 0;
  std::uint64_t assembling_ JORV_GUARDED_BY(mutex_) = 0;
  std::uint64_t next_reader_ JORV_GUARDED_BY(mutex_) = 0;
  std::optional<std::uint64_t> lead_ JORV_GUARDED_BY(mutex_);
  std::vector<std::function<void()>> waiters_ JORV_GUARDED_BY(mutex_);
};

}  // namespace brenn::client
