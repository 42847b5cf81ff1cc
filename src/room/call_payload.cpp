#include "src/room/call_payload.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/panic.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/write.hpp"

namespace jorv {
namespace {

namespace mp = brenn::common::msgpack;

// The levels of arrays and objects the call's JSON reader leaves its message: its nesting budget (the
// levels it reads) less the call's own levels around the value. A deeper value takes the long way, which
// gives the reader's own error at its place in the text.
constexpr int kLevels = brenn::common::json::Reader::kDepthBudget - 1 - kPayloadOuterLevels;

// The str's UTF-8 bytes (the interpreter keeps them with the str); nothing for a str that has none (a lone
// surrogate), with the interpreter's error cleared.
std::optional<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<std::size_t>(n));
}

// The least a str packs into: its header and one byte per character.
std::size_t least_str_size(std::size_t chars) {
  return (chars < 32 ? 1 : chars <= 0xFF ? 2 : chars <= 0xFFFF ? 3 : 5) + chars;
}

thread_local bool t_values_left = false;  // HeldValue::leave_all_on_this_thread

using Clock = std::chrono::steady_clock;
// Work is counted in items, with 256 bytes of a str and a dict's sorting of its keys (four for each) as
// items too: an item takes 2 ns (a list's nil) to 20 ns (an int of its own, read from memory), and 256
// bytes of a str about as long. The calling thread writes at most kCallerWork of it: about 5 ms at most,
// and the same value always goes the same way. On the conversion thread, the clock is looked at every
// kWorkBetweenLooks, and the other Python threads get a turn of kTurnLength every kTurnEvery.
constexpr std::size_t kCallerWork = std::size_t{1} << 18;
constexpr std::size_t kStrBytesPerItem = 256;
constexpr std::size_t kSortPerKey = 4;
constexpr std::size_t kWorkBetweenLooks = 4096;
// A str that is the whole value and longer than this is copied on the conversion thread.
constexpr std::size_t kStrCopiedHere = std::size_t{1} << 20;
constexpr auto kTurnEvery = std::chrono::milliseconds(2);
constexpr auto kTurnLength = std::chrono::microseconds(200);

class Writer {
 public:
  Writer(std::size_t bound, PayloadPace pace) : bound_(bound), pace_(pace), sink_(out_), since_(Clock::now()) {}

  PayloadWrite finish(PyObject* value) && {
    PayloadWrite w;
    if (write(value, 0)) {
      w.kind = PayloadWrite::Kind::Written;
      w.size = out_.size();
      w.bytes = std::move(out_);
    } else if (larger_) {
      w.kind = PayloadWrite::Kind::Larger;
      w.size = larger_at_;
      w.at_least = !exact_;
    } else if (unfinished_) {
      w.kind = PayloadWrite::Kind::Unfinished;
    } else {
      w.why = why_.empty() ? std::string("its value cannot be written as JSON") : std::move(why_);
    }
    return w;
  }

