#include "base/log.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "base/thread_annotations.hpp"

namespace base {
namespace {

// The receiver slot is never destroyed: detached pool threads may log while the process exits.
struct ReceiverSlot {
  Mutex mutex;
  std::shared_ptr<const LogReceiver> receiver JORV_GUARDED_BY(mutex);
};
ReceiverSlot& slot() {
  static ReceiverSlot* s = new ReceiverSlot();
  return *s;
}

std::atomic<bool> g_enabled{false};

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

LogReceiver set_log_receiver(LogReceiver receiver) {
  ReceiverSlot& s = slot();
  std::shared_ptr<const LogReceiver> replaced;  // released outside the lock
  MutexLock lock(s.mutex);
  LogReceiver previous = s.receiver ? *s.receiver : LogReceiver{};
  replaced = std::exchange(s.receiver, receiver ? std::make_shared<const LogReceiver>(std::move(receiver)) : nullptr);
  g_enabled.store(s.receiver != nullptr, std::memory_order_release);
  return previous;
}

bool log_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

void log_event(std::string_view target, Level level, std::string_view message,
               std::initializer_list<LogField> fields) {
  std::shared_ptr<const LogReceiver> receiver;
  {
    ReceiverSlot& s = slot();
    MutexLock lock(s.mutex);
    receiver = s.receiver;
  }
  if (!receiver) return;
  // The receiver runs outside the lock so it may log or replace itself.
  (*receiver)(LogEvent{target, level, message, std::span<const LogField>(fields.begin(), fields.size())});
}

}  // namespace base
