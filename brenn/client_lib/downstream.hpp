// The room's way to the application: the Downstream holding the room's event callback.
#pragma once

#include <memory>

#include "brenn/client_lib/room/events.hpp"

namespace brenn::client {

class Downstream {
 public:
  explicit Downstream(EventCallback callback) : callback_(std::move(callback)) {}
  // Hands the event to the callback (on the pool thread, never with a room lock held).
  void deliver(RoomEvent event) const {
    if (callback_) callback_(std::move(event));
  }

 private:
  EventCallback callback_;
};

inline void deliver_event(const std::shared_ptr<Downstream>& downstream, RoomEvent event) {
  if (downstream) downstream->deliver(std::move(event));
}

}  // namespace brenn::client
