/*
 * Builds a speech enhancer from an archive's config and three networks, then runs it one hop at a
 * time on one or more channels. `create` checks the archive's [opl] settings against the run
 * parameters and compiles the encoder, ERB decoder and deep-filter decoder into plans. It reads
 * the spectral sizes, then sets up channel states and buffers through `init_buffers`.
 * `process_frame` cleans the input, analyses each channel into `spec_` and pushes it into two
 * spectrum rings. It then asks `run_networks` for an SNR-driven decision: ERB gains, deep-filter
 * taps, both, a zero mask or nothing. That decision is applied to a delayed spectrum before the
 * optional post-filter, the attenuation mix and synthesis.
 */
#include "speech_enhancer/model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace enhancer {

using base::Err;
using base::Level;
using base::panic;
using base::Unit;

// Gives the names used in error messages; a value outside the three enumerators falls out of the
// switch and also reads "NONE".
const char* reduce_mask_name(ReduceMask m) {
  switch (m) {
    case ReduceMask::None: return "NONE";
    case ReduceMask::Max: return "MAX";
    case ReduceMask::Mean: return "MEAN";
  }
  return "NONE";
}

namespace {

// Shortest round-trip decimal without exponent ("1", "0.5", "6"), the way the enhancer's messages print numbers.
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Fixed format with no precision asks for the shortest text that reads back to the same float,
  // e.g. 1.25f gives "1.25" and 1.0f gives "1".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Panics when the key is absent. Otherwise it stores the value in the caller's slot and returns a
// reference to it. One slot can serve many keys in turn, but each call overwrites what the
// previous reference showed.
const std::string& required(const Ini& ini, const std::string& section, const std::string& key, std::string& slot) {
  auto v = ini.get(section, key);
  if (!v) panic("model configuration lacks [" + section + "] " + key);
  slot = *v;
  return slot;
}

}  // namespace

