// The frame inside an embedded interpreter: thread binding, release on another thread, fatal errors, and
// the awaitable bridge. A test-only class body is registered on JorvEncoder (the real one lives in the
// audio files, which this program does not include), and a probe module starts awaitables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "src/config/config.hpp"
#include "src/frame/awaitable.hpp"
#include "src/frame/binding.hpp"
#include "src/frame/cpython_internals.hpp"
#include "src/frame/enums.hpp"
#include "src/frame/msgpack_build.hpp"

extern "C" PyObject* PyInit_jorv_voice();

namespace jorv {

struct ProbeEncoder {
  std::uint32_t peer_id = 0;
  std::uint32_t pushes = 0;
};
JORV_NATIVE_CLASS(ProbeEncoder, Encoder);

namespace {

std::atomic<int> g_cancel_hooks{0};

ProbeEncoder probe_new(mirk::audio::AudioEncoderConfig, std::uint32_t peer_id) { return ProbeEncoder{peer_id, 0}; }
void probe_push(ProbeEncoder& self, std::vector<float> samples) { self.pushes += static_cast<std::uint32_t>(samples.size()); }
std::uint32_t probe_pop(ProbeEncoder& self) {
  if (self.pushes == 999) base::panic("probe invariant broken");
  return self.pushes;
}

constexpr auto kProbeNew =
    decl::constructor(nullptr, stubs::kAny, decl::arg("config", stubs::kAny), decl::arg("peer_id", stubs::kInt, 0));
constexpr auto kProbePush = decl::method("push", "test body", stubs::kNone, decl::arg("samples", stubs::kAny));
constexpr auto kProbePop = decl::method("pop", "test body", stubs::kInt);

const Registration probe_members([] {
  ClassBuilder<ProbeEncoder> c;
  c.constructor<&probe_new, kProbeNew>();
  c.method<&probe_push, kProbePush, Borrow::Exclusive>();
  c.method<&probe_pop, kProbePop, Borrow::Exclusive>();
  c.getter<&ProbeEncoder::peer_id>("sample_rate", nullptr);
});

// probe.later(value, delay_ms): resolves to value + 1 after the delay, from a runtime worker.
PyObject* probe_later(PyObject*, PyObject* args) {
  long long value = 0;
  int delay_ms = 0;
  if (!PyArg_ParseTuple(args, "Li", &value, &delay_ms)) return nullptr;
  return detail::run_entry([&]() -> PyResult<Ref> {
    return spawn_awaitable([value, delay_ms](std::shared_ptr<Completion> done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      done->complete([value]() { return to_py(value + 1); });
    });
  });
}

// probe.failing(): fails with JorvError("boom").
PyObject* probe_failing(PyObject*, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    return spawn_awaitable([](std::shared_ptr<Completion> done) { done->fail(PyError::jorv("boom")); });
  });
}

// probe.panicking(): the task breaks an invariant.
PyObject* probe_panicking(PyObject*, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    return spawn_awaitable([](std::shared_ptr<Completion>) { base::panic("task invariant broken"); });
  });
}

// probe.panicking_value(): the value's maker, run on the loop's thread, breaks an invariant.
PyObject* probe_panicking_value(PyObject*, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    return spawn_awaitable([](std::shared_ptr<Completion> done) {
      done->complete([]() -> PyResult<Ref> { base::panic("value invariant broken"); });
    });
  });
}

// probe.forever(): never completes; cancelling it runs the hook.
PyObject* probe_forever(PyObject*, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    return spawn_awaitable([](std::shared_ptr<Completion> done) {
      done->on_cancel([done] { g_cancel_hooks.fetch_add(1); });
    });
  });
}

// probe.waits_again(): never completes. As a task whose watch changed between its wait and that wait's
// hook: another thread has waited again and given the newer wait's hook (10) before the late one (1) comes.
// probe.hooks_given() counts the tasks that gave both.
std::atomic<int> g_hooks_given{0};
PyObject* probe_waits_again(PyObject*, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    return spawn_awaitable([](std::shared_ptr<Completion> done) {
      std::thread([done] { done->on_cancel([] { g_cancel_hooks.fetch_add(10); }); }).join();
      done->on_cancel([] { g_cancel_hooks.fetch_add(1); });
      g_hooks_given.fetch_add(1);
    });
  });
}

PyObject* probe_hooks_given(PyObject*, PyObject*) { return PyLong_FromLong(g_hooks_given.load()); }

