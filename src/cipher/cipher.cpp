// JorvCipher(password=None), set_password(password) and peer_status(peer_id).
//
// The master-key derivation (600000 PBKDF2 rounds) runs with the GIL released, before any of the cipher's
// locks is taken; the locks themselves are also taken and released with the GIL released, so no thread ever
// waits for the GIL while holding one of them.
#include "src/cipher/cipher.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <vector>

#include "src/frame/binding.hpp"
#include "src/frame/enums.hpp"
#include "src/frame/error.hpp"

namespace jorv {
namespace {

using mirk::crypto::CipherState;
using mirk::crypto::MasterKey;
using mirk::crypto::PeerStatus;

// Password bytes, wiped when released.
class PasswordBytes {
 public:
  // Moves the vector in, so a caller passing a temporary leaves no second copy; a caller passing a
  // named vector keeps its own unwiped copy.
  explicit PasswordBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // A moved-from std::vector is left empty, so the source's destructor skips the cleanse and the
  // bytes are wiped once, by the new owner.
  PasswordBytes(PasswordBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  // Copying is refused so each password buffer has exactly one owner responsible for wiping it.
  PasswordBytes(const PasswordBytes&) = delete;
  PasswordBytes& operator=(const PasswordBytes&) = delete;
  ~PasswordBytes() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed can be dropped by
    // the optimizer as a dead store; the empty check avoids calling it on a vector that may have
    // no storage.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  // The view is only valid while this object lives, which is why derive() uses it inside the call
  // that borrows the password.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Both failure paths return this, so a str with no UTF-8 form and an unsupported type raise the
// same TypeError.
PyError password_type_error() { return PyError::type_error("password must be str or bytes"); }

// None: no password. str: its UTF-8 bytes. bytes, bytearray or a sequence of ints 0..255: those bytes.
PyResult<std::optional<PasswordBytes>> extract_password(PyObject* o) {
  // An empty optional here becomes a null MasterKey in derive(), which leaves encryption off.
  if (o == Py_None) return std::optional<PasswordBytes>{};
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    // Taking the explicit length keeps embedded NUL characters; the returned buffer belongs to the
    // str, so its bytes are copied before returning.
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
    if (utf8 == nullptr) {
      PyErr_Clear();  // a str with lone surrogates has no UTF-8 form
      return Err{password_type_error()};
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8);
    // Example: "pé" gives the three bytes of its UTF-8 form, not two characters.
    return std::optional<PasswordBytes>{PasswordBytes({p, p + len})};
  }
  // bytes is read directly from its storage, ahead of the general buffer conversion below.
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return std::optional<PasswordBytes>{PasswordBytes({p, p + PyBytes_GET_SIZE(o)})};
  }
  auto buffer = FromPy<ByteBuffer>::from(o);
  // Whatever error the buffer conversion reports is replaced by the password TypeError.
  if (!buffer.ok()) return Err{password_type_error()};
  return std::optional<PasswordBytes>{PasswordBytes(std::move(buffer.value().data))};
}

// Returns a null key for no password.
MasterKey derive(const std::optional<PasswordBytes>& password) {
  if (!password) return nullptr;
  // The derivation runs with the interpreter lock released; the password is borrowed by reference
  // and outlives the call.
  return without_interpreter([&] { return mirk::crypto::derive_master_key(password->bytes()); });
}

using namespace stubs;  // hints

constexpr HintFn kPassword = &hint<"typing.Optional[typing.Any]">;

constexpr auto kCipherNew =
    decl::constructor("Create a cipher; with None, encryption stays off until a password is set.",
                      kClass<ClassId::Cipher>, decl::arg_none("password", kPassword));
// Parsing and derivation finish before the shared state is made, so a type error creates no
// cipher.
PyResult<CipherHandle> cipher_new(AnyObject password) {
  JORV_TRY(auto bytes, extract_password(password.object));
  MasterKey key = derive(bytes);
  return CipherHandle{std::make_shared<CipherState>(std::move(key))};
}

constexpr auto kSetPassword =
    decl::method("set_password",
                 "Change the encryption password.\n\n"
                 "Takes effect immediately for all subsequent data. When the cipher is already in a room, the\n"
                 "own user data is re-encrypted and re-sent so peers can pick up the new key.\n\n"
                 "Args:\n"
                 "    password: New password as string or bytes, or None to disable encryption",
                 kNone, decl::arg("password", kPassword));
// The new key is fully parsed and derived before the state is touched, so a bad password argument
// leaves the current key unchanged.
PyResult<Unit> set_password(const CipherHandle& self, AnyObject password) {
  JORV_TRY(auto bytes, extract_password(password.object));
  MasterKey key = derive(bytes);
  // The key is handed over with the interpreter lock released, so any waiting inside
  // set_master_key does not hold the GIL.
  auto changed = without_interpreter([&] { return self.state->set_master_key(std::move(key)); });
  // A refusal from the state is raised as a crypto exception carrying its display text.
  if (!changed.ok()) return Err{crypto_error_into_exception(std::string(mirk::crypto::display(changed.error())))};
  return Unit{};
}

constexpr auto kPeerStatus = decl::method("peer_status",
                                          "Get the encryption status of a peer.\n\n"
                                          "Args:\n"
                                          "    peer_id: The peer's ID\n\n"
                                          "Returns:\n"
                                          "    JorvCryptoPeerStatus indicating the peer's encryption state",
                                          kClass<ClassId::CryptoPeerStatus>, decl::arg("peer_id", kInt));
PeerStatus peer_status(const CipherHandle& self, std::uint32_t peer_id) {
  // The status is read under the same rule: interpreter lock released while the state is
  // consulted.
  return without_interpreter([&] { return self.state->peer_status(peer_id); });
}

const decl::MethodBlock<ClassId::Cipher, kCipherNew, kSetPassword, kPeerStatus> cipher_block("src/cipher", __LINE__);

// Binds each function to the declaration that carries its Python name, docstring and argument
// hints.
const Registration cipher_members([] {
  ClassBuilder<CipherHandle> c;
  c.constructor<&cipher_new, kCipherNew>();
  c.method<&set_password, kSetPassword>();
  c.method<&peer_status, kPeerStatus>();
});

}  // namespace
}  // namespace jorv
