#include "src/frame/conversion.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "base/panic.hpp"
#include "src/frame/msgpack_build.hpp"

namespace jorv {

namespace {

// The conversion thread: one for the process, started on first use, converting in the order of arrival.
// It attaches to the interpreter for each message with a thread state of its own, so the objects it made
// belong to no living thread once handed over (a free-threaded build then counts their references where
// they are used).
class ConversionThread {
 public:
  static ConversionThread& get() {
    static auto* thread = new ConversionThread();  // never destroyed: the thread is never joined
    return *thread;
  }

  // False when no thread could be started.
  bool submit(std::shared_ptr<MessageConversion> job) { return queue(Job{std::move(job), nullptr, {}}); }
  bool submit(std::function<void(bool)> run) { return queue(Job{nullptr, nullptr, std::move(run)}); }

  // Releases a value there, for an owner on a thread that must not attach to the interpreter (one that
  // may hold a module lock). The thread runs: only a conversion makes a value.
  void release(PyResult<Ref>* value) {
    base::MutexLock lock(mutex_);
    jobs_.push_back(Job{nullptr, value, {}});
    ready_.notify_one();
  }

 private:
  struct Job;
  bool queue(Job job) {
    base::MutexLock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this]() JORV_CATCHES_FORCED_UNWIND { run(); }).detach();
      } catch (const std::exception&) {
        return false;
      }
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // A message to convert, or a value to release (a raw pointer: an unwinding that ends the thread must
  // not release it without the GIL).
  struct Job {
    std::shared_ptr<MessageConversion> convert;
    PyResult<Ref>* release = nullptr;
    std::function<void(bool)> run;  // attached (true), or once the interpreter is being finalised (false)
  };

  JORV_CATCHES_FORCED_UNWIND void run() {
    pthread_setname_np(pthread_self(), "jorv convert");  // as the process's threads list it
    for (;;) {
      Job job;
      {
        base::UniqueLock lock(mutex_);
        while (jobs_.empty()) ready_.wait(lock);
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        if (job.convert) {
          convert(std::move(job.convert));
        } else if (job.run) {
          run_attached(std::move(job.run));
        } else if (!Py_IsFinalizing()) {  // otherwise left to the process's end
          const PyGILState_STATE state = PyGILState_Ensure();
          delete job.release;
          PyGILState_Release(state);
        }
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended; its unwinding must go on
      } catch (...) {
        // Only allocation fails here; the thread goes on with the next message.
      }
    }
  }

  JORV_CATCHES_FORCED_UNWIND static void convert(std::shared_ptr<MessageConversion> job) {
    if (Py_IsFinalizing()) {
      job->finish(Err{PyError::runtime_error("the interpreter is exiting")});
      return;
    }
    // Ends the thread (an unwinding that passes through here) when the interpreter is being finalised.
    const PyGILState_STATE state = PyGILState_Ensure();
    try {
      job->finish(message_to_py(*job->packed, true));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      job->finish(Err{PyError::panic(e.what())});
    }
    job.reset();  // the last owner may be here: it lets go of the value while attached
    PyGILState_Release(state);
  }

  JORV_CATCHES_FORCED_UNWIND static void run_attached(std::function<void(bool)> job) {
    if (Py_IsFinalizing()) {
      job(false);
      return;
    }
    // Ends the thread (an unwinding that passes through here) when the interpreter is being finalised: the
    // job hears of it first.
    PyGILState_STATE state{};
    try {
      state = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
      job(false);
      throw;
    }
    try {
      job(true);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Only allocation fails in a job; the interpreter is let go of all the same.
    }
    PyGILState_Release(state);
  }

  base::Mutex mutex_;
  std::condition_variable_any ready_;
  bool started_ JORV_GUARDED_BY(mutex_) = false;
  std::deque<Job> jobs_ JORV_GUARDED_BY(mutex_);
};

}  // namespace

MessageConversion::~MessageConversion() {
  if (!result) return;
  if (PyGILState_Check()) {
    result.reset();
    return;
  }
  // Not attached, perhaps under a module lock: released on the conversion thread; once the interpreter is
  // going (or when there is no memory to ask for that), left to the process's end.
  auto* value = new (std::nothrow) PyResult<Ref>(std::move(*result));
  if (value == nullptr || Py_IsFinalizing()) return;
  try {
    ConversionThread::get().release(value);
  } catch (const std::exception&) {
    // Left to the process's end.
  }
}

bool start_conversion(std::shared_ptr<MessageConversion> job) { return ConversionThread::get().submit(std::move(job)); }

bool run_on_conversion_thread(std::function<void(bool attached)> job) {
  return ConversionThread::get().submit(std::move(job));
}

}  // namespace jorv