// Refusals that concern the archive's conversion or the requested run come back as Err. A missing
// [deepfilternet], [df] or [train] section, or a missing required key, panics instead. The archive
// is taken by value so its network bytes can be released once parsed.
DfModel::Result<DfModel> DfModel::create(DfArchive archive, const DfRunParams& params) {
  const Ini& ini = archive.config;
  if (!ini.has_section("deepfilternet") || !ini.has_section("df"))
    panic("model configuration lacks its [deepfilternet] or [df] section");
  // Archives flagged as holding pre-compiled networks are refused before their [opl] section or
  // networks are read.
  if (archive.is_opl)
    return Err{std::string("this build loads only ONNX model archives, but the archive holds pre-compiled networks")};
  if (!ini.has_section("opl"))
    return Err{std::string("OPL model archive has no [opl] section in config.ini; re-convert it with df-convert")};
  // A missing n_ch reads as "1" and a missing reduce_mask as "0" (None). An unparsable value
  // returns the parser's own text, e.g. "invalid digit found in string" for "x1".
  JORV_TRY(uint64_t n_ch, parse_unsigned(ini.get("opl", "n_ch").value_or("1")));
  JORV_TRY(int32_t rm, parse_i32(ini.get("opl", "reduce_mask").value_or("0")));
  // Checked before the cast so that only the three enumerators can come out of it.
  if (rm < 0 || rm > 2) return Err{std::string("Invalid reduce_mask in [opl] section")};
  ReduceMask archive_mask = static_cast<ReduceMask>(rm);
  std::string engine = ini.get("opl", "engine_version").value_or("unknown");
  base::log(kLogTarget, Level::Info, "Loading model networks compiled for engine " + engine);
  if (n_ch != params.n_ch)
    return Err{"the model archive was converted for " + std::to_string(n_ch) + " channel(s), but " +
               std::to_string(params.n_ch) + " were requested; re-convert it with df-convert for " +
               std::to_string(params.n_ch) + " channel(s)"};
  // The mask is compared only for more than one channel, so a one-channel archive with reduce_mask
  // 1 loads although the parameters default to Mean.
  if (params.n_ch > 1 && params.reduce_mask != archive_mask)
    return Err{std::string("This OPL archive was pre-compiled with reduce_mask ") + reduce_mask_name(archive_mask) +
               ", but " + reduce_mask_name(params.reduce_mask) +
               " was requested. Re-convert the ONNX archive with df-convert."};

  // Ties each network's name and archive bytes to its compiled plan. The order enc, erb_dec,
  // df_dec matters because `nets[0..2]` feed the constructor in that order.
  struct Net {
    const char* name;
    std::vector<uint8_t>* bytes;
    std::shared_ptr<const nn::Plan> plan;
  };
  Net nets[3] = {{"enc", &archive.enc, nullptr}, {"erb_dec", &archive.erb_dec, nullptr}, {"df_dec", &archive.df_dec, nullptr}};
  for (auto& net : nets) {
    auto graph = nn::read_onnx(*net.bytes);
    if (!graph.ok())
      return Err{"could not read network " + std::string(net.name) + " (archive made for engine " + engine +
                 "): " + graph.error() + "; re-convert the OPL archives with df-convert"};
    // The parsed graph no longer needs the raw bytes; `clear` keeps the capacity, so
    // `shrink_to_fit` is asked to return it as well.
    net.bytes->clear();
    net.bytes->shrink_to_fit();
    JORV_TRY(net.plan, nn::compile(*graph, net.name));
  }
  DfModel m(nn::RunState(nets[0].plan), nn::RunState(nets[1].plan), nn::RunState(nets[2].plan));

  // One scratch string serves every `required` call below; each parse consumes the returned
  // reference before the next call overwrites it.
  std::string s;
  JORV_TRY(m.sr_, parse_unsigned(required(ini, "df", "sr", s)));
  JORV_TRY(m.hop_size_, parse_unsigned(required(ini, "df", "hop_size", s)));
  JORV_TRY(m.fft_size_, parse_unsigned(required(ini, "df", "fft_size", s)));
  JORV_TRY(m.min_nb_erb_freqs_, parse_unsigned(required(ini, "df", "min_nb_erb_freqs", s)));
  JORV_TRY(m.nb_erb_, parse_unsigned(required(ini, "df", "nb_erb", s)));
  JORV_TRY(m.nb_df_, parse_unsigned(required(ini, "df", "nb_df", s)));
  // Looks in [df] first and falls back to [deepfilternet], where a missing key panics.
  // `conv_lookahead` below is read only from [deepfilternet].
  auto df_or_net = [&](const std::string& key) -> const std::string& {
    if (auto v = ini.get("df", key)) return s = *v;
    return required(ini, "deepfilternet", key, s);
  };
  JORV_TRY(m.df_order_, parse_unsigned(df_or_net("df_order")));
  JORV_TRY(m.conv_lookahead_, parse_unsigned(required(ini, "deepfilternet", "conv_lookahead", s)));
  JORV_TRY(m.df_lookahead_, parse_unsigned(df_or_net("df_lookahead")));
  // An explicit `norm_alpha` wins; otherwise it is derived from `norm_tau` together with the
  // sample rate and hop size read above.
  if (auto alpha = ini.get("df", "norm_alpha")) {
    JORV_TRY(m.norm_alpha_, parse_float(*alpha));
  } else {
    JORV_TRY(float tau, parse_float(required(ini, "df", "norm_tau", s)));
    m.norm_alpha_ = norm_alpha_from_tau(m.sr_, m.hop_size_, tau);
  }
  // Sizes that would make the buffers below meaningless are refused rather than trusted.
  if (m.sr_ == 0 || m.hop_size_ == 0 || m.fft_size_ == 0 || m.fft_size_ > (1u << 20) || m.nb_erb_ == 0 ||
      m.nb_erb_ > 4096 || m.df_order_ == 0 || m.df_order_ > 64 || m.conv_lookahead_ > 64 || m.df_lookahead_ > 64)
    return Err{std::string("model configuration holds sizes out of range")};
  // E.g. 960 = 32·2·3·5 and 1920 = 32·60 pass. 1000 is not a multiple of 32, and 2240 = 32·70 has
  // the factor 7.
  if (!base::pffft::supported_size(m.fft_size_, PFFFT_REAL))
    return Err{"model configuration's fft_size " + std::to_string(m.fft_size_) +
               " is not a transform length the enhancer runs (a multiple of 32 with no prime factor above 5)"};
  // One-sided spectrum of a real transform: 960 gives 481 bins, each stored as an interleaved
  // real/imaginary pair.
  m.n_bins_ = m.fft_size_ / 2 + 1;
  // The deep filter rewrites the first `nb_df_` bins of each channel's row, so it cannot reach
  // past the spectrum.
  if (m.nb_df_ > m.n_bins_) return Err{std::string("model configuration has more deep-filter bins than the spectrum")};
  m.n_ch_ = params.n_ch;
  // `creating` = true makes a finite limit log at Info instead of Debug.
  m.apply_limit(params.attenuation_limit_db, true);

  std::string model_type;
  // The [train] model key is required; only deepfilternet3 passes the two checks below.
  required(ini, "train", "model", model_type);
  if (model_type == "deepfilternet2")
    return Err{std::string("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.")};
  if (model_type != "deepfilternet3") return Err{"Unsupported model type " + model_type};
  // With `conv_lookahead` 2 and `df_lookahead` 2 this is 2.
  m.lookahead_ = std::max(m.conv_lookahead_, m.df_lookahead_);
  base::log(kLogTarget, Level::Info,
            "Running with model type " + model_type + " lookahead " + std::to_string(m.lookahead_));
  // Keeps `noisy_ring_` at `df_order_` entries and the reference index in `process_frame` inside
  // it: order 5 and lookahead 2 give index 5 − 1 − 2 = 2.
  if (m.lookahead_ >= m.df_order_) panic("the model's lookahead must be shorter than its filter order");
  m.use_post_filter_ = params.use_post_filter;
  m.post_filter_strength_ = params.post_filter_strength;
  m.min_lsnr_db_ = params.min_lsnr_db;
  m.max_lsnr_erb_db_ = params.max_lsnr_erb_db;
  m.max_lsnr_df_db_ = params.max_lsnr_df_db;
  m.reduce_mask_ = params.reduce_mask;
  // The first channel state is made here; `init_buffers` adds the rest up to `n_ch_` and keeps
  // those already present.
  m.channel_states_.emplace_back(m.sr_, m.fft_size_, m.hop_size_, m.nb_erb_, m.min_nb_erb_freqs_);
  m.channel_states_.back().init_erb_norm();
  m.channel_states_.back().init_spec_norm(m.nb_df_);
  m.init_buffers();
  return m;
}

