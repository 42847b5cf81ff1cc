// A hand-over list from any number of producer threads to one consumer thread that sleeps in an event loop
// of its own (an asyncio loop): producers push items without locking and write an eventfd only when the list
// was empty and the consumer asleep; the consumer watches the eventfd and, when it is readable, drains
// everything pushed so far, in pushing order. A wake already on its way covers every item pushed before the
// drain, so a burst of items costs one wake.
//
// The eventfd is read before the list is taken: an item pushed after the taking finds the list empty and
// writes the eventfd again, so nothing is left behind; at worst a drain finds the list empty.
//
// A consumer that has drained is awake: it goes on to work through what it took (the tasks the items woke),
// and items pushed meanwhile write nothing. Before it sleeps it calls rest(), which says whether items came
// while it was awake; it drains those with drain_awake() (and is awake again). Without that, a consumer
// busy with one item would be woken afresh for each item that comes while it works, one eventfd write and
// read and one more turn of its loop each. The push's taking of the list and its look at `awake_` and
// rest()'s clearing of `awake_` and its look at the list are each ordered sequentially consistent, so that
// one of the two sides sees the other: either the push finds the consumer asleep and writes, or rest()
// finds the item.
//
// A producer that is a runtime's thread puts its write off to the end of its round of handlers
// (round_end.hpp): the items it pushes within one round, for many rooms, cost one write, where a consumer
// quicker than the producer would be woken for each. Where that thread waits in its io_uring, the write is
// submitted with the enter that starts the wait (no call of its own). A push from any other thread that
// finds such a write put off makes it at once, for its own item as well.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "brenn/common/runtime/round_end.hpp"

namespace jorv::channels {

template <class T>
class WakeList final : public brenn::common::runtime::RoundEndTask, public std::enable_shared_from_this<WakeList<T>> {
 public:
  // The list and its eventfd; nullptr when no eventfd can be made (errno tells why).
  static std::shared_ptr<WakeList> create() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<WakeList>(new WakeList(fd));
  }
  // Items never drained are destroyed with the list, on the thread that lets go of it last.
  ~WakeList() {
    for (Node* n = head_.exchange(nullptr, std::memory_order_acquire); n != nullptr;) delete std::exchange(n, n->next);
    ::close(fd_);
  }
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // The descriptor to watch for reading.
  int fd() const { return fd_; }

  // Any thread.
  void push(T value) {
    auto* node = new Node{std::move(value), nullptr};
    Node* head = head_.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (head == nullptr) {
      if (awake_.load(std::memory_order_seq_cst)) return;
      if (!brenn::common::runtime::defer_to_round_end(this->shared_from_this())) return wake();
      wake_put_off_.store(true, std::memory_order_seq_cst);
    } else if (wake_put_off_.load(std::memory_order_relaxed) && !brenn::common::runtime::in_round() &&
               wake_put_off_.exchange(false, std::memory_order_seq_cst)) {
      wake();
    }
  }

  // The end of the round of a runtime's thread that put its write off: the write, unless another thread
  // made it, or the consumer took the items or is awake (its rest() finds them).
  void at_round_end() noexcept override {
    if (!wake_put_off_.exchange(false, std::memory_order_seq_cst)) return;
    if (awake_.load(std::memory_order_seq_cst) || head_.load(std::memory_order_seq_cst) == nullptr) return;
    // The write may go with the runtime thread's wait (round_end.hpp), the list held until it is made. The
    // round's end holds the list that put its write off, so it is owned; were it not, the write goes now.
    auto self = this->weak_from_this().lock();
    if (!self) return wake();
    brenn::common::runtime::signal_eventfd(fd_, std::move(self));
  }

  // The consumer's thread, when the eventfd is readable: calls `each(T&&)` for every item pushed so far,
  // oldest first, and leaves the consumer awake (see rest()). `each` may push (rest() finds that item); when
  // it throws, the items after it are destroyed undelivered.
  template <class Each>
  void drain(Each&& each) {
    awake_.store(true, std::memory_order_seq_cst);
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    deliver(std::forward<Each>(each));
  }

  // The consumer's thread, not woken by the eventfd: as drain(), for the items rest() found.
  template <class Each>
  void drain_awake(Each&& each) {
    awake_.store(true, std::memory_order_seq_cst);
    deliver(std::forward<Each>(each));
  }

  // The consumer's thread, before it sleeps: from now on a push onto the empty list writes the eventfd.
  // True when items came while it was awake; nothing woke it for them, so it drains them (drain_awake)
  // and calls rest() again later.
  bool rest() {
    awake_.store(false, std::memory_order_seq_cst);
    return head_.load(std::memory_order_seq_cst) != nullptr;
  }

  // The consumer's thread, when it cannot stay to drain what rest() finds: rests, and wakes itself through
  // the eventfd for items that came meanwhile.
  void rest_or_wake() {
    if (rest()) wake();
  }

 private:
  void wake() { brenn::common::runtime::write_eventfd(fd_); }

  template <class Each>
  void deliver(Each&& each) {
    Node* newest_first = head_.exchange(nullptr, std::memory_order_acq_rel);
    Taken taken;
    while (newest_first != nullptr) {
      Node* next = newest_first->next;
      newest_first->next = taken.first;
      taken.first = newest_first;
      newest_first = next;
    }
    while (taken.first != nullptr) {
      std::unique_ptr<Node> node(std::exchange(taken.first, taken.first->next));
      each(std::move(node->value));
    }
  }

  struct Node {
    T value;
    Node* next;
  };
  // The taken items still to deliver; destroyed if delivering one throws.
  struct Taken {
    Node* first = nullptr;
    Taken() = default;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() {
      while (first != nullptr) delete std::exchange(first, first->next);
    }
  };
  explicit WakeList(int fd) : fd_(fd) {}

  int fd_;
  std::atomic<Node*> head_{nullptr};
  std::atomic<bool> awake_{false};  // the consumer has drained and has not rested since
  // A runtime's thread found the list empty and the consumer asleep, and writes at its round's end.
  std::atomic<bool> wake_put_off_{false};
};

}  // namespace jorv::channels
