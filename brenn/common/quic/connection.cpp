#include "brenn/common/quic/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {
namespace {

constexpr std::size_t kPacketBuffer = TransportConfig::max_mtu;
constexpr int kPacketsPerFlush = 256;
// Packets read per call, and calls per wake-up before other work gets its turn.
constexpr std::size_t kReadBatch = 16;
constexpr int kReadBatchesPerWakeup = 8;
// The largest UDP payload: the peer may send packets up to the size our transport parameters allow.
constexpr std::size_t kMaxUdpPayload = 65536;
constexpr std::uint64_t kTimerSlackNs = 500'000;
// The transport sends a packet whose pacing time is at most this far ahead.
constexpr std::uint64_t kPacingToleranceNs = 1'000'000;
// Rounds of handling due deadlines in one flush before the rest is left to the timer.
constexpr int kExpiryPassesPerFlush = 2;
// How often the transport's figures (round trip, window, losses) are published for stats() while packets flow.
constexpr std::uint64_t kSnapshotIntervalNs = 10'000'000;

ConnectError connect_error_of(const ConnectionError& e) {
  if (e.kind == ConnectionError::Kind::TransportError && e.transport.is_tls_alert()) {
    return ConnectError{ConnectError::TlsHandshake{e.transport.reason}};
  }
  return ConnectError{ConnectError::QuicConnection{e}};
}

using TransportLock = std::lock_guard<std::recursive_mutex>;

}  // namespace

std::string SendDatagramError::display() const {
  switch (kind) {
    case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
    case Kind::TooLarge: return "datagram too large";
    case Kind::ConnectionLost: return "connection lost";
  }
  return "connection lost";
}

Connection::Connection(std::shared_ptr<Runtime> runtime, std::string server_name, SocketAddress remote)
    : runtime_(std::move(runtime)), server_name_(std::move(server_name)), remote_(remote) {}

Connection::~Connection() = default;

Result<std::shared_ptr<Connection>, ConnectError> Connection::create(std::shared_ptr<Runtime> runtime,
                                                                    const std::string& server_name,
                                                                    const SocketAddress& remote,
                                                                    std::shared_ptr<const tls::ClientConfig> tls) {
  std::shared_ptr<Connection> c(new Connection(runtime, server_name, remote));
  asio::error_code ec;
  bool v6 = remote.get()->sa_family == AF_INET6;
  auto socket = std::make_unique<asio::ip::udp::socket>(runtime->context());
  socket->open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) socket->bind(asio::ip::udp::endpoint(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (!ec) {
    // Don't fragment: a path-MTU probe that is too large for the path must be lost, not split. (The two
    // constants are equal on Linux; each family keeps its own name.)
    int mode = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;  // NOLINT(bugprone-branch-clone)
    if (v6) {
      ::setsockopt(socket->native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
    } else {
      ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
    }
  }
  if (ec) return Err{ConnectError{ConnectError::IO{IoError::from_errno(ec.value())}}};
  // A connected socket sends without an address lookup per packet and only hears from its server.
  if (::connect(socket->native_handle(), remote.get(), remote.length) != 0) {
    int err = errno;
    if (err == ENETUNREACH || err == EHOSTUNREACH) return Err{ConnectError{ConnectError::Unreachable{}}};
    return Err{ConnectError{ConnectError::IO{IoError::from_errno(err)}}};
  }
  c->local_.length = sizeof c->local_.storage;
  if (::getsockname(socket->native_handle(), c->local_.get(), &c->local_.length) != 0) {
    return Err{ConnectError{ConnectError::IO{IoError::from_errno(errno)}}};
  }
  c->socket_ = std::move(socket);
  // steady_clock is CLOCK_MONOTONIC: the timer is armed with the transport's own timestamps.
  int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) return Err{ConnectError{ConnectError::IO{IoError::from_errno(errno)}}};
  c->timer_ = std::make_unique<asio::posix::stream_descriptor>(runtime->context(), timer_fd);
  JORV_TRY(auto adapter, Ngtcp2Adapter::create_client(c->local_, remote, server_name, std::move(tls), c.get(),
                                                      c->now_ns()));
  c->adapter_ = std::move(adapter);
  c->remote_uni_granted_ = TransportConfig::max_remote_uni_streams;
  c->remote_uni_limit_ = TransportConfig::max_remote_uni_streams;
  runtime->add_resident(c);
  return c;
}

std::uint64_t Connection::now_ns() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Connection::start(HandshakeCallback done) {
  TransportLock lock(transport_mutex_);
  handshake_done_ = std::move(done);
  started_ = true;
  arm_read();
  wait_timer();
  flush();
}

void Connection::set_handlers(ConnectionHandlers handlers) {
  TransportLock lock(transport_mutex_);
  handlers_ = std::move(handlers);
  handlers_installed_ = true;
  // What arrived between the handshake and this call reaches the new handlers in its order.
  auto early = std::move(early_events_);
  early_events_.clear();
  for (auto& event : early) event();
}

// ---- I/O ----------------------------------------------------------------------------------------------

// asio arms a wait anew (epoll_ctl) each time; a speculative asio read instead costs a read that finds
// nothing, and a reactor of the connection's own a second epoll_wait per wake-up: each is one call per
// wake-up, so the plain wait stays.
void Connection::arm_read() {
  if (finished_ || !socket_) return;
  socket_->async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->finished_) return;
    self->on_readable();
  });
}

