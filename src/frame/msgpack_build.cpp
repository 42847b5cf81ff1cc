// The MessagePack-to-Python builder: the shared walk of the grammar measures the bytes, then one pass
// builds the value, markers classified by the shared marker table (brenn/common/msgpack/marker.hpp).
#include "src/frame/msgpack_build.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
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
#include "src/frame/error.hpp"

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

// An array of `n` trivial items, left unset (the sort writes every one before reading it).
template <class T>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t n) : items_(new T[n]) {}
  T* data() { return items_.get(); }

 private:
  std::unique_ptr<T[]> items_;
};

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
    if (forced_unwind_) {  // no interpreter to let go of them with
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
    // the building below only reads what it has measured. It touches nothing of the interpreter's.
    mp::MeasureState state;
    base::Result<std::size_t, mp::WalkStop> measured = base::Err{mp::WalkStop::MarkerEnd};
    detached([&] { measured = mp::walk_values(whole_, state, {.contents_within = true, .levels = kLevels}); });
    if (!measured.ok())
      return malformed(refusal(measured.error(), state.marker < whole_.size() ? whole_[state.marker] : 0));
    if (measured.value() != whole_.size()) return malformed("trailing bytes after the value");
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
  // Work between two looks at the clock, and the time between two chances for other threads.
  static constexpr std::size_t kWorkBetweenLooks = 4096;
  static constexpr auto kYieldEvery = std::chrono::milliseconds(2);
  // Letting go of the interpreter or taking it back that long or longer: another thread wanted it.
  static constexpr auto kOthersWaited = std::chrono::microseconds(50);
  // How long the interpreter is left to the others each turn while they want it (kYieldEvery apart), and
  // for how long after they were last seen waiting for it.
  static constexpr auto kLeftToOthers = std::chrono::microseconds(500);
  static constexpr auto kOthersStillWaiting = std::chrono::milliseconds(100);
  // How long it is left each turn when none was seen waiting for it lately: time for a thread woken as it is
  // let go of to take it, and so be seen.
  static constexpr auto kLookingAway = std::chrono::microseconds(100);
  // A thread that waits for the interpreter asks its holder to let go only after a whole switch interval
  // without any change of holder; being woken as it is let go of and finding it taken straight back starts
  // that interval again, so the waiters would never ask, and would get a turn only by the chance of a race.
  // Letting go a little later than the interval finds every waiter asking, and the interpreter then passes
  // to one of them: the time between turns when none was seen waiting lately.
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

  // Why the walk refused the bytes; `m` is the marker of the value it stopped in (none when there was no
  // byte at all).
  static std::string refusal(mp::WalkStop stop, std::uint8_t m) {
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

  PyResult<Ref> malformed(std::string text) {
    malformed_ = std::move(text);
    return Err{PyError::value_error(*malformed_)};
  }
  static PyResult<Ref> made(PyObject* object) {
    if (object == nullptr) return Err{PyError::fetch()};
    return Ref::steal(object);
  }

  // Counts work done; now and then lets other Python threads run: on a build with the GIL the program's
  // loop waits for it meanwhile, and on a free-threaded build whatever stops every thread (the collector,
  // a count of the heap's blocks) waits for this one. Only the thread's own new objects are in reach here,
  // none shared yet.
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
    let_others_run();
#endif
  }

  // Gives the other threads their turn before a step that holds the interpreter for long (on a
  // free-threaded build: meets a safe point, where a stop of every thread may go on first).
  void before_long_step() {
    if (!let_others_run_) return;
#ifdef Py_GIL_DISABLED
    safe_point();
#else
    let_others_run();
#endif
  }

  // Lets go of the interpreter for a turn of the threads that wait for it. Letting go wakes one of them
  // (and, when one has asked this thread to let go, waits until it has the interpreter); the others go
  // on waiting, and the interpreter's lock favours none of them: taking it straight back, this thread
  // beats most of them to it, one that has just been woken in particular, and a thread that wakes every few
  // milliseconds to read a room's voice lost that race for 200-340 ms at a time while the program's loop
  // and this thread took turns. So this thread stays away for a moment each turn. While others were seen
  // waiting lately (letting go or taking back took a while), long enough for every waiting thread to have
  // its go, and the turns come every 2 ms: a thread that reads a room's voice wants the interpreter a few
  // times for every datagram, each time as one of this thread's turns ends, and turns a switch interval
  // apart left the voice standing 20-35 ms at a time (as long as a few turns). When none was seen waiting
  // lately, a moment for one just woken to take it, once a switch interval (a program with no other
  // thread loses under 2% of the conversion's pace). (Not inlined: the builder's levels of a deeply
  // nested value would each carry its frame on the stack.)
  [[gnu::noinline]] void let_others_run() {
    const Clock::time_point asked = Clock::now();
    Clock::time_point let_go;
    Clock::time_point taking_back;
    const bool others_want_it = asked - others_seen_ < kOthersStillWaiting;
    detached([&] {
      let_go = Clock::now();
      std::this_thread::sleep_for(others_want_it ? Clock::duration(kLeftToOthers) : Clock::duration(kLookingAway));
      taking_back = Clock::now();
    });
    if (let_go - asked >= kOthersWaited || last_yield_ - taking_back >= kOthersWaited) others_seen_ = last_yield_;
  }

  // Runs `fn`, which touches nothing of the interpreter's, with other Python threads free to run (when the
  // builder lets them run at all).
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

  // Runs `fn`, which may give the interpreter this thread's turn and find it being finalised: it then ends
  // the thread, which no longer holds the interpreter, and the objects in the making get one more reference,
  // so that the unwinding frees none of them without the interpreter (they are left to the process's end).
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
  // A free-threaded interpreter has no lock to pass on: the other threads run all along. What waits for
  // this one is a stop of every thread (a collection, sys.getallocatedblocks), which asks each attached
  // thread to pause at its next safe point and looks for detached ones only once a millisecond: a thread
  // that lets go for an instant, as `detached` does, is seen by chance only, and the stop (with every
  // thread already paused for it) would wait for the whole conversion. The interpreter's safe points are
  // in its evaluation loop, which looks at its pending requests (a stop, a collection that is due) on
  // entering code: running code that does nothing gives it one here.
  void safe_point() {
    if (!safe_point_code_) {
      safe_point_code_ = Ref::steal(Py_CompileString("None", "<conversion>", Py_eval_input));
      safe_point_globals_ = Ref::steal(PyDict_New());
      if (!safe_point_code_ || !safe_point_globals_) {
        PyErr_Clear();
        safe_point_code_ = Ref();
        detached([] {});  // the next best: a chance for the stop to see the thread let go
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

  // A new list or dict, kept out of the collector's sight until the whole value is made (track): a value of
  // millions of containers would otherwise set off collections that walk all of them again and again,
  // each one holding the interpreter throughout. Not so on a free-threaded build: its collector walks
  // every block of its heaps, tracked or not, but sizes its threshold by the tracked objects alone, so
  // untracked containers would make every collection walk all of them, a collection every few thousand
  // new ones; tracked, the threshold grows with them and the collections thin out as the value grows.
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
  // note holds a reference until the builder's end, so that no dict let go of meanwhile (the value of a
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

  // One member of a map in the making: its name (bytes of the input, or of names_ for a name written
  // here longer than eight bytes), the name's first eight bytes as a big-endian number (most names differ
  // there, so the sort rarely looks further, and a name that short is all there) and its value (a
  // reference of the entry's own). Once sorted, the prefix's place holds the name's str (dict_of), or
  // nothing for a name repeated later.
  struct Entry {
    union {
      std::uint64_t prefix;
      PyObject* name;
    };
    std::uint32_t at;      // offset in the input or in names_
    std::uint32_t length;  // kWritten set: in names_
    PyObject* value;
  };
  static constexpr std::uint32_t kWritten = 0x80000000u;

  static std::uint64_t prefix_of(const char* name, std::size_t n) {
    std::uint8_t head[8] = {};
    std::memcpy(head, name, std::min<std::size_t>(n, 8));
    std::uint64_t v = 0;
    for (std::uint8_t b : head) v = (v << 8) | b;
    return v;
  }
  const char* name_of(const Entry& e) const {
    return (e.length & kWritten) != 0 ? names_.data() + e.at : reinterpret_cast<const char*>(whole_.data()) + e.at;
  }
  static std::size_t length_of(const Entry& e) { return e.length & ~kWritten; }
  // A name of eight bytes or fewer is all in its prefix (a name written here that short is kept nowhere
  // else); of a longer one, the bytes after the prefix.
  std::string_view rest_of(const Entry& e) const {
    const std::size_t n = length_of(e);
    return n <= 8 ? std::string_view() : std::string_view(name_of(e) + 8, n - 8);
  }
  // The order of two names whose prefixes agree: one of eight bytes or fewer begins the other, and comes
  // first.
  bool rest_before(const Entry& a, const Entry& b) const {
    const std::size_t na = length_of(a);
    const std::size_t nb = length_of(b);
    return na <= 8 || nb <= 8 ? na < nb : rest_of(a) < rest_of(b);
  }
  // Whether two sorted entries (their prefixes still in place) have the same name.
  bool same_name(const Entry& a, const Entry& b) const {
    return a.prefix == b.prefix && a.length == b.length && rest_of(a) == rest_of(b);
  }

  // The entries of one map: they sit at the top of entries_ from here to the end of the scope, which lets
  // go of their values (unless the thread is being ended without the interpreter, see detached) and of the
  // names written for them.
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
    // The map's dict took every value (or let go of it): nothing is left to let go of.
    void values_taken() { values_taken_ = true; }

   private:
    Builder& b_;
    std::size_t mark_;
    std::size_t names_mark_;
    bool values_taken_ = false;
  };

  // Appends the name of the key at the cursor, at `level`, to the map's entries (value still to come): a
  // UTF-8 string key as it is, a number, boolean or nil as its JSON text, any other key as key_name writes
  // it. False for a key whose name would pass its bound.
  // `left`: the keys of the map still to come, this one included.
  [[gnu::noinline]] bool add_key(std::size_t level, std::size_t left) {
    mp::Cursor at = in_;
    const std::uint8_t m = at.take_byte();
    const mp::Marker& k = mp::marker(m);
    char digits[24];
    const char* text = nullptr;
    std::size_t n = 0;
    switch (k.family) {
      case mp::Family::Str: {
        const auto length = static_cast<std::size_t>(measured(mp::read_length(at, m)));
        const std::span<const std::uint8_t> bytes = at.take(length);
        if (!base::is_utf8(bytes)) break;
        in_ = at;
        const auto* name = reinterpret_cast<const char*>(bytes.data());
        entries_.push_back(Entry{prefix_of(name, bytes.size()), static_cast<std::uint32_t>(bytes.data() - whole_.data()),
                                 static_cast<std::uint32_t>(bytes.size()), nullptr});
        return true;
      }
      case mp::Family::Uint:
      case mp::Family::Int: {
        const std::uint64_t bits = measured(mp::read_number(at, m, k));
        const auto r = k.family == mp::Family::Int
                           ? std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(bits))
                           : std::to_chars(digits, digits + sizeof digits, bits);
        text = digits;
        n = static_cast<std::size_t>(r.ptr - digits);
        break;
      }
      case mp::Family::Bool: text = k.inline_length != 0 ? "true" : "false"; n = k.inline_length != 0 ? 4 : 5; break;
      case mp::Family::Nil: text = "null"; n = 4; break;
      default: break;
    }
    std::string slow;
    if (text == nullptr) {
      at = in_;
      // The levels left from the key's own down (the walk has measured them).
      auto read_key = mp::read_msgpack_value(at.rest(), static_cast<std::uint16_t>(kLevels + 1 - level));
      if (!read_key.ok()) base::panic("a measured map key unread: " + read_key.error().display());
      at.take(at.remaining() - read_key.value().remaining);
      auto name = brenn::common::records::key_name(read_key.value().value);
      if (!name) return false;
      slow = std::move(*name);
      text = slow.data();
      n = slow.size();
    }
    in_ = at;
    if (n <= 8) {
      entries_.push_back(Entry{prefix_of(text, n), 0, static_cast<std::uint32_t>(n) | kWritten, nullptr});
      return true;
    }
    const std::size_t offset = names_.size();
    // Room for the rest of the map's names at once (most are a few digits long), so that the buffer is not
    // copied again and again while it grows.
    if (names_.capacity() - offset < n)
      names_.reserve(std::max(2 * names_.capacity(), offset + n + left * kNameBytes));
    names_.append(text, n);
    entries_.push_back(Entry{prefix_of(text, n), static_cast<std::uint32_t>(offset),
                             static_cast<std::uint32_t>(n) | kWritten, nullptr});
    return true;
  }

  static constexpr std::size_t kNameBytes = 8;

  // A dict's key: the name as a str (every name here is UTF-8; a name written here is ASCII).
  PyObject* name_str(const Entry& e) const {
    char head[8];
    const std::size_t n = length_of(e);
    if (n <= 8)
      for (std::size_t i = 0; i < n; ++i) head[i] = static_cast<char>(e.prefix >> (56 - 8 * i));
    const std::string_view name(n <= 8 ? head : name_of(e), n);
    if ((e.length & kWritten) == 0 || name.size() > 64)
      return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(name.size()), 127);
    if (s != nullptr) std::memcpy(PyUnicode_DATA(s), name.data(), name.size());
    return s;
  }

  // Sorts a map's entries by name, stably (a repeated name's entries keep their order). A big map is
  // sorted by its names' first eight bytes, a byte a pass from the last (a pass that would move nothing is
  // left out), then each run of entries that agree there by their whole names; a comparison sort would take
  // tens of comparisons per entry, each a miss of the cache for millions of them.
  // Entries merged from a few runs in order are left where they are: the order to read them in is kept
  // beside them, a tenth of their size to write, once or twice over, and none of them moved.
  using EntryIt = std::vector<Entry>::iterator;
  using Order = std::unique_ptr<std::uint32_t[]>;
  // A map's entries in the order of their names: the entries, where the sort left them, and the order to
  // read them in (none when they lie in that order).
  class Sorted {
   public:
    explicit Sorted(Entry* at) : at_(at) {}
    Entry& operator[](std::size_t i) const { return order ? at_[order[i]] : at_[i]; }
    Order order;

   private:
    Entry* at_;
  };
  [[nodiscard]] Order sort_entries(EntryIt begin, EntryIt end) const {
    const auto by_name = [this](const Entry& a, const Entry& b) { return rest_before(a, b); };
    const auto before = [&](const Entry& a, const Entry& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : by_name(a, b);
    };
    const auto n = static_cast<std::size_t>(end - begin);
    // The runs the entries came in, each in order: one when sent in order already; a few for numbers sent
    // in order (a run for each count of digits), merged in a pass or two where the sort below would take
    // seven or eight.
    std::vector<std::size_t> runs{0};
    for (std::size_t i = 1; i < n && runs.size() <= kMergedRuns; ++i)
      if (before(begin[static_cast<std::ptrdiff_t>(i)], begin[static_cast<std::ptrdiff_t>(i - 1)])) runs.push_back(i);
    if (runs.size() == 1) return nullptr;
    if (runs.size() <= kMergedRuns) {
      runs.push_back(n);
      return merge_runs(&*begin, n, runs, before);
    }
    if (n < kRadixEntries) {
      std::stable_sort(begin, end, before);
      return nullptr;
    }
    constexpr std::size_t kDigits = 8;
    constexpr std::size_t kBuckets = 256;
    const auto digit = [](std::uint64_t prefix, std::size_t d) { return (prefix >> (8 * d)) & 0xff; };
    std::vector<std::uint32_t> counts(kDigits * kBuckets);
    for (auto e = begin; e != end; ++e)
      for (std::size_t d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit(e->prefix, d)];
    ScratchArray<Entry> spare(n);
    Entry* from = &*begin;
    Entry* to = spare.data();
    for (std::size_t d = 0; d < kDigits; ++d) {
      std::uint32_t* count = counts.data() + d * kBuckets;
      if (count[digit(from->prefix, d)] == n) continue;  // every entry has the same digit here
      std::uint32_t place = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) place += std::exchange(count[b], place);
      for (std::size_t i = 0; i < n; ++i) to[count[digit(from[i].prefix, d)]++] = from[i];
      std::swap(from, to);
    }
    if (from != &*begin) std::copy(from, from + n, begin);
    for (auto run = begin; run != end;) {
      auto next = run + 1;
      while (next != end && next->prefix == run->prefix) ++next;
      if (next - run > 1) std::stable_sort(run, next, by_name);
      run = next;
    }
    return nullptr;
  }
  static constexpr std::size_t kRadixEntries = 4096;
  static constexpr std::size_t kMergedRuns = 16;

  // The order of the `n` entries at `at`, in runs each in order (`runs`: where each starts, then n),
  // merged two neighbours at a time, stably (a repeated name's entries keep their order).
  template <class Before>
  static Order merge_runs(const Entry* at, std::size_t n, std::vector<std::size_t> runs, const Before& before) {
    Order from(new std::uint32_t[n]);
    Order to(new std::uint32_t[n]);
    for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<std::uint32_t>(i);
    const auto by_entry = [&](std::uint32_t a, std::uint32_t b) { return before(at[a], at[b]); };
    while (runs.size() > 2) {
      std::vector<std::size_t> merged{0};
      for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        const std::size_t mid = runs[r + 1];
        const std::size_t last = r + 2 < runs.size() ? runs[r + 2] : mid;
        std::uint32_t* f = from.get();
        std::merge(f + runs[r], f + mid, f + mid, f + last, to.get() + runs[r], by_entry);
        merged.push_back(last);
      }
      runs = std::move(merged);
      std::swap(from, to);
    }
    return from;
  }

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

  // Lets go of the names made in the entries from `released` to `made` at the end of the scope (unless the
  // thread is being ended without the interpreter, see detached).
  class NameScope {
   public:
    NameScope(const Builder& b, const Sorted& entries) : b_(b), entries_(entries) {}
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
    const Sorted& entries_;
  };

  // The dict of the map whose entries lie from `first` to the top of entries_ (the map's scope lets go of
  // them). Not inlined, nor is add_key: the builder's every level of a deeply nested value would carry
  // their frames on the stack.
  [[gnu::noinline]] PyResult<Ref> dict_of(std::size_t first) {
    // Member names in ascending byte order; a repeated name keeps its last value (the sort keeps their
    // order). The entries hold their references themselves, so the sort needs nothing of the interpreter.
    const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = entries_.end();
    const auto n = static_cast<std::size_t>(end - begin);
    Sorted sorted(entries_.data() + first);
    std::size_t distinct = 0;
    detached([&] {
      sorted.order = sort_entries(begin, end);
      for (std::size_t i = 0; i < n; ++i)
        if (i + 1 == n || !same_name(sorted[i + 1], sorted[i])) ++distinct;
    });
    // Made at its final size, so that it never grows: growing copies every member made so far in one go,
    // holding the interpreter throughout (tens of milliseconds at a million members).
    Ref dict = Ref::steal(dict_for(static_cast<Py_ssize_t>(distinct)));
    if (!dict) return Err{PyError::fetch()};
    OpenScope open(*this);
    open.add(dict.get());
    // The names are made and hashed first, each in its entry (in place of the prefix, no longer needed),
    // then put in: every insertion is a walk to a random place of a table of tens of megabytes (for a
    // million members), and a loop of nothing but insertions keeps several of those misses of the cache in
    // flight at once, where one that also makes each name waits for them one by one. An entry whose name
    // comes again gets none, and its value is let go of at once.
    NameScope names(*this, sorted);
    for (std::size_t i = 0; i < n; ++i) {
      done_work(1);
      Entry& e = sorted[i];
      const bool repeated = i + 1 != n && same_name(sorted[i + 1], e);
      PyObject* name = repeated ? nullptr : name_str(e);
      if (!repeated && name == nullptr) return Err{PyError::fetch()};
      e.name = name;
      names.made = i + 1;
      if (repeated) {
        Py_CLEAR(e.value);
      } else if (PyObject_Hash(name) == -1) {
        return Err{PyError::fetch()};
      }
    }
    // Each name and value let go of once the dict holds them, with the same pauses (letting go of a million
    // at the end held the interpreter for tens of milliseconds). The places of the names further on are
    // fetched meanwhile (see TableAhead).
    const TableAhead ahead(dict.get(), distinct, sorted, n);
    for (std::size_t i = 0; i < n; names.released = ++i) {
      ahead.before(i);
      Entry& e = sorted[i];
      if (e.name == nullptr) continue;
      if (PyDict_SetItem(dict.get(), e.name, e.value) < 0) return Err{PyError::fetch()};
      Py_CLEAR(e.name);
      Py_CLEAR(e.value);
      done_work(1);
    }
    note_if_leaf(dict.get());
    untracked(dict.get());
    return dict;
  }

  // The slots of the table CPython makes for a dict of `members`: the least 2^k of which two thirds hold
  // them. Its entries (two thirds as many, for keys of any kind) are a hash, a key and a value each.
  static std::size_t table_slots(std::size_t members) { return std::bit_ceil((members * 3 + 1) / 2); }
  static constexpr std::size_t kTableEntryBytes = sizeof(Py_hash_t) + 2 * sizeof(PyObject*);

  // Fetches from memory what the insertions of the names ahead will read, while the present one runs. A
  // big dict's insertions go to random places of an index of megabytes, and each waited for its place,
  // then for the entry that place held (whose hash the lookup compares), one after the other: the
  // interpreter's lookup was 40-46% of the conversion, and the conversion takes a quarter less time with
  // these fetches. Five steps, each some names nearer, each reading only what the step before fetched:
  // the sorted entry; its name (whose hash is in it: the names were hashed before); the name's first place
  // in the index; the entry that place holds and the probe's next place; the entry that one holds.
  // The table's sizes are read from the interpreter's own head (3.13's layout,
  // Include/internal/pycore_dict.h), and used only where they are those of the table the interpreter
  // makes for that many members, empty, of keys of any kind, with places of 4 bytes (an index of 2^16
  // places or more, 256 KiB, beyond the caches nearest the processor), and while the dict still holds that
  // table: so every place read lies in it. A prefetch of an address that proves wrong costs its time,
  // never a fault.
  class TableAhead {
   public:
    TableAhead(PyObject* dict, std::size_t members, const Sorted& sorted, std::size_t n)
        : dict_(reinterpret_cast<PyDictObject*>(dict)), keys_(dict_->ma_keys), sorted_(sorted), n_(n) {
      const auto* head = reinterpret_cast<const KeysHead*>(keys_);
      const std::size_t slots = table_slots(members);
      if (head->kind != 0 || head->nentries != 0 || head->log2_size != std::countr_zero(slots) ||
          head->log2_size < 16 || head->log2_size >= 32 || head->log2_index_bytes != head->log2_size + 2 ||
          head->usable < static_cast<Py_ssize_t>(members))
        return;
      mask_ = slots - 1;
      index_ = reinterpret_cast<const std::int32_t*>(reinterpret_cast<std::uintptr_t>(head) + sizeof(KeysHead));
      entries_ = reinterpret_cast<const char*>(index_ + slots);
    }

    // Before the insertion of the i-th name.
    void before(std::size_t i) const {
      if (index_ == nullptr || dict_->ma_keys != keys_) return;
      if (i + kEntryAhead < n_) __builtin_prefetch(&sorted_[i + kEntryAhead], 0, 3);
      if (PyObject* name = name_at(i + kNameAhead)) __builtin_prefetch(name, 0, 3);
      if (PyObject* name = name_at(i + kPlaceAhead)) __builtin_prefetch(index_ + (hash_of(name) & mask_), 0, 3);
      if (PyObject* name = name_at(i + kProbeAhead)) probe(hash_of(name));
      if (PyObject* name = name_at(i + kNextAhead)) next_probe(hash_of(name));
    }

   private:
    // A name to be inserted (none for a repeated one), by its place in the order.
    PyObject* name_at(std::size_t i) const { return i < n_ ? sorted_[i].name : nullptr; }
    // The place a probe looks at after `slot` (CPython's perturbation, at its first step).
    std::size_t next_of(std::size_t slot, std::size_t hash) const { return (slot * 5 + (hash >> 5) + 1) & mask_; }
    // The index's place; a volatile read, as the compiler drops a plain one whose value only prefetches use.
    std::int32_t place(std::size_t slot) const { return *static_cast<const volatile std::int32_t*>(index_ + slot); }
    void fetch_entry(std::int32_t at) const {
      if (at >= 0) __builtin_prefetch(entries_ + static_cast<std::size_t>(at) * kTableEntryBytes, 0, 3);
    }
    // The entry the first place holds, if any (an empty one ends the insertion there), and the next place.
    void probe(std::size_t hash) const {
      const std::size_t slot = hash & mask_;
      const std::int32_t at = place(slot);
      if (at < 0) return;
      fetch_entry(at);
      __builtin_prefetch(index_ + next_of(slot, hash), 0, 3);
    }
    // Where the first place held another name's entry: the entry the next place holds.
    void next_probe(std::size_t hash) const {
      const std::size_t slot = hash & mask_;
      if (place(slot) >= 0) fetch_entry(place(next_of(slot, hash)));
    }
    static std::size_t hash_of(PyObject* name) {
      return static_cast<std::size_t>(reinterpret_cast<PyASCIIObject*>(name)->hash);
    }
    // The head of CPython 3.13's PyDictKeysObject; its index follows it, then its entries.
    struct KeysHead {
      Py_ssize_t refcnt;
      std::uint8_t log2_size;
      std::uint8_t log2_index_bytes;
      std::uint8_t kind;
#ifdef Py_GIL_DISABLED
      PyMutex mutex;
#endif
      std::uint32_t version;
      Py_ssize_t usable;
      Py_ssize_t nentries;
    };
    // How many names ahead each step looks (steps of 4 to 32 names measured alike).
    static constexpr std::size_t kNextAhead = 8;
    static constexpr std::size_t kProbeAhead = 16;
    static constexpr std::size_t kPlaceAhead = 32;
    static constexpr std::size_t kNameAhead = 48;
    static constexpr std::size_t kEntryAhead = 64;
    PyDictObject* dict_;
    PyDictKeysObject* keys_;
    const Sorted& sorted_;
    const std::size_t n_;
    const std::int32_t* index_ = nullptr;
    const char* entries_ = nullptr;
    std::size_t mask_ = 0;
  };

  // An empty dict with room for `members` members, none of them to make it grow. The interpreter presizes
  // a dict for at most 87,381 members (a table of 2^17 slots holds two thirds as many); a bigger one is made
  // as dict.fromkeys makes a dict of a set's keys, at the set's size at once (dict_set_fromkeys): from an
  // empty set that says it holds `members`. That set is this thread's own, new and out of the collector's
  // sight, and says so only while the call makes the table, where nothing else runs (no Python code, no
  // other thread: the interpreter is held, and a free-threaded one stops no thread that does not ask); the
  // call reads its size and walks its table of eight empty slots, and the set says it is empty again before
  // anything else may look at it. The table is the interpreter's own for keys of any kind (as the smaller
  // ones _PyDict_NewPresized makes): an entry holds the key's hash, and putting a str in finds its place
  // faster among a million than in the table for str keys alone (whose probes read each key's hash from
  // the str): 0.38 s against 0.54 s for 1.4 M on 3.13. Not inlined: dict_of's every level would carry its
  // frame.
  [[gnu::noinline]] PyObject* dict_for(Py_ssize_t members) {
    if (members <= kPresizedMembers) return _PyDict_NewPresized(members);
    before_long_step();  // the table is made (its memory set) in a turn of its own
    Ref size_of = Ref::steal(PySet_New(nullptr));
    if (!size_of) return nullptr;
    PyObject_GC_UnTrack(size_of.get());
    auto* set = reinterpret_cast<PySetObject*>(size_of.get());
    PyObject* dict = nullptr;
    {
      const ResidentBlock table(*this, table_bytes(members));
      set->used = members;
      dict = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyDict_Type), "fromkeys", "O", size_of.get());
      set->used = 0;
    }
    done_work(kWorkBetweenLooks);  // a look at the clock at once
    return dict;
  }
  static constexpr Py_ssize_t kPresizedMembers = (Py_ssize_t{1} << 17) * 2 / 3;
  // The bytes of the table CPython makes for a dict of `members` (more than kPresizedMembers): its slots'
  // index of four bytes a slot (eight from 2^32 slots on), its entries, and a page for its head and the
  // allocator's.
  static std::size_t table_bytes(Py_ssize_t members) {
    const std::size_t slots = table_slots(static_cast<std::size_t>(members));
    const std::size_t index = slots >= (std::size_t{1} << 32) ? 8 : 4;
    return slots * index + slots * 2 / 3 * kTableEntryBytes + 4096;
  }

  // A block of memory for a big dict's table, its pages made resident beforehand with the interpreter let
  // go of. The interpreter makes the table in one block and sets all of it at once: every page of it (41 MB
  // for 1.4 M members) is a fresh one, faulted in while the interpreter is held (the allocator maps blocks
  // of a megabyte or more afresh), each zeroed, and far slower when the kernel must first reclaim memory (a
  // table took 0.66 s). For as long as the scope lasts, a hook wraps the
  // allocator of the interpreter's memory domain in place (as the API lets hooks in, tracemalloc's way) and
  // hands this block, taken from that allocator, to the first request it fits; any other request, or
  // release, goes on to the allocator. A block nothing asked for is released at the end. Only with the
  // GIL: the hook is in place while this thread holds the interpreter, when no other thread allocates
  // from that domain; a free-threaded interpreter's threads allocate all along.
  class ResidentBlock {
   public:
    ResidentBlock(Builder& b, std::size_t bytes) {
#ifndef Py_GIL_DISABLED
      if (!b.let_others_run_) return;
      block_ = PyMem_Malloc(bytes);
      if (block_ == nullptr) return;  // the interpreter will ask, and fail, itself
      bytes_ = bytes;
      b.detached([this] {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        auto* at = static_cast<volatile unsigned char*>(block_);
        for (std::size_t i = 0; i < bytes_; i += page) at[i] = 0;
      });
      PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &wrapped_);
      PyMemAllocatorEx hook{this, &hand_out, &calloc_on, &realloc_on, &free_on};
      PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &hook);
