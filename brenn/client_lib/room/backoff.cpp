// The reconnect back-off of a room and the retry rule of its connect phases.
#include <cmath>

#include "brenn/client_lib/room/worker.hpp"

namespace brenn::client {

// Raises the level by one (capped at 6), then lowers it one step per full 5 s since last_attempt,
// clamping at 0, and stores the result. For example, level 2 with 12 s elapsed gives 3 - 2 = 1.
// The delay is kReconnectDelays[index] times r * 0.2 + 0.9.
std::chrono::nanoseconds reconnect_delay(Backoff& backoff, std::chrono::steady_clock::time_point now, float r) {
  const auto elapsed = now > backoff.last_attempt ? now - backoff.last_attempt : std::chrono::steady_clock::duration{};
  // Adding one to UINT64_MAX would wrap to 0.
  std::uint64_t index = backoff.level == UINT64_MAX ? UINT64_MAX : backoff.level + 1;
  if (index > 6) index = 6;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // One level per full 5 s, in single precision, truncated.
  const float decay_f = static_cast<float>(ns) / 5e9f;
  // Saturates, since converting a float beyond the uint64 range is undefined.
  const std::uint64_t decay = decay_f >= 18446744073709551615.0f ? UINT64_MAX : static_cast<std::uint64_t>(decay_f);
  index = decay > index ? 0 : index - decay;
  backoff.level = index;
  const float factor = r * 0.2f + 0.9f;
  const double seconds = std::chrono::duration<double>(kReconnectDelays[index]).count() * static_cast<double>(factor);
  const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  // The next call measures elapsed time from when this retry fires, not from now.
  backoff.last_attempt = now + delay;
  return delay;
}

std::chrono::nanoseconds RoomHandle::next_reconnect_delay(std::chrono::steady_clock::time_point now, float r) {
  base::MutexLock lock(backoff_mutex_);
  return reconnect_delay(backoff_, now, r);
}

// A first connect retries only without failures and within two attempts; a reconnect allows up to
// two failures.
bool should_retry(bool reconnecting, std::uint64_t attempts, std::uint64_t failures) {
  if (!reconnecting) return failures == 0 && attempts <= 2;
  return failures <= 2;
}

}  // namespace brenn::client
