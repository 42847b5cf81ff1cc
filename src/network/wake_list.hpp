// A hand-over list from any number of producer threads to one consumer thread that sleeps in an event loop
// of its own (an asyncio loop): producers push items without locking and write an eventfd only when the list
// was empty; the consumer watches the eventfd and, when it is readable, drains everything pushed so far, in
// pushing order. A wake already on its way covers every item pushed before the drain, so a burst of items
// costs one wake.
//
// The eventfd is read before the list is taken: an item pushed after the taking finds the list empty and
// writes the eventfd again, so nothing is left behind; at worst a drain finds the list empty.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

namespace jorv::network {

template <class T>
class WakeList {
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
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
    if (head == nullptr) {
      const std::uint64_t one = 1;
      while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  // The consumer's thread: calls `each(T&&)` for every item pushed so far, oldest first. `each` may push
  // (that item waits for the next drain); when it throws, the items after it are destroyed undelivered.
  template <class Each>
  void drain(Each&& each) {
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    Node* newest_first = head_.exchange(nullptr, std::memory_order_acq_rel);
    Rest rest;
    while (newest_first != nullptr) {
      Node* next = newest_first->next;
      newest_first->next = rest.first;
      rest.first = newest_first;
      newest_first = next;
    }
    while (rest.first != nullptr) {
      std::unique_ptr<Node> node(std::exchange(rest.first, rest.first->next));
      each(std::move(node->value));
    }
  }

 private:
  struct Node {
    T value;
    Node* next;
  };
  // The taken items still to deliver; destroyed if delivering one throws.
  struct Rest {
    Node* first = nullptr;
    Rest() = default;
    Rest(const Rest&) = delete;
    Rest& operator=(const Rest&) = delete;
    ~Rest() {
      while (first != nullptr) delete std::exchange(first, first->next);
    }
  };
  explicit WakeList(int fd) : fd_(fd) {}

  int fd_;
  std::atomic<Node*> head_{nullptr};
};

}  // namespace jorv::network
