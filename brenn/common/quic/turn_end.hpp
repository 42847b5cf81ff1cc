// Work a runtime's thread puts off to the end of its turn: once it has run every handler that is ready,
// just before it waits for more (or rests a moment under load). Many deliveries of one turn to the same
// consumer then cost one wake-up of that consumer instead of one each: a consumer quicker than the runtime's
// thread would otherwise drain, go back to sleep and be woken again between two deliveries.
//
// The runtime's thread opens its turns for as long as it runs (TurnScope); a thread without them (the
// caller's, a conversion thread) gets false from defer_to_turn_end() and does the work at once.
//
// Threading: each thread has its own list; a task runs on the thread that deferred it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace brenn::common::quic {

class TurnEndTask {
 public:
  // The end of the turn in which the task was deferred (or the turns' scope closing).
  virtual void at_turn_end() noexcept = 0;

 protected:
  ~TurnEndTask() = default;
};

namespace turn_end_detail {
struct Turns {
  bool open = false;
  std::vector<std::shared_ptr<TurnEndTask>> due;
  std::vector<std::shared_ptr<TurnEndTask>> running;  // kept for its capacity: a turn allocates nothing
};
inline thread_local Turns t_turns;
}  // namespace turn_end_detail

// Whether the calling thread's turns are open.
inline bool in_turn() { return turn_end_detail::t_turns.open; }

// Queues `task` (held until it runs) for the end of the calling thread's turn; a task queued again before
// then runs once. False, queuing nothing, on a thread whose turns are not open.
inline bool defer_to_turn_end(std::shared_ptr<TurnEndTask> task) {
  turn_end_detail::Turns& turns = turn_end_detail::t_turns;
  if (!turns.open) return false;
  for (const auto& queued : turns.due) {
    if (queued == task) return true;
  }
  turns.due.push_back(std::move(task));
  return true;
}

// Ends the calling thread's turn: runs what it put off (also what those tasks put off in turn).
inline void end_turn() noexcept {
  turn_end_detail::Turns& turns = turn_end_detail::t_turns;
  while (!turns.due.empty()) {
    turns.running.swap(turns.due);
    for (const auto& task : turns.running) task->at_turn_end();
    turns.running.clear();
  }
}

// Opens the calling thread's turns for its life; closing ends the last turn, and later work is done at once.
class TurnScope {
 public:
  TurnScope() { turn_end_detail::t_turns.open = true; }
  ~TurnScope() {
    end_turn();
    turn_end_detail::t_turns.open = false;
  }
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;
};

}  // namespace brenn::common::quic
