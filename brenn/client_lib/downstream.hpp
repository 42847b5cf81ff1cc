// The room's way to the application: the Downstream holding the room's event callback.
#pragma once

#include <memory>

#include "base/thread_annotations.hpp"
#include "brenn/client_lib/room/events.hpp"
#include "brenn/client_lib/room/unread.hpp"

namespace brenn::client {

class Downstream {
 public:
  // `events`, `sockets`: what the application has not read of the room events and of the socket messages
  // the callback was given; the room reads its streams against them. None: the callback takes everything
  // at once (it keeps nothing unread, or it bounds what it keeps itself).
  explicit Downstream(EventCallback callback, std::shared_ptr<UnreadEvents> events = nullptr,
                      std::shared_ptr<UnreadSockets> sockets = nullptr)
      : callback_(std::make_shared<EventCallback>(std::move(callback))), unread_events_(std::move(events)),
        unread_sockets_(std::move(sockets)) {}
  const std::shared_ptr<UnreadEvents>& unread_events() const { return unread_events_; }
  const std::shared_ptr<UnreadSockets>& unread_sockets() const { return unread_sockets_; }
  // Hands the event to the callback (on the pool thread, never with a room lock held).
  void deliver(RoomEvent event) const {
    std::shared_ptr<EventCallback> callback;
    {
      base::MutexLock lock(mutex_);
      callback = callback_;
    }
    if (callback && *callback) (*callback)(std::move(event));
  }
  // The room has ended: the callback is released (once a delivery in progress is done), and with it what
  // the application waits on. Later events are dropped. Any thread.
  void close() {
    std::shared_ptr<EventCallback> callback;
    base::MutexLock lock(mutex_);
    callback.swap(callback_);
  }

 private:
  mutable base::Mutex mutex_;
  std::shared_ptr<EventCallback> callback_ JORV_GUARDED_BY(mutex_);
  const std::shared_ptr<UnreadEvents> unread_events_;    // fixed
  const std::shared_ptr<UnreadSockets> unread_sockets_;  // fixed
};

inline void deliver_event(const std::shared_ptr<Downstream>& downstream, RoomEvent event) {
  if (downstream) downstream->deliver(std::move(event));
}

}  // namespace brenn::client