// probe.hooked_late(): never completes. As a task that gives its hook only once the future was cancelled (a
// watch's ticket taken on the pool thread while the loop cancelled): the hook runs at once (100).
PyObject* probe_hooked_late(PyObject*, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    return spawn_awaitable([](std::shared_ptr<Completion> done) {
      std::thread([done] {
        while (!done->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done->on_cancel([] { g_cancel_hooks.fetch_add(100); });
      }).detach();
    });
  });
}

PyObject* probe_cancel_hooks(PyObject*, PyObject*) { return PyLong_FromLong(g_cancel_hooks.load()); }

// probe.json_round_trip(obj): the object through a JSON value and back.
PyObject* probe_json_round_trip(PyObject*, PyObject* obj) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    PyResult<base::json::Value> v = py_to_json(obj);
    if (!v.ok()) return Err{std::move(v).error()};
    return json_to_py(v.value());
  });
}

// probe.fail_with(bytes): raises JorvError with the bytes as its (possibly invalid UTF-8) text.
PyObject* probe_fail_with(PyObject*, PyObject* obj) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    PyResult<Bytes> b = FromPy<Bytes>::from(obj);
    if (!b.ok()) return Err{std::move(b).error()};
    return Err{PyError::jorv(std::string(b.value().data.begin(), b.value().data.end()))};
  });
}

// probe.from_msgpack(bytes): the Python value a room message of these bytes gives.
PyObject* probe_from_msgpack(PyObject*, PyObject* obj) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    PyResult<Bytes> b = FromPy<Bytes>::from(obj);
    if (!b.ok()) return Err{std::move(b).error()};
    return message_to_py(b.value().data);
  });
}

// probe.use_internals(flag): builds later values with CPython's internals where known (True) or through
// the public C API alone (False); returns whether the internals are known to this build.
PyObject* probe_use_internals(PyObject*, PyObject* flag) {
  cpython::use_internals(PyObject_IsTrue(flag) == 1);
  return PyBool_FromLong(cpython::internals_known() ? 1 : 0);
}

// probe.slots_ahead(n): whether a new dict made for n members has its hash index's slots prefetched (its
// keys object reads as the layout the prefetch was written for).
PyObject* probe_slots_ahead(PyObject*, PyObject* n) {
  const Py_ssize_t members = PyLong_AsSsize_t(n);
  if (members < 0 && PyErr_Occurred()) return nullptr;
  PyObject* dict = cpython::dict_for_members(members);
  if (dict == nullptr) return nullptr;
  const bool active = cpython::SlotsAhead(dict, static_cast<std::size_t>(members)).active();
  Py_DECREF(dict);
  return PyBool_FromLong(active ? 1 : 0);
}

PyMethodDef probe_methods[] = {
    {"use_internals", &probe_use_internals, METH_O, nullptr},
    {"slots_ahead", &probe_slots_ahead, METH_O, nullptr},
    {"later", &probe_later, METH_VARARGS, nullptr},
    {"failing", &probe_failing, METH_NOARGS, nullptr},
    {"panicking", &probe_panicking, METH_NOARGS, nullptr},
    {"panicking_value", &probe_panicking_value, METH_NOARGS, nullptr},
    {"forever", &probe_forever, METH_NOARGS, nullptr},
    {"cancel_hooks", &probe_cancel_hooks, METH_NOARGS, nullptr},
    {"waits_again", &probe_waits_again, METH_NOARGS, nullptr},
    {"hooks_given", &probe_hooks_given, METH_NOARGS, nullptr},
    {"hooked_late", &probe_hooked_late, METH_NOARGS, nullptr},
    {"json_round_trip", &probe_json_round_trip, METH_O, nullptr},
    {"fail_with", &probe_fail_with, METH_O, nullptr},
    {"from_msgpack", &probe_from_msgpack, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "probe", nullptr, -1, probe_methods, nullptr, nullptr, nullptr, nullptr};
PyObject* init_probe() { return PyModule_Create(&probe_module); }

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PyImport_AppendInittab("jorv_voice", &PyInit_jorv_voice);
    PyImport_AppendInittab("probe", &init_probe);
    Py_InitializeEx(0);
  }
  // Runs a Python snippet; it fails the test by raising.
  static void run(const char* code) {
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    PyObject* r = PyRun_String(code, Py_file_input, globals, globals);
    if (!r) {
      PyErr_Print();
      FAIL() << "python snippet failed:\n" << code;
    }
    Py_DECREF(r);
  }
};

