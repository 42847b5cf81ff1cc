// A mutex that remembers a holder leaving its section through an exception: the state it guards may be
// half changed then, and every later holder is told so (the mutex is "poisoned") and refuses to use it.
// The analysis checks it like base::Mutex (base/thread_annotations.hpp).
#pragma once

#include <exception>
#include <mutex>

#include "base/thread_annotations.hpp"

namespace base {

class JORV_CAPABILITY("mutex") PoisonMutex {
 public:
  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  void lock() JORV_ACQUIRE() { mutex_.lock(); }
  void unlock() JORV_RELEASE() { mutex_.unlock(); }

 private:
  friend class PoisonLock;
  std::mutex mutex_;
  bool poisoned_ = false;  // read and set only by a PoisonLock, which holds mutex_
};

// Holds a PoisonMutex for its scope and poisons it when the scope is left through an exception. A holder
// checks poisoned() before it touches the guarded state; the lock is held either way.
class JORV_SCOPED_CAPABILITY PoisonLock {
 public:
  explicit PoisonLock(PoisonMutex& mutex) JORV_ACQUIRE(mutex) : mutex_(mutex), exceptions_(std::uncaught_exceptions()) {
    mutex_.lock();
  }
  ~PoisonLock() JORV_RELEASE() {
    if (std::uncaught_exceptions() > exceptions_) mutex_.poisoned_ = true;
    mutex_.unlock();
  }
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  bool poisoned() const { return mutex_.poisoned_; }

 private:
  PoisonMutex& mutex_;
  int exceptions_;
};

}  // namespace base
