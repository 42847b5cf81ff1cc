// The frame inside an embedded interpreter: thread binding, release on another thread, fatal errors, and
// the awaitable bridge. A test-only class body is registered on JorvEncoder (the real one lives in the
// audio files, which this program does not include), and a probe module starts awaitables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/config/config.hpp"
#include "src/frame/awaitable.hpp"
#include "src/frame/binding.hpp"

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
  if (self.pushes == 999) brenn::common::panic("probe invariant broken");
  return self.pushes;
}

const Registration probe_members([] {
  ClassBuilder<ProbeEncoder> c;
  c.constructor<&probe_new>(std::uint32_t{0});
  c.method<&probe_push, Borrow::Exclusive>("push", "test body");
  c.method<&probe_pop, Borrow::Exclusive>("pop", "test body");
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
    return spawn_awaitable([](std::shared_ptr<Completion>) { brenn::common::panic("task invariant broken"); });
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

PyObject* probe_cancel_hooks(PyObject*, PyObject*) { return PyLong_FromLong(g_cancel_hooks.load()); }

PyMethodDef probe_methods[] = {
    {"later", &probe_later, METH_VARARGS, nullptr},
    {"failing", &probe_failing, METH_NOARGS, nullptr},
    {"panicking", &probe_panicking, METH_NOARGS, nullptr},
    {"forever", &probe_forever, METH_NOARGS, nullptr},
    {"cancel_hooks", &probe_cancel_hooks, METH_NOARGS, nullptr},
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

TEST_F(Frame, ReleasingOnAnotherThreadIsReportedNotExecuted) {
  run(R"(
import sys, threading, jorv_voice as jv
seen = []
old_hook = sys.unraisablehook
sys.unraisablehook = lambda u: seen.append(u.exc_value)
holder = [jv.JorvEncoder(jv.JorvAudioEncoderConfig())]
def drop():
    holder.clear()
t = threading.Thread(target=drop); t.start(); t.join()
sys.unraisablehook = old_hook
assert len(seen) == 1, seen
assert type(seen[0]) is RuntimeError
assert str(seen[0]) == 'jorv_voice::encoder::JorvEncoder is unsendable, but is being dropped on another thread'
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
    (lambda: jv.JorvEncoder(jv.JorvAudioEncoderConfig(), peer_id=-1), "out of range integral type conversion attempted"),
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
    try:
        await probe.panicking()
    except BaseException as e:
        assert type(e).__name__ == 'PanicException' and str(e) == 'task invariant broken', repr(e)
    before = probe.cancel_hooks()
    f = probe.forever()
    await asyncio.sleep(0.05)
    f.cancel()
    await asyncio.sleep(0)
    assert probe.cancel_hooks() == before + 1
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

}  // namespace
}  // namespace jorv
