#include "voice_activity_detector/fft.hpp"

#include <fftw3.h>

#include <mutex>
#include <new>

#include "base/panic.hpp"

namespace vad {
namespace {

static_assert(sizeof(Complex) == sizeof(fftwf_complex), "Complex must match fftwf_complex");

fftwf_plan shared_plan() {
  static fftwf_plan plan = [] {
    // Other parts of the process may plan FFTW transforms too; make every planner call serialised.
    fftwf_make_planner_thread_safe();
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kFrameSize));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kFrameSize));
    if (in == nullptr || out == nullptr) throw std::bad_alloc();
    fftwf_plan p = fftwf_plan_dft_1d(static_cast<int>(kFrameSize), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
    if (p == nullptr) base::panic("failed to plan the 480-point transform");
    return p;
  }();
  return plan;
}

// Plan when the library is loaded (single-threaded), so that switching FFTW's planner to its thread-safe
// mode cannot overlap a planner call made elsewhere in the process.
[[maybe_unused]] const fftwf_plan g_plan_at_load = shared_plan();

}  // namespace

ComplexFft480::ComplexFft480() {
  shared_plan();
  in_ = static_cast<Complex*>(fftwf_malloc(sizeof(fftwf_complex) * kFrameSize));
  out_ = static_cast<Complex*>(fftwf_malloc(sizeof(fftwf_complex) * kFrameSize));
  if (in_ == nullptr || out_ == nullptr) {
    fftwf_free(in_);
    fftwf_free(out_);
    throw std::bad_alloc();
  }
  for (std::size_t i = 0; i < kFrameSize; ++i) in_[i] = out_[i] = Complex{};
}

ComplexFft480::~ComplexFft480() {
  fftwf_free(in_);
  fftwf_free(out_);
}

void ComplexFft480::run() {
  // New-array execution is thread-safe; fftwf_malloc gives the alignment the plan was made with.
  fftwf_execute_dft(shared_plan(), reinterpret_cast<fftwf_complex*>(in_), reinterpret_cast<fftwf_complex*>(out_));
}

RealTransform::RealTransform(const DetectorTables& tables) : tables_(tables) {}

void RealTransform::forward(std::span<const float> input, std::span<Complex> output) {
  if (input.size() != kWindowSize || output.size() != kFreqSize) {
    base::panic("real transform needs 960 input samples and 481 output bins");
  }
  Complex* z = fft_.input();
  for (std::size_t n = 0; n < kFrameSize; ++n) z[n] = Complex{input[2 * n], input[2 * n + 1]};
  fft_.run();
  const Complex* Z = fft_.output();
  for (std::size_t k = 0; k < kFrameSize; ++k) {
    const Complex a = Z[k];
    const Complex b = Z[k == 0 ? 0 : kFrameSize - k];
    const Complex sum{a.re + b.re, a.im + b.im};
    const Complex diff{a.re - b.re, a.im - b.im};
    const float s = tables_.twiddles[k].re;
    const float c = tables_.twiddles[k].im;
    output[k].re = 0.5f * ((sum.re + c * sum.im) - s * diff.re);
    output[k].im = 0.5f * ((diff.im - s * sum.im) - c * diff.re);
  }
  output[kFrameSize] = Complex{Z[0].re - Z[0].im, 0.0f};
}

}  // namespace vad
