#include "brenn/common/quic/datagram_outbox.hpp"

#include <chrono>

#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {

std::string SendDatagramError::display() const {
  switch (kind) {
    case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
    case Kind::TooLarge: return "datagram too large";
    case Kind::ConnectionLost: return "connection lost";
  }
  return "connection lost";
}

std::optional<SendDatagramError> DatagramOutbox::refuse(std::size_t size) const {
  if (close_reason_) return SendDatagramError{SendDatagramError::Kind::ConnectionLost};
  if (!max_datagram_) return SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer};
  if (size > *max_datagram_) return SendDatagramError{SendDatagramError::Kind::TooLarge};
  return std::nullopt;
}

base::Result<bool, SendDatagramError> DatagramOutbox::queued_ahead(std::size_t size) const {
  base::MutexLock lock(mutex_);
  if (auto refused = refuse(size)) return base::Err{*refused};
  return !queue_.empty();
}

base::Result<bool, SendDatagramError> DatagramOutbox::push(std::span<const std::uint8_t> data, std::uint64_t now_ns) {
  base::MutexLock lock(mutex_);
  if (auto refused = refuse(data.size())) return base::Err{*refused};
  // A full send buffer drops its oldest datagrams: fresh voice beats stale voice.
  while (!queue_.empty() && queue_bytes_ + data.size() > TransportConfig::datagram_send_buffer) {
    queue_bytes_ -= queue_.front().bytes.size();
    queue_.pop_front();
    unsent_.fetch_add(1, std::memory_order_relaxed);
  }
  queue_.push_back(Queued{std::vector<std::uint8_t>(data.begin(), data.end()), now_ns});
  queue_bytes_ += data.size();
  if (flush_posted_) return false;
  flush_posted_ = true;
  return true;
}

std::optional<std::size_t> DatagramOutbox::max_datagram() const {
  base::MutexLock lock(mutex_);
  return max_datagram_;
}

std::optional<ConnectionError> DatagramOutbox::close_reason() const {
  base::MutexLock lock(mutex_);
  return close_reason_;
}

void DatagramOutbox::close(const ConnectionError& error) {
  base::MutexLock lock(mutex_);
  close_reason_ = error;
  discarded_.fetch_add(queue_.size(), std::memory_order_relaxed);
  queue_.clear();
  queue_bytes_ = 0;
}

void DatagramOutbox::close_if_open(const ConnectionError& error) {
  base::MutexLock lock(mutex_);
  if (!close_reason_) close_reason_ = error;
}

void DatagramOutbox::drop_outgoing() {
  discarded_.fetch_add(outgoing_.size(), std::memory_order_relaxed);
  outgoing_.clear();
}

void DatagramOutbox::publish_max_datagram(std::optional<std::size_t> size) {
  if (size == published_max_) return;
  published_max_ = size;
  base::MutexLock lock(mutex_);
  max_datagram_ = size;
}

void DatagramOutbox::take_queued() {
  base::MutexLock lock(mutex_);
  flush_posted_ = false;
  while (!queue_.empty()) {
    outgoing_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  queue_bytes_ = 0;
}

bool DatagramOutbox::ready(std::uint64_t now_ns) {
  // Voice that waited this long (through a congestion window held shut by a silent path, say) would
  // reach the receiver after its jitter buffer has moved past it: sending it only delays what follows.
  constexpr auto max_wait = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(TransportConfig::datagram_max_wait).count());
  std::uint64_t dropped = 0;
  while (!outgoing_.empty() && now_ns - outgoing_.front().since_ns > max_wait) {
    outgoing_.pop_front();
    ++dropped;
  }
  if (dropped) expired_.store(expired_.load(std::memory_order_relaxed) + dropped, std::memory_order_relaxed);
  // Voice at 50 datagrams/s needs a sliver of any window: one held back this long (or dropped) is held by
  // a window that does not open, not by a moment's congestion.
  constexpr auto stall_wait = nanoseconds(TransportConfig::stall_probe_interval);
  if (dropped || (!outgoing_.empty() && now_ns - outgoing_.front().since_ns > stall_wait)) {
    stall_.held_back(now_ns, max_wait);
  }
  return !outgoing_.empty();
}

void DatagramOutbox::written(const Ngtcp2Adapter::WriteOutcome& out, int& unaccepted, bool within_window) {
  if (out.datagram_accepted) {
    outgoing_.pop_front();
    unaccepted = 0;
    stall_.accepted(within_window);
  }
  if (out.status == Ngtcp2Adapter::WriteStatus::TooLarge) {
    outgoing_.pop_front();
    unsent_.fetch_add(1, std::memory_order_relaxed);
  } else if (out.status == Ngtcp2Adapter::WriteStatus::Packet && !out.datagram_accepted && ++unaccepted >= 2) {
    outgoing_.pop_front();  // cannot fit even an empty packet
    unsent_.fetch_add(1, std::memory_order_relaxed);
    unaccepted = 0;
  }
}

}  // namespace brenn::common::quic
