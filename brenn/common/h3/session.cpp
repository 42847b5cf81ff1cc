#include "brenn/common/h3/session.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "base/log.hpp"
#include "brenn/common/h3/connect.hpp"
#include "brenn/common/h3/stream_type.hpp"
#include "brenn/common/random.hpp"

namespace brenn::common::h3 {

using namespace asio::experimental::awaitable_operators;
using quic::ConnectError;

namespace {

constexpr std::chrono::seconds kConnectLimit{10};
constexpr const char* kFallbackStatus = "444";
// How many interim responses and unknown frames may come before the CONNECT reply.
constexpr int kMaxSkippedReplyFrames = 16;

ConnectError wt_error(WebTransportError e) { return ConnectError{ConnectError::WebTransport{quic::TextError{e.display()}}}; }

std::string settings_debug(const Settings& s) {
  return "Settings { qpack_max_table_capacity: " + std::to_string(s.qpack_max_table_capacity) +
         ", max_field_section_size: " + std::to_string(s.max_field_section_size) +
         ", qpack_blocked_streams: " + std::to_string(s.qpack_blocked_streams) +
         ", enable_connect_protocol: " + std::to_string(s.enable_connect_protocol) +
         ", h3_datagram: " + std::to_string(s.h3_datagram) +
         ", h3_datagram_draft4: " + std::to_string(s.h3_datagram_draft4) +
         ", enable_webtransport_draft4: " + std::to_string(s.enable_webtransport_draft4) +
         ", webtransport_max_sessions: " + std::to_string(s.webtransport_max_sessions) + " }";
}

// Interim responses before the final one: 1xx but 101, which HTTP/3 does not have and which therefore
// counts as a final (refused) answer.
bool is_interim_status(const std::optional<std::string>& status) {
  return status && status->size() == 3 && (*status)[0] == '1' && std::isdigit(static_cast<unsigned char>((*status)[1])) &&
         std::isdigit(static_cast<unsigned char>((*status)[2])) && *status != "101";
}

// Frame types a server must not send on its control stream, among those the frame layer does not know:
// HTTP/2's frame types that HTTP/3 reserves (PRIORITY, PING, WINDOW_UPDATE, CONTINUATION), CANCEL_PUSH
// (we never allow pushes) and MAX_PUSH_ID (a client's frame). Every other unknown type is skipped:
// extensions (ORIGIN, PRIORITY_UPDATE, ...) and GOAWAY.
bool forbidden_on_control_stream(std::uint64_t type) {
  switch (type) {
    case 0x02: case 0x03: case 0x06: case 0x08: case 0x09: case 0x0d: return true;
    default: return false;
  }
}

// What may come before the CONNECT reply and is skipped: an interim response, a reserved (grease) frame or a
// frame of a type we do not know.
bool skipped_before_reply(const FrameResult& frame) {
  if (!frame.ok()) return frame.error().kind == FrameError::UnknownFrame;
  if (std::holds_alternative<FrameReserved>(frame.value())) return true;
  const auto* headers = std::get_if<FrameHeaders>(&frame.value());
  return headers != nullptr && is_interim_status(headers->block.pseudo.status);
}

constexpr std::uint64_t kGoawayType = 0x07;

// The QPACK streams the server opens, which carry nothing while we announce a dynamic table of 0 bytes and
// block no stream: what data on them refers to.
constexpr std::string_view kQpackEncoderStreamText =
    "the server's QPACK encoder stream, whose dynamic table this client gives a capacity of 0 bytes";
constexpr std::string_view kQpackDecoderStreamText =
    "the server's QPACK decoder stream, which has nothing to answer while this client refers to no dynamic table";

std::string frame_type_text(std::uint64_t type) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%02llx", static_cast<unsigned long long>(type));
  return buf;
}

}  // namespace

UriParts uri_host_port(const std::string& uri) {
  UriParts out;
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return out;
  std::string authority = uri.substr(scheme + 3);
  auto end = authority.find_first_of("/?#");
  if (end != std::string::npos) authority.resize(end);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) {
      out.host = authority;
      return out;
    }
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty() && port_text.size() <= 5) {
    std::uint32_t v = 0;
    bool digits = true;
    for (char c : port_text) {
      if (c < '0' || c > '9') digits = false;
      else v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (digits && v <= 65535) out.port = static_cast<std::uint16_t>(v);
  }
  return out;
}

