// Locking that clang's thread-safety analysis can check. A member is marked with the mutex that guards it
// (JORV_GUARDED_BY), a function with the mutex it needs held or free (JORV_REQUIRES, JORV_EXCLUDES), and a
// mutex with the ones that must be taken before it (JORV_ACQUIRED_AFTER). The lint build compiles with clang
// and -Wthread-safety, and a finding there fails it; g++ ignores the attributes.
//
// libstdc++'s std::mutex carries no annotations, so the annotated code locks base::Mutex (a std::mutex with
// the capability attribute) through base::MutexLock, or base::UniqueLock where a lock is let go and taken
// again in one scope. Both are BasicLockable, so std::condition_variable_any waits on them. Where many
// readers share a state that one writer changes, base::SharedMutex is held through base::ReaderLock (shared)
// or base::WriterLock (exclusive); a member it guards is read under either and written under the latter.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define JORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define JORV_THREAD_ANNOTATION(x)
#endif

#define JORV_CAPABILITY(x) JORV_THREAD_ANNOTATION(capability(x))
#define JORV_SCOPED_CAPABILITY JORV_THREAD_ANNOTATION(scoped_lockable)
#define JORV_GUARDED_BY(x) JORV_THREAD_ANNOTATION(guarded_by(x))
#define JORV_PT_GUARDED_BY(x) JORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define JORV_ACQUIRED_BEFORE(...) JORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define JORV_ACQUIRED_AFTER(...) JORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define JORV_REQUIRES(...) JORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define JORV_REQUIRES_SHARED(...) JORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define JORV_ACQUIRE(...) JORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define JORV_ACQUIRE_SHARED(...) JORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define JORV_RELEASE_SHARED(...) JORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define JORV_RELEASE_GENERIC(...) JORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define JORV_RELEASE(...) JORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define JORV_TRY_ACQUIRE(...) JORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define JORV_EXCLUDES(...) JORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define JORV_ASSERT_CAPABILITY(x) JORV_THREAD_ANNOTATION(assert_capability(x))
#define JORV_RETURN_CAPABILITY(x) JORV_THREAD_ANNOTATION(lock_returned(x))
#define JORV_NO_THREAD_SAFETY_ANALYSIS JORV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class JORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() JORV_ACQUIRE() { mutex_.lock(); }
  void unlock() JORV_RELEASE() { mutex_.unlock(); }
  bool try_lock() JORV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see so itself (a callback that
  // the holder runs). Checks nothing at run time.
  void assert_held() const JORV_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

// Holds a mutex for its scope.
class JORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) JORV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() JORV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a mutex for its scope, and may let go of it and take it again inside it (around a callback, or in a
// condition_variable_any wait).
class JORV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) JORV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~UniqueLock() JORV_RELEASE() {
    if (owned_) mutex_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() JORV_ACQUIRE() {
    mutex_.lock();
    owned_ = true;
  }
  void unlock() JORV_RELEASE() {
    owned_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool owned_ = true;
};

// A reader-writer mutex the analysis checks: shared holders may read what it guards, the exclusive holder
// may also write it.
class JORV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() JORV_ACQUIRE() { mutex_.lock(); }
  void unlock() JORV_RELEASE() { mutex_.unlock(); }
  void lock_shared() JORV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() JORV_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a shared mutex shared (for reading) for its scope.
class JORV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) JORV_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() JORV_RELEASE_GENERIC() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a shared mutex exclusively (for writing) for its scope.
class JORV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) JORV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() JORV_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace base
