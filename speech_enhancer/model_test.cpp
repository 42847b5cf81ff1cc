/*
 * Tests the archive reader's and model factory's refusals and the enhancer's per-hop behaviour.
 * Archives are built in memory by `tar_of` and `gzip_of` from the embedded networks and a
 * hand-written config. `LogCapture` records the enhancer's log events while alive. Models are
 * driven in 480-sample hops with seeded synthetic signals. Outputs are checked against exact
 * expectations (the 1440-sample delay, known gains), against fresh models, or against noise levels
 * in speech pauses.
 */
#include "speech_enhancer/model.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "base/log.hpp"

namespace enhancer {
namespace {

using base::Level;
using base::LogEvent;

// --- small archive writer for the reader's error paths ---

std::vector<uint8_t> tar_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Each entry gets a 512-byte header with name (at most 99 bytes), octal mode, ids, size and
  // time, type '0' and the "ustar  " magic, then its data padded to a 512-byte boundary.
  std::vector<uint8_t> out;
  for (const auto& [name, data] : entries) {
    uint8_t h[512] = {};
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the zeroed header ends the name field
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 99));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011zo", data.size());
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar  ", 8);
    // The checksum field must read as eight spaces while the header bytes are summed.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out.insert(out.end(), h, h + 512);
    out.insert(out.end(), data.begin(), data.end());
    // E.g. 5 data bytes after a header make 517 bytes, padded to 1024.
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  // Two zero blocks mark the end of the archive.
  out.resize(out.size() + 1024, 0);
  return out;
}

std::vector<uint8_t> gzip_of(const std::vector<uint8_t>& in) {
  z_stream z{};
  // 16 + `MAX_WBITS` selects the gzip wrapper; level 1 is enough for test data.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized above `compressBound` to leave room for the gzip header and trailer, so a single
  // `Z_FINISH` call can complete the stream.
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(in.size())) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string entry_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The embedded archive's members, for building variants of it.
struct Members {
  std::string enc, erb, df, config;
};
const Members& members() {
  // Built once on first use. The config repeats the sizes the tests expect from the embedded model
  // and has no [opl] section; tests append `kOpl` or their own.
  static Members m = [] {
    DfArchive a = DfArchive::load_embedded();
    Members out{entry_text(a.enc), entry_text(a.erb_dec), entry_text(a.df_dec), ""};
    out.config = "[train]\nmodel = deepfilternet3\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\nnb_erb = 32\n"
                 "nb_df = 96\nnorm_tau = 1\nmin_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\n"
                 "[deepfilternet]\nconv_lookahead = 2\n";
    return out;
  }();
  return m;
}

// `ext` names the three networks, so "opl" makes the reader flag the archive as pre-compiled.
// `extra` entries come after config.ini.
std::vector<uint8_t> archive_with(const std::string& config, const std::string& ext = "onnx",
                                  std::vector<std::pair<std::string, std::string>> extra = {}) {
  const auto& m = members();
  std::vector<std::pair<std::string, std::string>> e = {
      {"enc." + ext, m.enc}, {"erb_dec." + ext, m.erb}, {"df_dec." + ext, m.df}, {"config.ini", config}};
  e.insert(e.end(), extra.begin(), extra.end());
  return gzip_of(tar_of(e));
}

// One channel and reduce_mask 2 (Mean), matching the `DfRunParams` defaults.
const std::string kOpl = "[opl]\nn_ch = 1\nreduce_mask = 2\nengine_version = test\n";

// Collects log events of the enhancer while alive.
struct LogCapture {
  std::mutex m;
  std::vector<std::pair<Level, std::string>> events;
  LogCapture() {
    base::set_log_receiver([this](const LogEvent& e) {
      if (e.target != kLogTarget) return;
      std::lock_guard l(m);
      events.emplace_back(e.level, std::string(e.message));
    });
  }
  ~LogCapture() { base::set_log_receiver({}); }
  size_t count(Level level) {
    std::lock_guard l(m);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == level; }));
  }
  bool has(const std::string& text) {
    std::lock_guard l(m);
    return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.second == text; });
  }
};