namespace {

void spawn(const std::shared_ptr<StreamIo>& io, asio::awaitable<void> task) {
  asio::co_spawn(io->executor(), std::move(task), asio::detached);
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------------------------

std::string quote_status(std::string_view status) {
  std::string out = "\"";
  for (unsigned char c : status) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%x", c);
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string WebTransportError::display() const {
  struct V {
    std::string operator()(const Rejected& e) const {
      return e.why.empty() ? quote_status(e.status) : quote_status(e.status) + " (" + e.why + ")";
    }
    std::string operator()(const Connection& e) const { return e.error.display(); }
    std::string operator()(const Send& e) const { return e.error.display(); }
    std::string operator()(const Frame& e) const { return e.error.display(); }
    std::string operator()(const UnsupportedApiVersion&) const { return "server does not support api version"; }
    std::string operator()(const VarIntBoundsExceeded&) const { return "value too large for varint encoding"; }
  };
  return std::visit(V{}, value);
}

std::string WebTransportError::debug() const {
  struct V {
    std::string operator()(const Rejected& e) const { return "Rejected(" + quote_status(e.status) + ")"; }
    std::string operator()(const Connection& e) const { return "Connection(" + e.error.debug() + ")"; }
    std::string operator()(const Send& e) const { return "Send(" + e.error.debug() + ")"; }
    std::string operator()(const Frame& e) const { return "Frame(" + e.error.debug() + ")"; }
    std::string operator()(const UnsupportedApiVersion&) const { return "UnsupportedApiVersion"; }
    std::string operator()(const VarIntBoundsExceeded&) const { return "VarIntBoundsExceeded"; }
  };
  return std::visit(V{}, value);
}

// ---- stream readers ----------------------------------------------------------------------------------------

asio::awaitable<std::optional<FrameResult>> read_frame(StreamIo& io, std::int64_t stream_id, FrameReader& reader) {
  for (;;) {
    StreamChunk chunk = co_await io.read(stream_id, static_cast<std::size_t>(reader.want()));
    if (chunk.end) {
      if (auto e = reader.finish()) co_return FrameResult(base::Err{*e});
      co_return std::nullopt;
    }
    if (auto r = reader.push(std::move(chunk.data))) co_return std::move(*r);
  }
}

asio::awaitable<std::optional<std::uint64_t>> read_stream_varint(StreamIo& io, std::int64_t stream_id) {
  StreamVarintReader reader;
  for (;;) {
    StreamChunk chunk = co_await io.read(stream_id, reader.want());
    if (chunk.end) co_return std::nullopt;
    if (auto v = reader.push(chunk.data.span())) co_return v;
  }
}

// ---- the session ---------------------------------------------------------------------------------------------

const std::string& process_uid() {
  // Never destroyed: detached pool threads connect while the process exits.
  static const std::string* uid = new std::string(random_id());
  return *uid;
}

HeaderBlock connect_request(const std::string& path) {
  HeaderBlock block;
  block.pseudo.method = "CONNECT";
  block.pseudo.scheme = "https";
  block.pseudo.authority = ".";
  block.pseudo.path = path;
  block.pseudo.protocol = "webtransport";
  block.fields.append("origin", "null");
  return block;
}

namespace {

// The steps of establish_session; `made` receives the connection as soon as there is one.
asio::awaitable<base::Result<Session, ConnectError>> establish_session_steps(
    std::shared_ptr<runtime::Runtime> runtime, std::string server_uri, std::optional<quic::ConnectOptions> options,
    std::shared_ptr<StreamIo>& made) {
  const std::string& uid = process_uid();
  UriParts parts = uri_host_port(server_uri);
  auto path = quic::connect_path(server_uri, kClientVersion, true, uid);
  if (!path.ok()) co_return base::Err{path.error()};
  std::uint16_t port = parts.port.value_or(kDefaultPort);

  // Connect within 10 s; the connection's events go to the stream hub from the first moment it is ours.
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<Notify>(executor);
  auto result = std::make_shared<std::optional<base::Result<std::shared_ptr<StreamIo>, ConnectError>>>();
  auto task = quic::quic_connect(runtime, parts.host, port, options.value_or(quic::ConnectOptions{}),
                                 [done, result](base::Result<std::shared_ptr<quic::Connection>, ConnectError> r) {
                                   if (r.ok()) result->emplace(StreamIo::attach(std::move(r.value())));
                                   else result->emplace(base::Err{std::move(r.error())});
                                   done->notify();
                                 });
  struct CancelGuard {
    std::shared_ptr<quic::ConnectTask> task;
    bool armed = true;
    ~CancelGuard() {
      if (armed && task) task->cancel();
    }
  } guard{task};
  asio::steady_timer timer(executor, kConnectLimit);
  auto which = co_await (done->wait() || timer.async_wait(asio::use_awaitable));
  guard.armed = false;
  if (which.index() == 1 && !result->has_value()) {
    task->cancel();
    co_return base::Err{
        ConnectError{ConnectError::QuicConnection{quic::ConnectionError::of(quic::ConnectionError::Kind::TimedOut)}}};
  }
  if (!(*result)->ok()) co_return base::Err{std::move((*result)->error())};
  std::shared_ptr<StreamIo> io = std::move((*result)->value());
  made = io;

  spawn(io, send_settings(io));

  auto opened = co_await io->open_stream(true);
  if (!opened.ok()) co_return base::Err{wt_error(WebTransportError::Connection{opened.error()})};
  std::int64_t stream = opened.value();

  ByteBuffer request;
  if (!encode_frame(H3Frame{FrameHeaders{connect_request(path.value())}}, request)) {
    co_return base::Err{wt_error(WebTransportError::VarIntBoundsExceeded{})};
  }
  auto written = io->write(stream, request);
  if (!written.ok()) co_return base::Err{wt_error(WebTransportError::Send{written.error()})};

  // The final response may follow interim (1xx) responses and frames of types we do not know; both are
  // skipped, up to a bound, after which the attempt fails as refused, saying so: a server that sends them
  // without end would otherwise hold the attempt until its time limit.
  FrameReader reader;
  std::optional<FrameResult> reply;
  for (int skipped = 0;; ++skipped) {
    reply = co_await read_frame(*io, stream, reader);
    if (!reply || !skipped_before_reply(*reply)) break;
    if (skipped == kMaxSkippedReplyFrames) {
      const auto* interim = reply->ok() ? std::get_if<FrameHeaders>(&reply->value()) : nullptr;
      co_return base::Err{wt_error(
          WebTransportError::Rejected{interim ? *interim->block.pseudo.status : kFallbackStatus,
                                      "more than " + std::to_string(kMaxSkippedReplyFrames) +
                                          " interim responses and frames of unknown types before the CONNECT reply"})};
    }
  }
  if (!reply) co_return base::Err{wt_error(WebTransportError::Frame{FrameError::incomplete(0)})};
  if (!reply->ok()) co_return base::Err{wt_error(WebTransportError::Frame{reply->error()})};
  const auto* headers = std::get_if<FrameHeaders>(&reply->value());
  if (!headers) co_return base::Err{wt_error(WebTransportError::Rejected{kFallbackStatus})};
  std::string status = headers->block.pseudo.status.value_or(kFallbackStatus);
  if (status == "501") co_return base::Err{wt_error(WebTransportError::UnsupportedApiVersion{})};
  if (status != "200") co_return base::Err{wt_error(WebTransportError::Rejected{status})};

  std::uint64_t session_id = static_cast<std::uint64_t>(stream) / 4;
  spawn(io, watch_session_stream(io, stream));
  spawn(io, serve_bidi_stream(io, session_id));
  co_return Session{io, session_id};
}

}  // namespace

asio::awaitable<base::Result<Session, ConnectError>> establish_session(std::shared_ptr<runtime::Runtime> runtime,
                                                                       std::string server_uri,
                                                                       std::optional<quic::ConnectOptions> options) {
  // A task given up half way (cancelled, or dropped with its caller) closes the connection it has made: the
  // control stream's sender holds it, and nobody else would close it before its idle time-out. A finished
  // task, whatever its outcome, leaves the connection to the caller and the session's watchers. Frames
  // destroyed by the runtime's end touch nothing: the runtime closes everything itself then.
  struct CloseIfGivenUp {
    explicit CloseIfGivenUp(std::shared_ptr<const std::atomic<bool>> flag) : ended(std::move(flag)) {}
    CloseIfGivenUp(const CloseIfGivenUp&) = delete;
    CloseIfGivenUp& operator=(const CloseIfGivenUp&) = delete;
    ~CloseIfGivenUp() {
      if (!finished && made && !ended->load(std::memory_order_acquire)) made->close(kH3NoError, "");
    }
    std::shared_ptr<StreamIo> made;
    std::shared_ptr<const std::atomic<bool>> ended;
    bool finished = false;
  };
  const auto executor = co_await asio::this_coro::executor;
  CloseIfGivenUp guard(runtime::runtime_ended_flag(executor));
  auto r = co_await establish_session_steps(std::move(runtime), std::move(server_uri), options, guard.made);
  guard.finished = true;
  co_return r;
}

asio::awaitable<void> watch_session_stream(std::shared_ptr<StreamIo> io, std::int64_t request_stream) {
  for (;;) {
    StreamChunk chunk = co_await io->read(request_stream);
    if (chunk.end) break;
    base::log(kRequestLogTarget, base::Level::Error, "received additional data on web transport session stream");
  }
  io->close(kH3NoError, kSessionClosedReason);
  io->release(request_stream);
}

asio::awaitable<void> send_settings(std::shared_ptr<StreamIo> io) {
  auto opened = co_await io->open_stream(false);
  if (!opened.ok()) {
    io->close(kH3StreamCreationError, kControlStreamOpenFailed);
    co_return;
  }
  ByteBuffer preamble = control_stream_preamble();
  if (!io->write(opened.value(), preamble).ok()) {
    io->close(kH3GeneralProtocolError, kControlStreamSendFailed);
    co_return;
  }
  // The control stream stays open for the life of the connection; this task holds the connection meanwhile.
  co_await io->wait_closed();
}

asio::awaitable<void> serve_bidi_stream(std::shared_ptr<StreamIo> io, std::uint64_t session_id) {
  for (;;) {
    auto accepted = co_await io->accept(true);
    if (!accepted) co_return;
    std::int64_t id = *accepted;
    FrameReader reader;
    std::optional<FrameResult> first = co_await read_frame(*io, id, reader);
    BidiStreamDecision d = decide_incoming_bidi_stream(first, session_id, {});
    switch (d.action) {
      case BidiStreamDecision::StopSending:
        io->stop_sending(id, d.code);
        (void)io->write(id, {}, true);
        break;
      case BidiStreamDecision::ResetSending:
        io->reset(id, d.code);
        break;
      case BidiStreamDecision::ReplyAndStop: {
        ByteBuffer reply = reply_frame(d.status, false);
        (void)io->write(id, reply, true);  // a refusal that cannot be written is dropped
        io->stop_sending(id, d.code);
        break;
      }
    }
    io->release(id);
  }
}

// ---- the server's streams -------------------------------------------------------------------------------------

namespace {

// Ends the connection over what the server sent on a stream: the log event, the refusal the room reports, and
// the close with its code and reason.
void refuse_and_close(StreamIo& io, base::Level level, std::string why, std::uint64_t code, std::string reason) {
  base::log(kUniStreamsLogTarget, level, why);
  io.refuse(std::move(why));
  io.close(code, std::move(reason));
}

}  // namespace

asio::awaitable<void> read_control_stream(std::shared_ptr<StreamIo> io, std::int64_t stream_id) {
  FrameReader reader;
  auto first = co_await read_frame(*io, stream_id, reader);
  const FrameSettings* settings = (first && first->ok()) ? std::get_if<FrameSettings>(&first->value()) : nullptr;
  if (!settings && !io->closed()) {
    io->refuse(first && !first->ok() ? "first frame must be a valid settings frame: " + first->error().display()
                                     : "first frame must be a valid settings frame");
  }
  if (!settings) {
    io->close(kH3SettingsError, "first frame must be a valid settings frame");
    io->release(stream_id);
    co_return;
  }
  base::log(kUniStreamsLogTarget, base::Level::Debug, "received " + settings_debug(settings->settings));
  if (settings->settings.h3_datagram != 1 && settings->settings.h3_datagram_draft4 != 1) {
    refuse_and_close(*io, base::Level::Error,
                     "rejected connection because of invalid settings: datagrams must be enabled", kH3MissingSettings,
                     "datagrams must be enabled");
    io->release(stream_id);
    co_return;
  }
  for (;;) {
    auto next = co_await read_frame(*io, stream_id, reader);
    if (!next) {
      // The stream's end at the connection's own end (the server closed it) refuses nothing.
      if (!io->closed()) io->refuse("control stream closed");
      io->close(kH3ClosedCriticalStream, "control stream closed");
      break;
    }
    if (next->ok()) {
      if (std::holds_alternative<FrameReserved>(next->value())) continue;
      refuse_and_close(*io, base::Level::Error, "received unexpected " + debug(next->value()) + " in control stream",
                       kH3FrameUnexpected, "received forbidden frame in control stream");
      break;
    }
    const FrameError& e = next->error();
    if (e.kind == FrameError::UnknownFrame && !forbidden_on_control_stream(e.value)) {
      // GOAWAY only tells that the server takes no new requests on this connection; the one request we
      // ever send is already established, so the session goes on until the server ends it.
      if (e.value == kGoawayType)
        base::log(kUniStreamsLogTarget, base::Level::Info, "received GOAWAY in control stream");
      else
        base::log(kUniStreamsLogTarget, base::Level::Debug,
                  "ignored frame of type " + frame_type_text(e.value) + " in control stream");
      continue;
    }
    if (e.kind == FrameError::UnknownFrame) {
      refuse_and_close(*io, base::Level::Error,
                       "received unknown frame of type " + frame_type_text(e.value) + " in control stream",
                       kH3FrameUnexpected, "received unknown frame in control stream");
    } else {
      refuse_and_close(*io, base::Level::Error, "unexpected error in control: " + e.display(), kH3FrameError,
                       "unexpected error");
    }
    break;
  }
  io->release(stream_id);
}

asio::awaitable<void> watch_kept_open_stream(std::shared_ptr<StreamIo> io, std::int64_t stream_id,
                                             std::string_view what) {
  StreamChunk chunk = co_await io->read(stream_id);
  if (!chunk.end) {
    io->stop_sending(stream_id, kept_open_stream_violation());
    // Stopping a stream the server must keep makes it end the connection: say what we stopped and why.
    io->refuse("received data on a stream, that was only kept open (" + std::string(what) + ")");
  }
  io->release(stream_id);
}

void UniStreamRegistry::register_stream() {
  std::optional<std::uint32_t> changed;
  {
    base::MutexLock lock(mutex_);
    ++open_;
    if (limit_ - std::min(limit_, open_) <= 10 && limit_ < kMaxLimit) {
      limit_ = std::min(limit_ + 10, kMaxLimit);
      changed = limit_;
    }
  }
  if (changed && set_limit_) set_limit_(*changed);
}

void UniStreamRegistry::release_stream() {
  std::optional<std::uint32_t> changed;
  {
    base::MutexLock lock(mutex_);
    if (open_ > 0) --open_;
    if (limit_ - std::min(limit_, open_) >= 30 && limit_ >= 20) {
      limit_ -= 20;
      changed = limit_;
    }
  }
  if (changed && set_limit_) set_limit_(*changed);
}

std::uint32_t UniStreamRegistry::open_count() const {
  base::MutexLock lock(mutex_);
  return open_;
}

std::uint32_t UniStreamRegistry::limit() const {
  base::MutexLock lock(mutex_);
  return limit_;
}

UniStreamAcceptor::UniStreamAcceptor(std::shared_ptr<StreamIo> io)
    : io_(std::move(io)),
      registry_(std::make_shared<UniStreamRegistry>(
          [weak = std::weak_ptr<quic::Connection>(io_->connection())](std::uint32_t limit) {
            if (auto c = weak.lock()) c->set_remote_uni_limit(limit);
          })) {}

asio::awaitable<std::optional<WebTransportStream>> UniStreamAcceptor::next() {
  for (;;) {
    auto accepted = co_await io_->accept(false);
    if (!accepted) co_return std::nullopt;
    std::int64_t id = *accepted;
    auto type = co_await read_stream_varint(*io_, id);
    if (!type) {
      io_->release(id);
      continue;
    }
    switch (*type) {
      case StreamType::Control:
        if (control_seen_) {
          io_->refuse("multiple control streams per connection");
          io_->close(kH3StreamCreationError, "multiple control streams per connection");
          io_->release(id);
        } else {
          control_seen_ = true;
          spawn(io_, read_control_stream(io_, id));
        }
        continue;
      case StreamType::Push:
        base::log(kUniStreamsLogTarget, base::Level::Error, "h3 push not implemented");
        io_->stop_sending(id, kH3StreamCreationError);
        io_->release(id);
        continue;
      case StreamType::QpackEncoder: spawn(io_, watch_kept_open_stream(io_, id, kQpackEncoderStreamText)); continue;
      case StreamType::QpackDecoder: spawn(io_, watch_kept_open_stream(io_, id, kQpackDecoderStreamText)); continue;
      case StreamType::WebTransport: {
        auto session = co_await read_stream_varint(*io_, id);
        if (!session) {
          io_->release(id);
          continue;
        }
        registry_->register_stream();
        co_return WebTransportStream{*session, id};
      }
      default:
        base::log(kUniStreamsLogTarget, base::Level::Error,
                  "failed reading stream type: No discriminant in enum `StreamType` matches the value `" +
                      std::to_string(*type) + "`");
        io_->stop_sending(id, kH3StreamCreationError);
        io_->release(id);
        continue;
    }
  }
}

}  // namespace brenn::common::h3
