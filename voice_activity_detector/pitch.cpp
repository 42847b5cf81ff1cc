/*
 * Estimates the pitch period of the newest frame in three steps. It halves the 1728-sample history
 * to 864 samples, whitens them with an order-4 predictor, and searches for the best correlation
 * lag, first coarsely at a quarter of the rate and then finely near two candidates. A final pass
 * tests submultiples of that period. It favours candidates close to the previous call's period,
 * using last_period_ and last_gain_, which each call updates. Calls should therefore follow the
 * frame order. The member arrays are only scratch for one call.
 */
#include "voice_activity_detector/pitch.hpp"

#include <cmath>
#include <cstdlib>

#include "base/panic.hpp"
#include "voice_activity_detector/util.hpp"

namespace vad {
namespace {

// Only indices 3 to 14 are read, as the multiplier in the second lag checked for each divisor k.
constexpr std::array<int, 16> kSubmultiples = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

struct Candidate {
  float num;
  float den;
  std::size_t lag;
};

// The two lags whose normalised correlation xc^2 / Syy is highest (ties: the earlier lag).
void best_two(const float* xc, const float* y, std::size_t len, std::size_t lags, std::size_t& best0,
              std::size_t& best1) {
  // Starting the energy at 1 keeps every stored denominator positive, so ratios can be compared by
  // cross-multiplying without dividing.
  float syy = 1.0f;
  for (std::size_t j = 0; j < len; ++j) syy += y[j] * y[j];
  Candidate first{-1.0f, 0.0f, 0};
  Candidate second{-1.0f, 0.0f, 1};
  for (std::size_t t = 0; t < lags; ++t) {
    if (xc[t] > 0.0f) {
      const float num = xc[t] * xc[t];
      // This compares num/syy against second.num/second.den. Because the starting candidates have
      // num -1 and den 0, any positive correlation beats them: 0 > -syy. If no lag correlates
      // positively, the initial lags 0 and 1 come back.
      if (num * second.den > second.num * syy) {
        if (num * first.den > first.num * syy) {
          second = first;
          first = Candidate{num, syy, t};
        } else {
          second = Candidate{num, syy, t};
        }
      }
    }
    // This slides the energy window of y one step: it adds y[t+len]^2 and drops y[t]^2. y must
    // therefore hold len + lags samples, for example 240 + 147 = 387 in the coarse search.
    syy = std::fmax(syy + y[t + len] * y[t + len] - y[t] * y[t], 1.0f);
  }
  best0 = first.lag;
  best1 = second.lag;
}

// out[t] = sum_j x[j] * y[j + t] for t in [first, first + count), each sum in j order.
void xcorr_range(const float* x, const float* y, std::size_t len, std::size_t first, std::size_t count,
                 float* out) {
  for (std::size_t t = 0; t < count; ++t) out[t] = 0.0f;
  // Keeping j in the outer loop makes every out[t] accumulate in ascending j, the same order as a
  // per-lag sum.
  for (std::size_t j = 0; j < len; ++j) {
    const float v = x[j];
    const float* yj = y + j + first;
    for (std::size_t t = 0; t < count; ++t) out[t] += v * yj[t];
  }
}

inline std::size_t abs_diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::size_t PitchAnalysis::estimate(std::span<const float> history) {
  if (history.size() != kHistorySize) base::panic("pitch analysis needs 1728 history samples");
  const float* h = history.data();
  float* d = dec_.data();

  // 1. Decimate by two with a [0.25 0.5 0.25] filter.
  d[0] = 0.5f * (h[0] + 0.5f * h[1]);
  // Each output is 0.25 h[2i-1] + 0.5 h[2i] + 0.25 h[2i+1]. d[0] has no h[-1] term.
  for (std::size_t i = 1; i < kDecimated; ++i) d[i] = 0.5f * (h[2 * i] + 0.5f * (h[2 * i - 1] + h[2 * i + 1]));

  // 2. Autocorrelation with noise floor and lag window.
  float ac[5];
  for (std::size_t k = 0; k < 5; ++k) ac[k] = dot(d + k, d, kDecimated - k);
  ac[0] *= 1.0001f;
  for (std::size_t k = 1; k < 5; ++k) {
    const float f = 0.008f * static_cast<float>(k);
    ac[k] -= ac[k] * f * f;
  }

  // 3. Order-4 linear prediction (Levinson-Durbin).
  float lpc[4] = {0, 0, 0, 0};
  // On an all-zero history the coefficients stay 0, and the whitening filter reduces to x[n] + 0.8
  // x[n-1].
  if (ac[0] != 0.0f) {
    float error = ac[0];
    for (int i = 0; i < 4; ++i) {
      float rr = ac[i + 1];
      for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
      const float r = -rr / error;
      lpc[i] = r;
      for (int j = 0; j < (i + 1) / 2; ++j) {
        const float a = lpc[j];
        const float b = lpc[i - 1 - j];
        lpc[j] = a + r * b;
        lpc[i - 1 - j] = b + r * a;
      }
      error -= r * r * error;
      // Once the prediction error falls below a thousandth of the signal energy, the recursion
      // stops and the higher coefficients remain 0.
      if (error < 0.001f * ac[0]) break;
    }
  }

  // 4. Bandwidth expansion, 5. a zero at 0.8.
  static constexpr float kBw[4] = {0.9f, 0.80999994f, 0.7289999f, 0.6560999f};
  // Each coefficient i is scaled by 0.9^(i+1).
  for (int i = 0; i < 4; ++i) lpc[i] *= kBw[i];
  // These are the predictor polynomial multiplied by (1 + 0.8 z^-1), so the filter has five taps.
  const float c[5] = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1], lpc[3] + 0.8f * lpc[2],
                      0.8f * lpc[3]};