 private:
  // False: the walk stopped (larger_ or unfinished_ set, or anything the long way has to name).
  bool write(PyObject* o, int level) {
    if (o == Py_None) return put(0xC0);
    if (o == Py_True) return put(0xC3);
    if (o == Py_False) return put(0xC2);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      // JSON has no text for the others: the long way writes them as null.
      return std::isfinite(d) ? written(mp::write_f64(sink_, d)) : put(0xC0);
    }
    if (PyUnicode_Check(o)) return str(o, level == 0);
    if (level + 1 > kLevels) return stop("recursion limit exceeded");
    if (PyList_Check(o)) return list(o, level + 1);
    if (PyTuple_Check(o)) return tuple(o, level + 1);
    if (PyDict_Check(o)) return dict(o, level + 1);
    // Another sequence (its items come from its own code), or no JSON value at all.
    return stop(std::string("'") + Py_TYPE(o)->tp_name + "' object cannot be converted into a JSON value");
  }

  bool stop(std::string why) {
    why_ = std::move(why);
    return false;
  }

  // Counts work done: the calling thread's share may be over, and now and then the conversion thread looks
  // at the clock and gives the other Python threads their turn. Called between items, where the walk
  // holds no item it has not taken a reference to.
  bool tick(std::size_t units) {
    if (pace_ == PayloadPace::Caller) {
      caller_work_ += units;
      if (caller_work_ <= kCallerWork) return true;
      unfinished_ = true;
      return false;
    }
    work_ += units;
    if (work_ < kWorkBetweenLooks) return true;
    work_ = 0;
    const Clock::time_point now = Clock::now();
    if (now - since_ >= kTurnEvery) {
      let_others_run();
      since_ = Clock::now();
    }
    return true;
  }

  // Yields the GIL for a moment (on a free-threaded build: the thread state detaches, a safe point, and
  // the critical sections the walk is in are suspended meanwhile; the lists are read again after it).
  // Re-acquiring it may find the interpreter being finalised, which ends this thread: what the walk holds is then left to
  // the process's end. (Not inlined: each level of a deeply nested value would carry its frame.)
  [[gnu::noinline]] void let_others_run() {
    detached([] { std::this_thread::sleep_for(kTurnLength); });
  }

  // Runs `fn`, which touches no Python object, with the GIL released. (Not inlined:
  // the sanitizer's exception for the handler below is the function's own.)
  template <class Fn>
  [[gnu::noinline]] JORV_CATCHES_FORCED_UNWIND void detached(Fn&& fn) {
    try {
      AllowThreads others_run;
      fn();
    } catch (abi::__forced_unwind&) {
      HeldValue::leave_all_on_this_thread();
      throw;
    }
  }

  bool put(std::uint8_t byte) {
    out_.push_back(byte);
    return within();
  }
  bool written(bool ok) { return ok && within(); }
  bool within() {
    if (out_.size() <= bound_) return true;
    return larger(out_.size(), false);
  }
  // Whether `n` more bytes still fit; the value is larger than the bound otherwise.
  bool room_for(std::size_t n, bool exact) {
    if (out_.size() + n <= bound_) return true;
    return larger(out_.size() + n, exact);
  }
  bool larger(std::size_t at, bool exact) {
    larger_ = true;
    larger_at_ = at;
    exact_ = exact;
    return false;
  }

  bool integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return stop("an int that cannot be read");
    }
    if (overflow == 0) {
      if (v >= 0 && v < 0x80) return put(static_cast<std::uint8_t>(v));
      if (v < 0 && v >= -32) return put(static_cast<std::uint8_t>(v));
      return written(mp::write_sint(sink_, v));
    }
    if (overflow < 0) return stop("int too small to convert into a JSON integer");
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return stop("int too large to convert into a JSON integer");
    }
    return written(mp::write_uint(sink_, u));
  }

  // A str is measured before its bytes are taken: one that cannot fit by its length alone is refused
  // without making its UTF-8 form. As the whole value, its size is exact when its characters are ASCII.
  bool str(PyObject* o, bool whole) {
    const auto chars = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
    if (!room_for(least_str_size(chars), whole && PyUnicode_IS_ASCII(o))) return false;
    const std::optional<std::string_view> text = utf8_of(o);
    if (!text) return stop("a str that has no UTF-8 form (a lone surrogate)");
    if (!room_for(least_str_size(text->size()), whole)) return false;
    if (!whole) return written(mp::write_str(sink_, *text)) && tick(text->size() / kStrBytesPerItem);
    // A str that is the whole value, measured: a big one is copied on the conversion thread, and there
    // with the GIL released (a str cannot change, and the walk holds it), so that neither the
    // calling thread nor the loop waits for the copy of megabytes and its pages.
    if (text->size() > kStrCopiedHere && pace_ == PayloadPace::Caller) {
      unfinished_ = true;
      return false;
    }
    out_.reserve(least_str_size(text->size()));
    if (!mp::write_str_header(sink_, static_cast<std::uint32_t>(text->size()))) return false;
    // Filling the new pages (zeroing, then copying) is the copy's cost too: both run with the GIL released.
    const auto copy = [&] { out_.insert(out_.end(), text->begin(), text->end()); };
    if (pace_ == PayloadPace::Worker && text->size() > kStrCopiedHere) {
      detached(copy);
    } else {
      copy();
    }
    return within();
  }

  // Each item packs into a byte at least: a list that cannot fit by its length is refused unread.
  bool array_header(std::size_t n) {
    if (!room_for(n + (n < 16 ? 1 : n <= 0xFFFF ? 3 : 5), false)) return false;
    if (out_.empty()) out_.reserve(n + 5);
    return written(mp::write_array_header(sink_, static_cast<std::uint32_t>(n)));
  }

  // Inside the list's critical section (on a free-threaded build; nothing else runs on one with the GIL,
  // since no Python code runs here). A str or a container is held while it is read: taking a str's UTF-8
  // form or another container's critical section may let another thread change the list meanwhile (which
  // the size is read again for), and the list's hold on the item with it.
  bool list(PyObject* o, int level) {
    bool ok = false;
    Py_BEGIN_CRITICAL_SECTION(o);
    ok = nothing_thrown([&] { return list_locked(o, level); });
    Py_END_CRITICAL_SECTION();
    return ok;
  }
  bool list_locked(PyObject* o, int level) {
    const Py_ssize_t n = PyList_GET_SIZE(o);
    if (!array_header(static_cast<std::size_t>(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!tick(1)) return false;
      // The header is written: a list that lost items meanwhile takes the long way, which copies it first.
      if (i >= PyList_GET_SIZE(o)) return stop("a list lost items while it was written");
      PyObject* item = PyList_GET_ITEM(o, i);
      if (item == Py_None) {  // the commonest item of a big list: its byte is measured with the list's end
        out_.push_back(0xC0);
        continue;
      }
      if (PyLong_CheckExact(item) || PyFloat_CheckExact(item) || PyBool_Check(item)) {
        if (!write(item, level)) return false;
        continue;
      }
      const HeldValue held(item);
      if (!write(held.get(), level)) return false;
    }
    return within();  // the nils since the last item that looked
  }

  // A tuple cannot change, and the caller holds it.
  bool tuple(PyObject* o, int level) {
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (!array_header(static_cast<std::size_t>(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!tick(1) || !write(PyTuple_GET_ITEM(o, i), level)) return false;
    }
    return true;
  }

  // Runs `fn` inside a critical section, which an exception must not leave without its end: running out
  // of memory there stops the walk (the long way then meets it too, and raises MemoryError).
  template <class Fn>
  bool nothing_thrown(Fn&& fn) {
    try {
      return fn();
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  struct Entry {
    HeldValue key;
    HeldValue value;
    std::string_view name;  // the key's UTF-8 bytes, kept by the key
  };
  // The entries are taken (held) inside the dict's critical section, then written in the order of their
  // keys' UTF-8 bytes, as a JSON object lists them. Each entry packs into two bytes at least.
  bool dict(PyObject* o, int level) {
    std::vector<Entry> entries;
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION(o);
    ok = nothing_thrown([&] {
      const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(o));
      if (!room_for(2 * n + (n < 16 ? 1 : n <= 0xFFFF ? 3 : 5), false)) return false;
      entries.reserve(n);
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(o, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) return stop("dict key must be str to convert into a JSON value");
        entries.push_back(Entry{HeldValue(key), HeldValue(value), {}});
      }
      return true;
    });
    Py_END_CRITICAL_SECTION();
    if (!ok || !tick(kSortPerKey * entries.size())) return false;
    for (Entry& e : entries) {
      const std::optional<std::string_view> name = utf8_of(e.key.get());
      if (!name) return stop("a str that has no UTF-8 form (a lone surrogate)");
      e.name = *name;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (!written(mp::write_map_header(sink_, static_cast<std::uint32_t>(entries.size())))) return false;
    for (const Entry& e : entries) {
      if (!tick(1)) return false;
      if (!room_for(least_str_size(e.name.size()), false)) return false;
      if (!written(mp::write_str(sink_, e.name))) return false;
      if (!write(e.value.get(), level)) return false;
    }
    return true;
  }

  const std::size_t bound_;
  const PayloadPace pace_;
  std::vector<std::uint8_t> out_;
  mp::Sink sink_;
  Clock::time_point since_;  // Worker: the last turn of the others
  std::size_t work_ = 0;         // Worker: since the last look at the clock
  std::size_t caller_work_ = 0;  // Caller: in all
  bool unfinished_ = false;
  std::string why_;
  bool larger_ = false;
  std::size_t larger_at_ = 0;
  bool exact_ = false;
};

}  // namespace

HeldValue::~HeldValue() {
  if (!t_values_left) Py_XDECREF(o_);
}

void HeldValue::leave_all_on_this_thread() { t_values_left = true; }

PayloadWrite write_payload(PyObject* value, std::size_t bound, PayloadPace pace) {
  return Writer(bound, pace).finish(value);
}

}  // namespace jorv
