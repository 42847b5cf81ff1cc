// Runs the enhancer's analysis and its three networks over a whole recording and dumps, for every hop,
// the network inputs and outputs (raw little-endian floats, hop after hop), so that an independent
// runtime can run the same graphs over the whole utterance and be compared with our frame-by-frame steps.
//
//   speech_enhancer_dump_tool INPUT.f32 OUT_DIR
//
// INPUT holds 48 kHz mono samples. Unlike the enhancer, every network runs on every hop (the decoders'
// recurrent state then follows the whole utterance, as in a whole-utterance run). Files written to OUT_DIR:
// feat_erb, feat_spec (planes: 96 real parts, then 96 imaginary parts), e0 e1 e2 e3 emb c0 lsnr, m, coefs.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "speech_enhancer/archive.hpp"
#include "speech_enhancer/features.hpp"
#include "speech_enhancer/nn/engine.hpp"

namespace {

std::shared_ptr<const enhancer::nn::Plan> plan_of(const std::vector<uint8_t>& bytes, const char* name) {
  auto g = enhancer::nn::read_onnx(bytes);
  if (!g.ok()) throw std::runtime_error(g.error());
  auto p = enhancer::nn::compile(*g, name);
  if (!p.ok()) throw std::runtime_error(p.error());
  return *p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: speech_enhancer_dump_tool INPUT.f32 OUT_DIR\n";
    return 2;
  }
  try {
    std::vector<float> audio;
    if (std::FILE* f = std::fopen(argv[1], "rb")) {
      float buf[4096];
      size_t n;
      while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) audio.insert(audio.end(), buf, buf + n);
      std::fclose(f);
    } else {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 1;
    }
    auto archive = enhancer::DfArchive::load_embedded();
    enhancer::nn::RunState enc(plan_of(archive.enc, "enc")), erb(plan_of(archive.erb_dec, "erb_dec")),
        df(plan_of(archive.df_dec, "df_dec"));
    const size_t hop = 480, nb_erb = 32, nb_df = 96;
    const float alpha = enhancer::norm_alpha_from_tau(48000, hop, 1.0f);
    enhancer::DfChannelState state(48000, 960, hop, nb_erb, 2);
    state.init_erb_norm();
    state.init_spec_norm(nb_df);
    std::vector<float> spec(481 * 2), feat_erb(nb_erb), feat_spec(nb_df * 2), planes(nb_df * 2);
    std::vector<std::string> names = {"feat_erb", "feat_spec", "e0", "e1", "e2", "e3", "emb", "c0", "lsnr", "m", "coefs"};
    std::vector<std::FILE*> files;
    for (const auto& n : names) {
      std::FILE* f = std::fopen((std::string(argv[2]) + "/" + n + ".f32").c_str(), "wb");
      if (!f) throw std::runtime_error("cannot write " + n);
      files.push_back(f);
    }
    auto put = [&](size_t k, std::span<const float> v) { std::fwrite(v.data(), sizeof(float), v.size(), files[k]); };
    for (size_t h = 0; h + hop <= audio.size(); h += hop) {
      state.analysis(std::span<const float>(audio.data() + h, hop), spec);
      enhancer::erb_features(state, spec, feat_erb, alpha);
      enhancer::complex_features(state, spec, feat_spec, alpha);
      for (size_t f = 0; f < nb_df; ++f) {
        planes[f] = feat_spec[2 * f];
        planes[nb_df + f] = feat_spec[2 * f + 1];
      }
      std::span<const float> enc_in[2] = {feat_erb, planes};
      if (auto r = enc.step(enc_in); !r.ok()) throw std::runtime_error(r.error());
      std::span<const float> erb_in[5] = {enc.output(4), enc.output(3), enc.output(2), enc.output(1), enc.output(0)};
      if (auto r = erb.step(erb_in); !r.ok()) throw std::runtime_error(r.error());
      std::span<const float> df_in[2] = {enc.output(4), enc.output(5)};
      if (auto r = df.step(df_in); !r.ok()) throw std::runtime_error(r.error());
      put(0, feat_erb);
      put(1, planes);
      for (size_t k = 0; k < 7; ++k) put(2 + k, enc.output(k));
      put(9, erb.output(0));
      put(10, df.output(0));
    }
    for (auto* f : files) std::fclose(f);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