void Connection::on_readable() {
  TransportLock lock(transport_mutex_);
  if (finished_) return;
  const int fd = socket_->native_handle();
  // Several packets per call, each into a slot of the runtime's scratch space that holds any UDP payload.
  const std::span<std::uint8_t> scratch = runtime_->receive_scratch(kReadBatch * kMaxUdpPayload);
  std::array<iovec, kReadBatch> slots{};
  std::array<mmsghdr, kReadBatch> messages{};
  for (std::size_t i = 0; i < kReadBatch; ++i) {
    slots[i] = iovec{scratch.data() + i * kMaxUdpPayload, kMaxUdpPayload};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (int batch = 0; batch < kReadBatchesPerWakeup && !finished_; ++batch) {
    const int n = ::recvmmsg(fd, messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // ICMP errors (ECONNREFUSED and the like) are not fatal for QUIC once the server has answered: they
      // may be stale or forged. Before its first packet a refused port means that nothing listens at this
      // address: the handshake ends now, not at its time-out, and the address race goes on without it.
      if (errno == ECONNREFUSED && !established_ && rx_datagrams_.get() == 0) {
        handshake_errno_ = ECONNREFUSED;
        finish_close(ConnectionError::of(ConnectionError::Kind::Reset));
        return;
      }
      if (errno == ECONNREFUSED) note_refused();
      continue;
    }
    for (int i = 0; i < n && !finished_; ++i) {
      const mmsghdr& m = messages[static_cast<std::size_t>(i)];
      refused_.heard();
      rx_datagrams_.add(1);
      rx_bytes_.add(m.msg_len);
      auto r = adapter_->read_packet({static_cast<const std::uint8_t*>(m.msg_hdr.msg_iov->iov_base), m.msg_len},
                                     remote_, now_ns());
      if (!r.ok()) {
        fail(r.error(), true);
        return;
      }
    }
    // A short batch emptied the queue. What arrives later is reported by the wait armed below (asio arms
    // it anew, which reports a socket that is readable already), so no call is spent to hear EAGAIN.
    if (static_cast<std::size_t>(n) < kReadBatch) break;
  }
  if (finished_) return;
  flush();
  arm_read();
}

bool Connection::send_packet(std::span<const std::uint8_t> packet) {
  if (!socket_) return false;
  ssize_t n = ::send(socket_->native_handle(), packet.data(), packet.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pending_packet_.assign(packet.begin(), packet.end());
      write_blocked_ = true;
      if (runtime_->in_runtime_thread()) {
        wait_writable();
      } else {
        runtime_->post([self = shared_from_this()] {
          TransportLock lock(self->transport_mutex_);
          self->wait_writable();
        });
      }
      return false;
    }
    // A port-unreachable answer to an earlier packet is reported by whichever call comes first.
    if (errno == ECONNREFUSED) note_refused();
    return true;  // the packet is lost; QUIC recovers
  }
  tx_datagrams_.add(1);
  tx_bytes_.add(packet.size());
  return true;
}

void Connection::note_refused() {
  if (!established_ || finished_ || !adapter_) return;
  if (!refused_.refused(now_ns(), adapter_->pto_ns())) return;
  refused_.heard();  // one ending is enough; later errors start a new run
  // The caller may be the datagram sender's thread, or a writer in the middle of a flush: the runtime's
  // thread ends the connection on its next turn.
  runtime_->post([self = shared_from_this()] { self->fail(ConnectionError::of(ConnectionError::Kind::Reset), true); });
}

void Connection::wait_writable() {
  if (finished_ || !socket_) return;
  socket_->async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    TransportLock lock(self->transport_mutex_);
    if (ec || self->finished_) return;
    self->write_blocked_ = false;
    std::vector<std::uint8_t> p;
    p.swap(self->pending_packet_);
    if (!p.empty() && !self->send_packet(p)) return;
    self->flush();
  });
}

