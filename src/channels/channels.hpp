// The channels between a room's event callback (on the pool thread) and the awaitables of the Python
// room (on the caller's asyncio loop):
//
//   Queue<T>   unbounded or bounded (dropping its oldest), any number of senders, one receiving side that
//              any number of stream objects share; waiting readers are served first come, first served,
//              each item goes to exactly one, a reader that stops waiting loses no item, and items are
//              handed over one at a time in the order they came.
//   Watch<T>   a single value whose readers can wait for the next change.
//
// A queue may be given a meter (QueueMeter<T>) that is told of every item that enters and of every item
// that leaves it, however it leaves: what waits there unread is what the room reads its streams against.
//
// Neither ever blocks a sender. Callbacks of waiting readers run on the sending thread, after every lock
// has been released; a reader that must not run there (anything touching Python) posts its work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"

namespace jorv::channels {

// ---------------------------------------------------------------------------------------------------------
// Queue

// What a state gives up under its lock (a withdrawn waiter, an item dropped to make room, the items left
// when the last receiver goes) is moved into a local declared before the lock, so that it is destroyed
// after the mutex is released. Destroying a waiter or an item runs arbitrary code: a coroutine frame's
// destructors, the release of a Python object (which takes the GIL; no module lock may be held then), or
// the drop of a sender or receiver that calls back into this state (the mutex is not recursive). The same
// holds for waiters, which are always called outside the lock.
//
// Two kinds of readers wait here. A hand-over reader (receive) is given its item on the sending thread. A
// woken reader (take_or_wait) is only told that an item is there for it: it holds a claim on one queued
// item and takes the front item itself later, on its own thread, with take_claimed(). Until it does, the
// item stays in the queue, so a reader that is cancelled between its wake and its take (an asyncio task
// whose future is cancelled, or whose result came too late) gives back nothing but its claim, which
// withdraw() passes on to the next waiting reader; the item keeps its place and the order holds. Items
// leave only from the front, and never so many that the claims outnumber the queued items.
//
// A woken reader's item may take long to hand over (a large message turned into Python objects on another
// thread), its reader may still end without handing it (cancelled meanwhile), and readers on several
// threads take and hand over at the same time. So taking is a turn: a reader that took an item holds it
// until the item is handed over or goes back to the front (QueueTurn), and nobody takes meanwhile; a
// claimed reader that comes then gives up its claim and waits again. Readers are thereby handed the items
// in the order they came, whatever each item's hand-over costs. A claim holds back no other reader: one
// whose reader never comes (its loop closed without cancelling it) keeps one item's place only.
// Told of every item that enters a queue and of every item that leaves it (taken by a reader, dropped to
// make room, or dropped with the last receiver), each exactly once and an item's leaving after its
// entering. `entered` runs under the queue's lock: it only counts (no waiting, no call back into the
// queue, no GIL). `left` runs after the lock is released, on the thread that took or dropped the
// item, and may wake others.
template <class T>
class QueueMeter {
 public:
  virtual ~QueueMeter() = default;
  virtual void entered(const T& item) = 0;
  virtual void left(const T& item) = 0;
};

template <class T>
class QueueState;

// The turn of a reader that took an item. It ends when the holder says so or goes: the item was handed
// over (or dropped), and the next reader may take; or the item goes back to the front of the queue.
template <class T>
class QueueTurn {
 public:
  QueueTurn() = default;
  explicit QueueTurn(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  QueueTurn(QueueTurn&& other) noexcept : state_(std::move(other.state_)) {}
  QueueTurn& operator=(QueueTurn&& other) noexcept {
    if (this != &other) {
      end();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueTurn(const QueueTurn&) = delete;
  QueueTurn& operator=(const QueueTurn&) = delete;
  ~QueueTurn() { end(); }

  explicit operator bool() const { return state_ != nullptr; }
  // The item was handed over, or dropped.
  void end() {
    if (auto state = std::exchange(state_, nullptr)) state->end_turn();
  }
  // The item was not handed over: it goes back in front of every queued item.
  void give_back(T item) {
    if (auto state = std::exchange(state_, nullptr)) state->give_back(std::move(item));
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

// What take_or_wait or take_claimed found: an item with its turn, or the ticket of the queued waiter, or
// neither (closed and drained; for take_claimed, no claim).
template <class T>
struct QueueTaken {
  std::optional<T> item;
  std::uint64_t ticket = 0;
  QueueTurn<T> turn;  // with the item
};

template <class T>
class QueueState : public std::enable_shared_from_this<QueueState<T>> {
 public:
  // Called with the item, or with nothing once the queue is closed (every sender gone) and drained.
  using Waiter = std::function<void(std::optional<T>)>;
  // Called once the woken reader may look again: an item is claimed for it, or the queue closed.
  using Wake = std::function<void()>;

  // `capacity` 0: unbounded. Otherwise a push onto a full queue first drops the oldest item.
  explicit QueueState(std::size_t capacity = 0, std::shared_ptr<QueueMeter<T>> meter = nullptr)
      : capacity_(capacity), meter_(std::move(meter)) {}

  // Queues the item and serves the first waiting reader; drops it when no receiver is left, or once the
  // queue is closed (from a sender that does not keep it open, QueueSideSender).
  void push(T item) JORV_EXCLUDES(mutex_) {
    std::optional<T> dropped;  // before the lock: destroyed after unlocking
    std::vector<Served> served;
    {
      base::MutexLock lock(mutex_);
      if (receivers_ == 0 || senders_ == 0) return;
      if (capacity_ != 0 && items_.size() >= capacity_) {
        // The front item may be claimed by a woken reader: it takes the next one instead, and the count of
        // items stays at the capacity, so the claims never outnumber them.
        dropped.emplace(std::move(items_.front()));
        items_.pop_front();
        ++dropped_count_;
      }
      if (meter_) meter_->entered(item);
      items_.push_back(std::move(item));
      served = serve_locked();
    }
    if (dropped) left(*dropped);
    run(served);
  }

  // Hands the next item (or the end) to `waiter`, at once when one is ready; otherwise queues the waiter
  // and returns its ticket for withdraw(). Returns 0 when the waiter already ran.
  std::uint64_t receive(Waiter waiter) JORV_EXCLUDES(mutex_) {
    std::optional<T> ready;
    {
      base::MutexLock lock(mutex_);
      if (takeable_locked()) {
        ready.emplace(take_front_locked());
      } else if (senders_ != 0 || taking_) {
        const std::uint64_t ticket = ++next_ticket_;
        waiting_.push_back(Waiting{ticket, std::move(waiter), {}});
        return ticket;
      }
    }
    if (ready) left(*ready);
    waiter(std::move(ready));
    return 0;
  }

  // Takes the front item, with the turn, when the turn is free; otherwise queues `wake` (run on the
  // sending thread, outside every lock) and returns its ticket, unless the queue is closed and drained.
  QueueTaken<T> take_or_wait(Wake wake) JORV_EXCLUDES(mutex_) {
    QueueTaken<T> taken;
    {
      base::MutexLock lock(mutex_);
      if (takeable_locked()) {
        taken.item.emplace(take_front_locked());
        taking_ = true;
      } else if (senders_ != 0 || taking_) {
        taken.ticket = ++next_ticket_;
        waiting_.push_back(Waiting{taken.ticket, {}, std::move(wake)});
      }
    }
    if (taken.item) {
      taken.turn = QueueTurn<T>(this->shared_from_this());
      left(*taken.item);
    }
    return taken;
  }

  // The reader of `ticket` was woken: takes the front item on its claim, with the turn. Nothing when it
  // holds no claim (it was woken by the close, or it withdrew) or another reader holds the turn (the claim
  // is given up): it looks again with take_or_wait.
  QueueTaken<T> take_claimed(std::uint64_t ticket) JORV_EXCLUDES(mutex_) {
    QueueTaken<T> taken;
    {
      base::MutexLock lock(mutex_);
      if (claims_.erase(ticket) == 0 || taking_) return taken;
      taken.item.emplace(take_front_locked());
      taking_ = true;
    }
    taken.turn = QueueTurn<T>(this->shared_from_this());
    left(*taken.item);
    return taken;
  }

  // Withdraws a reader that no longer waits: a queued waiter leaves the queue (true); a woken reader's
  // claim goes to the next waiting reader (false, as for a reader already served or unknown). Safe to call
  // more than once for a ticket.
  bool withdraw(std::uint64_t ticket) JORV_EXCLUDES(mutex_) {
    Waiting dropped;  // before the lock: destroyed after unlocking
    std::vector<Served> served;
    {
      base::MutexLock lock(mutex_);
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->ticket == ticket) {
          dropped = std::move(*it);
          waiting_.erase(it);
          return true;
        }
      }
      if (claims_.erase(ticket) == 0) return false;
      served = serve_locked();
    }
    run(served);
    return false;
  }

  std::size_t queued() const JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return items_.size();
  }
  // Items dropped from the front of a full queue.
  std::uint64_t dropped() const JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return dropped_count_;
  }

  void add_sender() JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    ++senders_;
  }
  void remove_sender() JORV_EXCLUDES(mutex_) {
    std::vector<Served> served;
    {
      base::MutexLock lock(mutex_);
      if (--senders_ != 0) return;
      // Closed: once the turn is free and the items are gone, each waiting reader learns of the end (a woken
      // reader without a claim looks again and finds it).
      served = serve_locked();
    }
    run(served);
  }
  void add_receiver() JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    ++receivers_;
  }
  void remove_receiver() JORV_EXCLUDES(mutex_) {
    std::deque<T> dropped;  // before the lock: the items are destroyed after unlocking
    {
      base::MutexLock lock(mutex_);
      if (--receivers_ == 0) dropped.swap(items_);
    }
    for (const T& item : dropped) left(item);
  }

