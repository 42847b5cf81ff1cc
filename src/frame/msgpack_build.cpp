// The MessagePack-to-Python builder: the shared walk of the grammar measures the bytes, then one pass
// builds the value, markers classified by the shared marker table (brenn/common/msgpack/marker.hpp). A
// map's members are put in order by member_order.hpp; what reads CPython's internals (the presized dict,
// the prefetch of its hash index's slots) is in cpython_internals.hpp.
#include "src/frame/msgpack_build.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/room_events.hpp"
#include "src/frame/convert.hpp"
#include "src/frame/cpython_internals.hpp"
#include "src/frame/error.hpp"
#include "src/frame/member_order.hpp"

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
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len))
      return std::string(utf8, static_cast<std::size_t>(len));
  }
  PyErr_Clear();
  return "unknown error";
}

// Why the walk refused the bytes, as the message's error says it; `m` is the marker of the value it stopped
// in (none when there was no byte at all).
std::string refusal(mp::WalkStop stop, std::uint8_t m) {
  switch (stop) {
    case mp::WalkStop::TooDeep: return "recursion limit exceeded";
    case mp::WalkStop::Reserved: return "unknown marker " + std::to_string(m);
    case mp::WalkStop::BodyEnd:
      if (mp::family(m) == mp::Family::Str) return "string cut off";
      if (mp::family(m) == mp::Family::Bin) return "binary value cut off";
      return "extension value cut off";
    case mp::WalkStop::MarkerEnd:
    case mp::WalkStop::DataEnd:
    case mp::WalkStop::TooLong:
    case mp::WalkStop::Refused: break;
  }
  return "value cut off";
}

// A length or number the walk has measured: there is no end to meet.
std::uint64_t measured(std::optional<std::uint64_t> field) {
  if (!field) base::panic("a measured MessagePack value cut off");
  return *field;
}

