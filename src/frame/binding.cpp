#include "src/frame/binding.hpp"

#include <deque>
#include <mutex>

namespace jorv::detail {

const char* keep_text(std::string text) {
  static std::mutex mutex;
  static std::deque<std::string> texts;
  std::lock_guard lock(mutex);
  texts.push_back(std::move(text));
  return texts.back().c_str();
}

}  // namespace jorv::detail
