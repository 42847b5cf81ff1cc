#include "src/room/call_order.hpp"

#include <utility>

namespace jorv {

void CallOrder::send(brenn::client::RoomHandle& room, Command command) {
  base::MutexLock lock(mutex_);
  if (room.closing()) {
    room.send_command(std::move(command));
    return;
  }
  send_or_queue(room, std::move(command));
}

void CallOrder::close(brenn::client::RoomHandle& room, Command command) {
  base::MutexLock lock(mutex_);
  // Under the order's lock: a send that queues behind a packing call either saw the room open and is in
  // the queue ahead of the Close, or sees it closing and is counted.
  room.mark_closing();
  send_or_queue(room, std::move(command));
}

void CallOrder::send_or_queue(brenn::client::RoomHandle& room, Command command) {
  if (waiting_.empty()) {
    room.send_command(std::move(command));
    return;
  }
  auto place = std::make_shared<Place>();
  place->command = std::move(command);
  place->filled = true;
  waiting_.push_back(std::move(place));
}

std::shared_ptr<CallOrder::Place> CallOrder::reserve(const brenn::client::RoomHandle& room) {
  auto place = std::make_shared<Place>();
  base::MutexLock lock(mutex_);
  if (room.closing()) return nullptr;
  waiting_.push_back(place);
  return place;
}

void CallOrder::fill(brenn::client::RoomHandle& room, const std::shared_ptr<Place>& place,
                     std::optional<Command> command) {
  base::MutexLock lock(mutex_);
  place->command = std::move(command);
  place->filled = true;
  while (!waiting_.empty() && waiting_.front()->filled) {
    if (waiting_.front()->command) room.send_command_made_before_close(std::move(*waiting_.front()->command));
    waiting_.pop_front();
  }
}

}  // namespace jorv