// Each spectrum row holds `n_ch_` channels of `n_bins_` interleaved complex values.
// `enhanced_ring_` gets `df_order_` + `conv_lookahead_` slots (5 + 2 = 7) and `noisy_ring_` gets
// max(`lookahead_`, `df_order_`) slots (5). All start at zero, so the first hops synthesise
// silence until the rings fill.
void DfModel::init_buffers() {
  const size_t spec_len = n_ch_ * n_bins_ * 2;
  enhanced_ring_.assign(df_order_ + conv_lookahead_, std::vector<float>(spec_len, 0.0f));
  noisy_ring_.assign(std::max(lookahead_, df_order_), std::vector<float>(spec_len, 0.0f));
  // Existing channel states are not rebuilt; `reset` resets them itself before calling this.
  while (channel_states_.size() < n_ch_) {
    channel_states_.emplace_back(sr_, fft_size_, hop_size_, nb_erb_, min_nb_erb_freqs_);
    channel_states_.back().init_erb_norm();
    channel_states_.back().init_spec_norm(nb_df_);
  }
  spec_.assign(spec_len, 0.0f);
  feat_erb_.assign(n_ch_ * nb_erb_, 0.0f);
  feat_spec_.assign(n_ch_ * nb_df_ * 2, 0.0f);
  feat_spec_planes_.assign(n_ch_ * nb_df_ * 2, 0.0f);
  zero_mask_.assign(n_ch_ * nb_erb_, 0.0f);
  clean_input_.assign(n_ch_ * hop_size_, 0.0f);
}