  // 6. Whitening FIR over the unfiltered values, in place.
  {
    float m0 = 0, m1 = 0, m2 = 0, m3 = 0, m4 = 0;
    for (std::size_t n = 0; n < kDecimated; ++n) {
      const float v = d[n];
      // m0..m4 hold earlier unfiltered inputs, not outputs. This keeps the filter FIR even though
      // it writes in place. They start at 0 on every call.
      d[n] = v + c[0] * m0 + c[1] * m1 + c[2] * m2 + c[3] * m3 + c[4] * m4;
      m4 = m3;
      m3 = m2;
      m2 = m1;
      m1 = m0;
      m0 = v;
    }
  }

  // xf index t correlates x with d[t..], so it measures a half-rate lag of 384 - t.
  const float* x = d + kMaxPeriodDec;  // newest 480 decimated samples; x[j - t] = d[384 + j - t]

  // 7. Coarse search at a quarter of the rate.
  float x4[240];
  float y4[387];
  // x4 and y4 are every second sample of x and d. y4 holds 387 = 240 + 147 samples, as best_two
  // requires for 147 lags.
  for (std::size_t j = 0; j < 240; ++j) x4[j] = d[kMaxPeriodDec + 2 * j];
  for (std::size_t j = 0; j < 387; ++j) y4[j] = d[2 * j];
  xcorr_range(x4, y4, 240, 0, 147, xc_.data());
  std::size_t b0 = 0, b1 = 0;
  best_two(xc_.data(), y4, 240, 147, b0, b1);

  // 8. Fine search at half the rate, only near twice the two coarse candidates.
  xf_.fill(0.0f);
  for (std::size_t centre : {2 * b0, 2 * b1}) {
    const std::size_t lo = centre >= 2 ? centre - 2 : 0;
    // The window is capped at 293 because xf_ has 294 entries. Lags outside both windows stay 0.
    const std::size_t hi = std::min<std::size_t>(centre + 2, 293);
    if (lo > hi) continue;
    float tmp[5];
    xcorr_range(x, d, kFrameDec, lo, hi - lo + 1, tmp);
    // Negative correlations are clamped at -1.
    for (std::size_t t = lo; t <= hi; ++t) xf_[t] = std::fmax(-1.0f, tmp[t - lo]);
  }
  std::size_t b = 0, unused = 0;
  // This scan needs 480 + 294 = 774 half-rate samples, which fits within the 864 available.
  best_two(xf_.data(), d, kFrameDec, 294, b, unused);

  // 9. Pseudo-interpolation.
  int offset = 0;
  // Interpolation needs both neighbours, so the edge lags 0 and 293 are excluded. A higher index
  // means a shorter period, which is why the offset is subtracted.
  if (b > 0 && b < 293) {
    const float a = xf_[b - 1], m = xf_[b], cc = xf_[b + 1];
    if ((cc - a) > 0.7f * (m - a)) {
      offset = 1;
    } else if ((a - cc) > 0.7f * (m - cc)) {
      offset = -1;
    }
  }
  const std::size_t lag = static_cast<std::size_t>(static_cast<long>(2 * b) - offset);