// Throws instead of asserting because gtest's fatal assertions cannot be used in a function that
// returns a value.
DfModel embedded_model(float limit = 100.0f) {
  DfRunParams p;
  p.attenuation_limit_db = limit;
  auto m = DfModel::create(DfArchive::load_embedded(), p);
  if (!m.ok()) throw std::runtime_error(m.error());
  return std::move(m).value();
}

// A 220 Hz tone at amplitude 0.3 plus Gaussian noise with standard deviation 0.05. The seed makes
// every call with the same arguments identical.
std::vector<float> noisy_signal(size_t hops, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(hops * 480);
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * 220.0f * n / 48000.0f) + noise(rng);
  return x;
}

// Runs whole 480-sample hops only; a failing hop is recorded and the loop goes on.
std::vector<float> run(DfModel& m, const std::vector<float>& x) {
  std::vector<float> y(x.size());
  for (size_t h = 0; h < x.size() / 480; ++h) {
    auto r = m.process_frame(std::span<const float>(x.data() + h * 480, 480), std::span<float>(y.data() + h * 480, 480));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  }
  return y;
}

// 481 = 960/2 + 1 bins. The rings hold 7 = 5 + 2 and max(2, 5) = 5 spectra. A 100 dB limit means
// no mix and no warning.
TEST(Archive, EmbeddedModelLoadsWithTheExpectedSizes) {
  LogCapture log;
  DfModel m = embedded_model();
  EXPECT_EQ(m.sr(), 48000u);
  EXPECT_EQ(m.fft_size(), 960u);
  EXPECT_EQ(m.hop_size(), 480u);
  EXPECT_EQ(m.n_bins(), 481u);
  EXPECT_EQ(m.nb_erb(), 32u);
  EXPECT_EQ(m.nb_df(), 96u);
  EXPECT_EQ(m.df_order(), 5u);
  EXPECT_EQ(m.lookahead(), 2u);
  EXPECT_FLOAT_EQ(m.norm_alpha(), 0.99f);
  EXPECT_EQ(m.enhanced_ring().size(), 7u);
  EXPECT_EQ(m.noisy_ring().size(), 5u);
  for (const auto& s : m.enhanced_ring())
    for (float v : s) ASSERT_EQ(v, 0.0f);
  EXPECT_FALSE(m.attenuation_mix().has_value());
  EXPECT_EQ(log.count(Level::Warn), 0u);
  EXPECT_TRUE(log.has("Running with model type deepfilternet3 lookahead 2"));
}

