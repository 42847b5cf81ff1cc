/*
 * Turns ended peer streams into cumulative credit, announcing only the growth past what was
 * already granted.
 */
#include "brenn/common/quic/remote_uni_credit.hpp"

namespace brenn::common::quic {

bool RemoteUniCredit::ended(std::int64_t stream_id) {
  if (open_.erase(stream_id) == 0) return false;
  ++ended_;
  return true;
}

std::uint64_t RemoteUniCredit::take_grant() {
  const std::uint64_t target = ended_ + limit_;
  // Granted 100, limit 100, three ended: target 103, extra 3; with the limit then lowered to 50,
  // nothing is granted until 54 have ended.
  if (target <= granted_) return 0;
  const std::uint64_t extra = target - granted_;
  granted_ = target;
  return extra;
}

}  // namespace brenn::common::quic
