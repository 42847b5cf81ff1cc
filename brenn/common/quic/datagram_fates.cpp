/*
 * Keeps one fate per datagram in a deque whose front holds id base_, so id maps to index id -
 * base_. sent() appends, acknowledged() and lost() move a slot and its counters, and trim() pops
 * settled slots off the front, advancing base_. After end() the deque is empty and find() refuses
 * every id.
 */
#include "brenn/common/quic/datagram_fates.hpp"

namespace brenn::common::quic {

void DatagramFates::sent() {
  if (ended_) return;
  fates_.push_back(Fate::InFlight);
  in_flight_.fetch_add(1, std::memory_order_relaxed);
}

DatagramFates::Fate* DatagramFates::find(std::uint64_t id) {
  // Rejects ids already trimmed (below base_) and ids not yet sent; the subtraction runs only once
  // id >= base_, so it cannot wrap.
  if (ended_ || id < base_ || id - base_ >= fates_.size()) return nullptr;
  return &fates_[id - base_];
}

void DatagramFates::acknowledged(std::uint64_t id) {
  Fate* f = find(id);
  if (!f || *f == Fate::Acknowledged) return;
  // A late acknowledgement moves the datagram from the lost count to the acknowledged one, so each
  // datagram stays counted once.
  if (*f == Fate::Lost) {
    lost_.fetch_sub(1, std::memory_order_relaxed);  // declared lost, but only late
  } else {
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
  }
  *f = Fate::Acknowledged;
  acknowledged_.fetch_add(1, std::memory_order_relaxed);
  trim();
}

void DatagramFates::lost(std::uint64_t id) {
  Fate* f = find(id);
  if (!f || *f != Fate::InFlight) return;
  *f = Fate::Lost;
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  lost_.fetch_add(1, std::memory_order_relaxed);
  trim();
}

void DatagramFates::end() {
  if (ended_) return;
  ended_ = true;
  // Everything still in flight becomes lost: with 3 in flight and 2 lost, the lost count becomes
  // 5.
  lost_.fetch_add(in_flight_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  fates_.clear();
}

void DatagramFates::trim() {
  // Settled ids at the front go, lost ones only beyond the remembered: a late acknowledgement may still
  // come for them.
  while (!fates_.empty() && fates_.front() != Fate::InFlight &&
         (fates_.front() == Fate::Acknowledged || fates_.size() > kRemembered)) {
    fates_.pop_front();
    ++base_;
  }
}

}  // namespace brenn::common::quic
