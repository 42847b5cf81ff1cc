#include "brenn/common/quic/path_mtu.hpp"

#include <algorithm>

namespace brenn::common::quic {

void PathMtu::acked(std::int64_t pkt_num, std::size_t size) {
  if (base_from_pkt_ >= 0 && pkt_num >= base_from_pkt_) {
    base_from_pkt_ = -1;
    search_due_ = true;
  }
  if (size <= kBase || pkt_num <= large_acked_pkt_) return;
  large_acked_pkt_ = pkt_num;
  large_acked_size_ = size;
  // A packet as large as those lost, sent after them, went through: they were lost to something else.
  if (suspects_ > 0 && pkt_num > suspect_newest_ && size >= suspect_smallest_) {
    suspects_ = 0;
    suspect_newest_ = -1;
    suspect_smallest_ = SIZE_MAX;
  }
}

void PathMtu::lost(std::int64_t pkt_num, std::size_t size) {
  if (pkt_num < counted_from_pkt_) return;
  // A packet at least as large, sent later, was acknowledged: the path carries the size.
  if (pkt_num < large_acked_pkt_ && size <= large_acked_size_) return;
  if (size <= kBase) {
    batch_small_ = true;
    return;
  }
  ++batch_large_;
  batch_newest_ = std::max(batch_newest_, pkt_num);
  batch_smallest_ = std::min(batch_smallest_, size);
}

PathMtu::Step PathMtu::settle(bool pto_only_large, std::size_t path_size, bool searching, std::uint64_t now_ns) {
  if (batch_large_ > 0 && !batch_small_) {
    suspects_ += batch_large_;
    suspect_newest_ = std::max(suspect_newest_, batch_newest_);
    suspect_smallest_ = std::min(suspect_smallest_, batch_smallest_);
  }
  batch_large_ = 0;
  batch_newest_ = -1;
  batch_smallest_ = SIZE_MAX;
  batch_small_ = false;
  if (path_size > kBase && (suspects_ >= kSuspectLosses || pto_only_large)) return Step::FallBack;
  if (searching) {
    was_searching_ = true;
    search_due_ = false;
    raise_at_ns_ = 0;
    return Step::None;
  }
  if (was_searching_) {
    was_searching_ = false;
    raise_at_ns_ = now_ns + kRaiseIntervalNs;
  }
  if (search_due_ || raise_due(now_ns)) {
    search_due_ = false;
    raise_at_ns_ = 0;
    // A search that finds no probe size above the present one ends at once: the timer starts again.
    was_searching_ = true;
    return Step::Search;
  }
  return Step::None;
}

PathMtu::Step PathMtu::refused(std::size_t size, std::size_t path_size) const {
  // Larger than the size in use: a PMTU probe, whose loss the discovery expects.
  return size <= path_size && path_size > kBase ? Step::FallBack : Step::None;
}

void PathMtu::fell_back(std::int64_t next_pkt_num) {
  suspects_ = 0;
  suspect_newest_ = -1;
  suspect_smallest_ = SIZE_MAX;
  base_from_pkt_ = next_pkt_num;
  counted_from_pkt_ = next_pkt_num;
  search_due_ = false;
  was_searching_ = false;
  raise_at_ns_ = 0;
}

}  // namespace brenn::common::quic
