// Error values of the QUIC layer: the connection error, the stream write error, the I/O error and the
// connect error of a room-open attempt. Each has display() (the user-facing text) and debug() (the
// variant name).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace brenn::common::quic {

// An I/O error: an operating-system error ("{message} (os error {code})") or a plain message.
struct IoError {
  std::optional<int> os_code;
  std::string message;

  static IoError from_errno(int code);
  static IoError other(std::string message) { return IoError{std::nullopt, std::move(message)}; }
  std::string display() const;
};

// A QUIC transport error detected by this endpoint, or sent by the peer in a CONNECTION_CLOSE frame.
struct TransportError {
  std::uint64_t code = 0;
  std::optional<std::uint64_t> frame_type;
  std::string reason;

  std::string display() const;
  // True for the CRYPTO_ERROR range that carries a TLS alert (0x100..0x1ff).
  bool is_tls_alert() const { return code >= 0x100 && code <= 0x1ff; }
};

// The peer closed the connection at the application layer.
struct ApplicationClose {
  std::uint64_t code = 0;
  std::string reason;

  std::string display() const;
};

// Why a QUIC connection is not (or no longer) usable.
struct ConnectionError {
  enum class Kind {
    VersionMismatch,   // "peer doesn't implement any supported version"
    TransportError,    // a transport error detected locally
    ConnectionClosed,  // "aborted by peer: {}"
    ApplicationClosed, // "closed by peer: {}"
    Reset,             // "reset by peer"
    TimedOut,          // "timed out"
    LocallyClosed,     // "closed"
    CidsExhausted,     // "CIDs exhausted"
  };
  Kind kind = Kind::LocallyClosed;
  TransportError transport;       // TransportError, ConnectionClosed
  ApplicationClose application;   // ApplicationClosed

  static ConnectionError of(Kind kind) { return ConnectionError{kind, {}, {}}; }
  static ConnectionError local_transport(TransportError e) { return {Kind::TransportError, std::move(e), {}}; }
  static ConnectionError peer_transport(TransportError e) { return {Kind::ConnectionClosed, std::move(e), {}}; }
  static ConnectionError peer_application(ApplicationClose e) { return {Kind::ApplicationClosed, {}, std::move(e)}; }

  std::string display() const;
  std::string debug() const;
};

// Why a stream write failed.
struct WriteError {
  enum class Kind { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };
  Kind kind = Kind::ClosedStream;
  std::uint64_t stop_code = 0;           // Stopped: the peer's error code
  std::optional<ConnectionError> connection;  // ConnectionLost: why

  static WriteError stopped(std::uint64_t code) { return {Kind::Stopped, code, std::nullopt}; }
  static WriteError lost(ConnectionError e) { return {Kind::ConnectionLost, 0, std::move(e)}; }
  static WriteError closed_stream() { return {Kind::ClosedStream, 0, std::nullopt}; }

  std::string display() const;
  std::string debug() const;
};

// The QUIC layer refused to start a connection.
struct ConnectRefusal {
  enum class Kind { EndpointStopping, CidsExhausted, InvalidServerName, InvalidRemoteAddress, NoDefaultClientConfig,
                    UnsupportedVersion };
  Kind kind = Kind::EndpointStopping;
  std::string detail;  // InvalidServerName: the name; InvalidRemoteAddress: the address

  std::string display() const;
};

// Any error with a display text, carried by variants whose inner error belongs to another layer.
struct TextError {
  std::string text;
  std::string display() const { return text; }
};

// Establishing the QUIC connection and the WebTransport session of one room-open attempt failed.
struct ConnectError {
  struct Unreachable {};
  struct QuicConnect { ConnectRefusal refusal; };
  struct QuicConnection { ConnectionError error; };
  struct QuicConfiguration {};
  struct QuicCipherSuite { bool specific = false; };
  struct WebTransport { TextError error; };
  struct TlsHandshake { std::string reason; };
  struct InvalidServerName { IoError error; };
  struct IO { IoError error; };
  struct WrongSessionId { std::uint64_t id = 0; };
  struct InvalidPath { std::string path; };
  struct UnsupportedApiVersion {};
  struct NotImplemented {};

  using Variant = std::variant<Unreachable, QuicConnect, QuicConnection, QuicConfiguration, QuicCipherSuite,
                               WebTransport, TlsHandshake, InvalidServerName, IO, WrongSessionId, InvalidPath,
                               UnsupportedApiVersion, NotImplemented>;
  Variant value;

  template <class T>
  ConnectError(T v) : value(std::move(v)) {}  // NOLINT: each variant converts implicitly

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value); }

  std::string display() const;
  std::string debug() const;
  // The inner error, for the variants that expose one as their cause.
  std::optional<std::string> cause() const;
};

// Why a new stream could not be opened within its limit.
struct BiStreamError {
  struct Write { WriteError error; };
  struct Connection { ConnectionError error; };
  struct Timeout {};
  struct VarIntBoundsExceeded {};
  using Variant = std::variant<Write, Connection, Timeout, VarIntBoundsExceeded>;
  Variant value;

  template <class T>
  BiStreamError(T v) : value(std::move(v)) {}  // NOLINT

  std::string display() const;
  std::string debug() const;
};

}  // namespace brenn::common::quic
