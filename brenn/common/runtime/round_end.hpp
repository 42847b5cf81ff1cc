// Work a runtime's thread puts off to the end of its round: once it has run the handlers that were ready,
// just before its reactor looks for more (a poll, or a wait when nothing else is queued), or before it
// rests a moment under load. Many deliveries of one round to the same consumer then cost one wake-up of that
// consumer instead of one each: a consumer quicker than the runtime's thread would otherwise drain, go back
// to sleep and be woken again between two deliveries. A round, not the whole wake-up: a thread that always
// finds more queued (a burst) still hands over what each round made, without waiting for the burst's end.
//
// The runtime's thread opens its rounds for as long as it runs (RoundScope); a thread without them (the
// caller's, a conversion thread) gets false from defer_to_round_end() and does the work at once.
//
// Threading: each thread has its own list; a task runs on the thread that deferred it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace brenn::common::runtime {

class RoundEndTask {
 public:
  // The end of the round in which the task was deferred (or the rounds' scope closing).
  virtual void at_round_end() noexcept = 0;

 protected:
  ~RoundEndTask() = default;
};

// Where the round's end is followed at once by the thread's wait in an io_uring: an eventfd's signal (the
// write of 1) may go with the wait's own enter instead of a write call of its own.
class WaitSignals {
 public:
  // Queues the write, with `owner` held until it is made (it keeps the descriptor open); false when it
  // cannot go with the wait (the caller writes itself).
  virtual bool signal_with_wait(int eventfd, std::shared_ptr<const void> owner) = 0;

 protected:
  ~WaitSignals() = default;
};

namespace round_end_detail {
struct Rounds {
  std::vector<std::shared_ptr<RoundEndTask>> due;
  std::vector<std::shared_ptr<RoundEndTask>> running;  // kept for its capacity: a round allocates nothing
};
// The open scope's; a plain pointer, so that a thread's end runs no destructor of its own for it.
inline thread_local Rounds* t_rounds = nullptr;
// Set while a round ends just before the thread waits in its ring (SignalsWithWait).
inline thread_local WaitSignals* t_wait_signals = nullptr;
}  // namespace round_end_detail

// Writes 1 to `eventfd`: its consumer wakes.
inline void write_eventfd(int eventfd) noexcept {
  const std::uint64_t one = 1;
  while (::write(eventfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Signals `eventfd` (writes 1), at once or with the calling thread's wait that follows the end of its round
// at once; a task that runs at the round's end calls it for a consumer it wakes. `owner` keeps the
// descriptor open until the write is made (none: the caller's descriptor outlives the wait).
inline void signal_eventfd(int eventfd, std::shared_ptr<const void> owner = nullptr) {
  if (round_end_detail::t_wait_signals != nullptr &&
      round_end_detail::t_wait_signals->signal_with_wait(eventfd, std::move(owner))) {
    return;
  }
  write_eventfd(eventfd);
}

// Whether the calling thread's rounds are open.
inline bool in_round() { return round_end_detail::t_rounds != nullptr; }

// Queues `task` (held until it runs) for the end of the calling thread's round; a task queued again before
// then runs once. False, queuing nothing, on a thread whose rounds are not open.
inline bool defer_to_round_end(std::shared_ptr<RoundEndTask> task) {
  round_end_detail::Rounds* rounds = round_end_detail::t_rounds;
  if (rounds == nullptr) return false;
  for (const auto& queued : rounds->due) {
    if (queued == task) return true;
  }
  rounds->due.push_back(std::move(task));
  return true;
}

// Ends the calling thread's round: runs what it put off (also what those tasks put off in turn).
inline void end_round() noexcept {
  round_end_detail::Rounds* rounds = round_end_detail::t_rounds;
  if (rounds == nullptr) return;
  while (!rounds->due.empty()) {
    rounds->running.swap(rounds->due);
    for (const auto& task : rounds->running) task->at_round_end();
    rounds->running.clear();
  }
}

// Ends the calling thread's round just before it waits in `signals`'s ring: the signals of the tasks go
// with the wait.
inline void end_round_before_wait(WaitSignals& signals) noexcept {
  round_end_detail::t_wait_signals = &signals;
  end_round();
  round_end_detail::t_wait_signals = nullptr;
}

// Opens the calling thread's rounds for its life; closing ends the last round, and later work is done at
// once. Not nested.
class RoundScope {
 public:
  RoundScope() : rounds_(std::make_unique<round_end_detail::Rounds>()) { round_end_detail::t_rounds = rounds_.get(); }
  ~RoundScope() {
    end_round();
    round_end_detail::t_rounds = nullptr;
  }
  RoundScope(const RoundScope&) = delete;
  RoundScope& operator=(const RoundScope&) = delete;

 private:
  std::unique_ptr<round_end_detail::Rounds> rounds_;
};

}  // namespace brenn::common::runtime