// Builds the Python value of a packed message straight from its bytes, as its JSON form reads
// (brenn::common::records::value_to_json): nothing in between but the member names of maps.
class Builder {
 public:
  Builder(std::span<const std::uint8_t> in, bool let_others_run)
      : in_(in), whole_(in), let_others_run_(let_others_run), yield_every_(let_others_run ? yield_period() : kYieldEvery),
        last_yield_(Clock::now()), others_seen_(last_yield_) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    if (forced_unwind_) {  // no GIL to drop them with
#ifdef Py_GIL_DISABLED
      (void)safe_point_code_.release();
      (void)safe_point_globals_.release();
#endif
      return;
    }
    for (PyObject* dict : leaves_) Py_DECREF(dict);
  }

  PyResult<Ref> top() {
    // The one walk of the grammar measures the value first, with its rules of levels, lengths and ends;
    // the building below only reads what it has measured, and meets no end. The walk touches no Python
    // object: it runs with the GIL released.
    mp::MeasureState state;
    base::Result<std::size_t, mp::WalkStop> walked = base::Err{mp::WalkStop::MarkerEnd};
    detached([&] { walked = mp::walk_values(whole_, state, {.contents_within = true, .levels = kLevels}); });
    if (!walked.ok())
      return malformed(refusal(walked.error(), state.marker < whole_.size() ? whole_[state.marker] : 0));
    if (walked.value() != whole_.size()) return malformed("trailing bytes after the value");
    PyResult<Ref> value = read(1);
    if (value.ok()) {
      OpenScope open(*this);
      open.add(value.value().get());
      std::sort(leaves_.begin(), leaves_.end());
      track(value.value().get());
    }
    return value;
  }
  // The failure was the bytes' own (not the interpreter's): its text.
  const std::optional<std::string>& malformed_text() const { return malformed_; }

 private:
  using Clock = std::chrono::steady_clock;
  // The levels a value may lie at, the top-level value at level 1: as deep as the message stream's values
  // nest.
  static constexpr std::size_t kLevels = brenn::common::json::kMessageTextLevels;

  PyResult<Ref> malformed(std::string text) {
    malformed_ = std::move(text);
    return Err{PyError::value_error(*malformed_)};
  }
  static PyResult<Ref> made(PyObject* object) {
    if (object == nullptr) return Err{PyError::fetch()};
    return Ref::steal(object);
  }

  // ---- Pacing: yielding the GIL to other Python threads while a big value is built ----

  // Work between two looks at the clock, and the time between two yields of the GIL.
  static constexpr std::size_t kWorkBetweenLooks = 4096;
  static constexpr auto kYieldEvery = std::chrono::milliseconds(2);
  // Releasing or reacquiring the GIL took that long or longer: another thread was waiting for it.
  static constexpr auto kOthersWaited = std::chrono::microseconds(50);
  // How long the GIL is left to the others at each yield while they want it (kYieldEvery apart), and for
  // how long after they were last seen waiting for it.
  static constexpr auto kLeftToOthers = std::chrono::microseconds(500);
  static constexpr auto kOthersStillWaiting = std::chrono::milliseconds(100);
  // How long it is left at each yield when none was seen waiting for it lately: time for a thread woken as
  // the GIL is released to take it, and so be seen.
  static constexpr auto kLookingAway = std::chrono::microseconds(100);
  // A thread waiting for the GIL sets the eval breaker's drop request (asking its holder to release it)
  // only after a whole switch interval without any change of holder; being woken as it is released and
  // finding it reacquired at once starts that interval again, so the waiters would never ask, and would
  // get the GIL only by winning a race. Yielding a little later than the interval finds every waiter asking,
  // and the GIL then passes to one of them: the time between yields when none was seen waiting lately.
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

  // Counts work done; now and then yields the GIL to other Python threads: on a build with the GIL the
  // program's loop waits for it meanwhile, and on a free-threaded build whatever stops the world (the
  // collector, a count of the heap's blocks) waits for this thread. Only the thread's own new objects are
  // in reach here, none shared yet.
  void done_work(std::size_t units) {
    if (!let_others_run_) return;
    work_ += units;
    if (work_ < kWorkBetweenLooks) return;
    work_ = 0;
#ifdef Py_GIL_DISABLED
    safe_point();
#else
    const Clock::time_point now = Clock::now();
    if (now - last_yield_ < (now - others_seen_ < kOthersStillWaiting ? kYieldEvery : yield_every_)) return;
    yield_gil();
#endif
  }

  // Yields the GIL before a step that holds it for long (on a free-threaded build: meets a safe point,
  // where a stop of the world may go on first).
  void before_long_step() {
    if (!let_others_run_) return;
#ifdef Py_GIL_DISABLED
    safe_point();
#else
    yield_gil();
#endif
  }

  // Releases the GIL for the threads waiting for it. Releasing wakes one of them (and, when one has set
  // the drop request, waits until it holds the GIL); the others go on waiting, and the GIL favours none of
  // them: reacquiring it at once, this thread beats most of them to it, one that has just been woken in
  // particular, and a thread that wakes every few milliseconds to read a room's voice lost that race for
  // 200-340 ms at a time while the program's loop and this thread took turns. So this thread stays away
  // for a moment at each yield. While others were seen waiting lately (releasing or reacquiring took a
  // while), long enough for every waiting thread to run, and the yields come every 2 ms: a thread that
  // reads a room's voice wants the GIL a few times for every datagram, each time as one of this thread's
  // yields ends, and yields a switch interval apart left the voice standing 20-35 ms at a time (as long as
  // a few yields). When none was seen waiting lately, a moment for one just woken to take it, once a switch
  // interval (a program with no other thread loses under 2% of the conversion's pace). (Not inlined: the
  // builder's levels of a deeply nested value would each carry its frame on the stack.)
  [[gnu::noinline]] void yield_gil() {
    const Clock::time_point asked = Clock::now();
    Clock::time_point released;
    Clock::time_point reacquiring;
    const bool others_want_it = asked - others_seen_ < kOthersStillWaiting;
    detached([&] {
      released = Clock::now();
      std::this_thread::sleep_for(others_want_it ? Clock::duration(kLeftToOthers) : Clock::duration(kLookingAway));
      reacquiring = Clock::now();
    });
    if (released - asked >= kOthersWaited || last_yield_ - reacquiring >= kOthersWaited) others_seen_ = last_yield_;
  }

  // Runs `fn`, which touches no Python object, with the GIL released (when the builder lets others run at
  // all).
  template <class Fn>
  void detached(Fn&& fn) {
    if (!let_others_run_) {
      fn();
      return;
    }
    ending_with_the_interpreter([&] {
      AllowThreads others_run;
      fn();
    });
    last_yield_ = Clock::now();
  }

  // Runs `fn`, which may release the GIL and find the interpreter finalizing as it reacquires it: that
  // ends the thread, which no longer holds the GIL, and the objects in the making get one more reference,
  // so that the unwinding frees none of them without the GIL (they are left to the process's end).
  template <class Fn>
  JORV_CATCHES_FORCED_UNWIND void ending_with_the_interpreter(Fn&& fn) {
    try {
      fn();
    } catch (abi::__forced_unwind&) {
      for (PyObject* o : open_) Py_INCREF(o);
      forced_unwind_ = true;
      throw;
    }
  }

