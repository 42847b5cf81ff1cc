// Cost of the token paths: JSON reading, claims reading, signing and decoding with verification.
#include <benchmark/benchmark.h>

#include <cstring>

#include "brenn/common/json_reader.hpp"
#include "brenn/common/token/decode.hpp"

using namespace brenn::common;
using namespace brenn::common::token;

namespace {

// The key text is parsed once into a static by signing_key, which keeps key parsing out of the
// timed loops.
constexpr const char* kKey = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c";
// Sets every claim field, so the reading benchmarks exercise each field reader.
constexpr const char* kClaims =
    R"({"uid":"alice","cid":"acme","rid":["lobby","hall"],"nsp":"eu","adr":"gateway.example.com:443",)"
    R"("sub":"connect","aud":["sfu","gateway"],"exp":4102444800,"nbf":1700000000,"tgs":["a","b","c"],)"
    R"("tsp":1700000000,"pid":42})";

const SigningKey& signing_key() {
  static const SigningKey key = signing_key_from_access_key(kKey).value();
  return key;
}

void BM_ParseJsonValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_json_value(kClaims));
  // Reports throughput over the length of the claims text, so the two JSON benchmarks compare per
  // byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(std::strlen(kClaims)));
}
BENCHMARK(BM_ParseJsonValue);

void BM_ReadClaims(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_token_claims(kClaims));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(std::strlen(kClaims)));
}
BENCHMARK(BM_ReadClaims);

void BM_SignToken(benchmark::State& state) {
  const auto& key = signing_key();
  for (auto _ : state) benchmark::DoNotOptimize(sign_token(key.key_id, key.key_pair, kClaims));
}
BENCHMARK(BM_SignToken);

void BM_DecodeUnchecked(benchmark::State& state) {
  const auto& key = signing_key();
  // The token is signed once outside the loop, so only decoding is timed.
  const std::string token = sign_token(key.key_id, key.key_pair, kClaims);
  for (auto _ : state) benchmark::DoNotOptimize(decode_token(token, {TokenValidation::Unchecked{}}));
}
BENCHMARK(BM_DecodeUnchecked);

void BM_DecodeFull(benchmark::State& state) {
  const auto& key = signing_key();
  const TokenKeyMap keys{{key.key_id, key.key_pair}};
  const std::string token = sign_token(key.key_id, key.key_pair, kClaims);
  const TokenValidation full{TokenValidation::Full{Audience::Sfu, false, SignedDuration{60, 0}, &keys}};
  // The instant 1800000000 lies between the claims' nbf and exp, the audience list holds sfu and
  // the subject is connect. Every check therefore passes, and the whole path through signature
  // verification is timed.
  for (auto _ : state) benchmark::DoNotOptimize(decode_token(token, full, Instant{1800000000, 0}));
}
BENCHMARK(BM_DecodeFull);

void BM_ReadAccessKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signing_key_from_access_key(kKey));
}
BENCHMARK(BM_ReadAccessKey);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
