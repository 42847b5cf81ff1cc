#include "brenn/common/runtime/shared_timer.hpp"

#include <cxxabi.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "base/panic.hpp"

namespace brenn::common::runtime {

SharedTimer::SharedTimer() = default;

SharedTimer::~SharedTimer() = default;

bool SharedTimer::attach(Poller& poller) {
  base::MutexLock lock(mutex_);
  if (attached_) return true;
  if (fd_) return false;  // tried, and failed
  // steady_clock is CLOCK_MONOTONIC: the transport's timestamps set it as they are.
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return false;
  fd_ = OwnedFd(fd);
  // Registered for the runtime's life: the poller lets go of it when the runtime ends.
  attached_ = poller.add(fd, shared_from_this(), 0) != 0;
  return attached_;
}

std::shared_ptr<SharedTimer::Member> SharedTimer::join(std::weak_ptr<Client> client, std::uint64_t voice_ns) {
  base::MutexLock lock(mutex_);
  if (!attached_) return nullptr;
  auto member = std::make_shared<Member>();
  member->client = std::move(client);
  member->voice_ns = voice_ns;
  members_.push_back(member);
  members_count_.fetch_add(1, std::memory_order_relaxed);
  return member;
}

void SharedTimer::leave(Member& member) {
  base::MutexLock lock(mutex_);
  if (member.left.load(std::memory_order_relaxed)) return;
  member.left.store(true, std::memory_order_relaxed);
  members_count_.fetch_sub(1, std::memory_order_relaxed);
  std::erase_if(members_, [&](const std::shared_ptr<Member>& m) { return m.get() == &member; });
}

void SharedTimer::set(Member& member, std::uint64_t deadline_ns, std::uint64_t voice_ns) {
  base::MutexLock lock(mutex_);
  member.deadline_ns = deadline_ns;
  if (voice_ns != 0) member.voice_ns = voice_ns;
  // A later deadline leaves the timer where it is: it fires early, finds nothing due for this member, and
  // is set once for all of them then.
  if (member.left.load(std::memory_order_relaxed) || firing_ || deadline_ns == UINT64_MAX) return;
  if (armed_ns_ != 0 && armed_ns_ <= deadline_ns) return;  // the common case, without reading the clock
  arm(deadline_ns, monotonic_ns());
}

void SharedTimer::arm(std::uint64_t deadline_ns, std::uint64_t now) {
  const std::uint64_t grid = deadline_ns > now + kFarNs ? kFarGridNs : kGridNs;
  const std::uint64_t at = (deadline_ns / grid + 1) * grid;
  if (armed_ns_ != 0 && armed_ns_ <= at) return;
  armed_ns_ = at;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000u);
  spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000u);
  ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

// The expired timerfd is never read: its readiness is reported once per expiry, and setting it again clears
// its count.
JORV_CATCHES_FORCED_UNWIND void SharedTimer::on_ready(std::uint32_t, bool) {
  std::vector<std::shared_ptr<Client>> due;
  {
    base::MutexLock lock(mutex_);
    firing_ = true;
    armed_ns_ = 0;
    const std::uint64_t now = monotonic_ns();
    // Below kShareFrom members every one goes back to its own timer: each is handed its deadline.
    const bool shared = active();
    std::erase_if(members_, [&](const std::shared_ptr<Member>& m) {
      auto client = m->client.lock();
      const bool quiet = !client || m->voice_ns + kVoiceGapNs < now;
      if (client && (quiet || !shared || m->deadline_ns <= now)) {
        due.push_back(std::move(client));
        // Its client sets the next one (unless it goes back to its own timer, or has nothing to wait for).
        m->deadline_ns = UINT64_MAX;
      }
      if (!quiet) return false;
      m->left.store(true, std::memory_order_relaxed);
      members_count_.fetch_sub(1, std::memory_order_relaxed);
      return true;
    });
  }
  // The clients take their own locks (this one is taken after theirs): none is held here. What they and
  // other threads set meanwhile is kept, and the timer set once for it all at the end.
  struct Rearm {
    SharedTimer& timer;
    ~Rearm() {
      base::MutexLock lock(timer.mutex_);
      timer.firing_ = false;
      std::uint64_t next = UINT64_MAX;
      for (const auto& m : timer.members_) next = std::min(next, m->deadline_ns);
      if (next != UINT64_MAX) timer.arm(next, monotonic_ns());
    }
  } rearm{*this};
  // A handler of the layer above that throws (the runtime's loop logs it) leaves the other clients their
  // turns: each one's deadline is with it now, and nobody else would hand it over.
  std::exception_ptr failed;
  for (auto& client : due) {
    try {
      client->on_shared_expiry();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended; its unwinding must go on
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace brenn::common::runtime
