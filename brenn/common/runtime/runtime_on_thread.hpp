// For the runtime's tests: a runtime run on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "brenn/common/runtime/runtime.hpp"

namespace brenn::common::runtime {

// on(fn) runs fn on the runtime's thread and waits for it; end() stops the runtime and joins its thread.
class RuntimeOnThread {
 public:
  RuntimeOnThread() : thread_([r = runtime_] { r->run(); }) {}
  ~RuntimeOnThread() { end(); }
  RuntimeOnThread(const RuntimeOnThread&) = delete;
  RuntimeOnThread& operator=(const RuntimeOnThread&) = delete;
  void end() {
    if (!thread_.joinable()) return;
    runtime_->stop();
    thread_.join();
  }
  Runtime& runtime() { return *runtime_; }
  void on(const std::function<void()>& fn) {
    std::promise<void> done;
    ASSERT_TRUE(runtime_->post([&] {
      fn();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

 private:
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>();
  std::thread thread_;
};

}  // namespace brenn::common::runtime
