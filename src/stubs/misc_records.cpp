// Type-stub records of the token generator, the cipher with its peer status, and the exception class.
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

constexpr MethodKind I = MethodKind::Instance;
constexpr MethodKind S = MethodKind::Static;
constexpr MethodKind C = MethodKind::Constructor;

// ---- JorvTokenGenerator ----

ClassRecord token_generator_class = class_record<ClassId::TokenGenerator>();
const LinkClass link_token_generator_class(token_generator_class);

constexpr MemberRecord kTokenGeneratorGetters[] = {
    {"access_key", kStr, nullptr},
    {"key_id", kStr, nullptr},
    {"public_key", kStr, nullptr},
};
constexpr ArgRecord kAccessKeyArgs[] = {arg("access_key", kStr)};
constexpr ArgRecord kPayloadArgs[] = {arg("payload", kStr)};
constexpr MethodRecord kTokenGeneratorMethods[] = {
    method("from_access_key", S, kAccessKeyArgs, &hint<"JorvTokenGenerator">),
    method("generate", S, &hint<"JorvTokenGenerator">),
    method("sign", I, kPayloadArgs, kStr),
};
MethodBlockRecord token_generator_block = method_block<ClassId::TokenGenerator>(
    "src/token", __LINE__, kTokenGeneratorMethods, kTokenGeneratorGetters);
const LinkMethodBlock link_token_generator_block(token_generator_block);

// ---- JorvCipher, JorvCryptoPeerStatus ----

ClassRecord cipher_class = class_record<ClassId::Cipher>();
const LinkClass link_cipher_class(cipher_class);

constexpr HintFn kPassword = &hint<"typing.Optional[typing.Any]">;
constexpr ArgRecord kCipherNewArgs[] = {arg_none("password", kPassword)};
constexpr ArgRecord kSetPasswordArgs[] = {arg("password", kPassword)};
constexpr ArgRecord kPeerIdArgs[] = {arg("peer_id", kInt)};
constexpr MethodRecord kCipherMethods[] = {
    method("__new__", C, kCipherNewArgs, &hint<"JorvCipher">,
           "Create a cipher; with None, encryption stays off until a password is set."),
    method("set_password", I, kSetPasswordArgs, kNone),
    method("peer_status", I, kPeerIdArgs, &hint<"JorvCryptoPeerStatus">),
};
MethodBlockRecord cipher_block = method_block<ClassId::Cipher>("src/cipher", __LINE__, kCipherMethods);
const LinkMethodBlock link_cipher_block(cipher_block);

constexpr VariantRecord kPeerStatusVariants[] = {
    {"PasswordMismatch", "The peer uses another password."},
    {"Unknown", "Not yet determined."},
    {"Unencrypted", "The peer does not encrypt."},
    {"Encrypted", "Same password: communication is secure."},
};
EnumRecord peer_status_enum = enum_record<ClassId::CryptoPeerStatus>(kPeerStatusVariants);
const LinkEnum link_peer_status_enum(peer_status_enum);

// ---- the exception class ----

int exception_identity() { return kExceptionIdentity; }
constexpr HintFn kExceptionBases[] = {&hint<"builtins.Exception">};
ClassRecord exception_class = {"PyJorvError", "jorv_voice", nullptr, nullptr, 0, nullptr, 0, kExceptionBases, 1,
                               &exception_identity, nullptr};
const LinkClass link_exception_class(exception_class);

}  // namespace
}  // namespace jorv::stubs
