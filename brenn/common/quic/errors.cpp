/*
 * Turns the QUIC layer's error values into user-facing text (display) and variant names (debug).
 * Transport codes map to one fixed sentence each, and the whole 0x100..0x1ff range is read as a
 * handshake failure that carries its low byte. Composite errors hand off to the display of the
 * error they wrap, so a ConnectError holding a QuicConnection ends in ConnectionError::display
 * and, for peer closes, in TransportError or ApplicationClose. The debug name tables are indexed
 * by std::variant::index, so they must list names in the variant's declaration order.
 */
#include "brenn/common/quic/errors.hpp"

#include <cstring>

namespace brenn::common::quic {
namespace {

// The range test runs before the switch, so every code from 0x100 to 0x1ff gets the handshake
// text. For example, 0x12a gives "error 42" because 0x12a & 0xff is 42. Codes the switch does not
// list, such as 0x11, fall to the default and print in decimal as "unknown error: 17".
std::string transport_code_text(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) {
    return "the cryptographic handshake failed: error " + std::to_string(code & 0xff);
  }
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit for the "
                     "corresponding stream type";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one "
                     "already established";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted, included an invalid value, was "
                     "absent even though it is mandatory, was present though it is forbidden, or is otherwise in "
                     "error";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised "
                     "active_connection_id_limit";
    case 0xa: return "detected an error with protocol compliance that was not covered by more specific error codes";
    case 0xb: return "received an invalid Retry Token in a client Initial";
    case 0xc: return "the application or application protocol caused the connection to be closed during the "
                     "handshake";
    case 0xd: return "received more data in CRYPTO frames than can be buffered";
    case 0xe: return "key update error";
    case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    default: return "unknown error: " + std::to_string(code);
  }
}

}  // namespace

IoError IoError::from_errno(int code) {
  // strerror_r may write into buf or may return its own static text. Building IoError turns text
  // into a std::string copy while buf is still alive, so the result never points into this frame.
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError{code, text};
}

// With an OS code the result looks like "No such file (os error 2)". Errors built with other()
// have no code and show their message alone.
std::string IoError::display() const {
  if (os_code) return message + " (os error " + std::to_string(*os_code) + ")";
  return message;
}

// The frame type and the reason are each added only when present. For example, code 0x7 with frame
// type 6 and reason "x" gives "received a frame that was badly formatted in frame 6: x". The frame
// type is printed in decimal.
std::string TransportError::display() const {
  std::string out = transport_code_text(code);
  if (frame_type) out += " in frame " + std::to_string(*frame_type);
  if (!reason.empty()) out += ": " + reason;
  return out;
}

std::string ApplicationClose::display() const {
  // If the reason is empty, only the code is shown ("error 5"). Otherwise the reason comes first
  // ("bye (code 5)").
  if (reason.empty()) return "error " + std::to_string(code);
  return reason + " (code " + std::to_string(code) + ")";
}

// TransportError shows the transport text bare, while ConnectionClosed adds a prefix marking the
// peer as its source. The return after the switch covers a Kind value outside the enumerators and
// gives the same text as LocallyClosed, the default Kind.
std::string ConnectionError::display() const {
  switch (kind) {
    case Kind::VersionMismatch: return "peer doesn't implement any supported version";
    case Kind::TransportError: return transport.display();
    case Kind::ConnectionClosed: return "aborted by peer: " + transport.display();
    case Kind::ApplicationClosed: return "closed by peer: " + application.display();
    case Kind::Reset: return "reset by peer";
    case Kind::TimedOut: return "timed out";
    case Kind::LocallyClosed: return "closed";
    case Kind::CidsExhausted: return "CIDs exhausted";
  }
  return "closed";
}

// Each name here must match the enumerator it stands for, since the name is meant to identify the
// Kind. The fallback after the switch matches the one in display().
std::string ConnectionError::debug() const {
  switch (kind) {
    case Kind::VersionMismatch: return "VersionMismatch";
    case Kind::TransportError: return "TransportError";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::ApplicationClosed: return "ApplicationClosed";
    case Kind::Reset: return "Reset";
    case Kind::TimedOut: return "TimedOut";
    case Kind::LocallyClosed: return "LocallyClosed";
    case Kind::CidsExhausted: return "CidsExhausted";
  }
  return "LocallyClosed";
}