TEST_F(Frame, ThreadBoundClassRefusesOtherThreads) {
  run(R"(
import threading, jorv_voice as jv
enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(), peer_id=7)
enc.push([0.0, 0.5])
assert enc.pop() == 2
errors = []
def other():
    try:
        enc.push([1.0])
    except BaseException as e:
        errors.append(e)
t = threading.Thread(target=other); t.start(); t.join()
assert len(errors) == 1, errors
e = errors[0]
assert type(e).__name__ == 'PanicException' and not isinstance(e, Exception), type(e)
assert 'jorv_voice::encoder::JorvEncoder is unsendable, but sent to another thread' in str(e), str(e)
assert 'PanicException' not in jv.__all__
assert enc.pop() == 2  # unchanged, and usable on its own thread
)");
}

// A thread-bound value released on a thread other than its own is reported, and its destructor does not
// run. Which thread releases an object differs between the interpreters: with the GIL it is the thread that
// drops the last reference; without it (3.13t), biased reference counting hands an object whose last
// reference another thread dropped back to the thread that made it, which releases it at its next check of
// pending work, while that thread lives; when it has ended, the dropping thread releases the object.
TEST_F(Frame, ReleasingOnAnotherThreadIsReportedNotExecuted) {
  run(R"(
import sys, sysconfig, threading, jorv_voice as jv
free_threaded = bool(sysconfig.get_config_var('Py_GIL_DISABLED'))
text = 'jorv_voice::encoder::JorvEncoder is unsendable, but is being dropped on another thread'
seen = []
old_hook = sys.unraisablehook
sys.unraisablehook = lambda u: seen.append(u.exc_value)
try:
    # Made on a thread that has ended, released here: on both interpreters, by this thread.
    holder = []
    t = threading.Thread(target=lambda: holder.append(jv.JorvEncoder(jv.JorvAudioEncoderConfig())))
    t.start(); t.join()
    holder.clear()
    assert len(seen) == 1, seen
    assert type(seen[0]) is RuntimeError and str(seen[0]) == text, seen[0]
    # Made here, last reference dropped on another thread that is still running.
    seen.clear()
    holder = [jv.JorvEncoder(jv.JorvAudioEncoderConfig())]
    t = threading.Thread(target=holder.clear); t.start(); t.join()
    for _ in range(100):  # this thread's pending work (3.13t: the handed-back release) runs
        pass
    if free_threaded:
        assert seen == [], seen  # released on its own thread: the destructor ran
    else:
        assert len(seen) == 1 and type(seen[0]) is RuntimeError and str(seen[0]) == text, seen
finally:
    sys.unraisablehook = old_hook
)");
}

TEST_F(Frame, PanicInsideACallBecomesPanicException) {
  run(R"(
import jorv_voice as jv
enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig())
enc.push([0.0] * 999)
try:
    enc.pop()
except BaseException as e:
    assert type(e).__name__ == 'PanicException' and str(e) == 'probe invariant broken', repr(e)
else:
    raise AssertionError('no panic')
# The borrow was released: the object stays usable.
enc.push([0.0])
assert enc.pop() == 1000
)");
}

TEST_F(Frame, ArgumentsOfMethodsAndThreadBoundGetters) {
  run(R"(
import jorv_voice as jv
enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig(), 3)
assert enc.sample_rate == 3
for call, text in [
    (lambda: jv.JorvEncoder('x'), "'str' object is not an instance of 'JorvAudioEncoderConfig'"),
    (lambda: enc.push(), "JorvEncoder.push() missing 1 required positional argument: 'samples'"),
    (lambda: enc.push([1.0], [2.0]), "JorvEncoder.push() takes 1 positional arguments but 2 were given"),
    (lambda: enc.push('abc'), "Can't extract `str` to `Vec`"),
    (lambda: enc.push(samples=[1.0], extra=1), "JorvEncoder.push() got an unexpected keyword argument 'extra'"),
    (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig(), peer_id=-1),
     "out of range integral type conversion attempted: peer_id -1 is outside 0..=4294967295"),
]:
    try:
        call()
    except (TypeError, OverflowError) as e:
        assert str(e) == text, (str(e), text)
    else:
        raise AssertionError(text)
assert jv.JorvEncoder.push.__text_signature__ == '($self, samples)'
)");
}

