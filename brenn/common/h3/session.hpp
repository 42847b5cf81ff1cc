// The WebTransport session of a connection: the CONNECT exchange that establishes it, the tasks that
// watch its request stream, our control stream, the server's control stream and the streams the server
// opens. What travels in the session (the room's messages, datagrams and socket streams) is the room's
// (brenn/common/room/session_events.hpp).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/common/h3/frame.hpp"
#include "brenn/common/h3/stream_io.hpp"
#include "brenn/common/quic/connect.hpp"
#include "brenn/common/quic/errors.hpp"

namespace brenn::common::h3 {

inline constexpr const char* kRequestLogTarget = "brenn_common::h3::request";
inline constexpr const char* kUniStreamsLogTarget = "brenn_common::h3::uni_streams";
inline constexpr const char* kClientVersion = "2.1.0";
inline constexpr std::uint16_t kDefaultPort = 4433;
inline constexpr const char* kSessionClosedReason = "webtransport session was closed";

// The CONNECT exchange failed.
struct WebTransportError {
  // `why`, when not empty, says what made the client take the reply for a refusal (shown after the status).
  struct Rejected {
    std::string status;
    std::string why = {};
  };
  struct Connection { quic::ConnectionError error; };
  struct Send { quic::WriteError error; };
  struct Frame { FrameError error; };
  struct UnsupportedApiVersion {};
  struct VarIntBoundsExceeded {};
  using Variant = std::variant<Rejected, Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded>;
  Variant value;

  template <class T>
  WebTransportError(T v) : value(std::move(v)) {}  // NOLINT: each variant converts implicitly

  std::string display() const;
  std::string debug() const;
};

// The status of a rejected CONNECT in quoted form: printable bytes as they are, others as \x{hex}.
std::string quote_status(std::string_view status);

// The CONNECT request's header block for a path.
HeaderBlock connect_request(const std::string& path);

// Host and port of a URI's authority ("scheme://[userinfo@]host[:port]/..."); the host of an IPv6 literal
// without its brackets; no port when none (or no valid one) is given.
struct UriParts {
  std::string host;
  std::optional<std::uint16_t> port;
};
UriParts uri_host_port(const std::string& uri);

// The process's client id, made once and reused by every session.
const std::string& process_uid();

// Connects to the server (10 s limit), starts our control stream, sends the CONNECT request and checks the
// reply; on success starts the request-stream watcher and the handler of server-opened bidirectional streams.
asio::awaitable<base::Result<Session, quic::ConnectError>> establish_session(
    std::shared_ptr<runtime::Runtime> runtime, std::string server_uri, std::optional<quic::ConnectOptions> options);

// Tasks of a session (each detached, each holding its own handle of the connection).
asio::awaitable<void> watch_session_stream(std::shared_ptr<StreamIo> io, std::int64_t request_stream);
asio::awaitable<void> send_settings(std::shared_ptr<StreamIo> io);
asio::awaitable<void> serve_bidi_stream(std::shared_ptr<StreamIo> io, std::uint64_t session_id);
asio::awaitable<void> read_control_stream(std::shared_ptr<StreamIo> io, std::int64_t stream_id);
// `what` names the stream in the refusal its data brings (StreamIo::refuse).
asio::awaitable<void> watch_kept_open_stream(std::shared_ptr<StreamIo> io, std::int64_t stream_id,
                                             std::string_view what);

// Reads one frame from a stream, asking it for no more bytes than the frame still lacks. Nothing at the
// end of the stream between frames.
asio::awaitable<std::optional<FrameResult>> read_frame(StreamIo& io, std::int64_t stream_id, FrameReader& reader);
// Reads one variable-length integer from a stream; nothing when the stream ends or fails first.
asio::awaitable<std::optional<std::uint64_t>> read_stream_varint(StreamIo& io, std::int64_t stream_id);

// Counts the WebTransport streams the server has open and moves the limit it may open in steps, up to a
// ceiling: above it the server gets new streams only as its open ones end.
class UniStreamRegistry {
 public:
  static constexpr std::uint32_t kInitialLimit = 20;
  // Every open stream holds buffers and a reader task (about 10 KB), and each peer of a room opens at most
  // a few socket streams towards us, so a thousand is far above what a real room keeps open at once while
  // bounding what a broken or hostile server can make us hold to about 10 MB per connection. It is a step
  // of the limit (20 + 98 steps of 10), and it counts the server's HTTP/3 streams too, as the limit does.
  static constexpr std::uint32_t kMaxLimit = 1000;
  // set_limit is told every new limit (the connection's limit of incoming unidirectional streams).
  explicit UniStreamRegistry(std::function<void(std::uint32_t)> set_limit) : set_limit_(std::move(set_limit)) {}
  void register_stream();
  void release_stream();
  std::uint32_t open_count() const;
  std::uint32_t limit() const;

 private:
  // Never held while set_limit_ runs (it reaches into the connection, which has a lock of its own).
  mutable base::Mutex mutex_;
  std::uint32_t open_ JORV_GUARDED_BY(mutex_) = 0;
  std::uint32_t limit_ JORV_GUARDED_BY(mutex_) = kInitialLimit;
  std::function<void(std::uint32_t)> set_limit_;
};

// A WebTransport stream the server opened: the session it belongs to (as its header names it) and the
// stream, read up to its header. Counted in the acceptor's registry until the taker releases it there.
struct WebTransportStream {
  std::uint64_t session_id = 0;
  std::int64_t stream_id = 0;
};

// Accepts the unidirectional streams the server opens and sorts them by type: HTTP/3's own are served
// here, WebTransport streams are handed over.
class UniStreamAcceptor {
 public:
  explicit UniStreamAcceptor(std::shared_ptr<StreamIo> io);
  // The next WebTransport stream; nothing once the connection accepts no more streams.
  asio::awaitable<std::optional<WebTransportStream>> next();
  const std::shared_ptr<UniStreamRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<StreamIo> io_;
  bool control_seen_ = false;
  std::shared_ptr<UniStreamRegistry> registry_;
};

}  // namespace brenn::common::h3