void Connection::schedule_flush() {
  if (flush_scheduled_ || finished_) return;
  flush_scheduled_ = true;
  runtime_->post([self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

// One flush sends what is due, kind by kind: DATAGRAM frames first (voice is time-critical and small),
// then stream data by priority, then whatever the transport itself has to say (ACKs, flow-control
// credit, retransmissions, probes). Each writer either adds to the packet under construction (the next
// writer's call completes it), sends one packet, or has nothing to send now.
void Connection::flush() {
  TransportLock lock(transport_mutex_);
  if (finished_ || !adapter_ || write_blocked_) return;
  take_queued_datagrams();
  // Sending marks the pacing time of the next packet, a few microseconds on for small packets; the
  // transport counts a mark less than a millisecond ahead as passed. Such a deadline, or one already
  // due, is handled here and the writers go round once more, instead of a timer that fires at once
  // (asio then re-arms its timerfd twice). A deadline that handling leaves in place waits for the timer.
  for (int pass = 0;; ++pass) {
    FlushState st;
    st.now = now_ns();
    for (;;) {
      if (st.packets >= kPacketsPerFlush) {
        schedule_flush();  // let other work run before the rest
        break;
      }
      Step step = write_datagrams(st);
      if (step == Step::Idle) step = write_streams(st);
      if (step == Step::Idle) step = write_control(st);
      if (step == Step::Idle) break;
      if (step == Step::Stop) {
        if (finished_) return;
        break;
      }
    }
    // The deadlines other than the pacing mark set next.
    const std::uint64_t others = adapter_->expiry_ns();
    // Pacing starts with the first round-trip sample: before it the rate would come from the 333 ms
    // initial estimate and hold the Handshake flight back for tens of milliseconds.
    if (st.packets > 0 && adapter_->has_rtt_sample()) adapter_->update_tx_time(st.now);
    if (pass == kExpiryPassesPerFlush || flush_scheduled_ || write_blocked_) break;
    const std::uint64_t expiry = adapter_->expiry_ns();
    const std::uint64_t now = now_ns();
    if (expiry == UINT64_MAX || expiry > now + kPacingToleranceNs) break;
    auto r = adapter_->handle_expiry(now);
    if (!r.ok()) {
      fail(r.error(), true);
      return;
    }
    // Only the pacing mark was due: it is gone and nothing new is to be written.
    if (others > now) break;
    if (adapter_->expiry_ns() == expiry) break;  // not due yet: the timer waits for it
  }
  arm_timer();
  update_snapshot(now_ns(), false);
}

void Connection::take_queued_datagrams() {
  std::lock_guard lock(shared_mutex_);
  datagram_flush_posted_ = false;
  while (!datagram_queue_.empty()) {
    outgoing_datagrams_.push_back(std::move(datagram_queue_.front()));
    datagram_queue_.pop_front();
  }
  datagram_queue_bytes_ = 0;
}

Connection::Step Connection::emit_packet(FlushState& st, std::size_t length) {
  ++st.packets;
  return send_packet({st.buf.data(), length}) ? Step::Progress : Step::Stop;
}

Connection::Step Connection::write_datagrams(FlushState& st) {
  if (outgoing_datagrams_.empty() || st.datagrams_stalled || !adapter_->handshake_completed()) return Step::Idle;
  auto out = adapter_->write_datagram(st.buf, outgoing_datagrams_.front(), true, st.now);
  if (out.datagram_accepted) {
    outgoing_datagrams_.pop_front();
    st.unaccepted = 0;
  }
  switch (out.status) {
    case Ngtcp2Adapter::WriteStatus::More: return Step::Progress;
    case Ngtcp2Adapter::WriteStatus::TooLarge:
      outgoing_datagrams_.pop_front();
      return Step::Progress;
    case Ngtcp2Adapter::WriteStatus::Failed:
      fail(adapter_->error(), true);
      return Step::Stop;
    case Ngtcp2Adapter::WriteStatus::Packet:
      if (!out.datagram_accepted && ++st.unaccepted >= 2) {
        outgoing_datagrams_.pop_front();  // cannot fit even an empty packet
        st.unaccepted = 0;
      }
      return emit_packet(st, out.written);
    default:  // congestion-limited: no more datagrams in this flush
      st.datagrams_stalled = true;
      return Step::Idle;
  }
}

Connection::Step Connection::write_streams(FlushState& st) {
  for (;;) {
    auto next = ready_.front();
    if (!next) return Step::Idle;
    std::int64_t id = *next;
    auto it = send_streams_.find(id);
    if (it == send_streams_.end() || it->second.shut || it->second.blocked) {
      ready_.pop(id);
      continue;
    }
    SendStream& s = it->second;
    std::array<std::span<const std::uint8_t>, 16> vecs;
    std::size_t nvec = 0;
    std::uint64_t pos = s.base;
    for (const auto& chunk : s.chunks) {
      std::uint64_t chunk_end = pos + chunk.size();
      if (chunk_end > s.sent) {
        std::uint64_t skip = s.sent > pos ? s.sent - pos : 0;
        vecs[nvec++] = std::span<const std::uint8_t>(chunk.data() + skip, chunk.size() - skip);
        if (nvec == vecs.size()) break;
      }
      pos = chunk_end;
    }
    bool want_fin = s.fin && !s.fin_sent;
    if (nvec == 0 && !want_fin) {
      ready_.pop(id);
      continue;
    }
    bool all_in_vecs = pos >= s.end || nvec < vecs.size();
    auto out = adapter_->write_stream(st.buf, id, {vecs.data(), nvec}, want_fin && all_in_vecs, true, st.now);
    if (out.consumed > 0) s.sent += static_cast<std::uint64_t>(out.consumed);
    if (want_fin && all_in_vecs && s.sent == s.end &&
        (out.status == Ngtcp2Adapter::WriteStatus::More || out.status == Ngtcp2Adapter::WriteStatus::Packet) &&
        out.consumed >= 0) {
      s.fin_sent = true;
    }
    bool drained = s.sent == s.end && (!s.fin || s.fin_sent);
    switch (out.status) {
      case Ngtcp2Adapter::WriteStatus::More:
        if (drained) ready_.pop(id);
        return Step::Progress;
      case Ngtcp2Adapter::WriteStatus::Packet:
        if (drained) {
          ready_.pop(id);
        } else {
          ready_.rotate(id);  // round robin among streams of one priority
        }
        return emit_packet(st, out.written);
      case Ngtcp2Adapter::WriteStatus::StreamBlocked:
        s.blocked = true;
        ready_.pop(id);
        continue;
      case Ngtcp2Adapter::WriteStatus::StreamShut:
        s.shut = true;
        ready_.pop(id);
        continue;
      case Ngtcp2Adapter::WriteStatus::Failed:
        fail(adapter_->error(), true);
        return Step::Stop;
      default:  // congestion or connection flow control: nothing more of any stream now
        return Step::Idle;
    }
  }
}

Connection::Step Connection::write_control(FlushState& st) {
  auto out = adapter_->write_plain(st.buf, st.now);
  if (out.status == Ngtcp2Adapter::WriteStatus::Failed) {
    fail(adapter_->error(), true);
    return Step::Stop;
  }
  if (out.status != Ngtcp2Adapter::WriteStatus::Packet) return Step::Idle;
  return emit_packet(st, out.written);
}

// ---- ready streams ------------------------------------------------------------------------------------

void Connection::ReadyStreams::push(std::int64_t id, std::int32_t priority) {
  if (!where_.emplace(id, priority).second) return;  // already waiting
  levels_[priority].push_back(id);
}

std::optional<std::int64_t> Connection::ReadyStreams::front() const {
  if (levels_.empty()) return std::nullopt;
  return levels_.begin()->second.front();
}

void Connection::ReadyStreams::pop(std::int64_t id) {
  auto w = where_.find(id);
  if (w == where_.end()) return;
  auto level = levels_.find(w->second);
  auto& q = level->second;
  q.erase(std::find(q.begin(), q.end(), id));
  if (q.empty()) levels_.erase(level);
  where_.erase(w);
}

void Connection::ReadyStreams::rotate(std::int64_t id) {
  auto w = where_.find(id);
  if (w == where_.end()) return;
  auto& q = levels_[w->second];
  if (!q.empty() && q.front() == id) {
    q.pop_front();
    q.push_back(id);
  }
}

void Connection::ReadyStreams::reprioritise(std::int64_t id, std::int32_t priority) {
  if (where_.count(id) == 0) return;
  pop(id);
  push(id, priority);
}

void Connection::set_stream_priority(std::int64_t stream_id, std::int32_t priority) {
  auto it = send_streams_.find(stream_id);
  if (it == send_streams_.end()) return;
  it->second.priority = priority;
  ready_.reprioritise(stream_id, priority);
}

void Connection::arm_timer() {
  if (finished_ || !timer_) return;
  std::uint64_t expiry = adapter_->expiry_ns();
  if (expiry == UINT64_MAX) return;
  // A timer that fires first anyway re-arms then; one that fires at most kTimerSlack late is left alone too.
  // Moving the deadline costs a system call, and the transport's deadline moves with nearly every packet
  // (acknowledgement delay, loss detection); being a fraction of a millisecond late with either is harmless.
  if (timer_deadline_ns_ != 0 && timer_deadline_ns_ <= expiry + kTimerSlackNs) return;
  timer_deadline_ns_ = expiry;
  itimerspec spec{};
  const std::uint64_t at = std::max<std::uint64_t>(expiry, 1);  // zero would disarm it
  spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000u);
  spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000u);
  ::timerfd_settime(timer_->native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

// One wait on the timerfd is outstanding for the life of the connection; arming only sets its deadline.
void Connection::wait_timer() {
  if (finished_ || !timer_) return;
  timer_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const asio::error_code& ec) {
                       TransportLock lock(self->transport_mutex_);
                       if (ec || self->finished_ || !self->timer_) return;
                       std::uint64_t expirations = 0;
                       (void)!::read(self->timer_->native_handle(), &expirations, sizeof expirations);
                       self->timer_deadline_ns_ = 0;
                       self->wait_timer();
                       self->on_timer();
                     });
}

void Connection::on_timer() {
  std::uint64_t now = now_ns();
  if (now < adapter_->expiry_ns()) {
    arm_timer();
    return;
  }
  auto r = adapter_->handle_expiry(now);
  if (!r.ok()) {
    fail(r.error(), true);
    return;
  }
  flush();
}

// ---- state changes ------------------------------------------------------------------------------------

void Connection::fail(const ConnectionError& error, bool send_close) {
  TransportLock lock(transport_mutex_);
  if (finished_) return;
  if (send_close && adapter_) {
    std::array<std::uint8_t, kPacketBuffer> buf;
    std::size_t n = adapter_->write_close(buf, std::nullopt, now_ns());
    if (n) send_packet({buf.data(), n});
  }
  finish_close(error);
}

void Connection::finish_close(const ConnectionError& error) {
  TransportLock lock(transport_mutex_);
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(shared_mutex_);
    close_reason_ = error;
    datagram_queue_.clear();
    datagram_queue_bytes_ = 0;
  }
  update_snapshot(now_ns(), true);
  if (timer_) {
    asio::error_code ignored;
    timer_->close(ignored);
  }
  if (socket_) {
    asio::error_code ignored;
    socket_->close(ignored);
  }
  for (auto& [id, s] : send_streams_) {
    if (!s.failure) s.failure = WriteError::lost(error);
  }
  auto opens = std::move(pending_opens_);
  pending_opens_.clear();
  for (auto& [bidi, cb] : opens) cb(Err{error});
  if (!established_) {
    if (auto done = std::move(handshake_done_)) {
      handshake_done_ = nullptr;
      done(Err{handshake_errno_ ? ConnectError{ConnectError::IO{IoError::from_errno(handshake_errno_)}}
                                : connect_error_of(error)});
    }
  } else if (handlers_.closed) {
    auto closed = handlers_.closed;
    closed(error);
  }
}