TEST_F(Frame, AwaitablesCompleteOnTheCallersLoop) {
  run(R"(
import asyncio, probe, jorv_voice as jv

async def main():
    assert await probe.later(41, 20) == 42
    results = await asyncio.gather(*(probe.later(i, 5) for i in range(50)))
    assert results == [i + 1 for i in range(50)]
    try:
        await probe.failing()
    except jv.JorvError as e:
        assert e.args == ('boom',)
    else:
        raise AssertionError('no error')
    for start, text in [(probe.panicking, 'task invariant broken'), (probe.panicking_value, 'value invariant broken')]:
        try:
            await start()
        except BaseException as e:
            assert type(e).__name__ == 'PanicException' and str(e) == text, repr(e)
        else:
            raise AssertionError('no panic')
    before = probe.cancel_hooks()
    f = probe.forever()
    await asyncio.sleep(0.05)
    f.cancel()
    await asyncio.sleep(0)
    assert probe.cancel_hooks() == before + 1
    # Every hook given runs, also the newer wait's when the older one's came after it.
    before, given = probe.cancel_hooks(), probe.hooks_given()
    h = probe.waits_again()

    async def both_given():
        while probe.hooks_given() == given:
            await asyncio.sleep(0.01)
    await asyncio.wait_for(both_given(), 10)
    h.cancel()
    await asyncio.sleep(0)
    assert probe.cancel_hooks() - before == 11, probe.cancel_hooks() - before
    # A hook given after the cancel runs at once.
    before = probe.cancel_hooks()
    late = probe.hooked_late()
    await asyncio.sleep(0.01)
    late.cancel()

    async def late_hook_ran():
        while probe.cancel_hooks() == before:
            await asyncio.sleep(0.01)
    await asyncio.wait_for(late_hook_ran(), 10)
    assert probe.cancel_hooks() - before == 100, probe.cancel_hooks() - before
    # A result arriving after cancellation is dropped.
    g = probe.later(1, 50)
    g.cancel()
    await asyncio.sleep(0.1)
    assert g.cancelled()

asyncio.run(main())
try:
    probe.later(1, 0)
except RuntimeError as e:
    assert 'no running event loop' in str(e)
else:
    raise AssertionError('no loop, no error')
)");
}

TEST_F(Frame, ErrorTextsFromOutsideInputAreValidStr) {
  run(R"(
import probe, jorv_voice as jv
for raw, text in [(b'plain', 'plain'), (b'bad \xff text', 'bad \ufffd text'), (b'\xc3', '\ufffd'),
                  ('caf\u00e9'.encode(), 'caf\u00e9')]:
    try:
        probe.fail_with(raw)
    except jv.JorvError as e:
        assert e.args == (text,), (e.args, text)
        assert isinstance(e, Exception) and type(e) is jv.JorvError
)");
}

TEST_F(Frame, JsonConversionMatchesTheJsonModule) {
  run(R"(
import json, random, probe
def make(depth, rng):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0: return None
    if kind == 1: return rng.random() < 0.5
    if kind == 2: return rng.choice([0, -1, 2**63 - 1, -2**63, 2**64 - 1, rng.randrange(-10**6, 10**6)])
    if kind == 3: return rng.choice([0.0, -1.5, 1e300, 0.1, rng.random()])
    if kind == 4: return rng.choice(['', 'a', 'caf\u00e9', '\u2603 snow', 'q"uote\\'])
    if kind == 5: return [make(depth + 1, rng) for _ in range(rng.randrange(4))]
    if kind == 6: return tuple(make(depth + 1, rng) for _ in range(rng.randrange(3)))
    return {rng.choice('zyxab') + str(i): make(depth + 1, rng) for i in range(rng.randrange(4))}
rng = random.Random(5)
for _ in range(300):
    obj = make(0, rng)
    got = probe.json_round_trip(obj)
    want = json.loads(json.dumps(obj, sort_keys=True))
    assert got == want, (obj, got, want)
    if isinstance(got, dict):
        assert list(got) == sorted(got)
for bad, exc in [({1: 2}, TypeError), (object(), TypeError), (2**64, OverflowError), (-2**63 - 1, OverflowError),
                 (b'raw', TypeError)]:
    try:
        probe.json_round_trip(bad)
    except exc:
        pass
    else:
        raise AssertionError(repr(bad))
loop = []
loop.append(loop)
try:
    probe.json_round_trip(loop)
except ValueError:
    pass
else:
    raise AssertionError('self-containing list')
)");
}

