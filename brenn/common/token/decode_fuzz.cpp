// Feeds arbitrary token texts to the decoder under every validation form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brenn/common/token/decode.hpp"

// Each input is tried as a token under all four validation forms with a fixed clock, then as an
// access key. A decode that succeeds must return the exact input text, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brenn::common::token;
  // Built once per process and shared by every run.
  static const TokenKeyMap keys = [] {
    TokenKeyMap m;
    auto key = signing_key_from_access_key("AQUHUbGUKupVVZoATZ5WMpSNHuFZTQVQCVoiPjupSh5t");
    m.emplace(key.value().key_id, key.value().key_pair);
    // A key id mapped to no key pair, so tokens naming it reach the unknown-key path.
    m.emplace("AAAAAAAAAAAA", std::nullopt);
    return m;
  }();
  const std::string token(reinterpret_cast<const char*>(data), size);
  // A fixed clock makes each input's outcome repeatable.
  const Instant now{1700000000, 0};
  const TokenValidation forms[] = {
      {TokenValidation::Unchecked{}},
      {TokenValidation::ClaimsOnly{Audience::Sfu, SignedDuration{60, 0}}},
      {TokenValidation::SignatureOnly{true, &keys}},
      {TokenValidation::Full{Audience::Gateway, false, SignedDuration{-5, 0}, &keys}},
  };
  for (const auto& form : forms) {
    auto r = decode_token(token, form, now);
    if (r.ok()) {
      if (r.value().token != token) __builtin_trap();
      (void)gateway_uri(r.value().claims);
      (void)claims_similar(r.value().claims, r.value().claims);
    } else {
      (void)r.error().display();
    }
  }
  (void)signing_key_from_access_key(token);
  return 0;
}