  // 10. Candidate period at half the rate.
  std::size_t t0 = (kPitchMaxPeriod - lag) / 2;
  // The clamp keeps x - t0 inside d and t0 inside yy_, which has 385 entries.
  if (t0 >= kMaxPeriodDec) t0 = kMaxPeriodDec - 1;

  // 11. Doubling check.
  const float xx = dot(x, x, kFrameDec);
  auto corr = [&](std::size_t period) { return dot(x, x - period, kFrameDec); };
  const float xy = corr(t0);
  yy_[0] = xx;
  {
    float running = xx;
    // yy_[i] is the energy of x shifted back by i samples. Each step adds x[-i]^2 and drops
    // x[480-i]^2. The result is floored at 0 against rounding.
    for (std::size_t i = 1; i <= kMaxPeriodDec; ++i) {
      const float old = x[-static_cast<std::ptrdiff_t>(i)];
      const float gone = x[kFrameDec - i];
      running += old * old - gone * gone;
      yy_[i] = std::fmax(0.0f, running);
    }
  }
  const float g0 = xy / std::sqrt(xx * yy_[t0] + 1.0f);
  float best_xy = xy, best_yy = yy_[t0], best_gain = g0;
  std::size_t best_period = t0;
  const std::size_t prev = last_period_ / 2;
  for (std::size_t k = 2; k <= 14; ++k) {
    // t1 is t0 / k rounded. For t0 = 84, k = 2 gives 42, and k = 3 gives 28, which is below 30 and
    // ends the loop.
    const std::size_t t1 = (2 * t0 + k) / (2 * k);
    if (t1 < kMinPeriodDec) break;
    std::size_t t1b;
    if (k == 2) {
      // For k = 2 the second lag is t0 + t1, for example 126. It falls back to t0 if that would
      // exceed 384.
      t1b = (t1 + t0 > kMaxPeriodDec) ? t0 : t0 + t1;
    } else {
      t1b = (2 * static_cast<std::size_t>(kSubmultiples[k]) * t0 + k) / (2 * k);
    }
    const float xy1 = 0.5f * (corr(t1) + corr(t1b));
    const float yy1 = 0.5f * (yy_[t1] + yy_[t1b]);
    const float g1 = xy1 / std::sqrt(xx * yy1 + 1.0f);
    float cont = 0.0f;
    const std::size_t dist = abs_diff(t1, prev);
    // A candidate within one half-rate sample of half the previous full-rate period gets
    // last_gain_ as a bonus that lowers its threshold. At the first call prev is 0.
    if (dist <= 1) {
      cont = last_gain_;
    } else if (dist == 2 && 5 * k * k < t0) {
      cont = 0.5f * last_gain_;
    }
    // Candidates shorter than 90 half-rate samples need a higher gain to replace the current
    // period.
    const float thresh = t1 >= 90 ? std::fmax(0.3f, 0.7f * g0 - cont) : std::fmax(0.4f, 0.85f * g0 - cont);
    // Each passing k overwrites the result without comparing gains, so the largest passing divisor
    // wins.
    if (g1 > thresh) {
      best_xy = xy1;
      best_yy = yy1;
      best_period = t1;
      best_gain = g1;
    }
  }
  const float bxy = std::fmax(0.0f, best_xy);
  // The gain is clamped to 1 when the energy does not exceed the correlation.
  const float pg = best_yy <= bxy ? 1.0f : bxy / (best_yy + 1.0f);
  float e[3];
  // best_period lies between 30 and 383, so periods from best_period - 1 to best_period + 1 stay
  // inside d.
  for (std::size_t m = 0; m < 3; ++m) e[m] = corr(best_period + m - 1);
  int offset2 = 0;
  if ((e[2] - e[0]) > 0.7f * (e[1] - e[0])) {
    offset2 = 1;
  } else if ((e[0] - e[2]) > 0.7f * (e[1] - e[2])) {
    offset2 = -1;
  }

  // 12. Full-rate period.
  const long full = 2 * static_cast<long>(best_period) + offset2;
  // The result ranges from 60 to 2*383+1 = 767.
  const std::size_t period = full < static_cast<long>(kPitchMinPeriod) ? kPitchMinPeriod : static_cast<std::size_t>(full);
  last_period_ = period;
  // The smaller of the two gains is carried to the next call as its continuity bonus.
  last_gain_ = std::fmin(pg, best_gain);
  return period;
}

}  // namespace vad
