// A tiny structured logging facade: log(target, level, message, fields...).
//
// Targets are the system's literal target texts ("brenn_client_lib::room", "mirk::audio::vad").
// No receiver is installed by default, so a disabled log costs one relaxed atomic load. Tests install a
// receiver to assert events. Secrets are never passed as field values: write "<redacted>" instead.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);

struct LogField {
  std::string_view key;
  std::string value;
};

struct LogEvent {
  std::string_view target;
  Level level;
  std::string_view message;
  std::span<const LogField> fields;
};

using LogReceiver = std::function<void(const LogEvent&)>;

// Installs (or, with an empty function, removes) the process-wide receiver. Returns the previous one.
LogReceiver set_log_receiver(LogReceiver receiver);

// True when a receiver is installed; lets callers skip building expensive fields.
bool log_enabled() noexcept;

void log_event(std::string_view target, Level level, std::string_view message,
               std::initializer_list<LogField> fields = {});

inline void log(std::string_view target, Level level, std::string_view message,
                std::initializer_list<LogField> fields = {}) {
  if (log_enabled()) log_event(target, level, message, fields);
}

}  // namespace base
