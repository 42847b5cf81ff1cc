// What reading CPython's internals gains the big-map builder (src/frame/cpython_internals.hpp): the Python
// value of a map of 2.8 Mi members (16 MiB less 1 KiB packed, the most a room accepts; 6-byte entries of an
// integer key and a fixint value, named as str in ascending order) and of one of 1.4 Mi (8 MiB), built with
// the internals (a table made at its final size, its slots prefetched ahead) and through the public C API
// alone (a dict that grows as members go in, no prefetch), in one embedded interpreter. Rounds alternate
// which goes first; each figure is the median [least-most] of the rounds' CPU time of the building thread,
// each ratio the median of the per-round ratios (internals over public path) with their range. A ratio
// whose range stays below 1.00 is a gain beyond the runs' spread. Run by `make bench`; arguments are ignored.
#include <Python.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/frame/cpython_internals.hpp"
#include "src/frame/msgpack_build.hpp"

extern "C" PyObject* PyInit_jorv_voice();

namespace {

constexpr int kRounds = 9;

std::vector<std::uint8_t> packed_map(std::uint32_t members) {
  std::vector<std::uint8_t> out = {0xdf, static_cast<std::uint8_t>(members >> 24),
                                   static_cast<std::uint8_t>(members >> 16), static_cast<std::uint8_t>(members >> 8),
                                   static_cast<std::uint8_t>(members)};
  out.reserve(5 + std::size_t{members} * 6);
  for (std::uint32_t i = 0; i < members; ++i) {
    const std::uint32_t key = (i * 2654435761u) & 0x7fffffffu;  // distinct, in no order
    out.insert(out.end(), {0xd2, static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
                           static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key),
                           static_cast<std::uint8_t>(i & 0x7f)});
  }
  return out;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU time of one build, the value freed outside the timing.
double build_ms(const std::vector<std::uint8_t>& packed, bool internals) {
  jorv::cpython::use_internals(internals);
  const double start = thread_cpu_ms();
  jorv::PyResult<jorv::Ref> value = jorv::message_to_py(packed);
  const double took = thread_cpu_ms() - start;
  if (!value.ok()) {
    std::fprintf(stderr, "big_map_bench: the map did not build\n");
    std::exit(1);
  }
  return took;
}

struct Spread {
  double median, least, most;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main() {
  setenv("PYTHONHOME", JORV_BENCH_PYTHON_HOME, 0);
  PyImport_AppendInittab("jorv_voice", &PyInit_jorv_voice);
  Py_InitializeEx(0);
  if (!jorv::cpython::internals_known()) {
    std::printf("big_map_bench: this interpreter's internals are not read (not CPython 3.13): nothing to compare\n");
    return 0;
  }
  std::printf("%-26s %24s %24s %22s\n", "map", "internals (ms CPU)", "public path (ms CPU)", "internals/public");
  for (const std::uint32_t members : {(16u * 1024 * 1024 - 1024 - 5) / 6, (8u * 1024 * 1024) / 6}) {
    const std::vector<std::uint8_t> packed = packed_map(members);
    std::vector<double> with, without, ratios;
    for (int round = 0; round < kRounds; ++round) {
      const bool internals_first = round % 2 == 0;
      const double a = build_ms(packed, internals_first);
      const double b = build_ms(packed, !internals_first);
      with.push_back(internals_first ? a : b);
      without.push_back(internals_first ? b : a);
      ratios.push_back(with.back() / without.back());
    }
    const Spread w = spread(with), p = spread(without), r = spread(ratios);
    std::printf("%7u members (%4.1f MiB)  %8.0f [%4.0f-%4.0f]      %8.0f [%4.0f-%4.0f]      %5.2f [%4.2f-%4.2f]\n",
                members, static_cast<double>(packed.size()) / (1024 * 1024), w.median, w.least, w.most, p.median,
                p.least, p.most, r.median, r.least, r.most);
  }
  jorv::cpython::use_internals(true);
  return 0;
}