void Connection::close(std::uint64_t code, std::string reason) {
  {
    std::lock_guard lock(shared_mutex_);
    if (close_requested_) return;
    close_requested_ = true;
  }
  auto self = shared_from_this();
  bool posted = runtime_->dispatch([self, code, reason = std::move(reason)] {
    TransportLock lock(self->transport_mutex_);
    if (self->finished_) return;
    if (self->adapter_ && self->socket_) {
      std::array<std::uint8_t, kPacketBuffer> buf;
      std::size_t n = self->adapter_->write_close(buf, std::make_pair(code, reason), self->now_ns());
      if (n) self->send_packet({buf.data(), n});
    }
    self->finish_close(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
  });
  if (!posted) {
    std::lock_guard lock(shared_mutex_);
    if (!close_reason_) close_reason_ = ConnectionError::of(ConnectionError::Kind::LocallyClosed);
  }
}

void Connection::abort() {
  TransportLock lock(transport_mutex_);
  handshake_done_ = nullptr;
  handlers_ = {};
  finish_close(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
}

void Connection::teardown() {
  // The runtime is going away: drop everything without calling anyone back.
  TransportLock lock(transport_mutex_);
  handshake_done_ = nullptr;
  handlers_ = {};
  pending_opens_.clear();
  finished_ = true;
  {
    std::lock_guard lock(shared_mutex_);
    if (!close_reason_) close_reason_ = ConnectionError::of(ConnectionError::Kind::LocallyClosed);
    close_requested_ = true;
  }
  timer_.reset();
  socket_.reset();
}

bool Connection::is_closed() const {
  std::lock_guard lock(shared_mutex_);
  return close_reason_.has_value();
}

std::optional<ConnectionError> Connection::close_reason() const {
  std::lock_guard lock(shared_mutex_);
  return close_reason_;
}

void Connection::update_snapshot(std::uint64_t now, bool force) {
  if (!adapter_) return;
  std::optional<std::size_t> max_dgram =
      !finished_ && adapter_->handshake_completed() ? adapter_->max_datagram_payload() : std::nullopt;
  const bool limit_changed = max_dgram != published_max_datagram_;
  const bool refresh = force || now - snapshot_ns_ >= kSnapshotIntervalNs;
  if (!limit_changed && !refresh) return;
  ConnectionStats s;
  if (refresh) {
    snapshot_ns_ = now;
    AdapterStats a = adapter_->stats();
    // Recovery periods are told apart by their start; one begins at most once per round trip.
    if (a.congestion_recovery_start_ns != 0 && a.congestion_recovery_start_ns != last_recovery_start_) {
      last_recovery_start_ = a.congestion_recovery_start_ns;
      ++congestion_events_;
    }
    s.rtt_secs = a.smoothed_rtt_ns / 1'000'000'000u;
    s.rtt_nanos = static_cast<std::uint32_t>(a.smoothed_rtt_ns % 1'000'000'000u);
    s.cwnd = a.cwnd;
    s.congestion_events = congestion_events_;
    std::uint64_t stream_losses = lost_stream_packets_;
    for (const auto& [id, st] : send_streams_) stream_losses += adapter_->stream_loss_count(id);
    s.lost_packets = lost_datagrams_ + stream_losses;
  }
  published_max_datagram_ = max_dgram;
  std::lock_guard shared(shared_mutex_);
  if (refresh) snapshot_ = s;
  max_datagram_ = max_dgram;
}

ConnectionStats Connection::stats() const {
  ConnectionStats s;
  {
    std::lock_guard lock(shared_mutex_);
    s = snapshot_;
  }
  s.udp_tx = UdpCounters{tx_datagrams_.get(), tx_bytes_.get()};
  s.udp_rx = UdpCounters{rx_datagrams_.get(), rx_bytes_.get()};
  s.sent_packets = s.udp_tx.datagrams;
  return s;
}

// ---- streams -----------------------------------------------------------------------------------------

void Connection::open_stream(bool bidi, std::function<void(Result<std::int64_t, ConnectionError>)> done) {
  TransportLock lock(transport_mutex_);
  if (finished_) {
    done(Err{close_reason().value_or(ConnectionError::of(ConnectionError::Kind::LocallyClosed))});
    return;
  }
  if (pending_opens_.empty()) {
    auto [status, id] = adapter_->open_stream(bidi);
    if (status == Ngtcp2Adapter::OpenStatus::Opened) {
      send_streams_[id];
      done(id);
      return;
    }
    if (status == Ngtcp2Adapter::OpenStatus::Failed) {
      done(Err{ConnectionError::of(ConnectionError::Kind::LocallyClosed)});
      return;
    }
  }
  pending_opens_.emplace_back(bidi, std::move(done));
}

void Connection::retry_pending_opens() {
  TransportLock lock(transport_mutex_);
  while (!pending_opens_.empty() && !finished_) {
    auto& [bidi, cb] = pending_opens_.front();
    auto [status, id] = adapter_->open_stream(bidi);
    if (status == Ngtcp2Adapter::OpenStatus::Blocked) return;
    auto done = std::move(cb);
    pending_opens_.pop_front();
    if (status == Ngtcp2Adapter::OpenStatus::Opened) {
      send_streams_[id];
      done(id);
    } else {
      done(Err{ConnectionError::of(ConnectionError::Kind::LocallyClosed)});
    }
  }
}

VoidResult<WriteError> Connection::write(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
  if (finished_) {
    return Err{WriteError::lost(close_reason().value_or(ConnectionError::of(ConnectionError::Kind::LocallyClosed)))};
  }
  auto it = send_streams_.find(stream_id);
  bool sendable = Ngtcp2Adapter::is_bidi_stream(stream_id) || Ngtcp2Adapter::is_local_stream(stream_id);
  if (it == send_streams_.end()) {
    // Our own streams get their send state when opened; without it the stream has been closed (finished
    // and acknowledged, or stopped by the peer, which the transport answers with a reset).
    if (!sendable || Ngtcp2Adapter::is_local_stream(stream_id)) return Err{WriteError::closed_stream()};
    it = send_streams_.emplace(stream_id, SendStream{}).first;
  }
  SendStream& s = it->second;
  if (s.failure) return Err{*s.failure};
  if (s.fin || s.shut) return Err{WriteError::closed_stream()};
  if (!data.empty()) {
    s.chunks.emplace_back(data.begin(), data.end());
    s.end += data.size();
    send_buffered_ += data.size();
  }
  if (fin) s.fin = true;
  if (!s.blocked) ready_.push(stream_id, s.priority);
  schedule_flush();
  return ok();
}

std::uint64_t Connection::send_window_free() const {
  return send_buffered_ >= TransportConfig::send_window ? 0 : TransportConfig::send_window - send_buffered_;
}

void Connection::release_send_bytes(SendStream& s, std::uint64_t acked_end) {
  if (acked_end <= s.acked) return;
  send_buffered_ -= std::min(send_buffered_, acked_end - s.acked);
  s.acked = acked_end;
}

std::uint64_t Connection::unacked_bytes(std::int64_t stream_id) const {
  auto it = send_streams_.find(stream_id);
  if (it == send_streams_.end()) return 0;
  return it->second.end - it->second.acked;
}

bool Connection::sends_settled() const {
  TransportLock lock(transport_mutex_);
  if (finished_) return true;
  for (const auto& [id, s] : send_streams_) {
    if (s.shut || s.failure) continue;
    if (s.acked < s.end || (s.fin && !s.fin_sent)) return false;
  }
  return true;
}

void Connection::reset_stream(std::int64_t stream_id, std::uint64_t code) {
  TransportLock lock(transport_mutex_);
  if (finished_) return;
  adapter_->shutdown_stream_write(stream_id, code);
  auto it = send_streams_.find(stream_id);
  if (it != send_streams_.end()) {
    it->second.shut = true;
    it->second.failure = WriteError::closed_stream();
    it->second.chunks.clear();
    release_send_bytes(it->second, it->second.end);  // nothing of a reset stream is sent again
  }
  schedule_flush();
}

void Connection::stop_sending(std::int64_t stream_id, std::uint64_t code) {
  TransportLock lock(transport_mutex_);
  if (finished_) return;
  adapter_->shutdown_stream_read(stream_id, code);
  schedule_flush();
}

void Connection::consume(std::int64_t stream_id, std::uint64_t n) {
  TransportLock lock(transport_mutex_);
  if (finished_ || n == 0) return;
  adapter_->extend_stream(stream_id, n);
  schedule_flush();
}

void Connection::set_remote_uni_limit(std::uint32_t limit) {
  runtime_->dispatch([self = shared_from_this(), limit] {
    self->remote_uni_limit_ = limit;
    self->grant_remote_uni();
  });
}

void Connection::retire_remote_uni(std::int64_t stream_id) {
  if (remote_uni_open_.erase(stream_id) == 0) return;
  ++remote_uni_retired_;
  grant_remote_uni();
}

void Connection::grant_remote_uni() {
  // Stream credit is cumulative: the peer may open streams up to (ended so far + concurrency). Credit once
  // announced cannot be taken back, so a lowered limit takes effect as streams end without new credit.
  TransportLock lock(transport_mutex_);
  if (finished_ || !adapter_) return;
  std::uint64_t target = remote_uni_retired_ + remote_uni_limit_;
  if (target <= remote_uni_granted_) return;
  adapter_->extend_remote_streams(false, target - remote_uni_granted_);
  remote_uni_granted_ = target;
  schedule_flush();
}

// ---- datagrams ---------------------------------------------------------------------------------------

std::optional<std::size_t> Connection::max_datagram_size() const {
  std::lock_guard lock(shared_mutex_);
  return max_datagram_;
}

VoidResult<SendDatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
  // Off the runtime's thread the datagram is written and sent here when the transport is free: the runtime
  // need not wake for it. On the runtime's thread the caller may be inside the transport's own packet
  // handling, which must not be re-entered: it queues.
  if (!runtime_->in_runtime_thread()) {
    std::unique_lock transport(transport_mutex_, std::try_to_lock);
    if (transport.owns_lock()) {
      bool queued = false;
      {
        std::lock_guard lock(shared_mutex_);
        if (auto refused = refuse_datagram(data.size())) return Err{*refused};
        queued = !datagram_queue_.empty();
      }
      if (!queued && send_directly(data) != Direct::Queue) return ok();
    }
  }
  bool post = false;
  {
    std::lock_guard lock(shared_mutex_);
    if (auto refused = refuse_datagram(data.size())) return Err{*refused};
    // A full send buffer drops its oldest datagrams: fresh voice beats stale voice.
    while (!datagram_queue_.empty() && datagram_queue_bytes_ + data.size() > TransportConfig::datagram_send_buffer) {
      datagram_queue_bytes_ -= datagram_queue_.front().size();
      datagram_queue_.pop_front();
    }
    datagram_queue_.emplace_back(data.begin(), data.end());
    datagram_queue_bytes_ += data.size();
    if (!datagram_flush_posted_) {
      datagram_flush_posted_ = true;
      post = true;
    }
  }
  if (post) {
    runtime_->post([self = shared_from_this()] { self->flush(); });
  }
  return ok();
}

std::optional<SendDatagramError> Connection::refuse_datagram(std::size_t size) const {
  if (close_reason_) return SendDatagramError{SendDatagramError::Kind::ConnectionLost};
  if (!max_datagram_) return SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer};
  if (size > *max_datagram_) return SendDatagramError{SendDatagramError::Kind::TooLarge};
  return std::nullopt;
}

// Transport lock held, off the runtime's thread. Only the plain case is handled here: an established
// connection with no datagram waiting and its socket writable. The transport writes one packet (with any
// acknowledgement that is due); everything else, and a datagram the congestion window or pacing holds
// back, goes to the runtime's thread. Writing a packet reports no stream or peer events (those come from
// reading packets and from the timer), so no handler of the layer above runs on this thread.
Connection::Direct Connection::send_directly(std::span<const std::uint8_t> data) {
  if (finished_ || !established_ || write_blocked_ || !outgoing_datagrams_.empty() || !adapter_ ||
      !adapter_->handshake_completed()) {
    return Direct::Queue;
  }
  std::array<std::uint8_t, kPacketBuffer> buf;
  const std::uint64_t now = now_ns();
  auto out = adapter_->write_datagram(buf, data, false, now);
  switch (out.status) {
    case Ngtcp2Adapter::WriteStatus::Packet: {
      send_packet({buf.data(), out.written});
      // As in flush(): the pacing mark of a small packet has passed before anyone could wait for it. It is
      // handled here unless another deadline is due as well, which the timer then brings to the runtime.
      const std::uint64_t others = adapter_->expiry_ns();
      if (adapter_->has_rtt_sample()) adapter_->update_tx_time(now);
      const std::uint64_t after = now_ns();
      if (others > after && adapter_->expiry_ns() <= after + kPacingToleranceNs) {
        if (auto r = adapter_->handle_expiry(after); !r.ok()) {
          runtime_->post([self = shared_from_this(), error = r.error()] { self->fail(error, true); });
          return Direct::Dropped;
        }
      }
      arm_timer();
      return out.datagram_accepted ? Direct::Sent : Direct::Queue;
    }
    case Ngtcp2Adapter::WriteStatus::TooLarge: return Direct::Dropped;  // as the runtime's writer does
    case Ngtcp2Adapter::WriteStatus::Failed:
      // The failure is the runtime's to report: closing calls the layer above.
      runtime_->post([self = shared_from_this(), error = adapter_->error()] { self->fail(error, true); });
      return Direct::Dropped;
    default: return Direct::Queue;  // congestion window or pacing: the runtime sends it when it may
  }
}

// ---- adapter events ----------------------------------------------------------------------------------

void Connection::on_handshake_completed() {
  established_ = true;
  update_snapshot(now_ns(), true);
  if (auto done = std::move(handshake_done_)) {
    handshake_done_ = nullptr;
    // Run the callback outside the packet processing that reported the event.
    runtime_->post([done = std::move(done), self = shared_from_this()] {
      if (self->finished_) {
        done(Err{connect_error_of(self->close_reason().value_or(
            ConnectionError::of(ConnectionError::Kind::LocallyClosed)))});
        return;
      }
      done(ok());
    });
  }
}

void Connection::on_stream_open(std::int64_t stream_id) {
  if (!handlers_installed_) {
    early_events_.push_back([this, stream_id] { on_stream_open(stream_id); });
    return;
  }
  if (!Ngtcp2Adapter::is_local_stream(stream_id) && !Ngtcp2Adapter::is_bidi_stream(stream_id)) {
    remote_uni_open_.insert(stream_id);
  }
  if (handlers_.stream_opened) handlers_.stream_opened(stream_id);
}

void Connection::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
  if (!handlers_installed_) {
    // The layer above has not taken the connection yet (the connect callback is still queued): keep the
    // bytes for it rather than losing the peer's first stream data.
    early_events_.push_back([this, stream_id, bytes = std::vector<std::uint8_t>(data.begin(), data.end()), fin] {
      on_stream_data(stream_id, bytes, fin);
    });
    return;
  }
  // ngtcp2 0.12 never closes a peer's unidirectional stream, so its end is counted here: the final
  // byte has arrived (data is delivered in order).
  if (fin) retire_remote_uni(stream_id);
  if (handlers_.stream_data) {
    handlers_.stream_data(stream_id, data, fin);
  } else {
    // Nobody reads: keep the flow-control windows open so the peer is not stalled by our absence.
    adapter_->extend_stream(stream_id, data.size());
  }
}