// Only |`limit_db`| counts, so −6 and 6 agree. At 100 dB or more there is no mix and the output is
// fully enhanced. Below 0.01 dB the mix is 1, which `process_frame` treats as a bypass. In
// between, e.g. 6 dB gives 10^(−6/20) ≈ 0.5012 of the unprocessed spectrum.
void DfModel::apply_limit(float limit_db, bool creating) {
  float a = std::fabs(limit_db);
  if (a >= 100.0f) {
    attenuation_mix_.reset();
  } else if (a < 0.01f) {
    attenuation_mix_ = 1.0f;
    base::log(kLogTarget, Level::Warn, "Attenuation limit too strong. No noise reduction will be performed");
  } else {
    if (creating) base::log(kLogTarget, Level::Info, "Running with an attenuation limit of " + float_text(a) + " dB");
    else base::log(kLogTarget, Level::Debug, "Setting attenuation limit to " + float_text(a) + " dB");
    attenuation_mix_ = std::pow(10.0f, -a / 20.0f);
  }
  // A NaN limit compares false everywhere above: treat it as no limit rather than a NaN mix.
  if (std::isnan(a)) attenuation_mix_.reset();
}

void DfModel::set_attenuation_limit(float limit_db) { apply_limit(limit_db, false); }

// Channel states and the three network run states are rebuilt from the same shared plans, and the
// silence counter and all buffers start over. The attenuation mix and the other settings are kept,
// so a reset stream matches a fresh model with those settings.
DfModel::Result<Unit> DfModel::reset() {
  for (auto& c : channel_states_) c.reset(nb_df_);
  enc_ = nn::RunState(enc_.shared_plan());
  erb_dec_ = nn::RunState(erb_dec_.shared_plan());
  df_dec_ = nn::RunState(df_dec_.shared_plan());
  silent_hops_ = 0;
  init_buffers();
  return Unit{};
}

// Builds ERB and complex features per channel and runs the encoder, whose seventh output holds the
// local SNR estimate. With the defaults −10/30/20 dB, an estimate of 25 runs the ERB stage only,
// 10 runs both stages, −12 picks the zero mask, and 35 runs neither and leaves `mask` null. The
// returned pointers refer to network outputs or `zero_mask_`, so they must be used before the next
// run.
DfModel::Result<DfModel::Decision> DfModel::run_networks() {
  for (size_t c = 0; c < n_ch_; ++c) {
    // Channel c's interleaved spectrum starts at c·`n_bins_`·2 in `spec_`.
    std::span<const float> row(spec_.data() + c * n_bins_ * 2, n_bins_ * 2);
    erb_features(channel_states_[c], row, std::span<float>(feat_erb_.data() + c * nb_erb_, nb_erb_), norm_alpha_);
    complex_features(channel_states_[c], row, std::span<float>(feat_spec_.data() + c * nb_df_ * 2, nb_df_ * 2),
                     norm_alpha_);
    // [n_ch, nb_df, 2] -> [n_ch, 2, 1, nb_df]: real parts in plane 0, imaginary parts in plane 1.
    for (size_t f = 0; f < nb_df_; ++f) {
      // E.g. `nb_df_` 96, c = 1, f = 3: the real part at `feat_spec_`[(96 + 3)·2] lands at 1·192 +
      // 3 and the imaginary part at 1·192 + 96 + 3.
      feat_spec_planes_[c * 2 * nb_df_ + f] = feat_spec_[(c * nb_df_ + f) * 2];
      feat_spec_planes_[c * 2 * nb_df_ + nb_df_ + f] = feat_spec_[(c * nb_df_ + f) * 2 + 1];
    }
  }
  // The encoder takes ERB features first and the two-plane complex features second.
  std::span<const float> enc_in[2] = {feat_erb_, feat_spec_planes_};
  JORV_TRY(Unit ran, enc_.step(enc_in));
  (void)ran;
  // Output 6 is read just below, so at least seven outputs are required.
  if (enc_.plan().outputs().size() < 7) return Err{std::string("the encoder network has too few outputs")};
  Decision d;
  d.lsnr = enc_.output(6)[0];
  bool stage1 = d.lsnr >= min_lsnr_db_ && d.lsnr <= max_lsnr_erb_db_;
  bool stage2 = stage1 && d.lsnr <= max_lsnr_df_db_;
  // Only estimates below the minimum take the zero mask; those above `max_lsnr_erb_db_` take
  // neither stage.
  bool noise_only = d.lsnr < min_lsnr_db_;
  if (base::log_enabled())
    base::log(kLogTarget, Level::Trace,
              "Enhancing frame with lsnr " + float_text(d.lsnr) + " dB. Applying stage 1: " +
                  (stage1 ? "true" : "false") + " and stage 2: " + (stage2 ? "true" : "false") + ".");
  if (stage1) {
    // emb, e3, e2, e1, e0
    std::span<const float> in[5] = {enc_.output(4), enc_.output(3), enc_.output(2), enc_.output(1), enc_.output(0)};
    JORV_TRY(Unit r1, erb_dec_.step(in));
    (void)r1;
    auto m = erb_dec_.output(0);
    // The mask must be a whole number of `nb_erb_` rows: one row shared by every channel, or one
    // row per channel.
    if (m.size() < nb_erb_ || m.size() % nb_erb_ != 0) return Err{std::string("the ERB decoder's mask has an unexpected size")};
    d.mask = m.data();
    d.mask_rows = m.size() / nb_erb_;
    d.stage1 = true;
  } else if (noise_only) {
    d.mask = zero_mask_.data();
    // Zero gains mute every band; the attenuation mix can still let part of the noisy spectrum
    // through.
    d.mask_rows = n_ch_;
  }
  // Stage 2 implies stage 1, so the deep filter always runs on a hop that also got ERB gains.
  if (stage2) {
    std::span<const float> in[2] = {enc_.output(4), enc_.output(5)};
    JORV_TRY(Unit r2, df_dec_.step(in));
    (void)r2;
    auto coefs = df_dec_.output(0);
    // Laid out as [`n_ch`, `nb_df`, `df_order`, 2], which `apply_df_coefficients` indexes
    // directly.
    if (coefs.size() != n_ch_ * nb_df_ * df_order_ * 2)
      return Err{std::string("the deep-filter decoder's coefficients have an unexpected size")};
    d.coefs = coefs.data();
  }
  return d;
}