#else
      (void)b;
      (void)bytes;
#endif
    }
    ~ResidentBlock() {
      if (bytes_ == 0) return;
      PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &wrapped_);
      PyMem_Free(block_);  // nothing when it was handed out
    }
    ResidentBlock(const ResidentBlock&) = delete;
    ResidentBlock& operator=(const ResidentBlock&) = delete;

   private:
    static void* hand_out(void* ctx, std::size_t size) {
      auto* self = static_cast<ResidentBlock*>(ctx);
      if (self->block_ != nullptr && size <= self->bytes_ && size > self->bytes_ / 2)
        return std::exchange(self->block_, nullptr);
      return self->wrapped_.malloc(self->wrapped_.ctx, size);
    }
    static void* calloc_on(void* ctx, std::size_t n, std::size_t size) {
      auto* self = static_cast<ResidentBlock*>(ctx);
      return self->wrapped_.calloc(self->wrapped_.ctx, n, size);
    }
    static void* realloc_on(void* ctx, void* p, std::size_t size) {
      auto* self = static_cast<ResidentBlock*>(ctx);
      return self->wrapped_.realloc(self->wrapped_.ctx, p, size);
    }
    static void free_on(void* ctx, void* p) {
      auto* self = static_cast<ResidentBlock*>(ctx);
      self->wrapped_.free(self->wrapped_.ctx, p);
    }

    void* block_ = nullptr;
    std::size_t bytes_ = 0;
    PyMemAllocatorEx wrapped_{};
  };

  // A length or number the walk has measured: there is no end to meet.
  static std::uint64_t measured(std::optional<std::uint64_t> field) {
    if (!field) base::panic("a measured MessagePack value cut off");
    return *field;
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

  mp::Cursor in_;
  const std::span<const std::uint8_t> whole_;
  const bool let_others_run_;
  const Clock::duration yield_every_;
  std::size_t work_ = 0;
  Clock::time_point last_yield_;
  Clock::time_point others_seen_;  // when others were last seen waiting for the interpreter (at first: now)
  std::optional<std::string> malformed_;
  std::vector<PyObject*> open_;  // objects in the making, innermost last
  std::vector<Entry> entries_;  // the members of the maps in the making, innermost last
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