TEST_F(Frame, MalformedMessagePackIsRefusedWithItsReason) {
  run(R"(
import probe, jorv_voice as jv
def refused(raw):
    try:
        probe.from_msgpack(raw)
    except jv.JorvError as e:
        assert e.args[0].startswith('invalid rpc format: '), (raw, e.args)
        return e.args[0][len('invalid rpc format: '):]
    raise AssertionError(raw)
nested = 1025  # arrays, and a value below them at the deepest level the message stream's values take
for raw, reason in [(b'', 'value cut off'), (b'\xc1', 'unknown marker 193'), (b'\x01\x02', 'trailing bytes after the value'),
                    (b'\xcd\x01', 'value cut off'), (b'\xcb' + bytes(7), 'value cut off'), (b'\xda\x00', 'value cut off'),
                    (b'\xa3ab', 'string cut off'), (b'\xc4\x05ab', 'binary value cut off'),
                    (b'\xd4\x01', 'extension value cut off'), (b'\xc7\x02\x05a', 'extension value cut off'),
                    (b'\x92\x01', 'value cut off'), (b'\x81\x01', 'value cut off'),
                    (b'\x81\xc1\x01', 'unknown marker 193'),
                    (b'\x91' * (nested + 1) + b'\xc0', 'recursion limit exceeded'),
                    # Each length one byte short of its contents.
                    (b'\xd9\x02a', 'string cut off'), (b'\xc4\x02a', 'binary value cut off'),
                    (b'\xc6\x00\x00\x00\x02a', 'binary value cut off'), (b'\xc7\x01\x05', 'extension value cut off'),
                    (b'\xd5\x05a', 'extension value cut off'), (b'\xdc\x00\x02\xc0', 'value cut off'),
                    (b'\x82\xc0\xc0\xc0', 'value cut off'), (b'\x81\xa2a', 'string cut off'),
                    (b'\x81\xc4\x02a', 'binary value cut off'), (b'\x81\x91\xa2a', 'string cut off'),
                    # Cut off past the deepest level: the walk meets the level first.
                    (b'\x91' * (nested + 1) + b'\xa2a', 'recursion limit exceeded'),
                    # A length beyond what any bytes hold.
                    (b'\x91\xdb\xff\xff\xff\xff', 'string cut off'), (b'\xdd\xff\xff\xff\xff', 'value cut off'),
                    (b'\xcf' + bytes(7), 'value cut off'), (b'\xca' + bytes(3), 'value cut off')]:
    assert refused(raw) == reason, (raw, refused(raw), reason)
deep = probe.from_msgpack(b'\x91' * nested + b'\xc0')
for _ in range(nested):
    deep = deep[0]
assert deep is None
# Every cut of a value of each kind is refused, none read past the end.
whole = (b'\x87\xa1a\xcf' + bytes(8) + b'\xa1b\xd3\x80' + bytes(7) + b'\xa1c\xca\x3f\x80\x00\x00'
         + b'\xa1d\xdb\x00\x00\x00\x02\xc3\xa9' + b'\x01\xc5\x00\x01\xff' + b'\xa1e\xd8\x07' + bytes(16)
         + b'\xa1f\xdd\x00\x00\x00\x02\xc0\xde\x00\x01\xd9\x01g\xc2')
assert probe.from_msgpack(whole) == {'a': 0, 'b': -2**63, 'c': 1.0, 'd': '\u00e9', '1': [255], 'e': [7, [0] * 16],
                                     'f': [None, {'g': False}]}
for n in range(len(whole)):
    refused(whole[:n])
)");
}

TEST_F(Frame, BigMapsNameTheirMembersInByteOrderAndLetGoOfThemWhenRefused) {
  // Maps of thousands of members are sorted apart from small ones: names that agree in their first eight
  // bytes, names written from integers, repeated names (the last value wins); a map refused at its last
  // key (a key whose name passes its bound) lets go of every value read so far (reference counts checked
  // on a value shared by all of them).
  run(R"(
import probe, sys, jorv_voice as jv
def packed_str(s):
    b = s.encode()
    return bytes([0xd9, len(b)]) + b
names = ['abcdefgh' + str(i % 97) for i in range(3000)] + ['k%d' % (i * 7919 % 5000) for i in range(3000)]
body = b''.join(packed_str(n) + b'\xcd' + i.to_bytes(2, 'big') for i, n in enumerate(names))
body += b''.join(b'\xd2' + (i * 104729 - 2**30).to_bytes(4, 'big', signed=True) + b'\xc3' for i in range(2000))
count = len(names) + 2000
got = probe.from_msgpack(b'\xdf' + count.to_bytes(4, 'big') + body)
want = {}
for i, n in enumerate(names):
    want[n] = i
for i in range(2000):
    want[str(i * 104729 - 2**30)] = True
assert list(got) == sorted(want, key=str.encode) and got == want
shared = 'a value every member holds' + str(len(names))
before = sys.getrefcount(shared)
key = b'\xc0'
for _ in range(20):
    key = b'\x81' + key + b'\xc0'  # its name doubles with every level
members = b''.join(packed_str('m%d' % i) + packed_str(shared) for i in range(4999))
refused = b'\xdf' + (5000).to_bytes(4, 'big') + members + key + b'\xc0'
try:
    probe.from_msgpack(refused)
except jv.JorvError as e:
    assert e.args[0] == 'invalid rpc format: map key named by more than its bound', e.args
else:
    raise AssertionError('a key past its bound')
assert sys.getrefcount(shared) == before
)");
}