// Replaces the first `nb_df_` bins of each channel in `spec_` with a complex FIR over the first
// `df_order_` noisy spectra in the ring, oldest first. Bins above `nb_df_` keep the masked values
// copied from the enhanced ring. The ring holds at least `df_order_` entries because
// `init_buffers` sizes it so.
void DfModel::apply_df_coefficients(const float* coefs) {
  for (size_t c = 0; c < n_ch_; ++c) {
    float* row = spec_.data() + c * n_bins_ * 2;
    std::fill(row, row + nb_df_ * 2, 0.0f);
    for (size_t k = 0; k < df_order_; ++k) {
      const float* x = noisy_ring_[k].data() + c * n_bins_ * 2;
      for (size_t f = 0; f < nb_df_; ++f) {
        // Tap k of bin f of channel c; e.g. c = 0, f = 1, k = 2 with order 5 starts at (1·5 + 2)·2
        // = 14.
        const float* w = coefs + ((c * nb_df_ + f) * df_order_ + k) * 2;
        float xr = x[2 * f], xi = x[2 * f + 1];
        // Complex product (xr + i·xi)(wr + i·wi) accumulated into the real and imaginary slots.
        row[2 * f] += xr * w[0] - xi * w[1];
        row[2 * f + 1] += xr * w[1] + xi * w[0];
      }
    }
  }
}