void Connection::on_stream_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) {
  auto it = send_streams_.find(stream_id);
  if (it == send_streams_.end()) return;
  SendStream& s = it->second;
  release_send_bytes(s, offset + length);
  // Release whole chunks that are fully acknowledged.
  while (!s.chunks.empty() && s.base + s.chunks.front().size() <= s.acked) {
    s.base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  if (handlers_.stream_writable) handlers_.stream_writable(stream_id);
}

void Connection::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error) {
  if (!handlers_installed_) {
    early_events_.push_back([this, stream_id, app_error] { on_stream_reset(stream_id, app_error); });
    return;
  }
  retire_remote_uni(stream_id);
  if (handlers_.stream_reset) handlers_.stream_reset(stream_id, app_error);
}

void Connection::on_stop_sending(std::int64_t stream_id, std::uint64_t app_error) {
  auto it = send_streams_.find(stream_id);
  if (it != send_streams_.end()) {
    it->second.failure = WriteError::stopped(app_error);
    it->second.shut = true;
  }
  if (handlers_.stop_sending) handlers_.stop_sending(stream_id, app_error);
}

void Connection::on_stream_close(std::int64_t stream_id, std::optional<std::uint64_t> app_error) {
  retire_remote_uni(stream_id);
  auto it = send_streams_.find(stream_id);
  if (it != send_streams_.end()) {
    lost_stream_packets_ += adapter_->stream_loss_count(stream_id);
    release_send_bytes(it->second, it->second.end);
    send_streams_.erase(it);
    // A sending side that closes with an error code was stopped (the peer's STOP_SENDING is answered
    // by the transport with a reset): tell the layer above, which may be waiting on the stream.
    if (app_error && handlers_.stop_sending) handlers_.stop_sending(stream_id, *app_error);
  }
  if (handlers_.stream_closed) handlers_.stream_closed(stream_id);
}

void Connection::on_stream_credit(std::int64_t stream_id) {
  auto it = send_streams_.find(stream_id);
  if (it == send_streams_.end() || !it->second.blocked) return;
  it->second.blocked = false;
  ready_.push(stream_id, it->second.priority);
  schedule_flush();
}

void Connection::on_local_streams_available(bool) {
  if (pending_opens_.empty()) return;
  runtime_->post([self = shared_from_this()] { self->retry_pending_opens(); });
}

void Connection::on_datagram(std::span<const std::uint8_t> data) {
  if (!handlers_installed_) {
    early_events_.push_back([this, bytes = std::vector<std::uint8_t>(data.begin(), data.end())] { on_datagram(bytes); });
    return;
  }
  if (handlers_.datagram) handlers_.datagram(data);
}

void Connection::on_datagram_lost() { ++lost_datagrams_; }

}  // namespace brenn::common::quic