 private:
  struct Waiting {
    std::uint64_t ticket = 0;
    Waiter handover;  // a hand-over reader, or
    Wake wake;        // a woken one
  };
  // A reader served under the lock, to be called after it.
  struct Served {
    Waiting waiting;
    std::optional<T> item;
    void run() {
      if (waiting.handover) {
        waiting.handover(std::move(item));
      } else if (waiting.wake) {
        waiting.wake();
      }
    }
  };

  // Whether a new reader may take the front item now.
  bool takeable_locked() const JORV_REQUIRES(mutex_) { return !taking_ && items_.size() > claims_.size(); }

  // Outside the lock.
  void left(const T& item) {
    if (meter_) meter_->left(item);
  }

  T take_front_locked() JORV_REQUIRES(mutex_) {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // While nobody holds the turn, the waiting readers in their order, one for each item free of claims: a
  // hand-over reader takes it, a woken one claims it. Once the queue is closed, the readers left waiting
  // learn of the end (the items left are claimed by others).
  std::vector<Served> serve_locked() JORV_REQUIRES(mutex_) {
    std::vector<Served> served;
    if (taking_) return served;
    while (!waiting_.empty() && items_.size() > claims_.size()) {
      Served s{std::move(waiting_.front()), std::nullopt};
      waiting_.pop_front();
      if (s.waiting.handover) {
        s.item.emplace(take_front_locked());
      } else {
        claims_.insert(s.waiting.ticket);
      }
      served.push_back(std::move(s));
    }
    if (senders_ == 0) {
      for (auto& w : waiting_) served.push_back(Served{std::move(w), std::nullopt});
      waiting_.clear();
    }
    return served;
  }

  // Outside the lock.
  void run(std::vector<Served>& served) {
    for (auto& s : served) {
      if (s.item) left(*s.item);
      s.run();
    }
  }

  // QueueTurn's ends.
  friend class QueueTurn<T>;
  void end_turn() JORV_EXCLUDES(mutex_) {
    std::vector<Served> served;
    {
      base::MutexLock lock(mutex_);
      taking_ = false;
      served = serve_locked();
    }
    run(served);
  }
  // Puts the item back in front of every queued item and serves the first waiting reader; dropped when no
  // receiver is left.
  void give_back(T item) JORV_EXCLUDES(mutex_) {
    std::optional<T> dropped;  // before the lock: destroyed after unlocking
    std::vector<Served> served;
    {
      base::MutexLock lock(mutex_);
      taking_ = false;
      if (receivers_ == 0) {
        dropped.emplace(std::move(item));
        return;
      }
      if (meter_) meter_->entered(item);  // it left when the reader took it
      items_.push_front(std::move(item));
      served = serve_locked();
    }
    run(served);
  }

  mutable base::Mutex mutex_;
  const std::size_t capacity_;                  // fixed at construction, as is the meter
  const std::shared_ptr<QueueMeter<T>> meter_;
  std::deque<T> items_ JORV_GUARDED_BY(mutex_);
  std::deque<Waiting> waiting_ JORV_GUARDED_BY(mutex_);
  std::unordered_set<std::uint64_t> claims_ JORV_GUARDED_BY(mutex_);  // tickets of woken readers not yet taken
  bool taking_ JORV_GUARDED_BY(mutex_) = false;                       // a reader holds the turn
  std::size_t senders_ JORV_GUARDED_BY(mutex_) = 0;
  std::size_t receivers_ JORV_GUARDED_BY(mutex_) = 0;
  std::uint64_t next_ticket_ JORV_GUARDED_BY(mutex_) = 0;
  std::uint64_t dropped_count_ JORV_GUARDED_BY(mutex_) = 0;
};

template <class T>
class QueueSideSender;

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
  // A sender that does not keep the queue open.
  QueueSideSender<T> side() const { return QueueSideSender<T>(state_); }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

// Sends into a queue while its senders keep it open, and drops what comes after: something that merely
// joins the senders' stream (and may outlive them) does not hold its readers' end back.
template <class T>
class QueueSideSender {
 public:
  explicit QueueSideSender(const std::shared_ptr<QueueState<T>>& state) : state_(state) {}
  void send(T item) const {
    if (auto state = state_.lock()) state->push(std::move(item));
  }

