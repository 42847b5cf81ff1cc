/*
 * Keeps texts alive until the process ends, so the pointers it returns never dangle.
 */
#include "src/frame/binding.hpp"

#include <deque>

#include "base/thread_annotations.hpp"

namespace jorv::detail {

const char* keep_text(std::string text) {
  static base::Mutex mutex;
  static std::deque<std::string> texts JORV_GUARDED_BY(mutex);
  base::MutexLock lock(mutex);
  // A deque's push_back never moves earlier elements, so pointers already handed out stay valid.
  texts.push_back(std::move(text));
  return texts.back().c_str();
}

}  // namespace jorv::detail
