// The credit for the peer's unidirectional streams, counted by the connection itself.
//
// The library hands out new stream credit only when asked, and the layer above sets how many of the peer's
// unidirectional streams may be open at once (Connection::set_remote_uni_limit): their ends are counted here
// (the final byte, a reset or a close, whichever is reported first) and the credit granted from that count.
#pragma once

#include <cstdint>
#include <set>

namespace brenn::common::quic {

class RemoteUniCredit {
 public:
  // granted: the cumulative stream count the transport parameters announced, also the starting concurrency.
  explicit RemoteUniCredit(std::uint64_t granted) : granted_(granted), limit_(granted) {}

  // The peer opened a unidirectional stream. Transport lock held.
  void opened(std::int64_t stream_id) { open_.insert(stream_id); }
  // The stream has ended, if it is one of the peer's unidirectional streams still counted as open (its end
  // may be reported more than once). Returns whether it was. Transport lock held.
  bool ended(std::int64_t stream_id);
  // The concurrency the layer above asks for. Transport lock held.
  void set_limit(std::uint64_t limit) { limit_ = limit; }
  // Credit to announce now, counted as announced; 0 when none. Stream credit is cumulative: the peer may
  // open streams up to (ended so far + concurrency). Credit once announced cannot be taken back, so a
  // lowered limit takes effect as streams end without new credit. Transport lock held.
  std::uint64_t take_grant();

 private:
  // Transport lock held.
  std::set<std::int64_t> open_;  // the peer's unidirectional streams open now
  std::uint64_t ended_ = 0;      // how many of them have ended
  std::uint64_t granted_;        // the cumulative stream count announced to the peer
  std::uint64_t limit_;          // the concurrency the layer above asks for
};

}  // namespace brenn::common::quic
