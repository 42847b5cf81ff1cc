// The room's way to the application: the Downstream holding the room's event callback.
#pragma once

#include <memory>
#include <mutex>

#include "brenn/client_lib/room/events.hpp"

namespace brenn::client {

class Downstream {
 public:
  explicit Downstream(EventCallback callback) : callback_(std::make_shared<EventCallback>(std::move(callback))) {}
  // Hands the event to the callback (on the pool thread, never with a room lock held).
  void deliver(RoomEvent event) const {
    std::shared_ptr<EventCallback> callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (callback && *callback) (*callback)(std::move(event));
  }
  // The room has ended: the callback is released (once a delivery in progress is done), and with it what
  // the application waits on. Later events are dropped. Any thread.
  void close() {
    std::shared_ptr<EventCallback> callback;
    std::lock_guard lock(mutex_);
    callback.swap(callback_);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<EventCallback> callback_;
};

inline void deliver_event(const std::shared_ptr<Downstream>& downstream, RoomEvent event) {
  if (downstream) downstream->deliver(std::move(event));
}

}  // namespace brenn::client