 private:
  std::weak_ptr<QueueState<T>> state_;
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
  QueueTaken<T> take_or_wait(typename QueueState<T>::Wake wake) { return state_->take_or_wait(std::move(wake)); }
  QueueTaken<T> take_claimed(std::uint64_t ticket) { return state_->take_claimed(ticket); }
  bool withdraw(std::uint64_t ticket) { return state_->withdraw(ticket); }
  std::size_t queued() const { return state_->queued(); }
  std::uint64_t dropped() const { return state_->dropped(); }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
struct QueuePair {
  QueueSender<T> sender;
  std::shared_ptr<QueueReceiver<T>> receiver;
};

// `capacity` 0: unbounded; otherwise a full queue drops its oldest item for a new one. `meter`: told of
// what enters and leaves.
template <class T>
QueuePair<T> make_queue(std::size_t capacity = 0, std::shared_ptr<QueueMeter<T>> meter = nullptr) {
  auto state = std::make_shared<QueueState<T>>(capacity, std::move(meter));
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
  Snapshot read() const JORV_EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return Snapshot{value_, version_, sender_alive_};
  }

  void set(T value) JORV_EXCLUDES(mutex_) {
    std::vector<std::function<void()>> woken;
    {
      base::MutexLock lock(mutex_);
      value_ = std::move(value);
      ++version_;
      woken = take_waiters();
    }
    for (auto& w : woken) w();
  }