TEST(Archive, ReaderErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  auto good = tar_of({{"config.ini", "[df]\nsr = 1\n"}});
  auto bad_header = good;
  // Flipping a bit in the name field leaves the stored checksum wrong.
  bad_header[10] ^= 0x40;  // checksum no longer matches
  auto truncated = tar_of({{"enc.onnx", std::string(2000, 'x')}});
  // The header announces 2000 bytes, but only 700 remain after it.
  truncated.resize(512 + 700);
  std::vector<Case> cases = {
      {"not gzip", {1, 2, 3, 4, 5}, "Could not extract models from tar file."},
      {"bad header", gzip_of(bad_header), "Could not open model tar entry."},
      {"bad config", gzip_of(tar_of({{"config.ini", "[df]\nthis line has no value\n"}})),
       "Could not load config from tar file."},
      {"truncated entry", gzip_of(truncated), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = DfArchive::read_targz(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // An archive with only config.ini still reads, with empty networks.
  auto ok = DfArchive::read_targz(gzip_of(good));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->config.get("df", "sr"), "1");
  EXPECT_TRUE(ok->enc.empty());
}

TEST(Archive, ExtraEntryLogsOneWarningAndLoads) {
  LogCapture log;
  // One unknown entry gives exactly one warning, and the archive still yields a model.
  auto r = DfArchive::read_targz(archive_with(members().config + kOpl, "onnx", {{"notes.txt", "hello"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(log.count(Level::Warn), 1u);
  EXPECT_TRUE(log.has("Found non-matching item in model tar file: notes.txt"));
  EXPECT_FALSE(r->is_opl);
  EXPECT_TRUE(DfModel::create(std::move(r).value(), DfRunParams{}).ok());
}

TEST(Archive, ModelCreationErrors) {
  const std::string base = members().config;
  // Assumes `from` is present; every case below replaces text that the base config holds.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> archive;
    size_t n_ch;
    std::string error;  // empty: loads
  };
  std::vector<Case> cases = {
      {"pre-compiled networks", archive_with(base + kOpl, "opl"), 1,
       "this build loads only ONNX model archives, but the archive holds pre-compiled networks"},
      {"no [opl]", archive_with(base), 1,
       "OPL model archive has no [opl] section in config.ini; re-convert it with df-convert"},
      {"two channels", archive_with(base + "[opl]\nn_ch = 2\n"), 1,
       "the model archive was converted for 2 channel(s), but 1 were requested; re-convert it with df-convert for 1 "
       "channel(s)"},
      {"bad n_ch", archive_with(base + "[opl]\nn_ch = x1\n"), 1, "invalid digit found in string"},
      {"reduce_mask 3", archive_with(base + "[opl]\nreduce_mask = 3\n"), 1, "Invalid reduce_mask in [opl] section"},
      {"reduce_mask 1, one channel", archive_with(base + "[opl]\nreduce_mask = 1\n"), 1, ""},
      {"reduce_mask differs, two channels", archive_with(base + "[opl]\nn_ch = 2\nreduce_mask = 1\n"), 2,
       "This OPL archive was pre-compiled with reduce_mask MAX, but MEAN was requested. Re-convert the ONNX archive "
       "with df-convert."},
      {"deepfilternet2", archive_with(replace(base, "deepfilternet3", "deepfilternet2") + kOpl), 1,
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"other model", archive_with(replace(base, "deepfilternet3", "foo") + kOpl), 1, "Unsupported model type foo"},
      {"empty model", archive_with(replace(base, "deepfilternet3", "") + kOpl), 1, "Unsupported model type "},
      {"bad sr", archive_with(replace(base, "sr = 48000", "sr = 48k") + kOpl), 1, "invalid digit found in string"},
      {"bad tau", archive_with(replace(base, "norm_tau = 1", "norm_tau = one") + kOpl), 1, "invalid float literal"},
      // The transform runs lengths of 32 * 2^a 3^b 5^c only; others are refused before any state is made.
      {"fft_size 1920", archive_with(replace(base, "fft_size = 960", "fft_size = 1920") + kOpl), 1, ""},
      {"fft_size 1000", archive_with(replace(base, "fft_size = 960", "fft_size = 1000") + kOpl), 1,
       "model configuration's fft_size 1000 is not a transform length the enhancer runs (a multiple of 32 with no "
       "prime factor above 5)"},
      {"fft_size 32 * 7", archive_with(replace(base, "fft_size = 960", "fft_size = 2240") + kOpl), 1,
       "model configuration's fft_size 2240 is not a transform length the enhancer runs (a multiple of 32 with no "
       "prime factor above 5)"},
  };
  for (auto& c : cases) {
    auto a = DfArchive::read_targz(c.archive);
    ASSERT_TRUE(a.ok()) << c.what;
    DfRunParams p;
    p.n_ch = c.n_ch;
    auto m = DfModel::create(std::move(a).value(), p);
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << c.what << ": " << (m.ok() ? "" : m.error());
    } else {
      ASSERT_FALSE(m.ok()) << c.what;
      EXPECT_EQ(m.error(), c.error) << c.what;
    }
  }
  // A broken network is reported with the network's name.
  auto broken = DfArchive::read_targz(archive_with(base + kOpl));
  ASSERT_TRUE(broken.ok());
  // Two bytes the network reader refuses; the error must name the network.
  broken->erb_dec.assign({0x0a, 0xff});
  auto m = DfModel::create(std::move(broken).value(), DfRunParams{});
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().find("could not read network erb_dec"), std::string::npos) << m.error();
}

TEST(Model, AttenuationLimit) {
  LogCapture log;
  DfModel m = embedded_model();
  struct Case {
    float db;
    std::optional<float> mix;
  };
  // ±6 dB both give 10^(−6/20); 100 and 1000 dB give no mix; 0.005 dB gives full mix with a
  // warning; NaN is treated as no limit.
  for (auto c : std::vector<Case>{{6.0f, 0.5011872f}, {-6.0f, 0.5011872f}, {100.0f, std::nullopt},
                                  {1000.0f, std::nullopt}, {0.005f, 1.0f}, {NAN, std::nullopt}}) {
    m.set_attenuation_limit(c.db);
    ASSERT_EQ(m.attenuation_mix().has_value(), c.mix.has_value()) << c.db;
    if (c.mix) {
      EXPECT_FLOAT_EQ(*m.attenuation_mix(), *c.mix) << c.db;
    }
  }
  EXPECT_TRUE(log.has("Attenuation limit too strong. No noise reduction will be performed"));
}

TEST(Model, StageChoiceShapesTheDelayedOutput) {
  // Thresholds that force one case on every hop, so the output is known exactly: with neither stage the
  // analysed spectrum comes back unchanged 1440 samples later; a noise-only hop with a 6 dB limit gives
  // that spectrum times 10^(-6/20); without a limit it gives silence.
  struct Case {
    const char* what;
    float min_lsnr, max_erb, limit, gain;
  };
  for (auto c : std::vector<Case>{{"neither stage", -100.0f, -50.0f, 100.0f, 1.0f},
                                  {"noise only, 6 dB", 100.0f, 200.0f, 6.0f, 0.5011872f},
                                  {"noise only, no limit", 100.0f, 200.0f, 100.0f, 0.0f}}) {
    DfRunParams p;
    // Setting `max_lsnr_df_db` equal to `max_lsnr_erb_db` keeps stage 2 from running alone. A
    // minimum of 100 dB makes every estimate fall below it.
    p.min_lsnr_db = c.min_lsnr;
    p.max_lsnr_erb_db = c.max_erb;
    p.max_lsnr_df_db = c.max_erb;
    p.attenuation_limit_db = c.limit;
    auto made = DfModel::create(DfArchive::load_embedded(), p);
    ASSERT_TRUE(made.ok());
    DfModel m = std::move(made).value();
    auto x = noisy_signal(12);
    auto y = run(m, x);
    // The first three hops come from the zeroed rings.
    for (size_t n = 0; n < 1440; ++n) ASSERT_NEAR(y[n], 0.0f, 1e-6f) << c.what;
    for (size_t n = 1440; n < x.size(); ++n) ASSERT_NEAR(y[n], c.gain * x[n - 1440], 2e-6f) << c.what << " " << n;
  }
}

TEST(Model, ClippingIsReportedNotClipped) {
  LogCapture log;
  // Clamping happens only at ±1000, so −1.25 passes unchanged and is reported.
  DfModel m = embedded_model(0.005f);  // bypass: the output is the input of the same call
  auto x = noisy_signal(1);
  x[100] = 1.0f;
  x[200] = -1.25f;
  std::vector<float> y(480);
  ASSERT_TRUE(m.process_frame(x, y).ok());
  EXPECT_TRUE(log.has("Possible clipping detected (1.25)."));
  EXPECT_EQ(y[200], -1.25f);
  x[200] = 0.0f;
  ASSERT_TRUE(m.process_frame(x, y).ok());
  // With −1.25 gone, the loudest sample is x[100] = 1.0, printed as "1".
  EXPECT_TRUE(log.has("Possible clipping detected (1)."));
}

TEST(Model, BypassPassesTheInputWithoutDelayAndKeepsAnalysing) {
  DfModel m = embedded_model(0.005f);
  auto x = noisy_signal(4);
  std::vector<float> y(480);
  for (size_t h = 0; h < 4; ++h) {
    auto r = m.process_frame(std::span<const float>(x.data() + h * 480, 480), y);
    ASSERT_TRUE(r.ok());
    // 35 is the value `process_frame` returns on the bypass path.
    EXPECT_EQ(*r, 35.0f);
    for (size_t n = 0; n < 480; ++n) ASSERT_EQ(y[n], x[h * 480 + n]);
  }
  // The bypass still analyses, so the newest noisy spectrum is non-zero.
  for (float v : m.noisy_ring().back()) {
    if (v != 0.0f) return;  // the rings kept running
  }
  FAIL() << "the bypass did not analyse the input";
}

TEST(Model, SilenceShortcut) {
  // With the effect's thresholds digital silence gets a low SNR estimate: every hop applies the
  // noise-only mask, which restarts the counter, so the hops stay processed (and silent).
  DfModel m = embedded_model();
  std::vector<float> silent(480, 0.0f), y(480, 1.0f);
  for (int h = 0; h < 8; ++h) {
    ASSERT_TRUE(m.process_frame(silent, y).ok());
    EXPECT_EQ(m.silent_hops(), 0u);
    for (float v : y) ASSERT_EQ(v, 0.0f);
  }
  // Without an ERB stage each silent hop counts twice (silence, no mask): the third finds the counter
  // above 5 and returns at once without touching the rings (a non-silent hop without mask counts once).
  DfRunParams p;
  p.max_lsnr_erb_db = -50.0f;
  p.min_lsnr_db = -100.0f;
  auto made = DfModel::create(DfArchive::load_embedded(), p);
  ASSERT_TRUE(made.ok());
  DfModel q = std::move(made).value();
  auto x = noisy_signal(1);
  // One loud hop without mask sets the counter to 1; two silent hops without mask take it to 3,
  // then 5.
  ASSERT_TRUE(q.process_frame(x, y).ok());
  for (int h = 0; h < 2; ++h) {
    auto r = q.process_frame(silent, y);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(*r, -15.0f) << h;
  }
  EXPECT_EQ(q.silent_hops(), 5u);
  auto before = q.noisy_ring();
  auto r = q.process_frame(silent, y);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, -15.0f);
  // The shortcut hop leaves the rings untouched.
  EXPECT_EQ(q.noisy_ring(), before);
  for (float v : y) ASSERT_EQ(v, 0.0f);
}

TEST(Model, CopyContinuesFromTheSameStateAndResetRestarts) {
  DfModel a = embedded_model();
  auto x = noisy_signal(40);
  std::vector<float> head(x.begin(), x.begin() + 20 * 480), tail(x.begin() + 20 * 480, x.end());
  run(a, head);
  // The copy shares the compiled plans but owns its own running state, so both continue
  // identically.
  DfModel b = a;
  auto ya = run(a, tail);
  auto yb = run(b, tail);
  EXPECT_EQ(ya, yb);

  DfModel fresh = embedded_model();
  auto want = run(fresh, x);
  ASSERT_TRUE(a.reset().ok());
  EXPECT_EQ(run(a, x), want);
}

TEST(Model, NonFiniteSamplesDoNotPoisonTheStream) {
  DfModel m = embedded_model();
  DfModel ref = embedded_model();
  auto x = noisy_signal(30);
  auto z = x;
  // Every seventh sample of hop 5, alternating NaN and infinity by parity. The reference gets
  // zeros there, which is what the model substitutes.
  for (size_t n = 480 * 5; n < 480 * 6; n += 7) {
    x[n] = n % 2 ? NAN : INFINITY;
    z[n] = 0.0f;
  }
  auto y = run(m, x);
  auto yr = run(ref, z);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(y, yr);
}

// Speech-like voiced syllables (a pulse train through one formant resonator, 180 ms on, 120 ms off) in
// white noise 15 dB below them.
std::vector<float> syllables_in_noise(size_t hops) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(hops * 480);
  double phase = 0, y1 = 0, y2 = 0;
  const double r = 0.995, w = 2 * M_PI * 700 / 48000;
  for (size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / 48000;
    phase += (130 + 30 * std::sin(2 * M_PI * 0.7 * t)) / 48000;
    const double pulse = phase >= 1 ? 1.0 : 0.0;
    if (phase >= 1) phase -= 1;
    const double f = pulse + 2 * r * std::cos(w) * y1 - r * r * y2;
    y2 = y1;
    y1 = f;
    const double cycle = std::fmod(t, 0.3);
    const double envelope = cycle < 0.18 ? std::sin(M_PI * cycle / 0.18) : 0.0;
    x[n] = static_cast<float>(0.012 * f * envelope) + noise(rng);
  }
  return x;
}

// Asserts a single huge sample does not leave enhancement switched off for the rest of the stream,
// using the noise reduction of a fresh model as the yardstick.
TEST(Model, OneHugeSampleDoesNotSwitchEnhancementOff) {
  // A single finite sample large enough to overflow a band energy (3e22), or the largest float, once:
  // afterwards the model enhances again (before the fix its normalisation state stayed infinite and every
  // later hop passed the input through, 30 ms late, untouched). Measured on the pauses of the last
  // second: the noise there is reduced as by a fresh model.
  const auto x = syllables_in_noise(400);
  DfModel fresh = embedded_model();
  const auto reference = run(fresh, x);
  // Averages power in the last second, skipping samples whose lagged time lies in the first 200 ms
  // of a 300 ms cycle: the 180 ms syllable plus a margin. The 1e-30 avoids the log of zero.
  auto pause_db = [&](const std::vector<float>& y, size_t lag) {
    double e = 0;
    size_t count = 0;
    for (size_t n = y.size() - 48000; n < y.size(); ++n) {
      if (std::fmod(static_cast<double>(n - lag) / 48000, 0.3) < 0.2) continue;
      e += static_cast<double>(y[n]) * y[n];
      ++count;
    }
    return 10 * std::log10(e / static_cast<double>(count) + 1e-30);
  };
  const double noisy = pause_db(x, 0);
  ASSERT_LT(pause_db(reference, 1440), noisy - 15.0);
  for (float spike : {3e22f, 3e38f}) {
    DfModel m = embedded_model();
    auto spiked = x;
    // The spike goes into sample 17 of hop 10.
    spiked[480 * 10 + 17] = spike;
    const auto y = run(m, spiked);
    for (float v : y) ASSERT_TRUE(std::isfinite(v)) << spike;
    EXPECT_LT(pause_db(y, 1440), noisy - 15.0) << spike;
  }
}

TEST(Model, DelaysCleanSignalByThreeHops) {
  // A loud tone gives a high SNR estimate; whatever the stages do, the output lags by 1440 samples: the
  // cross-correlation of input and output peaks there.
  DfModel m = embedded_model();
  std::vector<float> x(480 * 60);
  // A 300 Hz tone whose amplitude swings at 3 Hz between 0 and 0.5, giving a high SNR estimate.
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 300.0f * n / 48000.0f) *
           (0.5f + 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 3.0f * n / 48000.0f));
  auto y = run(m, x);
  size_t best = 0;
  double best_v = -1e30;
  // The first 4800 samples are skipped so the filled rings are measured; lags 1300–1599 bracket
  // the expected 1440.
  for (size_t lag = 1300; lag < 1600; ++lag) {
    double s = 0;
    for (size_t n = 4800; n + lag < x.size(); ++n) s += static_cast<double>(x[n]) * y[n + lag];
    if (s > best_v) {
      best_v = s;
      best = lag;
    }
  }
  EXPECT_NEAR(static_cast<double>(best), 1440.0, 2.0);
}

}  // namespace
}  // namespace enhancer

