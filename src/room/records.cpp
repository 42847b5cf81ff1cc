// JorvDatagram, JorvConnectionStats, JorvRpcStream and JorvDatagramStream.
#include "src/room/records.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/panic.hpp"
#include "base/thread_annotations.hpp"
#include "base/utf8.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/room_events.hpp"
#include "src/frame/binding.hpp"
#include "src/room/streams.hpp"

namespace jorv {

namespace {

namespace mp = brenn::common::msgpack;

// The text of an exception from the converter, for the message-conversion error.
std::string describe_error(PyError error) {
  if (!error.text().empty()) return error.text();
  Ref object = std::move(error).into_object();
  Ref text = object ? Ref::steal(PyObject_Str(object.get())) : Ref();
  if (text) {
    Py_ssize_t len = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len)) return std::string(utf8, static_cast<std::size_t>(len));
  }
  PyErr_Clear();
  return "unknown error";
}

// Builds the Python value of a packed message straight from its bytes, as its JSON form reads
// (brenn::common::records::value_to_json): nothing in between but the member names of maps.
class Builder {
 public:
  Builder(std::span<const std::uint8_t> in, bool let_others_run)
      : p_(in.data()), end_(in.data() + in.size()), let_others_run_(let_others_run),
        yield_every_(let_others_run ? yield_period() : kYieldEvery), last_yield_(Clock::now()) {}

  PyResult<Ref> top() {
    PyResult<Ref> value = read(0);
    if (value.ok() && p_ != end_) return malformed("trailing bytes after the value");
    if (value.ok()) {
      OpenScope open(*this);
      open.add(value.value().get());
      track(value.value().get());
    }
    return value;
  }
  // The failure was the bytes' own (not the interpreter's): its text.
  const std::optional<std::string>& malformed_text() const { return malformed_; }

 private:
  using Clock = std::chrono::steady_clock;
  // As deep as the message stream's JSON texts could nest.
  static constexpr int kContainers = brenn::common::json::kMessageTextLevels;
  // Work between two looks at the clock, and the time between two chances for other threads.
  static constexpr std::size_t kWorkBetweenLooks = 4096;
  static constexpr auto kYieldEvery = std::chrono::milliseconds(2);
  // A thread that waits for the interpreter asks its holder to let go only after a whole switch interval
  // without any change of holder; letting go and taking it straight back sooner counts as a change, so the
  // waiters would never ask, and would get a turn only by the chance of a race. Letting go a little later
  // than the interval finds every waiter asking, and the interpreter then passes to one of them.
  static Clock::duration yield_period() {
    double seconds = 0.005;  // CPython's default
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    Ref interval = sys ? Ref::steal(PyObject_CallMethod(sys.get(), "getswitchinterval", nullptr)) : Ref();
    if (interval) seconds = PyFloat_AsDouble(interval.get());
    PyErr_Clear();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
                        std::chrono::milliseconds(1);
    return std::max<Clock::duration>(period, kYieldEvery);
  }

  PyResult<Ref> malformed(std::string text) {
    malformed_ = std::move(text);
    return Err{PyError::value_error(*malformed_)};
  }
  static PyResult<Ref> made(PyObject* object) {
    if (object == nullptr) return Err{PyError::fetch()};
    return Ref::steal(object);
  }

  // Counts work done; now and then lets other Python threads run: on a build with the GIL the program's
  // loop waits for it meanwhile, and on a free-threaded build the collector waits for every attached
  // thread. Only the thread's own new objects are in reach here, none shared yet.
  void done_work(std::size_t units) {
    if (!let_others_run_) return;
    work_ += units;
    if (work_ < kWorkBetweenLooks) return;
    work_ = 0;
    if (Clock::now() - last_yield_ < yield_every_) return;
    detached([] {});
  }

  // Runs `fn`, which touches nothing of the interpreter's, with other Python threads free to run (when the
  // builder lets them run at all).
  template <class Fn>
  JORV_CATCHES_FORCED_UNWIND void detached(Fn&& fn) {
    if (!let_others_run_) {
      fn();
      return;
    }
    try {
      AllowThreads others_run;
      fn();
    } catch (abi::__forced_unwind&) {
      // The interpreter is being finalised and ends this thread, which no longer holds it: the objects in
      // the making get one more reference, so that the unwinding frees none of them without the
      // interpreter (they are left to the process's end).
      for (PyObject* o : open_) Py_INCREF(o);
      throw;
    }
    last_yield_ = Clock::now();
  }