  // Sets the value unless `keep(current value)` says the current one stands; returns whether it was set.
  template <class Keep>
  bool set_unless(T value, Keep keep) JORV_EXCLUDES(mutex_) {
    std::vector<std::function<void()>> woken;
    {
      base::MutexLock lock(mutex_);
      if (keep(value_)) return false;
      value_ = std::move(value);
      ++version_;
      woken = take_waiters();
    }
    for (auto& w : woken) w();
    return true;
  }

  // Runs `fn` once the version differs from `seen` or the sender is gone (at once when that is already
  // so, returning 0); otherwise returns a ticket for cancel().
  std::uint64_t wait_changed(std::uint64_t seen, std::function<void()> fn) JORV_EXCLUDES(mutex_) {
    {
      base::MutexLock lock(mutex_);
      if (version_ == seen && sender_alive_) {
        const std::uint64_t ticket = ++next_ticket_;
        waiters_.emplace_back(ticket, std::move(fn));
        return ticket;
      }
    }
    fn();
    return 0;
  }

  void cancel(std::uint64_t ticket) JORV_EXCLUDES(mutex_) {
    std::function<void()> dropped;  // before the lock: destroyed after unlocking (see QueueState)
    base::MutexLock lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == ticket) {
        dropped = std::move(it->second);
        waiters_.erase(it);
        return;
      }
    }
  }

  void close_sender() JORV_EXCLUDES(mutex_) {
    std::vector<std::function<void()>> woken;
    {
      base::MutexLock lock(mutex_);
      sender_alive_ = false;
      woken = take_waiters();
    }
    for (auto& w : woken) w();
  }

 private:
  std::vector<std::function<void()>> take_waiters() JORV_REQUIRES(mutex_) {
    std::vector<std::function<void()>> out;
    out.reserve(waiters_.size());
    for (auto& w : waiters_) out.push_back(std::move(w.second));
    waiters_.clear();
    return out;
  }

  mutable base::Mutex mutex_;
  T value_ JORV_GUARDED_BY(mutex_);
  std::uint64_t version_ JORV_GUARDED_BY(mutex_) = 0;
  bool sender_alive_ JORV_GUARDED_BY(mutex_) = true;
  std::uint64_t next_ticket_ JORV_GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_ JORV_GUARDED_BY(mutex_);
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
  template <class Keep>
  bool set_unless(T value, Keep keep) const {
    return state_->set_unless(std::move(value), std::move(keep));
  }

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

}  // namespace jorv::channels
