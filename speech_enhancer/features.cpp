/*
 * Turns each hop of samples into a scaled half spectrum and back, and derives the network features
 * and gains from that spectrum. DfChannelState::analysis windows the last fft_size samples and
 * runs the forward transform, and synthesis inverts a spectrum and overlap-adds it into the
 * output, one hop late. The transform comes from RealFft::get, which shares one setup per length.
 * erb_features and complex_features each update a running mean that is kept in the state, so
 * init_erb_norm and init_spec_norm (or reset) must run before them.
 */
#include "speech_enhancer/features.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "base/panic.hpp"
#include "base/thread_annotations.hpp"

namespace enhancer {

RealFft::RealFft(size_t n) : n_(n) {
  // A length the library cannot transform is treated as a broken invariant, not as a failure the
  // caller can handle.
  if (!base::pffft::supported_size(n, PFFFT_REAL)) base::panic("no real transform of " + std::to_string(n));
  setup_ = pffft_new_setup(static_cast<int>(n), PFFFT_REAL);
  if (!setup_) base::panic("could not set up a real transform of " + std::to_string(n));
}

RealFft::~RealFft() { pffft_destroy_setup(setup_); }

std::shared_ptr<const RealFft> RealFft::get(size_t n) {
  static base::Mutex cache_mutex;
  static std::map<size_t, std::weak_ptr<const RealFft>> cache JORV_GUARDED_BY(cache_mutex);
  base::MutexLock lock(cache_mutex);
  // The cache holds weak pointers, so a length's setup lives only while some state holds it; the
  // next request after that builds a new one.
  if (auto p = cache[n].lock()) return p;
  std::shared_ptr<const RealFft> p(new RealFft(n));
  cache[n] = p;
  return p;
}

void RealFft::forward(const float* in, float* out_bins, float* scratch) const {
  // The ordered output goes to the first n scratch floats, and the second n floats are the
  // transform's work area.
  pffft_transform_ordered(setup_, in, scratch, scratch + n_, PFFFT_FORWARD);
  // X0 and X(n/2) are packed into the first two values.
  out_bins[0] = scratch[0];
  out_bins[1] = 0.0f;
  std::copy(scratch + 2, scratch + n_, out_bins + 2);
  out_bins[n_] = scratch[1];
  out_bins[n_ + 1] = 0.0f;
}

void RealFft::inverse(const float* bins, float* out, float* scratch) const {
  // Packs the bins back into the layout the library expects, which drops the imaginary parts of
  // bin 0 and bin n/2; the result is not scaled, so it comes back as n times the signal.
  scratch[0] = bins[0];
  scratch[1] = bins[n_];
  std::copy(bins + 2, bins + n_, scratch + 2);
  pffft_transform_ordered(setup_, scratch, out, scratch + n_, PFFFT_BACKWARD);
}

std::vector<size_t> erb_band_widths(size_t sr, size_t fft_size, size_t nb_erb, size_t min_nb_erb_freqs) {
  const float nyquist = static_cast<float>(sr / 2);
  // Converts Nyquist to the ERB scale; band edges are spaced evenly on that scale and mapped back
  // to bin indices with bins freq_width Hz apart (50 Hz at 48 kHz and 960 points).
  const float erb_high = 9.265f * std::log1p(nyquist / 228.84552f);
  const float step = erb_high / static_cast<float>(nb_erb);
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  std::vector<size_t> widths(nb_erb);
  int64_t prev = 0, over = 0;
  const int64_t min_w = static_cast<int64_t>(min_nb_erb_freqs);
  for (size_t i = 1; i <= nb_erb; ++i) {
    float f = 228.84552f * (std::exp(step * static_cast<float>(i) / 9.265f) - 1.0f);
    float q = std::round(f / freq_width);
    int64_t b = q > 0 && std::isfinite(q) ? static_cast<int64_t>(std::min(q, 1e9f)) : 0;
    int64_t w = b - prev - over;
    // A band narrower than the minimum is widened, and the bins it borrowed are taken from the
    // next band through `over`.
    if (w < min_w) {
      over = min_w - w;
      w = min_w;
    } else {
      over = 0;
    }
    widths[i - 1] = static_cast<size_t>(w);
    prev = b;
  }
  if (!widths.empty()) {
    // The extra bin counts the Nyquist bin; the last band then absorbs any difference so the
    // widths add up to fft_size/2 + 1 (481 for the embedded configuration).
    widths.back() += 1;
    int64_t sum = 0;
    for (size_t w : widths) sum += static_cast<int64_t>(w);
    int64_t d = sum - static_cast<int64_t>(fft_size / 2 + 1);
    int64_t last = static_cast<int64_t>(widths.back()) - d;
    widths.back() = static_cast<size_t>(std::max<int64_t>(last, 0));
  }
  return widths;
}

float norm_alpha_from_tau(size_t sr, size_t hop_size, float tau) {
  const float a0 = std::exp((-static_cast<float>(hop_size) / static_cast<float>(sr)) / tau);
  // A factor that rounds to 1 at every precision (a huge or negative tau, or NaN) would never stop the
  // refinement below: keep the largest float below 1 instead.
  if (!(a0 < 1.0f)) return std::nextafter(1.0f, 0.0f);
  // Returns the coarsest rounding, from 3 to 9 decimals, that stays below 1. For hop 480 at 48
  // kHz, tau 1 gives exp(-0.01) ≈ 0.99005, which becomes 0.990; tau 100 gives 0.99990, which
  // rounds to 1.000 at three decimals and to 0.9999 at four.
  for (int p = 3; p <= 9; ++p) {
    int32_t scale = 1;
    for (int k = 0; k < p; ++k) scale *= 10;
    float s = static_cast<float>(scale);
    float a = std::round(a0 * s) / s;
    if (a < 1.0f) return a;
  }
  return a0;
}

DfChannelState::DfChannelState(size_t sr, size_t fft_size, size_t hop_size, size_t nb_erb, size_t min_nb_erb_freqs)
    : sr_(sr), fft_size_(fft_size), hop_size_(hop_size), n_bins_(fft_size / 2 + 1) {
  // Overlap-add below assumes each sample falls in at most two frames.
  if (hop_size * 2 > fft_size) base::panic("assertion failed: hop_size * 2 <= fft_size");
  fft_ = RealFft::get(fft_size);
  window_.resize(fft_size);
  const double half = static_cast<double>(fft_size) / 2.0;
  for (size_t n = 0; n < fft_size; ++n) {
    // Gives the power-complementary sine-of-sine-squared window; it is applied both before the
    // forward transform and after the inverse one.
    double s = std::sin((static_cast<double>(n) + 0.5) * (M_PI / 2.0) / half);
    window_[n] = static_cast<float>(std::sin((M_PI / 2.0) * s * s));
  }
  // Equals 2·hop/fft_size², which is 1/960 for 960 and 480, so together with the unscaled inverse
  // (×960) and the window applied twice, synthesis gives back the input.
  spec_scale_ = 1.0f / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));
  erb_widths_ = erb_band_widths(sr, fft_size, nb_erb, min_nb_erb_freqs);
  analysis_overlap_.assign(fft_size - hop_size, 0.0f);
  synthesis_overlap_.assign(fft_size - hop_size, 0.0f);
  analysis_buf_.assign(fft_size, 0.0f);
  synthesis_buf_.assign(fft_size, 0.0f);
  fft_scratch_.assign(2 * fft_size, 0.0f);
}

