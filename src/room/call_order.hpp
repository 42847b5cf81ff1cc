// The program's commands to a room in the order it made them, also while one of its calls is still being
// packed on the conversion thread: the commands made after that call wait here until it is sent (or
// dropped), then follow it.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "base/thread_annotations.hpp"
#include "brenn/client_lib/room/handle.hpp"

namespace jorv {

class CallOrder {
 public:
  using Command = brenn::client::RoomCommand;
  // A call's place in the order while it is packed elsewhere.
  struct Place {
    std::optional<Command> command;
    bool filled = false;
  };

  // Any thread. Sends the command now, or queues it behind a call still being packed. Once the room is
  // closing, a command goes straight to the room, which counts a call as discarded at once.
  void send(brenn::client::RoomHandle& room, Command command) JORV_EXCLUDES(mutex_);
  // Any thread. The program closes the room: from now on its sends are refused or counted at once, while
  // the Close (or Release) itself follows the calls made before it, a call still being packed among them.
  void close(brenn::client::RoomHandle& room, Command command) JORV_EXCLUDES(mutex_);
  // Any thread. A call whose packing goes on elsewhere takes its place in the order now; none (nullptr)
  // once the room is closing, where the caller counts the call as discarded instead.
  std::shared_ptr<Place> reserve(const brenn::client::RoomHandle& room) JORV_EXCLUDES(mutex_);
  // Any thread. The packing of the call at `place` has ended: the call (nothing, when it was dropped) goes
  // out, and with it every command behind it that no longer waits for another.
  void fill(brenn::client::RoomHandle& room, const std::shared_ptr<Place>& place, std::optional<Command> command)
      JORV_EXCLUDES(mutex_);

 private:
  // Sends the command now when nothing waits ahead of it, else queues it at the back.
  void send_or_queue(brenn::client::RoomHandle& room, Command command) JORV_REQUIRES(mutex_);

  // Held while commands go into the room's channel, so that none overtakes another; taken with or without
  // the GIL, and never held while waiting for it. The channel's own lock is taken inside it.
  base::Mutex mutex_;
  std::deque<std::shared_ptr<Place>> waiting_ JORV_GUARDED_BY(mutex_);
};

}  // namespace jorv