DfModel::Result<float> DfModel::process_frame(std::span<const float> input, std::span<float> output) {
  if (input.size() != n_ch_ * hop_size_ || output.size() != n_ch_ * hop_size_)
    panic("process_frame needs " + std::to_string(n_ch_) + " rows of " + std::to_string(hop_size_) + " samples");
  // Non-finite samples would turn the normalisation and recurrent state into NaN for good: count them as 0.
  // Finite ones are bounded at 60 dB above full scale: no sum, square or transform of a hop can then leave
  // the float range, and one wild sample disturbs the running states no more than a loud click (a bound
  // of 1e6 still left the enhancement weakened for seconds).
  constexpr float kMaxSample = 1000.0f;
  // Clamping and zeroing write into `clean_input_`, which feeds both analysis and the bypass
  // output, so the caller's buffer is never altered.
  float sum = 0.0f, peak = 0.0f;
  for (size_t k = 0; k < input.size(); ++k) {
    float v = std::isfinite(input[k]) ? std::clamp(input[k], -kMaxSample, kMaxSample) : 0.0f;
    clean_input_[k] = v;
    sum += v * v;
    peak = std::max(peak, std::fabs(v));
  }
  // Mean power below 1e-7 counts as silence. Once the counter exceeds 5, the hop is zeroed and
  // returns −15 dB at once, without analysing or touching the rings.
  float mean = sum / static_cast<float>(input.size());
  if (mean < 1e-7f) {
    ++silent_hops_;
    if (silent_hops_ > 5) {
      std::fill(output.begin(), output.end(), 0.0f);
      return -15.0f;
    }
  } else {
    silent_hops_ = 0;
  }
  // The peak is taken after clamping, so samples up to ±1000 are only reported, not limited.
  if (peak > 0.9999f && base::log_enabled())
    base::log(kLogTarget, Level::Warn, "Possible clipping detected (" + float_text(peak) + ").");

  for (size_t c = 0; c < n_ch_; ++c)
    channel_states_[c].analysis(std::span<const float>(clean_input_.data() + c * hop_size_, hop_size_),
                                std::span<float>(spec_.data() + c * n_bins_ * 2, n_bins_ * 2));
  if (enhanced_ring_.empty() || noisy_ring_.empty()) panic("empty spectrum ring");
  // Rotating by one moves the oldest spectrum to the back, where it is overwritten. The back is
  // always the newest entry and the front the oldest.
  std::rotate(enhanced_ring_.begin(), enhanced_ring_.begin() + 1, enhanced_ring_.end());
  std::rotate(noisy_ring_.begin(), noisy_ring_.begin() + 1, noisy_ring_.end());
  std::copy(spec_.begin(), spec_.end(), enhanced_ring_.back().begin());
  std::copy(spec_.begin(), spec_.end(), noisy_ring_.back().begin());

  // A mix of 1 is the bypass: the cleaned input of this very call comes back without delay and
  // returns 35 dB. The rings above were still updated.
  if (attenuation_mix_ && *attenuation_mix_ == 1.0f) {
    std::copy(clean_input_.begin(), clean_input_.end(), output.begin());
    return 35.0f;
  }

  JORV_TRY(Decision d, run_networks());

  // `enhanced_ring_`[`df_order_` − 1] sits `conv_lookahead_` hops before the newest entry: index 4
  // of 7 with the sizes above. The gains below are applied to it in place.
  auto& target = enhanced_ring_.at(df_order_ - 1);
  if (d.mask) {
    for (size_t c = 0; c < n_ch_; ++c) {
      // With a single mask row, every channel uses row 0.
      size_t row = d.mask_rows < n_ch_ ? 0 : c;
      apply_band_gains(std::span<float>(target.data() + c * n_bins_ * 2, n_bins_ * 2),
                       std::span<const float>(d.mask + row * nb_erb_, nb_erb_), channel_states_[c].erb_widths());
    }
    silent_hops_ = 0;
  } else {
    // A hop that applied no mask advances the silence counter as a silent hop does; a silent hop
    // without mask therefore advances it twice.
    ++silent_hops_;
  }
  // `spec_` now holds the delayed, masked spectrum; the freshly analysed one is already kept in
  // both rings.
  std::copy(target.begin(), target.end(), spec_.begin());
  if (d.coefs) apply_df_coefficients(d.coefs);

  // The noisy reference sits `lookahead_` hops before the newest entry: index 5 − 1 − 2 = 2. This
  // matches the age of the target above when both lookaheads are 2.
  size_t ref_index = noisy_ring_.size() - 1 - lookahead_;
  if (ref_index >= noisy_ring_.size()) panic("noisy ring index out of range");
  const auto& ref = noisy_ring_[ref_index];
  // The post-filter runs only on hops where the ERB stage ran.
  if (use_post_filter_ && d.stage1) apply_post_filter(ref, spec_, post_filter_strength_);
  if (attenuation_mix_) {
    float f = *attenuation_mix_;
    // Blends enhanced and noisy spectra: f = 0.5 gives their mean. After a zero mask, the result
    // is f times the delayed noisy spectrum.
    for (size_t k = 0; k < spec_.size(); ++k) spec_[k] = spec_[k] * (1.0f - f) + ref[k] * f;
  }
  for (size_t c = 0; c < n_ch_; ++c)
    channel_states_[c].synthesis(std::span<float>(spec_.data() + c * n_bins_ * 2, n_bins_ * 2),
                                 output.subspan(c * hop_size_, hop_size_));
  return d.lsnr;
}

}  // namespace enhancer
