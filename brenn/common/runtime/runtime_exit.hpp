// The end of the process for the pool runtimes: every runtime stops and every thread that runs one ends
// before the process tears down its static objects (which running tasks would still use).
#pragma once

#include <chrono>

namespace brenn::common::runtime {

// Marks the body of a thread that runs a runtime (the pool thread), from its start to its very end.
class RuntimeThread {
 public:
  RuntimeThread();
  ~RuntimeThread();
  RuntimeThread(const RuntimeThread&) = delete;
  RuntimeThread& operator=(const RuntimeThread&) = delete;
};

// Stops every runtime of the process and waits, at most `limit`, until the bodies of all runtime threads
// have ended. For the exit of the process; runtimes made afterwards are not waited for.
void stop_all_runtimes(std::chrono::milliseconds limit);

}  // namespace brenn::common::runtime
