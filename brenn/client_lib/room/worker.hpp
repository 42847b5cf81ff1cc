// The room worker: the one task per room that connects it, keeps it connected, forwards the
// application's commands and hands what the session delivers to the room's handlers.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "brenn/client_lib/room/events.hpp"
#include "brenn/client_lib/room/handle.hpp"

namespace brenn::client {

inline constexpr std::array<std::chrono::nanoseconds, 7> kReconnectDelays = {
    std::chrono::nanoseconds(0),         std::chrono::nanoseconds(100'000'000), std::chrono::nanoseconds(200'000'000),
    std::chrono::nanoseconds(200'000'000), std::chrono::nanoseconds(500'000'000), std::chrono::seconds(1),
    std::chrono::seconds(2)};

// The delay before the next attempt; updates the back-off state (RoomHandle::next_reconnect_delay calls it
// with the back-off's lock held). `r` is the random draw in [0, 1).
std::chrono::nanoseconds reconnect_delay(Backoff& backoff, std::chrono::steady_clock::time_point now, float r);

// Whether the worker tries again after a failed attempt.
bool should_retry(bool reconnecting, std::uint64_t attempts, std::uint64_t failures);

// The task body; runs until the room ends.
asio::awaitable<void> run_room_worker(std::weak_ptr<RoomHandle> room, std::shared_ptr<CommandChannel> commands,
                                      std::shared_ptr<RoomFilter> filter);

}  // namespace brenn::client