TEST_F(Frame, MapsSentAsAFewRunsInOrderNameTheirMembersInByteOrder) {
  // Members that come as a few runs, each in order, are merged rather than sorted: numbers sent in order (a
  // run for each count of digits), the same names twice over (every name repeated, the last value wins),
  // runs whose names agree in their first eight bytes, and as many runs as are merged and one more (sorted
  // the other way), small maps and big ones: all in byte order, as Python's sort has them.
  run(R"(
import probe
def packed_str(s):
    b = s.encode()
    return bytes([0xd9, len(b)]) + b
def packed(key):
    return packed_str(key) if isinstance(key, str) else b'\xd3' + key.to_bytes(8, 'big', signed=True)
def check(items):
    body = b''.join(packed(k) + b'\xce' + v.to_bytes(4, 'big') for k, v in items)
    got = probe.from_msgpack(b'\xdf' + len(items).to_bytes(4, 'big') + body)
    want = {}
    for k, v in sorted(((str(k), v) for k, v in items), key=lambda kv: kv[0].encode()):
        want[k] = v
    assert list(got) == list(want) and got == want, (len(items), items[:8])
def runs(count, size, name):
    return [(name(r, i), r * size + i) for r in range(count) for i in range(size)]
names = sorted('n%d' % i for i in range(3000))
cases = [
    [(i, i) for i in range(12000)],
    [(i - 6000, i) for i in range(12000)],
    [(k, i) for i, k in enumerate(names + names)],
    [(k, i) for i, k in enumerate(names[:5] + names[:5] + names[2:4])],
    runs(16, 500, lambda r, i: 'abcdefgh%05d' % (i * 3 + r % 3)),
    runs(17, 500, lambda r, i: 'abcdefgh%05d' % (i * 3 + r % 3)),
    runs(16, 3, lambda r, i: 'k%d' % (i + r)),
    runs(17, 3, lambda r, i: 'k%d' % (i + r)),
    runs(2, 1, lambda r, i: 'k%d' % (1 - r)),
]
# Names about eight bytes long that begin one another (zero bytes included), repeated, in no order.
short = ['', 'a', 'a\0', 'a' + '\0' * 7, 'a' + '\0' * 8, 'a' + '\0' * 8 + 'x', 'abcdefg', 'abcdefgh',
         'abcdefgh\0', 'abcdefghi', 'abcdefgh\0\0', 'b']
tails = short + [n + str(i) for n in short for i in range(400)]
cases += [[(k, i) for i, k in enumerate(tails[j * 7919 % len(tails)] for j in range(m))] for m in (40, 6000)]
for items in cases:
    check(items)
)");
}

TEST_F(Frame, ThePublicPathBuildsTheValuesTheInternalsBuild) {
  // The presized dicts (small, and beyond what _PyDict_NewPresized presizes for) and the prefetch of their
  // hash index's slots (2^16 slots and more; a keys object that reads otherwise than its layout leaves it
  // off, which this test sees) against plain dicts that grow: the same members in the same order, at every
  // level, names repeated and written from numbers among them.
  run(R"(
import probe
def packed_str(s):
    b = s.encode()
    return bytes([0xd9, len(b)]) + b
def packed_map(items):
    return b'\xdf' + len(items).to_bytes(4, 'big') + b''.join(k + v for k, v in items)
big = [(packed_str('m%d' % (i * 7919 % 100003)), b'\xcd' + (i % 65536).to_bytes(2, 'big')) for i in range(100003)]
big += [(b'\xd2' + (i * 104729 % 2**31 - 2**30).to_bytes(4, 'big', signed=True), b'\xc3') for i in range(50000)]
big += big[:1000]
middle = [(b'\xce' + i.to_bytes(4, 'big'), packed_map([(packed_str('x'), b'\x01')])) for i in range(50000)]
small = [(packed_str('k%d' % i), b'\xc0') for i in range(40)]
messages = [packed_map(big), packed_map(middle), b'\x92' + packed_map(small) + packed_map(middle[:3000])]
assert probe.use_internals(True), 'no internals known to compare the public path with'
# The layout the prefetch reads is this interpreter's: big dicts get it, small ones (an index in the
# nearest caches) do not.
got_ahead = [probe.slots_ahead(n) for n in (150003, 50000, 20000, 10)]
assert got_ahead == [True, True, False, False], got_ahead
with_internals = [probe.from_msgpack(m) for m in messages]
probe.use_internals(False)
try:
    assert not probe.slots_ahead(150003)
    public = [probe.from_msgpack(m) for m in messages]
finally:
    probe.use_internals(True)
for got, want in zip(public, with_internals):
    assert got == want and repr(got) == repr(want)
)");
}