void DfChannelState::init_erb_norm() {
  size_t nb = erb_widths_.size();
  erb_norm_state_.assign(nb, 0.0f);
  // Starts the band means on a line from -60 dB in the lowest band to -90 dB in the highest.
  float step = nb > 1 ? 30.0f / static_cast<float>(nb - 1) : 0.0f;
  for (size_t i = 0; i < nb; ++i) erb_norm_state_[i] = -60.0f - step * static_cast<float>(i);
}

void DfChannelState::init_spec_norm(size_t nb_df) {
  spec_norm_state_.assign(nb_df, 0.0f);
  float step = nb_df > 1 ? (0.001f - 0.0001f) / static_cast<float>(nb_df - 1) : 0.0f;
  for (size_t i = 0; i < nb_df; ++i) spec_norm_state_[i] = 0.001f - step * static_cast<float>(i);
}

void DfChannelState::reset(size_t nb_df) {
  std::fill(analysis_overlap_.begin(), analysis_overlap_.end(), 0.0f);
  std::fill(synthesis_overlap_.begin(), synthesis_overlap_.end(), 0.0f);
  std::fill(analysis_buf_.begin(), analysis_buf_.end(), 0.0f);
  std::fill(synthesis_buf_.begin(), synthesis_buf_.end(), 0.0f);
  init_erb_norm();
  init_spec_norm(nb_df);
}