// Only Stopped includes a number, the peer's stop code. ConnectionLost shows none of the
// ConnectionError it carries.
std::string WriteError::display() const {
  switch (kind) {
    case Kind::Stopped: return "sending stopped by peer: error " + std::to_string(stop_code);
    case Kind::ConnectionLost: return "connection lost";
    case Kind::ClosedStream: return "closed stream";
    case Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return "closed stream";
}

std::string WriteError::debug() const {
  switch (kind) {
    case Kind::Stopped: return "Stopped";
    case Kind::ConnectionLost: return "ConnectionLost";
    case Kind::ClosedStream: return "ClosedStream";
    case Kind::ZeroRttRejected: return "ZeroRttRejected";
  }
  return "ClosedStream";
}

std::string ConnectRefusal::display() const {
  switch (kind) {
    case Kind::EndpointStopping: return "endpoint stopping";
    case Kind::CidsExhausted: return "CIDs exhausted";
    case Kind::InvalidServerName: return "invalid server name: " + detail;
    case Kind::InvalidRemoteAddress: return "invalid remote address: " + detail;
    case Kind::NoDefaultClientConfig: return "no default client config";
    case Kind::UnsupportedVersion: return "unsupported QUIC version";
  }
  return "endpoint stopping";
}

// std::visit needs an overload for every alternative of Variant. Adding an alternative therefore
// means adding an operator() here, or this will not compile.
std::string ConnectError::display() const {
  struct V {
    std::string operator()(const Unreachable&) const { return "network unreachable"; }
    std::string operator()(const QuicConnect& e) const { return e.refusal.display(); }
    std::string operator()(const QuicConnection& e) const { return e.error.display(); }
    std::string operator()(const QuicConfiguration&) const { return "value exceeds supported bounds"; }
    std::string operator()(const QuicCipherSuite& e) const {
      return e.specific ? "invalid cipher suite specified" : "no initial cipher suite found";
    }
    std::string operator()(const WebTransport& e) const { return e.error.display(); }
    std::string operator()(const TlsHandshake& e) const { return "failed to secure connection because " + e.reason; }
    std::string operator()(const InvalidServerName& e) const { return e.error.display(); }
    std::string operator()(const IO& e) const { return e.error.display(); }
    std::string operator()(const WrongSessionId& e) const {
      return "webtransport session id was not 0 but " + std::to_string(e.id);
    }
    std::string operator()(const InvalidPath& e) const { return "'" + e.path + "' can not be encoded as path"; }
    std::string operator()(const UnsupportedApiVersion&) const {
      return "server does not support any if the offered api versions";
    }
    std::string operator()(const NotImplemented&) const { return "client does not support the api version"; }
  };
  return std::visit(V{}, value);
}

std::string ConnectError::debug() const {
  // The array needs exactly one entry per Variant alternative, in declaration order, because
  // value.index() selects the entry directly.
  static constexpr const char* names[] = {"Unreachable",  "QuicConnect",       "QuicConnection", "QuicConfiguration",
                                          "QuicCipherSuite", "WebTransport",   "TlsHandshake",   "InvalidServerName",
                                          "IO",           "WrongSessionId",    "InvalidPath",    "UnsupportedApiVersion",
                                          "NotImplemented"};
  return names[value.index()];
}

// Only InvalidServerName, IO and WebTransport report a cause. Every other alternative returns
// nullopt, QuicConnection included, even though it also wraps an error.
std::optional<std::string> ConnectError::cause() const {
  if (auto* e = get<InvalidServerName>()) return e->error.display();
  if (auto* e = get<IO>()) return e->error.display();
  if (auto* e = get<WebTransport>()) return e->error.display();
  return std::nullopt;
}

std::string BiStreamError::display() const {
  struct V {
    std::string operator()(const Write& e) const { return e.error.display(); }
    std::string operator()(const Connection& e) const { return e.error.display(); }
    std::string operator()(const Timeout&) const { return "deadline has elapsed"; }
    std::string operator()(const VarIntBoundsExceeded&) const { return "value too large for varint encoding"; }
  };
  return std::visit(V{}, value);
}

std::string BiStreamError::debug() const {
  // The order must match BiStreamError::Variant, because the index picks the name.
  static constexpr const char* names[] = {"Write", "Connection", "Timeout", "VarIntBoundsExceeded"};
  return names[value.index()];
}

}  // namespace brenn::common::quic