TEST_F(Frame, ValuesHandTheirContainersToTheCollectorAsTheInterpreterWould) {
  // Every list is tracked, and every dict that holds a tracked container; a dict of nothing but numbers,
  // strings or such dicts is not, big or small, at any level. A free-threaded build leaves every container
  // as the interpreter tracked it while it was made (a dict that took a dict is tracked): there, only that
  // nothing holding a container is left out.
  run(R"(
import gc, probe, sysconfig
exact = not sysconfig.get_config_var('Py_GIL_DISABLED')
def packed(v):
    if isinstance(v, dict):
        return b'\xdf' + len(v).to_bytes(4, 'big') + b''.join(packed(k) + packed(x) for k, x in v.items())
    if isinstance(v, list):
        return b'\xdd' + len(v).to_bytes(4, 'big') + b''.join(packed(x) for x in v)
    if isinstance(v, str):
        return bytes([0xd9, len(v)]) + v.encode()
    return b'\xce' + v.to_bytes(4, 'big')
def ints(n):
    return {'i%d' % i: i for i in range(n)}
big = 5000
cases = [
    ints(big),
    {'i%d' % i: [i] for i in range(big)},
    {**ints(big), 'z': {'a': [1]}},
    {**ints(big), 'z': {'a': ints(big)}},
    {**ints(big), 'z': ints(3)},
    [ints(big), {'a': ints(big)}],
    {'a': {**ints(big), 'z': {'b': [[]]}}, 'c': ints(big)},
]
def check(got):
    items = got if isinstance(got, list) else got.values()
    held = [check(g) for g in items if isinstance(g, (list, dict))]
    holds = isinstance(got, list) or any(held)
    assert gc.is_tracked(got) == holds if exact else gc.is_tracked(got) or not holds, (type(got), len(got))
    return holds
for value in cases:
    got = probe.from_msgpack(packed(value))
    assert got == value
    check(got)
)");
}

// The level of the deepest value (the top-level value at level 1; map keys and values one below their map).
std::size_t deepest_level(const brenn::common::msgpack::Value& value) {
  namespace mp = brenn::common::msgpack;
  std::size_t below = 0;
  if (const auto* a = std::get_if<mp::Value::Array>(&value.storage())) {
    for (const auto& item : *a) below = std::max(below, deepest_level(item));
  } else if (const auto* m = std::get_if<mp::Value::Map>(&value.storage())) {
    for (const auto& e : *m) below = std::max({below, deepest_level(e.key), deepest_level(e.value)});
  }
  return below + 1;
}

std::string text_of(PyObject* o, PyObject* (*form)(PyObject*)) {
  Ref text = Ref::steal(form(o));
  Py_ssize_t n = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  return utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(n)) : "?";
}
std::string repr(PyObject* o) { return text_of(o, PyObject_Repr); }