  // A new list or dict, kept out of the collector's sight until the whole value is made (track): a value of
  // millions of containers would otherwise set off collections that walk all of them again and again,
  // each one holding the interpreter throughout.
  static PyObject* untracked(PyObject* container) {
    if (container != nullptr && PyObject_GC_IsTracked(container)) PyObject_GC_UnTrack(container);
    return container;
  }
  static bool is_container(PyObject* o) { return PyList_CheckExact(o) || PyDict_CheckExact(o); }

  // Hands the finished value's containers to the collector: every list, and every dict that holds a
  // container (a dict of nothing but numbers and strings stays untracked, as the interpreter keeps such a
  // dict itself until a container is put in it). Returns whether `o` is tracked.
  bool track(PyObject* o) {
    bool holds_container = false;
    if (PyList_CheckExact(o)) {
      const Py_ssize_t n = PyList_GET_SIZE(o);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(o, i);
        if (is_container(item)) track(item);
      }
      holds_container = true;  // a list may be changed to hold anything, the interpreter tracks every one
    } else if (PyDict_CheckExact(o)) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(o, &pos, &key, &value)) {
        if (is_container(value) && track(value)) holds_container = true;
        done_work(1);
      }
    } else {
      return false;
    }
    if (holds_container && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
    done_work(1);
    return holds_container;
  }

  // Objects in the making (see done_work), listed in open_ from here until the end of the scope.
  class OpenScope {
   public:
    explicit OpenScope(Builder& b) : b_(b), mark_(b.open_.size()) {}
    ~OpenScope() { b_.open_.resize(mark_); }
    OpenScope(const OpenScope&) = delete;
    OpenScope& operator=(const OpenScope&) = delete;
    void add(PyObject* o) { b_.open_.push_back(o); }

   private:
    Builder& b_;
    std::size_t mark_;
  };

  bool have(std::size_t n) const { return static_cast<std::size_t>(end_ - p_) >= n; }
  std::uint64_t big_endian(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    return v;
  }
  // A length field of `n` bytes; false when the bytes end first.
  bool length(std::size_t n, std::size_t& out) {
    if (!have(n)) return false;
    out = static_cast<std::size_t>(big_endian(n));
    return true;
  }

  PyResult<Ref> byte_list(const std::uint8_t* data, std::size_t n) {
    Ref list = Ref::steal(untracked(PyList_New(static_cast<Py_ssize_t>(n))));
    if (!list) return Err{PyError::fetch()};
    OpenScope open(*this);
    open.add(list.get());
    for (std::size_t i = 0; i < n; ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyLong_FromLong(data[i]));  // cached small ints
      if ((i & 0xffff) == 0xffff) done_work(kWorkBetweenLooks);
    }
    return list;
  }

  PyResult<Ref> bytes_value(std::size_t n) {
    if (!have(n)) return malformed("binary value cut off");
    const std::uint8_t* data = p_;
    p_ += n;
    return byte_list(data, n);
  }

  PyResult<Ref> string_value(std::size_t n) {
    if (!have(n)) return malformed("string cut off");
    const std::uint8_t* data = p_;
    p_ += n;
    done_work(n / 64);
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n), nullptr);
    if (text != nullptr) return Ref::steal(text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return Err{PyError::fetch()};
    PyErr_Clear();  // not UTF-8: its bytes, as for binary
    return byte_list(data, n);
  }

  PyResult<Ref> ext_value(std::size_t n) {
    if (!have(n + 1)) return malformed("extension value cut off");
    const auto type = static_cast<std::int8_t>(*p_++);
    JORV_TRY(Ref data, bytes_value(n));
    Ref pair = Ref::steal(untracked(PyList_New(2)));
    if (!pair) return Err{PyError::fetch()};
    PyList_SET_ITEM(pair.get(), 0, PyLong_FromLong(type));  // a cached small int
    PyList_SET_ITEM(pair.get(), 1, data.release());
    return pair;
  }

  // A float as its JSON text reads: the shortest text of its own width, read back as a JSON number.
  PyResult<Ref> float_value(double value, bool single) {
    if (!std::isfinite(value)) return Ref::borrow(Py_None);
    const std::string text = single ? base::json::format_f32(static_cast<float>(value)) : base::json::format_f64(value);
    auto parsed = brenn::common::json::parse_json_value(text);
    if (!parsed.ok()) return malformed("unreadable number " + text);
    return json_to_py(parsed.value());
  }

  PyResult<Ref> array_value(std::size_t n, int depth) {
    if (depth >= kContainers) return malformed("recursion limit exceeded");
    if (!have(n)) return malformed("array cut off");  // every item takes a byte at least
    Ref list = Ref::steal(untracked(PyList_New(static_cast<Py_ssize_t>(n))));
    if (!list) return Err{PyError::fetch()};
    OpenScope open(*this);
    open.add(list.get());
    for (std::size_t i = 0; i < n; ++i) {
      JORV_TRY(Ref item, read(depth + 1));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      done_work(1);
    }
    return list;
  }

  // A member name: a UTF-8 string key as it is; any other key as key_name writes it.
  PyResult<std::string> key(int depth) {
    if (!have(1)) return Err{PyError::value_error("")};
    const std::uint8_t marker = *p_;
    std::size_t n = 0;
    const std::uint8_t* at = p_ + 1;
    bool is_string = true;
    if ((marker & 0xe0) == 0xa0) {
      n = marker & 0x1f;
    } else if (marker >= 0xd9 && marker <= 0xdb) {
      const std::size_t width = std::size_t{1} << (marker - 0xd9);
      if (!have(1 + width)) is_string = false;
      for (std::size_t i = 0; is_string && i < width; ++i) n = (n << 8) | at[i];
      at += width;
    } else {
      is_string = false;
    }
    if (is_string && static_cast<std::size_t>(end_ - at) >= n && base::is_utf8(std::span<const std::uint8_t>(at, n))) {
      p_ = at + n;
      return std::string(reinterpret_cast<const char*>(at), n);
    }
    const auto levels = static_cast<std::uint16_t>(std::max(1, kContainers + 1 - depth));
    auto read_key = mp::read_msgpack_value({p_, static_cast<std::size_t>(end_ - p_)}, levels);
    if (!read_key.ok()) return Err{PyError::value_error(read_key.error().display())};
    p_ = end_ - read_key.value().remaining;
    return brenn::common::records::key_name(read_key.value().value);
  }

  PyResult<Ref> map_value(std::size_t n, int depth) {
    if (depth >= kContainers) return malformed("recursion limit exceeded");
    if (!have(n) || !have(2 * n)) return malformed("map cut off");  // every entry takes two bytes at least
    struct Member {
      std::string name;
      Ref value;
    };
    std::vector<Member> members;
    members.reserve(n);
    OpenScope open(*this);  // the values read so far
    for (std::size_t i = 0; i < n; ++i) {
      PyResult<std::string> name = key(depth + 1);
      if (!name.ok()) return malformed("unreadable map key");
      JORV_TRY(Ref value, read(depth + 1));
      open.add(value.get());
      members.push_back(Member{std::move(name).value(), std::move(value)});
      done_work(1);
    }
    // Member names in ascending byte order; a repeated name keeps its last value. Moving a Ref changes no
    // reference count, so the sort needs nothing of the interpreter.
    std::size_t distinct = 0;
    detached([&] {
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.name < b.name; });
      for (std::size_t i = 0; i < members.size(); ++i)
        if (i + 1 == members.size() || members[i + 1].name != members[i].name) ++distinct;
    });
    // Made at its final size: growing it would copy every entry made so far in one go, holding the
    // interpreter throughout.
    Ref dict = Ref::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(distinct)));
    if (!dict) return Err{PyError::fetch()};
    open.add(dict.get());
    for (std::size_t i = 0; i < members.size(); ++i) {
      done_work(1);
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      Ref name = new_str(members[i].name);
      if (!name) return Err{PyError::fetch()};
      if (PyDict_SetItem(dict.get(), name.get(), members[i].value.get()) < 0) return Err{PyError::fetch()};
    }
    untracked(dict.get());
    // The values' other references let go of with the same pauses; the names and the list (hundreds of
    // megabytes for millions of members) freed without the interpreter.
    for (Member& m : members) {
      m.value = Ref();
      done_work(1);
    }
    detached([&] { std::vector<Member>().swap(members); });
    return dict;
  }

  PyResult<Ref> read(int depth) {
    if (!have(1)) return malformed("value cut off");
    const std::uint8_t m = *p_++;
    std::size_t n = 0;
    if (m <= 0x7f) return made(PyLong_FromLong(m));
    if (m >= 0xe0) return made(PyLong_FromLong(static_cast<std::int8_t>(m)));
    if ((m & 0xf0) == 0x80) return map_value(m & 0x0f, depth);
    if ((m & 0xf0) == 0x90) return array_value(m & 0x0f, depth);
    if ((m & 0xe0) == 0xa0) return string_value(m & 0x1f);
    switch (m) {
      case 0xc0: return Ref::borrow(Py_None);
      case 0xc2: return Ref::borrow(Py_False);
      case 0xc3: return Ref::borrow(Py_True);
      case 0xc4:
      case 0xc5:
      case 0xc6:
        if (!length(std::size_t{1} << (m - 0xc4), n)) break;
        return bytes_value(n);
      case 0xc7:
      case 0xc8:
      case 0xc9:
        if (!length(std::size_t{1} << (m - 0xc7), n)) break;
        return ext_value(n);
      case 0xca: {
        if (!have(4)) break;
        const auto bits = static_cast<std::uint32_t>(big_endian(4));
        float f;
        std::memcpy(&f, &bits, 4);
        return float_value(f, true);
      }
      case 0xcb: {
        if (!have(8)) break;
        const std::uint64_t bits = big_endian(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return float_value(d, false);
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        const std::size_t width = std::size_t{1} << (m - 0xcc);
        if (!have(width)) break;
        return made(PyLong_FromUnsignedLongLong(big_endian(width)));
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const std::size_t width = std::size_t{1} << (m - 0xd0);
        if (!have(width)) break;
        const std::uint64_t raw = big_endian(width);
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        // Sign extension by a shift of the unsigned bits, then a cast that keeps the two's complement.
        const auto value = static_cast<std::int64_t>(raw << shift) >> shift;
        return made(PyLong_FromLongLong(value));
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8: return ext_value(std::size_t{1} << (m - 0xd4));
      case 0xd9:
      case 0xda:
      case 0xdb:
        if (!length(std::size_t{1} << (m - 0xd9), n)) break;
        return string_value(n);
      case 0xdc:
      case 0xdd:
        if (!length(std::size_t{2} << (m - 0xdc), n)) break;
        return array_value(n, depth);
      case 0xde:
      case 0xdf:
        if (!length(std::size_t{2} << (m - 0xde), n)) break;
        return map_value(n, depth);
      default: return malformed("unknown marker " + std::to_string(m));
    }
    return malformed("value cut off");
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const bool let_others_run_;
  const Clock::duration yield_every_;
  std::size_t work_ = 0;
  Clock::time_point last_yield_;
  std::optional<std::string> malformed_;
  std::vector<PyObject*> open_;  // objects in the making, innermost last
};

}  // namespace

PyResult<Ref> message_to_py(std::span<const std::uint8_t> packed, bool let_others_run) {
  Builder builder(packed, let_others_run);
  PyResult<Ref> value = builder.top();
  if (value.ok()) return value;
  if (const auto& text = builder.malformed_text()) {
    return Err{module_error_into_exception(ModuleError::invalid_rpc_format(*text))};
  }
  return Err{module_error_into_exception(ModuleError::rpc_conversion(describe_error(std::move(value).error())))};
}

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
  bool submit(std::shared_ptr<MessageConversion> job) {
    base::MutexLock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this]() JORV_CATCHES_FORCED_UNWIND { run(); }).detach();
      } catch (const std::exception&) {
        return false;
      }
      started_ = true;
    }
    jobs_.push_back(Job{std::move(job), nullptr});
    ready_.notify_one();
    return true;
  }

  // Releases a value there, for an owner on a thread that must not attach to the interpreter (one that
  // may hold a module lock). The thread runs: only a conversion makes a value.
  void release(PyResult<Ref>* value) {
    base::MutexLock lock(mutex_);
    jobs_.push_back(Job{nullptr, value});
    ready_.notify_one();
  }

 private:
  // A message to convert, or a value to release (a raw pointer: an unwinding that ends the thread must
  // not release it without the interpreter).
  struct Job {
    std::shared_ptr<MessageConversion> convert;
    PyResult<Ref>* release = nullptr;
  };

  JORV_CATCHES_FORCED_UNWIND void run() {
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

namespace {

// A read's view of a large message converted elsewhere; it holds the taken message until the value is
// handed over or the message goes back to its queue.
class RpcConversion final : public Conversion {
 public:
  RpcConversion(RoomMessage message, network::QueueTurn<RoomMessage> turn)
      : message_(std::move(message)), turn_(std::move(turn)) {}

  void when_ready(std::function<void()> wake) override {
    MessageConversion& job = *message_.conversion;
    {
      base::MutexLock lock(job.mutex);
      if (!job.finished) {
        job.wake = std::move(wake);
        return;
      }
    }
    wake();
  }
  bool ready() const override {
    base::MutexLock lock(message_.conversion->mutex);
    return message_.conversion->finished;
  }
  PyResult<Ref> take() override {
    std::optional<PyResult<Ref>> value;
    {
      base::MutexLock lock(message_.conversion->mutex);
      value.swap(message_.conversion->result);
    }
    if (!value) return Err{PyError::panic("a converted room message was taken twice")};
    turn_.end();  // handed over: the next reader's turn
    return std::move(*value);
  }
  void give_back() override {
    {
      base::MutexLock lock(message_.conversion->mutex);
      message_.conversion->wake = nullptr;
    }
    turn_.give_back(std::move(message_));
  }

 private:
  RoomMessage message_;
  network::QueueTurn<RoomMessage> turn_;  // the queue waits for this message's hand-over
};

// The room's message queue as a stream read sees it; large messages are converted on the conversion
// thread.
class RpcSource final : public QueueTaker<RoomMessage> {
 public:
  explicit RpcSource(std::shared_ptr<MessageQueue> queue) : QueueTaker<RoomMessage>(std::move(queue)) {}

  std::shared_ptr<Conversion> convert_elsewhere() override {
    if (!taken_->conversion) {
      if (taken_->size() < kConvertElsewhereBytes) return nullptr;
      auto job = std::make_shared<MessageConversion>(taken_->packed);
      if (!ConversionThread::get().submit(job)) return nullptr;
      taken_->conversion = std::move(job);
    }
    return std::make_shared<RpcConversion>(release_taken(), std::move(turn_));
  }
  PyResult<Ref> convert() override {
    network::QueueTurn<RoomMessage> turn = std::move(turn_);  // over once the message is converted
    RoomMessage message = release_taken();
    static const std::vector<std::uint8_t> empty;
    return message_to_py(message.packed ? *message.packed : empty);
  }
};

}  // namespace

namespace {

// ---- JorvDatagram ----

std::uint32_t datagram_room_ref(const DatagramRecord& d) { return d.room_id; }
PyResult<Ref> datagram_data(const DatagramRecord& d) {
  static const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t>& bytes = d.bytes ? *d.bytes : empty;
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}
std::string datagram_repr(const DatagramRecord& d) {
  return "JorvDatagram(peer_id=" + std::to_string(d.peer_id) + ", ssrc_id=" + std::to_string(d.ssrc_id) +
         ", channel_mask=" + std::to_string(d.channel_mask) + ", len=" + std::to_string(d.bytes ? d.bytes->size() : 0) +
         ")";
}

constexpr auto kDatagramRoomRef = decl::getter("room_ref", stubs::kInt, "The room reference ID");
constexpr auto kDatagramPeerId = decl::getter("peer_id", stubs::kInt, "The peer ID of the sender");
constexpr auto kDatagramSsrcId = decl::getter(
    "ssrc_id", stubs::kInt, "Identifier of the media source, distinguishing successive streams of the same peer");
constexpr auto kDatagramChannelMask =
    decl::getter("channel_mask", stubs::kInt, "Bitmask of the channels the datagram was transmitted on");
constexpr auto kDatagramData = decl::getter("data", stubs::kBytes, "Get the raw datagram data as bytes.");
constexpr stubs::MemberRecord kDatagramGetters[] = {kDatagramRoomRef, kDatagramPeerId, kDatagramSsrcId,
                                                    kDatagramChannelMask, kDatagramData};
constexpr auto kDatagramRepr = decl::slot("__repr__", stubs::kStr);
const decl::MethodBlock<ClassId::Datagram, kDatagramRepr> datagram_block("src/network", __LINE__, kDatagramGetters);

const Registration datagram_members([] {
  ClassBuilder<DatagramRecord> c;
  c.getter<&datagram_room_ref, kDatagramRoomRef>();
  c.getter<&DatagramRecord::peer_id, kDatagramPeerId>();
  c.getter<&DatagramRecord::ssrc_id, kDatagramSsrcId>();
  c.getter<&DatagramRecord::channel_mask, kDatagramChannelMask>();
  c.getter<&datagram_data, kDatagramData>();
  c.slot<Py_tp_repr, &datagram_repr>();
});

// ---- JorvConnectionStats ----

constexpr auto kStatsUdpTxDatagrams =
    decl::getter("udp_tx_datagrams", stubs::kInt, "The amount of outgoing UDP datagrams observed");
constexpr auto kStatsUdpTxBytes = decl::getter(
    "udp_tx_bytes", stubs::kInt, "The total amount of bytes which have been transferred inside outgoing UDP datagrams");
constexpr auto kStatsUdpTxLoss =
    decl::getter("udp_tx_loss", stubs::kFloat, "The packet loss percentage of outgoing UDP datagrams");
constexpr auto kStatsUdpRxDatagrams =
    decl::getter("udp_rx_datagrams", stubs::kInt, "The amount of incoming UDP datagrams observed");
constexpr auto kStatsUdpRxBytes = decl::getter(
    "udp_rx_bytes", stubs::kInt, "The total amount of bytes which have been transferred inside incoming UDP datagrams");
constexpr auto kStatsCwnd = decl::getter("cwnd", stubs::kInt, "Current congestion window of the connection");
constexpr auto kStatsCongestionEvents =
    decl::getter("congestion_events", stubs::kInt, "Congestion events on the connection");
constexpr auto kStatsRtt = decl::getter(
    "rtt", stubs::kFloat, "Current best estimate of the connection latency (round-trip-time) in milliseconds");
constexpr stubs::MemberRecord kStatsGetters[] = {kStatsUdpTxDatagrams,   kStatsUdpTxBytes, kStatsUdpTxLoss,
                                                 kStatsUdpRxDatagrams,   kStatsUdpRxBytes, kStatsCwnd,
                                                 kStatsCongestionEvents, kStatsRtt};
const decl::MethodBlock<ClassId::ConnectionStats> stats_block("src/room", __LINE__, kStatsGetters);

const Registration stats_members([] {
  using S = ConnectionStatsRecord;
  ClassBuilder<S> c;
  c.getter<&S::udp_tx_datagrams, kStatsUdpTxDatagrams>();
  c.getter<&S::udp_tx_bytes, kStatsUdpTxBytes>();
  c.getter<&S::udp_tx_loss, kStatsUdpTxLoss>();
  c.getter<&S::udp_rx_datagrams, kStatsUdpRxDatagrams>();
  c.getter<&S::udp_rx_bytes, kStatsUdpRxBytes>();
  c.getter<&S::cwnd, kStatsCwnd>();
  c.getter<&S::congestion_events, kStatsCongestionEvents>();
  c.getter<&S::rtt, kStatsRtt>();
});

// ---- the streams ----

Ref rpc_aiter(Self<RpcStreamHandle> self) { return Ref::borrow(self.object); }
PyResult<Ref> rpc_anext(const RpcStreamHandle& self) {
  return new_stream_read(std::make_shared<RpcSource>(self.queue));
}

Ref datagram_aiter(Self<DatagramStreamHandle> self) { return Ref::borrow(self.object); }
PyResult<Ref> datagram_anext(const DatagramStreamHandle& self) {
  return next_from_queue(self.queue, [](DatagramRecord record) { return new_object(std::move(record)); });
}

const Registration stream_members([] {
  ClassBuilder<RpcStreamHandle> r;
  r.slot<Py_am_aiter, &rpc_aiter>();
  r.slot<Py_am_anext, &rpc_anext>();
  ClassBuilder<DatagramStreamHandle> d;
  d.slot<Py_am_aiter, &datagram_aiter>();
  d.slot<Py_am_anext, &datagram_anext>();
});

}  // namespace
}  // namespace jorv
