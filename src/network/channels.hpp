// The channels between a room's event callback (on the pool thread) and the awaitables of the Python
// room (on the caller's asyncio loop):
//
//   Queue<T>   unbounded, any number of senders, one receiving side that any number of stream objects
//              share; waiting readers are served first come, first served, each item goes to exactly one.
//   Watch<T>   a single value whose readers can wait for the next change.
//
// Neither ever blocks a sender. Callbacks of waiting readers run on the sending thread, after every lock
// has been released; a reader that must not run there (anything touching Python) posts its work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace jorv::network {

// ---------------------------------------------------------------------------------------------------------
// Queue

// What a state gives up under its lock (a withdrawn waiter, the items left when the last receiver goes) is
// moved into a local declared before the lock, so that it is destroyed after the mutex is released.
// Destroying a waiter or an item runs arbitrary code: a coroutine frame's destructors, the release of a
// Python object (which takes the GIL; no module lock may be held then), or the drop of a sender or
// receiver that calls back into this state (the mutex is not recursive). The same holds for waiters,
// which are always called outside the lock.
template <class T>
class QueueState {
 public:
  // Called with the item, or with nothing once the queue is closed (every sender gone) and drained.
  using Waiter = std::function<void(std::optional<T>)>;

  // Delivers the item to the first waiting reader, or queues it; drops it when no receiver is left.
  void push(T item) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0) return;
      if (waiters_.empty()) {
        items_.push_back(std::move(item));
        return;
      }
      waiter = std::move(waiters_.front().second);
      waiters_.pop_front();
    }
    waiter(std::optional<T>(std::move(item)));
  }

  // Hands the next item (or the end) to `waiter`, at once when one is ready; otherwise queues the waiter
  // and returns its ticket for cancel(). Returns 0 when the waiter already ran.
  std::uint64_t receive(Waiter waiter) {
    std::optional<T> ready;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        ready.emplace(std::move(items_.front()));
        items_.pop_front();
      } else if (senders_ != 0) {
        const std::uint64_t ticket = ++next_ticket_;
        waiters_.emplace_back(ticket, std::move(waiter));
        return ticket;
      }
    }
    waiter(std::move(ready));
    return 0;
  }

  // What take_or_wait found: an item, or the ticket of the queued waiter, or neither (closed and drained).
  struct Taken {
    std::optional<T> item;
    std::uint64_t ticket = 0;
  };

  // Takes the next item when one is queued; otherwise queues `waiter` as receive() does, unless the queue
  // is closed and drained. The waiter never runs here: a caller on the reader's own thread settles a ready
  // item in place.
  Taken take_or_wait(Waiter waiter) {
    Taken taken;
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      taken.item.emplace(std::move(items_.front()));
      items_.pop_front();
    } else if (senders_ != 0) {
      taken.ticket = ++next_ticket_;
      waiters_.emplace_back(taken.ticket, std::move(waiter));
    }
    return taken;
  }

  // Withdraws a waiting reader; false when it has already been served (or never waited).
  bool cancel(std::uint64_t ticket) {
    Waiter dropped;  // before the lock: destroyed after unlocking
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == ticket) {
        dropped = std::move(it->second);
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    std::deque<std::pair<std::uint64_t, Waiter>> ended;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ != 0) return;
      // Closed: waiting readers can only be waiting on an empty queue; each learns of the end.
      ended.swap(waiters_);
    }
    for (auto& w : ended) w.second(std::nullopt);
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }
  void remove_receiver() {
    std::deque<T> dropped;  // before the lock: the items are destroyed after unlocking
    std::lock_guard lock(mutex_);
    if (--receivers_ == 0) dropped.swap(items_);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::deque<std::pair<std::uint64_t, Waiter>> waiters_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::uint64_t next_ticket_ = 0;
};

// A sending end. Copies are further senders; the queue closes when the last one goes.
template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->remove_sender();
  }
  void send(T item) const {
    if (state_) state_->push(std::move(item));
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

// The receiving side; shared (by reference) among every stream object of one queue. When it goes, items
// still queued are dropped and later sends are discarded.
template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) { state_->add_receiver(); }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { state_->remove_receiver(); }

  std::uint64_t receive(typename QueueState<T>::Waiter waiter) { return state_->receive(std::move(waiter)); }
  typename QueueState<T>::Taken take_or_wait(typename QueueState<T>::Waiter waiter) {
    return state_->take_or_wait(std::move(waiter));
  }
  bool cancel(std::uint64_t ticket) { return state_->cancel(ticket); }
  std::size_t queued() const { return state_->queued(); }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
struct QueuePair {
  QueueSender<T> sender;
  std::shared_ptr<QueueReceiver<T>> receiver;
};

template <class T>
QueuePair<T> make_queue() {
  auto state = std::make_shared<QueueState<T>>();
  return QueuePair<T>{QueueSender<T>(state), std::make_shared<QueueReceiver<T>>(state)};
}

// ---------------------------------------------------------------------------------------------------------
// Watch

template <class T>
class WatchState {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  struct Snapshot {
    T value;
    std::uint64_t version;
    bool sender_alive;
  };
  Snapshot read() const {
    std::lock_guard lock(mutex_);
    return Snapshot{value_, version_, sender_alive_};
  }

  void set(T value) {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
      woken = take_waiters();
    }
    for (auto& w : woken) w();
  }

  // Runs `fn` once the version differs from `seen` or the sender is gone (at once when that is already
  // so, returning 0); otherwise returns a ticket for cancel().
  std::uint64_t wait_changed(std::uint64_t seen, std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (version_ == seen && sender_alive_) {
        const std::uint64_t ticket = ++next_ticket_;
        waiters_.emplace_back(ticket, std::move(fn));
        return ticket;
      }
    }
    fn();
    return 0;
  }

  void cancel(std::uint64_t ticket) {
    std::function<void()> dropped;  // before the lock: destroyed after unlocking (see QueueState)
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == ticket) {
        dropped = std::move(it->second);
        waiters_.erase(it);
        return;
      }
    }
  }

  void close_sender() {
    std::vector<std::function<void()>> woken;
    {
      std::lock_guard lock(mutex_);
      sender_alive_ = false;
      woken = take_waiters();
    }
    for (auto& w : woken) w();
  }

 private:
  std::vector<std::function<void()>> take_waiters() {
    std::vector<std::function<void()>> out;
    out.reserve(waiters_.size());
    for (auto& w : waiters_) out.push_back(std::move(w.second));
    waiters_.clear();
    return out;
  }

  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool sender_alive_ = true;
  std::uint64_t next_ticket_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// The one writer of a watch; readers see the watch closed once it is gone.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& other) noexcept = default;
  ~WatchSender() {
    if (state_) state_->close_sender();
  }
  void set(T value) const { state_->set(std::move(value)); }

 private:
  std::shared_ptr<WatchState<T>> state_;
};

template <class T>
struct WatchPair {
  std::shared_ptr<WatchSender<T>> sender;
  std::shared_ptr<WatchState<T>> receiver;
};

template <class T>
WatchPair<T> make_watch(T initial) {
  auto state = std::make_shared<WatchState<T>>(std::move(initial));
  return WatchPair<T>{std::make_shared<WatchSender<T>>(state), state};
}

}  // namespace jorv::network
