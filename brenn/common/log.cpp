/*
 * Sends log events to one process-wide receiver, which set_log_receiver installs or removes. The
 * receiver sits in a shared pointer guarded by a mutex, and an atomic flag records whether one is
 * installed, so log_enabled never takes the lock. log_event copies the pointer under the lock and
 * calls the receiver after releasing it.
 */
#include "brenn/common/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace brenn::common {
namespace {

std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
std::shared_ptr<const LogReceiver> g_receiver;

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
  std::lock_guard lock(g_mutex);
  // The previous receiver is copied out before being replaced, so the caller can restore it later;
  // an empty receiver removes it.
  LogReceiver previous = g_receiver ? *g_receiver : LogReceiver{};
  g_receiver = receiver ? std::make_shared<const LogReceiver>(std::move(receiver)) : nullptr;
  g_enabled.store(g_receiver != nullptr, std::memory_order_release);
  return previous;
}

// The relaxed load is only a quick hint, since log_event still checks the pointer under the lock.
bool log_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

void log_event(std::string_view target, Level level, std::string_view message,
               std::initializer_list<LogField> fields) {
  std::shared_ptr<const LogReceiver> receiver;
  {
    std::lock_guard lock(g_mutex);
    receiver = g_receiver;
  }
  if (!receiver) return;
  // The receiver runs outside the lock so it may log or replace itself.
  (*receiver)(LogEvent{target, level, message, std::span<const LogField>(fields.begin(), fields.size())});
}

}  // namespace brenn::common