void DfChannelState::analysis(std::span<const float> input, std::span<float> spectrum) {
  if (input.size() != hop_size_ || spectrum.size() != 2 * n_bins_) base::panic("FFT forward failed");
  // The frame is the m previous samples followed by this hop; the overlap memory is then shifted
  // by one hop and this hop is appended. When m equals the hop the rotation is skipped, because
  // the copy replaces all of it.
  const size_t m = fft_size_ - hop_size_;
  float* buf = analysis_buf_.data();
  for (size_t i = 0; i < m; ++i) buf[i] = analysis_overlap_[i] * window_[i];
  for (size_t i = 0; i < hop_size_; ++i) buf[m + i] = input[i] * window_[m + i];
  if (m != hop_size_) std::rotate(analysis_overlap_.begin(), analysis_overlap_.begin() + static_cast<ptrdiff_t>(hop_size_ % std::max<size_t>(m, 1)), analysis_overlap_.end());
  std::copy(input.begin(), input.end(), analysis_overlap_.end() - static_cast<ptrdiff_t>(hop_size_));
  fft_->forward(buf, spectrum.data(), fft_scratch_.data());
  for (float& v : spectrum) v *= spec_scale_;
}

void DfChannelState::synthesis(std::span<float> spectrum, std::span<float> output) {
  if (output.size() != hop_size_ || spectrum.size() != 2 * n_bins_)
    base::panic("Error during fft_inverse: wrong buffer sizes");
  float* buf = synthesis_buf_.data();
  fft_->inverse(spectrum.data(), buf, fft_scratch_.data());
  for (size_t i = 0; i < fft_size_; ++i) buf[i] *= window_[i];
  // The first hop of this frame plus what earlier frames left gives a finished hop of output.
  for (size_t i = 0; i < hop_size_; ++i) output[i] = buf[i] + synthesis_overlap_[i];
  const size_t len = synthesis_overlap_.size();
  if (len != hop_size_) std::rotate(synthesis_overlap_.begin(), synthesis_overlap_.begin() + static_cast<ptrdiff_t>(hop_size_ % std::max<size_t>(len, 1)), synthesis_overlap_.end());
  // Moves the overlap memory on by one hop, adds this frame's tail to the part already held and
  // stores the rest as new. At 960/480, split is 0 and the memory is simply this frame's second
  // half.
  const size_t split = len - hop_size_;
  for (size_t i = 0; i < split; ++i) synthesis_overlap_[i] += buf[hop_size_ + i];
  for (size_t i = split; i < len; ++i) synthesis_overlap_[i] = buf[hop_size_ + i];
}

