// The module's exception classes and the conversion of every internal error into JorvError.
//
// Every failure a call reports, other than a wrong argument, a borrow conflict or a fatal error, reaches
// Python as JorvError whose single argument is the failure's display text. The conversions below take an
// error value (anything with a `display()` text, or the text itself) and return the PyError to raise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/frame/object.hpp"

namespace jorv {

// JorvError (qualified name "jorv_voice.PyJorvError", base Exception). Borrowed; lives for the process.
PyResult<PyObject*> error_class();
// The fatal-error exception of the module (a BaseException subclass, not exported in __all__).
PyResult<PyObject*> panic_exception_class();

// The Python layer's own error value. It carries display texts, not the inner errors themselves, so that
// it does not depend on the types of the subsystems whose errors it wraps.
class ModuleError {
 public:
  enum class Kind : std::uint8_t {
    Crypto,                // the encryption error's own text
    InvalidGatewayUrl,     // "invalid gateway URL: {}"
    InvalidAuthorization,  // "invalid authorization: {}"
    InvalidChannel,        // fixed
    CipherAlreadyBound,    // fixed
    PoolStart,             // "failed to start connection pool: {}"
    PoolShutDown,          // fixed
    RoomClosed,            // fixed
    JoinRoom,              // "failed to join room: {}"
    InvalidRpcFormat,      // "invalid rpc format: {}"
    RpcConversion,         // "cannot convert room message into a Python object: {}"
  };

  static ModuleError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static ModuleError invalid_gateway_url(std::string url_error) { return {Kind::InvalidGatewayUrl, std::move(url_error)}; }
  static ModuleError invalid_authorization(std::string text) { return {Kind::InvalidAuthorization, std::move(text)}; }
  static ModuleError invalid_channel() { return {Kind::InvalidChannel, {}}; }
  static ModuleError cipher_already_bound() { return {Kind::CipherAlreadyBound, {}}; }
  static ModuleError pool_start(std::string os_error) { return {Kind::PoolStart, std::move(os_error)}; }
  static ModuleError pool_shut_down() { return {Kind::PoolShutDown, {}}; }
  static ModuleError room_closed() { return {Kind::RoomClosed, {}}; }
  static ModuleError join_room(std::string reason) { return {Kind::JoinRoom, std::move(reason)}; }
  static ModuleError invalid_rpc_format(std::string json_error) { return {Kind::InvalidRpcFormat, std::move(json_error)}; }
  static ModuleError rpc_conversion(std::string text) { return {Kind::RpcConversion, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string display() const;

 private:
  ModuleError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The display text of an error value: the value itself when it is a text, else its `display()` member, else
// a free `display(error)` found next to the error type.
template <class E>
std::string display_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { error.display(); }) {
    return std::string(error.display());
  } else {
    return std::string(display(error));
  }
}

// Conversions into JorvError. Each takes the error by value and returns the exception to raise.
inline PyError module_error_into_exception(const ModuleError& e) { return PyError::jorv(e.display()); }

// "invalid access key: {}" around a token error.
template <class E>
PyError access_key_error_into_exception(const E& token_error) {
  return PyError::jorv("invalid access key: " + display_text(token_error));
}

// An error whose own display text is the message: encryption, decoder, encoder, pipeline, socket errors.
template <class E>
PyError error_into_exception(const E& error) {
  return PyError::jorv(display_text(error));
}
template <class E> PyError crypto_error_into_exception(const E& e) { return error_into_exception(e); }
template <class E> PyError decoder_error_into_exception(const E& e) { return error_into_exception(e); }
template <class E> PyError encoder_error_into_exception(const E& e) { return error_into_exception(e); }
template <class E> PyError pipeline_error_into_exception(const E& e) { return error_into_exception(e); }
template <class E> PyError socket_error_into_exception(const E& e) { return error_into_exception(e); }
inline PyError datagram_send_error_into_exception(std::string text) { return PyError::jorv(std::move(text)); }
inline PyError socket_create_error_into_exception(std::string text) { return PyError::jorv(std::move(text)); }

// Configuring an effect of the wrong kind: "effect is not of type {}" with "Vad", "Apm", "Vi" or "Custom".
PyError wrong_effect_type_into_exception(std::string_view expected_kind_name);

}  // namespace jorv