#ifdef Py_GIL_DISABLED
  // A free-threaded interpreter has no GIL to yield: the other threads run all along. What waits for this
  // one is a stop of the world (a collection, sys.getallocatedblocks), which asks each attached thread to
  // pause at its next safe point and looks for detached ones only once a millisecond: a thread that
  // detaches for an instant, as `detached` does, is seen by chance only, and the stop (with every thread
  // already paused for it) would wait for the whole conversion. The safe points are in the evaluation
  // loop, which checks its eval breaker (a stop, a collection that is due) on entering code: running code
  // that does nothing gives it one here.
  void safe_point() {
    if (!safe_point_code_) {
      safe_point_code_ = Ref::steal(Py_CompileString("None", "<conversion>", Py_eval_input));
      safe_point_globals_ = Ref::steal(PyDict_New());
      if (!safe_point_code_ || !safe_point_globals_) {
        PyErr_Clear();
        safe_point_code_ = Ref();
        detached([] {});  // the next best: a chance for the stop to see the thread detached
        return;
      }
    }
    ending_with_the_interpreter([&] {
      PyObject* none = PyEval_EvalCode(safe_point_code_.get(), safe_point_globals_.get(), nullptr);
      if (none == nullptr) {
        PyErr_Clear();  // nothing to report of code that does nothing; the conversion goes on
      } else {
        Py_DECREF(none);
      }
    });
  }
  Ref safe_point_code_;
  Ref safe_point_globals_;