void erb_features(DfChannelState& state, std::span<const float> spectrum, std::span<float> out, float alpha) {
  const auto& widths = state.erb_widths();
  auto& norm = state.erb_norm_state();
  // Only as many bands as the widths, the output and the state all have are written, and the bin
  // walk stops at the spectrum's end.
  size_t bands = std::min({widths.size(), out.size(), norm.size()});
  size_t bin = 0;
  const size_t n_bins = spectrum.size() / 2;
  for (size_t b = 0; b < bands; ++b) {
    // In double: the square of a finite float spectrum value can pass the float range.
    double k = 1.0 / static_cast<double>(widths[b]);
    double energy = 0.0;
    for (size_t j = 0; j < widths[b] && bin < n_bins; ++j, ++bin) {
      double re = spectrum[2 * bin], im = spectrum[2 * bin + 1];
      energy += (re * re + im * im) * k;
    }
    // Mean power per bin in dB; the 1e-10 floor makes silence -100 dB.
    float e = static_cast<float>(10.0 * std::log10(energy + 1e-10));
    // The normalisation state is a running mean over about a second; one infinite or NaN value would
    // stay in it for good and disable every later hop. Such a band keeps its state and gives 0.
    if (!std::isfinite(e)) {
      out[b] = 0.0f;
      continue;
    }
    float s = e * (1.0f - alpha) + norm[b] * alpha;
    norm[b] = s;
    // For a silent band with state -60 and alpha 0.99: s = -1 - 59.4 = -60.4, and the output is
    // (-100 + 60.4)/40 = -0.99.
    out[b] = (e - s) / 40.0f;
  }
}

void complex_features(DfChannelState& state, std::span<const float> spectrum, std::span<float> out, float alpha) {
  auto& norm = state.spec_norm_state();
  const size_t nb_df = norm.size();
  if (spectrum.size() < 2 * nb_df || out.size() < 2 * nb_df) base::panic("spectrum shorter than the deep-filter bins");
  for (size_t i = 0; i < nb_df; ++i) {
    float re = spectrum[2 * i], im = spectrum[2 * i + 1];
    // A running mean of each bin's magnitude; on silence it only decays, by alpha per hop.
    float s = (1.0f - alpha) * std::hypot(re, im) + alpha * norm[i];
    // As for the band energies: a non-finite value never enters the running state.
    if (!std::isfinite(s)) {
      out[2 * i] = out[2 * i + 1] = 0.0f;
      continue;
    }
    norm[i] = s;
    // Dividing by the square root of the mean magnitude keeps each bin's phase and compresses its
    // level.
    float d = std::sqrt(s);
    out[2 * i] = re / d;
    out[2 * i + 1] = im / d;
  }
}

void apply_band_gains(std::span<float> spectrum, std::span<const float> gains, const std::vector<size_t>& erb_widths) {
  // Bins past the last band's width keep their values.
  size_t bands = std::min(gains.size(), erb_widths.size());
  size_t bin = 0;
  const size_t n_bins = spectrum.size() / 2;
  for (size_t b = 0; b < bands; ++b)
    for (size_t j = 0; j < erb_widths[b] && bin < n_bins; ++j, ++bin) {
      spectrum[2 * bin] *= gains[b];
      spectrum[2 * bin + 1] *= gains[b];
    }
}

void apply_post_filter(std::span<const float> noisy, std::span<float> enhanced, float beta) {
  constexpr float eps = 1e-12f;
  const float pi_half = static_cast<float>(M_PI / 2.0);
  size_t n = std::min(noisy.size(), enhanced.size()) / 2;
  for (size_t i = 0; i < n; ++i) {
    float ne = std::hypot(noisy[2 * i], noisy[2 * i + 1]);
    float en = std::hypot(enhanced[2 * i], enhanced[2 * i + 1]);
    // Clamping to at least eps keeps the ratio below finite, so a zero enhanced bin just stays
    // zero.
    float g = std::clamp(en / (ne + eps), eps, 1.0f);
    float g_sin = g * std::sin(g * pi_half);
    float ratio = g / g_sin;
    // At g = 1 the factor is exactly 1. For g = 0.1 and beta 0.02, sin(0.157) ≈ 0.156 gives a
    // ratio of about 6.39, so pf ≈ 1.02/1.816 ≈ 0.56.
    float pf = (beta + 1.0f) / (beta * ratio * ratio + 1.0f);
    enhanced[2 * i] *= pf;
    enhanced[2 * i + 1] *= pf;
  }
}

}  // namespace enhancer
