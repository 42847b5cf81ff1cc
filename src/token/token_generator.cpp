/*
 * Exposes a token generator to Python, made by two static constructors and offering a sign method
 * and three read-only properties. Both constructors go through make_generator, which wraps the
 * access key in SecretText before deriving the signing key, so the key text is wiped when the
 * generator or a failed attempt releases it. The method block and the Registration use the same
 * declarations, so the stubs and the bound class keep the same names and hints.
 */
#include "src/token/token_generator.hpp"

#include <openssl/crypto.h>

#include "brenn/common/token/signing.hpp"
#include "src/frame/binding.hpp"
#include "src/frame/error.hpp"

namespace jorv {

namespace token = brenn::common::token;

void SecretText::wipe() noexcept {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler cannot drop as a dead store;
  // clear() then sets the length to zero.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

SecretText& SecretText::operator=(const SecretText& other) {
  // Without this guard, self-assignment would wipe the text before copying it onto itself.
  if (this != &other) {
    // Wiping first keeps the old secret from lingering in a buffer the assignment might reuse or
    // free.
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
  }
  return *this;
}

namespace {

PyResult<TokenGenerator> make_generator(std::string access_key) {
  SecretText key(std::move(access_key));
  auto signing = token::signing_key_from_access_key(key.text());
  // A malformed key becomes a Python exception; key is still wiped when it goes out of scope.
  if (!signing.ok()) return Err{access_key_error_into_exception(signing.error())};
  return TokenGenerator{std::move(key), std::move(signing.value().key_id), std::move(signing.value().key_pair)};
}

using namespace stubs;  // hints

constexpr auto kGenerate = decl::static_method("generate", "Create a token generator with a new random access key.",
                                               kClass<ClassId::TokenGenerator>);
PyResult<TokenGenerator> generate() { return make_generator(token::generate_access_key()); }

constexpr auto kFromAccessKey =
    decl::static_method("from_access_key", "Create a token generator from an access key. Fails on a malformed key.",
                        kClass<ClassId::TokenGenerator>, decl::arg("access_key", kStr));
PyResult<TokenGenerator> from_access_key(std::string access_key) { return make_generator(std::move(access_key)); }

constexpr auto kSign =
    decl::method("sign", "Sign a JSON claims payload and return the token.", kStr, decl::arg("payload", kStr));
std::string sign(const TokenGenerator& self, std::string payload) {
  return token::sign_token(self.key_id, self.key_pair, payload);
}

std::string access_key(const TokenGenerator& self) { return self.access_key.text(); }
std::string key_id(const TokenGenerator& self) { return self.key_id; }
std::string public_key(const TokenGenerator& self) {
  // Both ways of making a generator fill the key pair.
  if (!self.key_pair) base::panic("token generator without a key pair");
  return token::public_key_text(*self.key_pair);
}

constexpr auto kTokenGeneratorProperties = decl::properties(
    decl::getter<&access_key>("access_key", kStr,
                              "The 44-character access key text. It is a secret: keep it on the server."),
    decl::getter<&key_id>("key_id", kStr, "The key id embedded in every token."),
    decl::getter<&public_key>("public_key", kStr, "The public key in Base64, to be shared for token verification."));
const decl::MethodBlock<ClassId::TokenGenerator, kFromAccessKey, kGenerate, kSign> token_generator_block(
    "src/token", __LINE__, kTokenGeneratorProperties);

// Binds each C++ function to the declaration constant the method block above also uses.
const Registration members([] {
  ClassBuilder<TokenGenerator> c;
  c.static_method<&from_access_key, kFromAccessKey>();
  c.static_method<&generate, kGenerate>();
  c.method<&sign, kSign>();
  c.properties(kTokenGeneratorProperties);
});

}  // namespace
}  // namespace jorv