#endif

  // ---- The collector: containers out of its sight until the value is whole ----

  // A new list or dict, untracked until the whole value is made (track): a value of millions of containers
  // would otherwise set off collections that walk all of them again and again, each one holding the GIL
  // throughout. Not so on a free-threaded build: its collector walks every block of its heaps, tracked or
  // not, but sizes its threshold by the tracked objects alone, so untracked containers would make every
  // collection walk all of them, a collection every few thousand new ones; tracked, the threshold grows
  // with them and the collections thin out as the value grows.
  static PyObject* untracked(PyObject* container) {
#ifndef Py_GIL_DISABLED
    if (container != nullptr && PyObject_GC_IsTracked(container)) PyObject_GC_UnTrack(container);
#endif
    return container;
  }
  static bool is_container(PyObject* o) { return PyList_CheckExact(o) || PyDict_CheckExact(o); }

  // Hands the finished value's containers to the collector: every list, and every dict that holds a
  // container (a dict of nothing but numbers and strings stays untracked, as the interpreter keeps such a
  // dict itself until a container is put in it). Returns whether `o` is tracked. The value is not handed to
  // anyone yet, so its items are read borrowed.
  bool track(PyObject* o) {
    bool holds_container = false;
    if (PyList_CheckExact(o)) {
      const Py_ssize_t n = PyList_GET_SIZE(o);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(o, i);
        if (is_container(item)) track(item);
        done_work(1);  // a list of millions of numbers is a long walk too
      }
      holds_container = true;  // a list may be changed to hold anything, the interpreter tracks every one
    } else if (PyDict_CheckExact(o)) {
      if (PyDict_GET_SIZE(o) >= kLeafNoted && std::binary_search(leaves_.begin(), leaves_.end(), o)) return false;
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
  // A big dict that holds no list or dict is noted as it is made (the interpreter tracks a dict as a
  // container is put in it), and the walk above passes it by rather than read every member again. The
  // note holds a reference until the builder's end, so that no dict freed meanwhile (the value of a
  // repeated name) leaves its address to another.
  static constexpr Py_ssize_t kLeafNoted = 256;
  void note_if_leaf(PyObject* dict) {
#ifndef Py_GIL_DISABLED
    if (PyDict_GET_SIZE(dict) < kLeafNoted || PyObject_GC_IsTracked(dict)) return;
    // Room first, so that the reference taken below is held by the vector; grown by doubling, as push_back
    // would (a reserve of one more each time copies the whole list at every note).
    if (leaves_.size() == leaves_.capacity()) leaves_.reserve(std::max<std::size_t>(16, 2 * leaves_.size()));
    leaves_.push_back(Py_NewRef(dict));
#else
    (void)dict;
#endif
  }

  // Objects in the making (see ending_with_the_interpreter), listed in open_ from here until the end of the
  // scope.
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

  // ---- The grammar: one value at the cursor ----

  // The value at the cursor, at `level`.
  PyResult<Ref> read(std::size_t level) {
    const std::uint8_t m = in_.take_byte();
    const mp::Marker& k = mp::marker(m);
    switch (k.family) {
      case mp::Family::Nil: return Ref::borrow(Py_None);
      case mp::Family::Bool: return Ref::borrow(k.inline_length != 0 ? Py_True : Py_False);
      case mp::Family::Reserved: break;
      case mp::Family::Uint:
      case mp::Family::Int:
      case mp::Family::Float32:
      case mp::Family::Float64: return number(m, k);
      case mp::Family::Str:
      case mp::Family::Bin:
      case mp::Family::Ext:
      case mp::Family::Array:
      case mp::Family::Map: return sized(m, k, level);
    }
    base::panic("a measured MessagePack value holds the reserved marker");
  }

  // A number's value: an integer, or a float as float_value reads it.
  PyResult<Ref> number(std::uint8_t m, const mp::Marker& k) {
    const std::uint64_t bits = measured(mp::read_number(in_, m, k));
    switch (k.family) {
      case mp::Family::Int: return made(PyLong_FromLongLong(static_cast<std::int64_t>(bits)));
      case mp::Family::Float32: return float_value(std::bit_cast<float>(static_cast<std::uint32_t>(bits)), true);
      case mp::Family::Float64: return float_value(std::bit_cast<double>(bits), false);
      default: return made(PyLong_FromUnsignedLongLong(bits));
    }
  }

  // A value whose marker announces a length or count: its fix part or its length field.
  PyResult<Ref> sized(std::uint8_t m, const mp::Marker& k, std::size_t level) {
    const auto length = static_cast<std::size_t>(measured(mp::read_length(in_, m)));
    switch (k.family) {
      case mp::Family::Str: return string_value(length);
      case mp::Family::Bin: return bytes_value(length);
      case mp::Family::Ext: return ext_value(length);
      case mp::Family::Array: return array_value(length, level);
      default: return map_value(length, level);
    }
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

  PyResult<Ref> bytes_value(std::size_t n) { return byte_list(in_.take(n).data(), n); }

  PyResult<Ref> string_value(std::size_t n) {
    const std::uint8_t* data = in_.take(n).data();
    done_work(n / 64);
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(n), nullptr);
    if (text != nullptr) return Ref::steal(text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return Err{PyError::fetch()};
    PyErr_Clear();  // not UTF-8: its bytes, as for binary
    return byte_list(data, n);
  }

  PyResult<Ref> ext_value(std::size_t n) {
    const auto type = static_cast<std::int8_t>(in_.take_byte());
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

  PyResult<Ref> array_value(std::size_t n, std::size_t level) {
    Ref list = Ref::steal(untracked(PyList_New(static_cast<Py_ssize_t>(n))));
    if (!list) return Err{PyError::fetch()};
    OpenScope open(*this);
    open.add(list.get());
    for (std::size_t i = 0; i < n; ++i) {
      JORV_TRY(Ref item, read(level + 1));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      done_work(1);
    }
    return list;
  }

  // ---- Maps: members named, put in order (member_order.hpp), then into a dict made at its size ----

  // The entries of one map: they sit at the top of entries_ from here to the end of the scope, which drops
  // their values (unless the thread is being ended without the GIL, see ending_with_the_interpreter) and
  // the names written for them.
  class EntryScope {
   public:
    explicit EntryScope(Builder& b) : b_(b), mark_(b.entries_.size()), names_mark_(b.names_.size()) {}
    ~EntryScope() {
      if (!b_.forced_unwind_ && !values_taken_)
        for (std::size_t i = mark_; i < b_.entries_.size(); ++i) Py_XDECREF(b_.entries_[i].value);
      b_.entries_.resize(mark_);
      b_.names_.resize(names_mark_);
    }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
    std::size_t mark() const { return mark_; }
    // The map's dict took every value (or dropped it): nothing is left to drop.
    void values_taken() { values_taken_ = true; }

   private:
    Builder& b_;
    std::size_t mark_;
    std::size_t names_mark_;
    bool values_taken_ = false;
  };

  PyResult<Ref> map_value(std::size_t n, std::size_t level) {
    EntryScope scope(*this);
    const std::size_t first = scope.mark();
    if (entries_.capacity() < first + n) entries_.reserve(std::max(first + n, 2 * entries_.capacity()));
    for (std::size_t i = 0; i < n; ++i) {
      if (!add_key(level + 1, n - i)) return malformed("map key named by more than its bound");
      JORV_TRY(Ref value, read(level + 1));
      entries_.back().value = value.release();
      done_work(1);
    }
    PyResult<Ref> dict = dict_of(first);
    if (dict.ok()) scope.values_taken();
    return dict;
  }

  // The name of a key that is a string, a number, a boolean or nil (its JSON text; `digits` holds a
  // number's); nothing for any other key, or a string that is not UTF-8. Advances `at` past the key.
  static std::optional<std::string_view> simple_key(mp::Cursor& at, char (&digits)[24]) {
    const std::uint8_t m = at.take_byte();
    const mp::Marker& k = mp::marker(m);
    switch (k.family) {
      case mp::Family::Str: {
        const std::span<const std::uint8_t> bytes = at.take(static_cast<std::size_t>(measured(mp::read_length(at, m))));
        if (!base::is_utf8(bytes)) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      case mp::Family::Uint:
      case mp::Family::Int: {
        const std::uint64_t bits = measured(mp::read_number(at, m, k));
        const auto r = k.family == mp::Family::Int
                           ? std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(bits))
                           : std::to_chars(digits, digits + sizeof digits, bits);
        return std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
      }
      case mp::Family::Bool: return std::string_view(k.inline_length != 0 ? "true" : "false");
      case mp::Family::Nil: return std::string_view("null");
      default: return std::nullopt;
    }
  }

  // Appends the name of the key at the cursor, at `level`, to the map's entries (value still to come): a
  // UTF-8 string key as it is, a number, boolean or nil as its JSON text, any other key as key_name writes
  // it. False for a key whose name would pass its bound.
  // `left`: the keys of the map still to come, this one included. Not inlined, nor is dict_of: the
  // builder's every level of a deeply nested value would carry their frames on the stack.
  [[gnu::noinline]] bool add_key(std::size_t level, std::size_t left) {
    mp::Cursor at = in_;
    const bool string_key = mp::family(at.peek()) == mp::Family::Str;
    char digits[24];
    std::optional<std::string_view> simple = simple_key(at, digits);
    if (simple && string_key) {  // a name of the input's own bytes
      in_ = at;
      entries_.push_back(
          MemberEntry{{name_prefix(*simple)},
                      static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(simple->data()) - whole_.data()),
                      static_cast<std::uint32_t>(simple->size()),
                      nullptr});
      return true;
    }
    std::string slow;
    if (!simple) {
      at = in_;
      // The levels left from the key's own down (the walk has measured them).
      auto read_key = mp::read_msgpack_value(at.rest(), static_cast<std::uint16_t>(kLevels + 1 - level));
      if (!read_key.ok()) base::panic("a measured map key unread: " + read_key.error().display());
      at.take(at.remaining() - read_key.value().remaining);
      auto name = brenn::common::records::key_name(read_key.value().value);
      if (!name) return false;
      slow = std::move(*name);
      simple = slow;
    }
    in_ = at;
    write_name(*simple, left);
    return true;
  }

  // Keeps a name written here (of a key that is no string): in the entry's prefix alone when it is eight
  // bytes or fewer, else in names_.
  void write_name(std::string_view text, std::size_t left) {
    const std::size_t n = text.size();
    const auto length = static_cast<std::uint32_t>(n) | MemberEntry::kWritten;
    if (n <= 8) {
      entries_.push_back(MemberEntry{{name_prefix(text)}, 0, length, nullptr});
      return;
    }
    const std::size_t offset = names_.size();
    // Room for the rest of the map's names at once (most are a few digits long), so that the buffer is not
    // copied again and again while it grows.
    if (names_.capacity() - offset < n) names_.reserve(std::max(2 * names_.capacity(), offset + n + left * kNameBytes));
    names_.append(text);
    entries_.push_back(MemberEntry{{name_prefix(text)}, static_cast<std::uint32_t>(offset), length, nullptr});
  }
  static constexpr std::size_t kNameBytes = 8;

  // A dict's key: the name as a str (every name here is UTF-8; a name written here is ASCII).
  static PyObject* name_str(const MemberNames& names, const MemberEntry& e) {
    char head[8];
    const std::string_view name = names.name(e, head);
    if (!e.written() || name.size() > 64)
      return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(name.size()), 127);
    if (s != nullptr) std::memcpy(PyUnicode_DATA(s), name.data(), name.size());
    return s;
  }

  // Drops the names made in the entries from `released` to `made` at the end of the scope (unless the
  // thread is being ended without the GIL, see ending_with_the_interpreter).
  class NameScope {
   public:
    NameScope(const Builder& b, const SortedMembers& entries) : b_(b), entries_(entries) {}
    ~NameScope() {
      if (!b_.forced_unwind_)
        for (std::size_t i = released; i < made; ++i) Py_XDECREF(entries_[i].name);
    }
    NameScope(const NameScope&) = delete;
    NameScope& operator=(const NameScope&) = delete;

    std::size_t released = 0;
    std::size_t made = 0;

   private:
    const Builder& b_;
    const SortedMembers& entries_;
  };

  // The dict of the map whose entries lie from `first` to the top of entries_ (the map's scope drops them).
  [[gnu::noinline]] PyResult<Ref> dict_of(std::size_t first) {
    // Member names in ascending byte order; a repeated name keeps its last value (the sort keeps their
    // order). The entries hold their references themselves, so the sort runs with the GIL released.
    const std::size_t n = entries_.size() - first;
    const MemberNames member_names(whole_.data(), names_);
    SortedMembers sorted(entries_.data() + first, n);
    std::size_t distinct = 0;
    detached([&] {
      sorted.sort(member_names);
      for (std::size_t i = 0; i < n; ++i)
        if (i + 1 == n || !member_names.same_name(sorted[i + 1], sorted[i])) ++distinct;
    });
    Ref dict = Ref::steal(dict_for(static_cast<Py_ssize_t>(distinct)));
    if (!dict) return Err{PyError::fetch()};
    OpenScope open(*this);
    open.add(dict.get());
    NameScope names(*this, sorted);
    if (!make_names(member_names, sorted, names) || !insert_members(dict.get(), distinct, sorted, names))
      return Err{PyError::fetch()};
    note_if_leaf(dict.get());
    untracked(dict.get());
    return dict;
  }
  // The names are made and hashed first, each in its entry (in place of the prefix, no longer needed), then
  // put in (insert_members): every insertion goes to a random slot of a hash index of tens of megabytes (for
  // a million members), and a loop of nothing but insertions keeps several of those cache misses in flight
  // at once, where one that also makes each name waits for them one by one. An entry whose name comes again
  // gets none, and its value is dropped at once. False with the interpreter's exception set when it fails.
  bool make_names(const MemberNames& member_names, const SortedMembers& sorted, NameScope& names) {
    const std::size_t n = sorted.size();
    for (std::size_t i = 0; i < n; ++i) {
      done_work(1);
      MemberEntry& e = sorted[i];
      const bool repeated = i + 1 != n && member_names.same_name(sorted[i + 1], e);
      PyObject* name = repeated ? nullptr : name_str(member_names, e);
      if (!repeated && name == nullptr) return false;
      e.name = name;
      names.made = i + 1;
      if (repeated) {
        Py_CLEAR(e.value);
      } else if (PyObject_Hash(name) == -1) {
        return false;
      }
    }
    return true;
  }

  // Each name and value dropped once the dict holds them, with the same pacing (dropping a million at the
  // end held the GIL for tens of milliseconds). The slots and entries the names further on will read are
  // prefetched meanwhile. False with the interpreter's exception set when it fails.
  bool insert_members(PyObject* dict, std::size_t distinct, const SortedMembers& sorted, NameScope& names) {
    const std::size_t n = sorted.size();
    const cpython::SlotsAhead ahead(dict, distinct);
    const auto name_at = [&](std::size_t i) { return i < n ? sorted[i].name : nullptr; };
    for (std::size_t i = 0; i < n; names.released = ++i) {
      if (ahead.active()) {
        if (i + kEntryAhead < n) __builtin_prefetch(&sorted[i + kEntryAhead], 0, 3);
        ahead.fetch(name_at(i + kNextAhead), name_at(i + kProbeAhead), name_at(i + kSlotAhead),
                    name_at(i + kNameAhead));
      }
      MemberEntry& e = sorted[i];
      if (e.name == nullptr) continue;
      if (PyDict_SetItem(dict, e.name, e.value) < 0) return false;
      Py_CLEAR(e.name);
      Py_CLEAR(e.value);
      done_work(1);
    }
    return true;
  }

  // How many names ahead each prefetch looks (steps of 4 to 32 names measured alike): the sorted entry,
  // its name, its first slot, the entry that slot holds, the entry the probe's next slot holds.
  static constexpr std::size_t kEntryAhead = 64;
  static constexpr std::size_t kNameAhead = 48;
  static constexpr std::size_t kSlotAhead = 32;
  static constexpr std::size_t kProbeAhead = 16;
  static constexpr std::size_t kNextAhead = 8;

  // An empty dict with room for `members` members, made at its final size where the interpreter's
  // internals allow (cpython_internals.hpp), so that it never grows. A big one's table is made (its memory
  // set) with the GIL held throughout: other threads get a yield first. Not inlined: dict_of's every level
  // would carry its frame.
  [[gnu::noinline]] PyObject* dict_for(Py_ssize_t members) {
    if (!cpython::makes_big_table(members)) return cpython::dict_for_members(members);
    before_long_step();
    PyObject* dict = cpython::dict_for_members(members);
    done_work(kWorkBetweenLooks);  // a look at the clock at once
    return dict;
  }

  mp::Cursor in_;
  const std::span<const std::uint8_t> whole_;
  const bool let_others_run_;
  const Clock::duration yield_every_;
  std::size_t work_ = 0;
  Clock::time_point last_yield_;
  Clock::time_point others_seen_;  // when others were last seen waiting for the GIL (at first: now)
  std::optional<std::string> malformed_;
  std::vector<PyObject*> open_;  // objects in the making, innermost last
  std::vector<MemberEntry> entries_;  // the members of the maps in the making, innermost last
  std::vector<PyObject*> leaves_;  // big dicts that hold no container, a reference each (note_if_leaf)
  std::string names_;  // the names written for them
  bool forced_unwind_ = false;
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

}  // namespace jorv
