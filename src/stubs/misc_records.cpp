// Type-stub records of the token generator, the cipher and the exception class. The methods are declared
// beside their bodies (src/token, src/cipher).
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

// ---- JorvTokenGenerator ----

ClassRecord token_generator_class = class_record<ClassId::TokenGenerator>();
const LinkClass link_token_generator_class(token_generator_class);

// ---- JorvCipher ----

ClassRecord cipher_class = class_record<ClassId::Cipher>();
const LinkClass link_cipher_class(cipher_class);

// ---- the exception class ----

int exception_identity() { return kExceptionIdentity; }
constexpr HintFn kExceptionBases[] = {&hint<"builtins.Exception">};
ClassRecord exception_class = {"PyJorvError", "jorv_voice", nullptr, nullptr, 0, nullptr, 0, kExceptionBases, 1,
                               &exception_identity, nullptr};
const LinkClass link_exception_class(exception_class);

}  // namespace
}  // namespace jorv::stubs
