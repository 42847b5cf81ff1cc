#include "brenn/client_lib/room/unread.hpp"

#include <algorithm>
#include <utility>

namespace brenn::client {

// ---- room events ------------------------------------------------------------------------------------------

void UnreadEvents::add(std::uint64_t n) {
  base::MutexLock lock(mutex_);
  bytes_ += n;
}

void UnreadEvents::remove(std::uint64_t n) {
  std::function<void()> listener;
  {
    base::MutexLock lock(mutex_);
    const bool was_over = bytes_ >= bound_;
    bytes_ -= std::min(n, bytes_);
    if (was_over && bytes_ < bound_) listener = listener_;
  }
  if (listener) listener();
}

bool UnreadEvents::over() const {
  base::MutexLock lock(mutex_);
  return bytes_ >= bound_;
}

std::uint64_t UnreadEvents::bytes() const {
  base::MutexLock lock(mutex_);
  return bytes_;
}

void UnreadEvents::set_listener(std::function<void()> listener) {
  std::function<void()> old;  // released after the lock: it may hold anything
  base::MutexLock lock(mutex_);
  old = std::exchange(listener_, std::move(listener));
}

// ---- sockets ----------------------------------------------------------------------------------------------

std::vector<std::function<void()>> UnreadSockets::take_waiters_locked() { return std::exchange(waiters_, {}); }

void UnreadSockets::wake(std::vector<std::function<void()>> waiters) {
  for (auto& w : waiters) w();
}

void UnreadSockets::queued(std::uint32_t socket, std::uint64_t n) {
  base::MutexLock lock(mutex_);
  per_socket_[socket] += n;
  queued_ += n;
}

void UnreadSockets::taken(std::uint32_t socket, std::uint64_t n) {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock lock(mutex_);
    auto it = per_socket_.find(socket);
    if (it != per_socket_.end()) {
      it->second -= std::min(n, it->second);
      if (it->second == 0) per_socket_.erase(it);
    }
    queued_ -= std::min(n, queued_);
    woken = take_waiters_locked();
  }
  wake(std::move(woken));
}

bool UnreadSockets::full(std::uint32_t socket) const {
  base::MutexLock lock(mutex_);
  const auto it = per_socket_.find(socket);
  return (it != per_socket_.end() && it->second >= socket_bound_) || queued_ + assembling_ >= room_bound_;
}

std::uint64_t UnreadSockets::new_reader() {
  base::MutexLock lock(mutex_);
  return ++next_reader_;
}

bool UnreadSockets::may_read(std::uint64_t reader, std::uint32_t socket, std::uint64_t partial,
                             const std::function<void()>& waker) {
  base::MutexLock lock(mutex_);
  if (lead_ == reader) return true;
  const auto it = per_socket_.find(socket);
  const bool socket_open = it == per_socket_.end() || it->second < socket_bound_;
  if (socket_open && queued_ + assembling_ < room_bound_) return true;
  // Past the room's bound with every delivered message read: what holds the bound is parts of messages,
  // which only their own readers can finish. One of them goes on.
  if (partial > 0 && queued_ == 0 && !lead_) {
    lead_ = reader;
    return true;
  }
  waiters_.push_back(waker);
  return false;
}

void UnreadSockets::assembling(std::uint64_t n) {
  base::MutexLock lock(mutex_);
  assembling_ += n;
}

void UnreadSockets::assembled(std::uint64_t reader, std::uint64_t n) {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock lock(mutex_);
    assembling_ -= std::min(n, assembling_);
    if (lead_ == reader) lead_.reset();
    // A reader waits only while the room or its socket is past a bound; a message delivered adds to the
    // queue what it took from the parts, so only the lead's going, or a part dropped, can let one go on.
    if (!waiters_.empty()) woken = take_waiters_locked();
  }
  wake(std::move(woken));
}

std::uint64_t UnreadSockets::queued_bytes() const {
  base::MutexLock lock(mutex_);
  return queued_;
}

std::uint64_t UnreadSockets::assembling_bytes() const {
  base::MutexLock lock(mutex_);
  return assembling_;
}

}  // namespace brenn::client