// Every reader of the format draws the deepest level alike: the walk, the exact-one-value check, the
// generic value reader and the Python builder take a value whose deepest part lies at the limit and
// refuse it one level further. A level is a value: an empty array or map, a binary or an extension value
// at the bottom take the one level they lie at, and a map key lies one level below its map as its value
// does.
TEST_F(Frame, EveryReaderDrawsTheDeepestLevelAlike) {
  namespace mp = brenn::common::msgpack;
  using Bytes = std::vector<std::uint8_t>;
  constexpr std::size_t kLevels = brenn::common::json::kMessageTextLevels;  // as deep as the builder reads
  const struct Bottom {
    const char* name;
    Bytes bytes;
    const char* python;  // its repr as the builder makes it
  } bottoms[] = {
      {"nil", {0xC0}, "None"},
      {"integer", {0xCD, 0x01, 0x00}, "256"},
      {"string", {0xA1, 'a'}, "'a'"},
      {"empty array", {0x90}, "[]"},
      {"empty array 32", {0xDD, 0, 0, 0, 0}, "[]"},
      {"empty map", {0x80}, "{}"},
      {"binary", {0xC4, 0x02, 0x07, 0x08}, "[7, 8]"},
      {"empty binary", {0xC4, 0x00}, "[]"},
      {"extension", {0xD4, 0x01, 0x07}, "[1, [7]]"},
      {"extension 8", {0xC7, 0x00, 0x05}, "[5, []]"},
  };
  // How the levels above the bottom open: arrays of one item, maps of one entry holding it as its value,
  // or arrays down to a map that holds it as its key.
  enum class Chain { Arrays, MapValues, MapKey };
  const auto nest = [](Chain chain, std::size_t above, const Bytes& bottom) {
    Bytes out;
    for (std::size_t i = 0; i + (chain == Chain::MapKey ? 1 : 0) < above; ++i) {
      if (chain == Chain::MapValues) out.insert(out.end(), {0x81, 0xC0});
      else out.push_back(0x91);
    }
    if (chain == Chain::MapKey) out.push_back(0x81);
    out.insert(out.end(), bottom.begin(), bottom.end());
    if (chain == Chain::MapKey) out.push_back(0xC0);
    return out;
  };
  for (const auto& bottom : bottoms) {
    for (Chain chain : {Chain::Arrays, Chain::MapValues, Chain::MapKey}) {
      for (std::size_t level : {kLevels, kLevels + 1}) {
        const Bytes bytes = nest(chain, level - 1, bottom.bytes);
        const bool fits = level <= kLevels;
        SCOPED_TRACE(std::string(bottom.name) + " at level " + std::to_string(level) + " by chain " +
                     std::to_string(static_cast<int>(chain)));

        mp::MeasureState state;
        const auto walked = mp::walk_values(bytes, state, {.contents_within = true, .levels = kLevels});
        EXPECT_EQ(walked.ok(), fits);
        if (walked.ok()) EXPECT_EQ(walked.value(), bytes.size());
        else EXPECT_EQ(walked.error(), mp::WalkStop::TooDeep);

        EXPECT_EQ(mp::is_one_value(bytes, kLevels), fits);

        const auto read = mp::read_msgpack_value(bytes, kLevels);
        EXPECT_EQ(read.ok(), fits);
        if (read.ok()) EXPECT_EQ(deepest_level(read.value().value), level);
        else EXPECT_EQ(read.error().kind, mp::MessagePackDecodeError::Kind::DepthLimit);

        PyResult<Ref> built = message_to_py(bytes);
        ASSERT_EQ(built.ok(), fits);
        if (!built.ok()) {
          Ref e = std::move(built).error().into_object();
          EXPECT_EQ(text_of(e.get(), PyObject_Str), "invalid rpc format: recursion limit exceeded");
          PyErr_Clear();
          continue;
        }
        // Down the levels to the bottom, which reads as its Python form (a map key by its JSON text).
        PyObject* at = built.value().get();
        for (std::size_t i = 1; i < level - (chain == Chain::MapKey ? 1 : 0); ++i) {
          if (PyList_Check(at)) {
            ASSERT_EQ(PyList_GET_SIZE(at), 1);
            at = PyList_GET_ITEM(at, 0);
          } else {
            ASSERT_TRUE(PyDict_Check(at) && PyDict_GET_SIZE(at) == 1) << repr(at).substr(0, 80);
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyDict_Next(at, &pos, &key, &at);
          }
        }
        if (chain != Chain::MapKey) {
          EXPECT_EQ(repr(at), bottom.python);
          continue;
        }
        ASSERT_TRUE(PyDict_Check(at) && PyDict_GET_SIZE(at) == 1);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        PyDict_Next(at, &pos, &key, &value);
        EXPECT_EQ(value, Py_None);
        EXPECT_TRUE(PyUnicode_Check(key)) << repr(key);
      }
    }
  }
}

// A body's defaults and the defaults its text signature shows come from one declaration: the signature
// spells each value as Python reads it back, and an enumeration variant, which it cannot spell, as "...".
constexpr auto kDefaultsProbe = decl::static_method(
    "probe", nullptr, stubs::kNone, decl::arg("first", stubs::kInt), decl::arg("flag", stubs::kBool, true),
    decl::arg("count", stubs::kInt, std::uint32_t{15}), decl::arg("ratio", stubs::kFloat, 0.9f),
    decl::arg("limit", stubs::kFloat, 100.0f), decl::arg_none("maybe", stubs::kInt),
    decl::arg("kind", stubs::kAny, brenn::client::SocketKind::Reliable));

TEST(FrameDefaults, TheSignatureShowsTheDeclaredDefaults) {
  const ArgSpec* spec = decl::arg_spec<ClassId::Encoder, kDefaultsProbe>();
  EXPECT_EQ(spec->text_signature, "probe(first, flag=True, count=15, ratio=0.9, limit=100.0, maybe=None, kind=...)");
  EXPECT_EQ(spec->required, 1u);
  EXPECT_EQ(spec->shown, "JorvEncoder.probe()");
  EXPECT_EQ(spec->kind, MemberKind::Static);
  EXPECT_EQ(stubs::shown_default<false>(), "False");
  EXPECT_EQ(stubs::shown_default<0.8f>(), "0.8");
  EXPECT_EQ(stubs::shown_default<std::int32_t{-3}>(), "-3");
}

}  // namespace
}  // namespace jorv
