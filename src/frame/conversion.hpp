// The module's conversion thread: large MessagePack messages turned into Python objects away from the
// program's loop (message_to_py, src/frame/msgpack_build.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/thread_annotations.hpp"
#include "src/frame/object.hpp"

namespace jorv {

// A large message on its way to Python objects on the conversion thread. The value it holds is released
// with the interpreter attached: where its last owner lets go of it, or else on the conversion thread.
struct MessageConversion {
  explicit MessageConversion(std::shared_ptr<const std::vector<std::uint8_t>> bytes) : packed(std::move(bytes)) {}
  MessageConversion(const MessageConversion&) = delete;
  MessageConversion& operator=(const MessageConversion&) = delete;
  ~MessageConversion();

  // The conversion thread, interpreter attached.
  void finish(PyResult<Ref> value) {
    std::function<void()> woken;
    {
      base::MutexLock lock(mutex);
      result.emplace(std::move(value));
      finished = true;
      woken = std::move(wake);
    }
    if (woken) woken();
  }

  const std::shared_ptr<const std::vector<std::uint8_t>> packed;  // fixed
  base::Mutex mutex;  // never held while attaching to the interpreter
  bool finished JORV_GUARDED_BY(mutex) = false;
  std::optional<PyResult<Ref>> result JORV_GUARDED_BY(mutex);
  std::function<void()> wake JORV_GUARDED_BY(mutex);
};

// Queues `job` on the conversion thread, which starts on first use and converts in the order of arrival;
// the result comes through MessageConversion::finish. False when no thread could be started.
bool start_conversion(std::shared_ptr<MessageConversion> job);

// Queues `job` on the same thread, in the same order: it runs as job(true) with the interpreter attached, or,
// once the interpreter is being finalised, as job(false) without it (it must then let go of no Python
// object: they are left to the process's end). False when no thread could be started.
bool run_on_conversion_thread(std::function<void(bool attached)> job);

}  // namespace jorv
