#include "brenn/common/quic/connection.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {
namespace {

constexpr std::size_t kPacketBuffer = TransportConfig::max_mtu;
constexpr int kPacketsPerFlush = 256;
// Reads (of UdpSocket::kReadBatch packets) per wake-up before other work gets its turn.
constexpr int kReadBatchesPerWakeup = 8;
constexpr std::uint64_t kTimerSlackNs = 500'000;
// Deadlines further ahead than kFarDeadlineNs (the keep-alive, the idle time-out) are rounded up to the next
// multiple of kTimerGridNs of the monotonic clock: the keep-alives of quiet connections then fall due
// together, and the runtime's thread wakes once for all of them. Being late by a fraction of a second with
// either is harmless (the keep-alive is a third of the idle time-out).
constexpr std::uint64_t kFarDeadlineNs = 1'000'000'000;
constexpr std::uint64_t kTimerGridNs = 250'000'000;
// A connection that sent a datagram on the caller's thread this recently is taken to carry voice, whose next
// datagram moves the timer anyway (arm_timer).
constexpr std::uint64_t kVoiceGapNs = 100'000'000;
// The transport sends a packet whose pacing time is at most this far ahead.
constexpr std::uint64_t kPacingToleranceNs = 1'000'000;
// Rounds of handling due deadlines in one flush before the rest is left to the timer.
constexpr int kExpiryPassesPerFlush = 2;
// Rounds of the runtime's queue a scheduled flush waits for more stream writes (scheduled_flush).
constexpr int kMaxFlushHops = 32;

ConnectError connect_error_of(const ConnectionError& e) {
  if (e.kind == ConnectionError::Kind::TransportError && e.transport.is_tls_alert()) {
    return ConnectError{ConnectError::TlsHandshake{e.transport.reason}};
  }
  return ConnectError{ConnectError::QuicConnection{e}};
}

using TransportLock = base::MutexLock;

Bytes copy_of(std::span<const std::uint8_t> data) { return data.empty() ? Bytes{} : Bytes::copy_from(data); }

}  // namespace

// The handover is a step of its own (finish), not the destructor's: a handler may throw, and a destructor
// that lets an exception out ends the program when another one unwinds the stack. A turn that ends
// without finish, by an exception on its way up, leaves what it queued to a delivery posted to the
// runtime: nothing runs while the stack unwinds, and nothing queued is lost.
class JORV_SCOPED_CAPABILITY Connection::Turn {
 public:
  explicit Turn(Connection& c) JORV_ACQUIRE(c.transport_mutex_) : c_(c) { c_.transport_mutex_.lock(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() JORV_RELEASE() {
    if (!held_) return;
    const bool due = c_.delivery_due();
    c_.transport_mutex_.unlock();
    try {
      if (due) c_.post_delivery();
    } catch (...) {  // no memory for the post: the next turn hands them over
    }
  }
  // Lets go of the transport lock and hands over what the turn queued. A handler's exception goes on to
  // the caller (the runtime's loop logs it).
  void finish() JORV_RELEASE() {
    const bool due = c_.delivery_due();
    held_ = false;
    c_.transport_mutex_.unlock();
    if (due) c_.deliver_events();
  }

 private:
  Connection& c_;
  bool held_ = true;
};

void Connection::run_turn(void (Connection::*body)()) {
  Turn turn(*this);
  (this->*body)();
  turn.finish();
}

bool Connection::delivery_due() const { return events_.due() || !calls_.empty(); }

void Connection::post_delivery() {
  runtime_->post([self = shared_from_this()] { self->deliver_events(); });
}

Connection::Connection(std::shared_ptr<runtime::Runtime> runtime, std::string server_name, SocketAddress remote)
    : runtime_(std::move(runtime)), server_name_(std::move(server_name)), remote_(remote) {}

Connection::~Connection() = default;

base::Result<std::shared_ptr<Connection>, ConnectError> Connection::create(
    std::shared_ptr<runtime::Runtime> runtime, const std::string& server_name, const SocketAddress& remote,
    std::shared_ptr<const tls::ClientConfig> tls) {
  std::shared_ptr<Connection> c(new Connection(runtime, server_name, remote));
  {
    TransportLock lock(c->transport_mutex_);  // nobody else sees it yet; the analysis wants it all the same
    auto socket = runtime::UdpSocket::open(remote);
    if (!socket.ok()) {
      const int err = socket.error();
      if (err == ENETUNREACH || err == EHOSTUNREACH) return base::Err{ConnectError{ConnectError::Unreachable{}}};
      return base::Err{ConnectError{ConnectError::IO{IoError::from_errno(err)}}};
    }
    c->socket_ = std::move(socket).value();
    c->local_ = c->socket_->local();
    // steady_clock is CLOCK_MONOTONIC: the timer is armed with the transport's own timestamps.
    int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd < 0) return base::Err{ConnectError{ConnectError::IO{IoError::from_errno(errno)}}};
    c->timer_ = runtime::OwnedFd(timer_fd);
    JORV_TRY(auto adapter,
             Ngtcp2Adapter::create_client(c->local_, remote, server_name, std::move(tls), c.get(), c->now_ns()));
    c->adapter_ = std::move(adapter);
  }
  runtime->add_resident(c, [raw = c.get()] { raw->teardown(); });  // runs while the runtime holds c
  return c;
}

std::uint64_t Connection::now_ns() const { return runtime::monotonic_ns(); }

void Connection::start(HandshakeCallback done) {
  Turn turn(*this);
  handshake_done_ = std::move(done);
  watch();
  flush();
  turn.finish();
}

void Connection::set_events(std::weak_ptr<ConnectionEvents> events) {
  Turn turn(*this);
  events_.install(std::move(events));
  turn.finish();  // hands over what arrived between the handshake and this call
}

void Connection::deliver_events() {
  if (!runtime_->in_runtime_thread()) {
    post_delivery();
    return;
  }
  if (delivering_) return;
  const auto self = shared_from_this();  // a handler may drop the last other reference
  delivering_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{delivering_};
  try {
    // A handler may queue calls (an open of its own) and a call may queue events (a write that frees
    // data): both are taken until neither is left.
    for (;;) {
      run_calls();
      deliver_queued(&events_, transport_mutex_, batch_, [this](ConnectionEvent& e) {
        if (auto* data = std::get_if<event::StreamData>(&e)) {
          consume(data->stream_id, data->data.size());  // nobody reads any more: keep the peer's windows open
        }
      });
      TransportLock lock(transport_mutex_);
      if (calls_.empty() && !events_.due()) break;
    }
  } catch (...) {
    // A handler broke an invariant of the layer above: the runtime's loop logs it. The records after it
    // are queued again, and a turn may never come to hand them over (after the connection's end none
    // does): a delivery of their own does.
    post_delivery();
    throw;
  }
}

void Connection::call_above(std::function<void()> call) { calls_.push_back(std::move(call)); }

void Connection::run_calls() {
  std::vector<std::function<void()>> calls;
  for (;;) {
    {
      TransportLock lock(transport_mutex_);
      if (calls_.empty()) return;
      calls.swap(calls_);
    }
    std::size_t next = 0;
    try {
      for (; next < calls.size(); ++next) {
        auto call = std::move(calls[next]);
        call();
      }
    } catch (...) {
      TransportLock lock(transport_mutex_);
      calls_.insert(calls_.begin(), std::make_move_iterator(calls.begin() + static_cast<std::ptrdiff_t>(next) + 1),
                    std::make_move_iterator(calls.end()));
      throw;
    }
    calls.clear();
  }
}

// ---- I/O ----------------------------------------------------------------------------------------------

// Registered once for the connection's life: reading needs no call to arm a wait, nor does the timer
// (setting the timerfd re-arms its report). The socket is watched for writability only while a packet
// waits for it.
void Connection::watch() {
  if (finished_ || !socket_ || !timer_ || socket_key_ != 0) return;
  runtime::Poller& poller = runtime_->poller();
  runtime_->shared_timer().attach(poller);  // once per runtime; without it every connection keeps its own
  // The aliasing pointers: the poller and the ring hold the connection, as a pending wait would.
  const auto self = shared_from_this();
  const std::shared_ptr<runtime::PollTarget> target(self, static_cast<runtime::PollTarget*>(this));
  socket_key_ = poller.add(socket_->fd(), target, kSocketReady);
  if (socket_key_ != 0) timer_key_ = poller.add(timer_.get(), target, kTimerReady);
  // With the runtime's ring, the socket's readiness only says that packets came: the ring reads them, for
  // all the sockets that reported in the wake-up at once. Its receive is armed after the Poller's watch,
  // so it hears of a packet first (a wait queue calls its newest entries first): the ring's round then
  // finds every packet that woke the thread.
  if (runtime::ReceiveRing* ring = timer_key_ != 0 ? runtime_->receive_ring() : nullptr) {
    ring_key_ =
        ring->add(socket_->fd(), std::shared_ptr<runtime::RingReader>(self, static_cast<runtime::RingReader*>(this)));
    if (ring_key_ == 0) poller.remove(std::exchange(timer_key_, 0));
  }
  if (timer_key_ == 0) {
    const int err = errno;
    handshake_errno_ = err;
    finish_close(ConnectionError::of(ConnectionError::Kind::Reset));
  }
}

// Before the socket closes: a receive armed in the ring holds it open.
void Connection::unwatch() {
  runtime::Poller& poller = runtime_->poller();
  if (ring_key_ != 0) {
    if (runtime::ReceiveRing* ring = runtime_->receive_ring()) ring->remove(ring_key_);
  }
  poller.remove(socket_key_);
  poller.remove(timer_key_);
  socket_key_ = timer_key_ = ring_key_ = 0;
  watching_writes_ = false;
}

void Connection::on_ready(std::uint32_t tag, bool writable) {
  if (tag == kSocketReady && !writable && wake_ring()) return;
  // An error pending on the socket (a port-unreachable answer) is reported by the read that follows.
  run_turn(tag == kTimerReady ? &Connection::on_timer
           : writable         ? &Connection::on_writable
                              : &Connection::read_packets);
}

void Connection::on_ring_packets(std::span<const std::span<const std::uint8_t>> packets, int error) {
  Turn turn(*this);
  if (!finished_ && take_packets(packets) && (error == 0 || take_error(error))) after_read();
  turn.finish();
}

bool Connection::wake_ring() {
  runtime::ReceiveRing* ring = ring_key_ != 0 ? runtime_->receive_ring() : nullptr;
  if (ring != nullptr) ring->wake();
  return ring != nullptr;
}

void Connection::read_packets() {
  if (finished_) return;
  const std::span<std::uint8_t> scratch =
      runtime_->receive_scratch(runtime::UdpSocket::kReadBatch * runtime::UdpSocket::kMaxPayload);
  std::array<std::span<const std::uint8_t>, runtime::UdpSocket::kReadBatch> packets;
  bool drained = false;  // a read found the queue empty
  for (int batch = 0; batch < kReadBatchesPerWakeup && !finished_; ++batch) {
    const runtime::UdpSocket::Received got = socket_->receive(scratch, packets);
    if (got.error != 0) {
      if (got.error == EAGAIN || got.error == EWOULDBLOCK) {
        drained = true;
        break;
      }
      if (!take_error(got.error)) return;
      continue;
    }
    if (!take_packets({packets.data(), got.count})) return;
    // A short batch emptied the queue: each packet that arrives later is reported anew, so no call is
    // spent to hear EAGAIN.
    if (got.count < runtime::UdpSocket::kReadBatch) {
      drained = true;
      break;
    }
  }
  if (finished_) return;
  after_read();
  // Packets left in the queue are reported no more (the report is edge-triggered): a turn of its own
  // reads them after the other work that waits.
  if (!drained) runtime_->post([self = shared_from_this()] { self->run_turn(&Connection::read_packets); });
}

bool Connection::take_packets(std::span<const std::span<const std::uint8_t>> packets) {
  if (!packets.empty()) {
    read_ns_ = now_ns();
    runtime_->poller().note_packets(packets.size());
  }
  // Anyone can send datagrams from the server's address: only one that authenticates is the server speaking.
  bool heard = false;
  for (std::size_t i = 0; i < packets.size() && !finished_; ++i) {
    stats_.count_rx(packets[i].size());
    auto r = adapter_->read_packet(packets[i], remote_, now_ns());
    if (!r.ok()) {
      fail(r.error(), true);
      return false;
    }
    heard = heard || adapter_->last_read_authenticated();
  }
  if (heard) {
    heard_ = true;
    if (refused_.running()) {
      refused_.heard();
      probe_refusals(false);
    }
  }
  return !finished_;
}

bool Connection::take_error(int error) {
  // ICMP errors (ECONNREFUSED and the like) are not fatal for QUIC once the server has answered: they
  // may be stale or forged. Before its first packet a refused port means that nothing listens at this
  // address: the handshake ends now, not at its time-out, and the address race goes on without it.
  if (error == ECONNREFUSED && !established_ && !heard_) {
    handshake_errno_ = ECONNREFUSED;
    finish_close(ConnectionError::of(ConnectionError::Kind::Reset));
    return false;
  }
  if (error == ECONNREFUSED) note_refused();
  return !finished_;
}

void Connection::after_read() {
  flush();
  // Acknowledgements that leave nothing in flight cancel the loss-detection deadline the timer is armed for;
  // the keep-alive is all that is left, far ahead. Unless voice moves the timer first, it would wake the
  // runtime's thread for nothing: it is moved now, while the thread is awake anyway.
  if (!finished_ && now_ns() > voice_sent_ns_ + kVoiceGapNs && adapter_->expiry_ns() != UINT64_MAX &&
      adapter_->expiry_ns() > now_ns() + kFarDeadlineNs) {
    arm_timer(TimerMove::ToDeadline);
  }
}

bool Connection::send_packet(std::span<const std::uint8_t> packet) {
  if (!socket_) return false;
  send_queued();  // the packets of the flush under way go first
  const bool waiting = write_blocked();
  const runtime::UdpSocket::Sent sent = socket_->send(packet);
  if (sent == runtime::UdpSocket::Sent::Blocked) {
    if (!waiting) wait_writable_from_any_thread();
    return false;
  }
  count_sent(sent, packet.size());
  return true;
}

bool Connection::send_queued(bool writable) {
  // While packets wait, only the writability they wait for sends them.
  if (!socket_ || socket_->queued() == 0 || (write_blocked() && !writable)) return !write_blocked();
  for (const runtime::UdpSocket::Outcome& o : socket_->send_queued()) count_sent(o.sent, o.bytes);
  if (!socket_ || !socket_->blocked()) return true;
  wait_writable_from_any_thread();
  return false;
}

void Connection::count_sent(runtime::UdpSocket::Sent sent, std::size_t bytes) {
  switch (sent) {
    case runtime::UdpSocket::Sent::Sent:
      stats_.count_tx(bytes);
      if (refused_.wants_send_time()) refused_.sent(now_ns());
      break;
    // A port-unreachable answer to an earlier packet is reported by whichever call comes first.
    case runtime::UdpSocket::Sent::Refused: note_refused(); break;
    // Not an ordinary loss: sent again at the same size it would be refused again, until the idle
    // time-out. The path's size goes down first, and the packets after it fit.
    case runtime::UdpSocket::Sent::TooLarge:
      if (adapter_) adapter_->path_refused(bytes);
      break;
    case runtime::UdpSocket::Sent::Lost:  // the packet is lost; QUIC recovers
    case runtime::UdpSocket::Sent::Blocked: break;
  }
}

void Connection::wait_writable_from_any_thread() {
  if (runtime_->in_runtime_thread()) {
    wait_writable();
  } else {
    runtime_->post([self = shared_from_this()] { self->run_turn(&Connection::wait_writable); });
  }
}

void Connection::note_refused() {
  if (!established_ || finished_ || !adapter_) return;
  if (!refused_.refused(now_ns(), adapter_->pto_ns())) {
    probe_refusals(refused_.running());
    return;
  }
  refused_.heard();  // one ending is enough; later errors start a new run
  // The caller may be the datagram sender's thread, or a writer in the middle of a flush: the runtime's
  // thread ends the connection on its next turn.
  fail_later(ConnectionError::of(ConnectionError::Kind::Reset));
}

void Connection::probe_refusals(bool on) {
  if (on == probing_refusals_ || finished_ || !adapter_) return;
  probing_refusals_ = on;
  // A quiet connection sends a PING only every keep-alive interval, and the transport probes for none
  // of them: while errors run, a PING each PTO shows whether they keep coming.
  adapter_->set_keep_alive(
      on ? adapter_->pto_ns()
         : static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(TransportConfig::keep_alive_interval).count()));
  arm_timer();
}

// Watching writability reports a socket that is writable already at once.
void Connection::wait_writable() {
  if (finished_ || !socket_ || socket_key_ == 0 || watching_writes_) return;
  watching_writes_ = true;
  // Without a descriptor to spare (the process is out of them) nothing would ever send the held packet.
  if (!runtime_->poller().watch_writable(socket_key_)) fail_later(ConnectionError::of(ConnectionError::Kind::Reset));
}

void Connection::on_writable() {
  if (finished_ || !watching_writes_) return;
  watching_writes_ = false;
  if (!send_queued(/*writable=*/true)) return;
  flush();
}

base::Result<Connection::Paced, ConnectionError> Connection::after_packet_sent(std::uint64_t sent_ns, bool sent,
                                                                               Deadlines handle) {
  // The deadlines other than the pacing mark set next.
  const std::uint64_t others = adapter_->expiry_ns();
  // Pacing starts with the first round-trip sample: before it the rate would come from the 333 ms
  // initial estimate and hold the Handshake flight back for tens of milliseconds.
  if (sent && adapter_->has_rtt_sample()) adapter_->update_tx_time(sent_ns);
  if (handle == Deadlines::Leave) return Paced::Waits;
  const std::uint64_t expiry = adapter_->expiry_ns();
  const std::uint64_t now = now_ns();
  if (expiry == UINT64_MAX || expiry > now + kPacingToleranceNs) return Paced::Waits;
  if (handle == Deadlines::PacingOnly && others <= now) return Paced::OthersDue;
  JORV_TRY_VOID(adapter_->handle_expiry(now));
  // Only the pacing mark was due: it is gone and nothing new is to be written.
  if (others > now) return Paced::Handled;
  if (adapter_->expiry_ns() == expiry) return Paced::Waits;  // not due yet: the timer waits for it
  return Paced::OthersDue;
}

void Connection::schedule_flush() {
  if (flush_scheduled_ || finished_) return;
  flush_scheduled_ = true;
  flush_hops_ = 0;
  writes_seen_ = stream_writes_;
  post_scheduled_flush();
}

void Connection::post_scheduled_flush() {
  runtime_->post([self = shared_from_this()] { self->run_turn(&Connection::scheduled_flush); });
}

// Stream writes come one turn of the runtime at a time (a burst of room calls or socket messages is taken
// message by message, each taking the runtime's queue round once): a flush at the first of them would send
// a packet per message. The flush steps behind the work that is queued meanwhile, once at first and then
// for as long as each round brings more writes, until a packet's worth is waiting or kMaxFlushHops rounds
// went by. Each step is a post on the runtime's own thread: no system call, a few microseconds at most.
bool Connection::flush_waits_for_writes() {
  if (flush_hops_ >= kMaxFlushHops || unflushed_bytes_ >= TransportConfig::initial_mtu || outbox_.has_outgoing()) {
    return false;
  }
  if (flush_hops_ > 0 && stream_writes_ == writes_seen_) return false;  // the burst is over
  ++flush_hops_;
  writes_seen_ = stream_writes_;
  return true;
}

void Connection::scheduled_flush() {
  if (flush_waits_for_writes()) {
    post_scheduled_flush();
    return;
  }
  flush_scheduled_ = false;
  flush();
}

// One flush sends what is due, kind by kind: DATAGRAM frames first (voice is time-critical and small),
// then stream data by priority, then whatever the transport itself has to say (ACKs, flow-control
// credit, retransmissions, probes). Each writer either adds to the packet under construction (the next
// writer's call completes it), sends one packet, or has nothing to send now.
void Connection::flush() {
  if (finished_ || !adapter_ || write_blocked()) return;
  const std::uint64_t ack_deadline = adapter_->ack_deadline_ns();
  unflushed_bytes_ = 0;
  outbox_.take_queued();
  // A deadline that after_packet_sent handles sends the writers round once more; one that handling
  // leaves in place waits for the timer.
  for (int pass = 0;; ++pass) {
    FlushState st;
    st.now = now_ns();
    st.buf = socket_->slot();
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
    send_queued();
    const bool last = pass == kExpiryPassesPerFlush || flush_scheduled_ || write_blocked();
    auto paced = after_packet_sent(st.now, st.packets > 0, last ? Deadlines::Leave : Deadlines::All);
    if (!paced.ok()) {
      fail(paced.error(), true);
      return;
    }
    if (*paced != Paced::OthersDue) break;
  }
  arm_timer_after_send(ack_deadline);
  update_snapshot(now_ns(), false);
}

// The flush's packets are queued and go out together: when the batch is full, and at the end of the pass.
Connection::Step Connection::emit_packet(FlushState& st, std::size_t length) {
  ++st.packets;
  if (socket_->queue(length) && !send_queued()) return Step::Stop;
  st.buf = socket_->slot();
  return Step::Progress;
}

Connection::Step Connection::write_datagrams(FlushState& st) {
  if (st.datagrams_stalled || !outbox_.ready(st.now) || !adapter_->handshake_completed()) return Step::Idle;
  // Voice held back: the path proves itself with a probe, which carries the next datagram alone (a probe
  // may exceed the window, so it takes no more of it), or after long enough is taken for gone
  // (datagram_stall.hpp).
  bool probe = false;
  if (DatagramStall& stall = outbox_.stall(); stall.stalled()) {
    if (stall.path_gone(st.now, nanoseconds(TransportConfig::stall_limit))) {
      fail(ConnectionError::of(ConnectionError::Kind::TimedOut), true);
      return Step::Stop;
    }
    if (stall.probe_due(st.now, std::max(adapter_->pto_ns(), nanoseconds(TransportConfig::stall_probe_interval)))) {
      adapter_->request_probe();
      probe = true;
    }
  }
  const bool within_window = adapter_->cwnd_left() > 0;
  auto out = adapter_->write_datagram(st.buf, outbox_.front(), /*more=*/!probe, fates_.next_id(), st.now);
  if (out.datagram_accepted) fates_.sent();
  outbox_.written(out, st.unaccepted, within_window);
  switch (out.status) {
    case Ngtcp2Adapter::WriteStatus::More:
    case Ngtcp2Adapter::WriteStatus::TooLarge: return Step::Progress;
    case Ngtcp2Adapter::WriteStatus::Failed:
      fail(adapter_->error(), true);
      return Step::Stop;
    case Ngtcp2Adapter::WriteStatus::Packet: return emit_packet(st, out.written);
    default:  // congestion-limited: no more datagrams in this flush
      st.datagrams_stalled = true;
      return Step::Idle;
  }
}

Connection::Step Connection::write_streams(FlushState& st) {
  for (;;) {
    auto turn = send_streams_.next();
    if (!turn) return Step::Idle;
    auto out = adapter_->write_stream(st.buf, turn->id, turn->data(), turn->fin, true, st.now);
    send_streams_.written(*turn, out);
    switch (out.status) {
      case Ngtcp2Adapter::WriteStatus::More: return Step::Progress;
      case Ngtcp2Adapter::WriteStatus::Packet: return emit_packet(st, out.written);
      case Ngtcp2Adapter::WriteStatus::StreamBlocked:
      case Ngtcp2Adapter::WriteStatus::StreamShut: continue;  // other streams may still send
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

void Connection::set_stream_priority(std::int64_t stream_id, std::int32_t priority) {
  send_streams_.set_priority(stream_id, priority);
}

bool Connection::on_shared_timer() {
  if (!shared_timer_) return false;
  if (shared_timer_->left.load(std::memory_order_relaxed)) {
    shared_timer_.reset();  // it sent no voice for a while: back to its own timer
    return false;
  }
  // Stream data in flight keeps its deadlines exact (a pacing mark a few milliseconds ahead, its loss
  // detection): on the connection's own timer until the peer has acknowledged it all.
  return send_streams_.buffered() == 0 && runtime_->shared_timer().active();
}

void Connection::leave_shared_timer() {
  if (!shared_timer_) return;
  runtime_->shared_timer().leave(*shared_timer_);
  shared_timer_.reset();
}

void Connection::on_shared_expiry() { run_turn(&Connection::on_shared_timer_turn); }

void Connection::on_shared_timer_turn() {
  if (finished_ || !timer_) return;
  handle_timer();
}

void Connection::arm_timer(TimerMove move) {
  if (finished_ || !timer_) return;
  std::uint64_t expiry = adapter_->expiry_ns();
  // Shared: the deadline as it is (the shared timer moves only for an earlier one), with the voice that
  // keeps the connection a member.
  if (on_shared_timer()) {
    runtime_->shared_timer().set(*shared_timer_, expiry, voice_sent_ns_);
    return;
  }
  if (expiry == UINT64_MAX) return;
  // Moving the deadline costs a system call, and the transport's deadline moves later with nearly every
  // packet (acknowledgement delay, loss detection, keep-alive): for a later deadline the timer armed
  // already is left alone, fires early, finds nothing due and arms for it then (counted as timer_early).
  // Voice is the exception (TimerMove::ToDeadline): each datagram sent sets a loss-detection deadline a
  // little later than the one before, which the peer's acknowledgement cancels again. Left alone, the timer
  // would wake the runtime's thread for nothing once per PTO all the while voice flows.
  // After voice, on a connection that hears from its peer: what arrives until the next datagram wants
  // acknowledging within the acknowledgement delay, and that datagram, due sooner while voice flows, takes
  // the acknowledgements along. Armed for the earliest such deadline now, the reads in between find the
  // timer early enough and leave it alone, and while voice flows it never fires.
  if (move == TimerMove::ToDeadline && now_ns() < read_ns_ + kVoiceGapNs) {
    expiry = std::min(expiry, now_ns() + adapter_->ack_delay_ns());
  }
  const bool later = timer_deadline_ns_ != 0 && timer_deadline_ns_ <= expiry + kTimerSlackNs;
  if (later && (move == TimerMove::Earlier || expiry <= timer_deadline_ns_ + kTimerSlackNs)) return;
  timer_deadline_ns_ = expiry;
  if (expiry > now_ns() + kFarDeadlineNs) expiry = (expiry / kTimerGridNs + 1) * kTimerGridNs;
  itimerspec spec{};
  const std::uint64_t at = std::max<std::uint64_t>(expiry, 1);  // zero would disarm it
  spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000u);
  spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000u);
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Connection::arm_timer_after_send(std::uint64_t ack_deadline) {
  // One call of this thread, where a timer left set for the acknowledgement would cost the runtime's thread
  // a wake-up, its calls and a setting of the timer all the same.
  if (timer_deadline_ns_ == ack_deadline && adapter_->ack_deadline_ns() != ack_deadline) timer_deadline_ns_ = 0;
  arm_timer();
}

// The expired timerfd is never read: its readiness is reported once per expiry, and setting it again
// clears its count. A turn that leaves it unset (no deadline, or a flush held back by a full socket) has
// nothing to disarm.
void Connection::on_timer() {
  if (finished_ || !timer_) return;
  timer_deadline_ns_ = 0;
  handle_timer();
}

void Connection::handle_timer() {
  std::uint64_t now = now_ns();
  stats_.timer_fired();
  if (now < adapter_->expiry_ns()) {
    stats_.timer_early();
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

void Connection::fail_later(const ConnectionError& error) {
  runtime_->post([self = shared_from_this(), error] { self->fail_in_turn(error); });
}

void Connection::fail_in_turn(const ConnectionError& error) {
  Turn turn(*this);
  fail(error, true);
  turn.finish();
}

void Connection::fail(const ConnectionError& error, bool send_close) {
  if (finished_) return;
  if (send_close && adapter_) {
    std::array<std::uint8_t, kPacketBuffer> buf;
    std::size_t n = adapter_->write_close(buf, std::nullopt, now_ns());
    if (n) send_packet({buf.data(), n});
  }
  finish_close(error);
}

void Connection::finish_close(const ConnectionError& error) {
  if (finished_) return;
  finished_ = true;
  outbox_.close(error);
  outbox_.drop_outgoing();
  fates_.end();  // nothing will acknowledge what is still in flight
  update_snapshot(now_ns(), true);
  unwatch();
  leave_shared_timer();
  timer_.reset();
  if (socket_) socket_->close();
  send_streams_.fail_all(error);
  // The layer above hears of it after this turn, with the lock free: the waiting opens fail first, then
  // the handshake's failure or the connection's end, the last thing it hears of the connection.
  for (auto& [bidi, cb] : pending_opens_) call_above([cb = std::move(cb), error] { cb(base::Err{error}); });
  pending_opens_.clear();
  if (!established_) {
    if (auto done = std::move(handshake_done_)) {
      handshake_done_ = nullptr;
      call_above([done = std::move(done),
                  failed = handshake_errno_ ? ConnectError{ConnectError::IO{IoError::from_errno(handshake_errno_)}}
                                            : connect_error_of(error)] { done(base::Err{failed}); });
    }
  } else {
    events_.push(event::Closed{error});
  }
}

void Connection::close(std::uint64_t code, std::string reason) {
  if (close_requested_.exchange(true)) return;
  auto self = shared_from_this();
  bool posted = runtime_->dispatch([self, code, reason = std::move(reason)] { self->close_now(code, reason); });
  if (!posted) outbox_.close_if_open(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
}

void Connection::close_now(std::uint64_t code, const std::string& reason) {
  Turn turn(*this);
  if (!finished_) {
    if (adapter_ && socket_) {
      std::array<std::uint8_t, kPacketBuffer> buf;
      std::size_t n = adapter_->write_close(buf, std::make_pair(code, reason), now_ns());
      if (n) send_packet({buf.data(), n});
    }
    finish_close(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
  }
  turn.finish();
}

void Connection::abort() {
  Turn turn(*this);
  handshake_done_ = nullptr;
  events_.drop();
  finish_close(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
  turn.finish();  // the waiting opens hear that they failed
}

void Connection::teardown() {
  // The runtime is going away: drop everything without calling anyone back.
  Turn turn(*this);
  handshake_done_ = nullptr;
  events_.drop();
  pending_opens_.clear();
  calls_.clear();
  finished_ = true;
  outbox_.close_if_open(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
  fates_.end();
  close_requested_ = true;
  unwatch();
  leave_shared_timer();
  timer_.reset();
  socket_.reset();
  turn.finish();  // nothing is left to hand over
}

bool Connection::is_closed() const { return outbox_.close_reason().has_value(); }

std::optional<ConnectionError> Connection::close_reason() const { return outbox_.close_reason(); }

void Connection::update_snapshot(std::uint64_t now, bool force) {
  if (!adapter_) return;
  std::optional<std::size_t> max_dgram =
      !finished_ && adapter_->handshake_completed() ? adapter_->max_datagram_payload() : std::nullopt;
  if (force || stats_.due(now)) {
    std::uint64_t open_losses = 0;
    const Ngtcp2Adapter& adapter = *adapter_;
    send_streams_.for_each_id([&](std::int64_t id) { open_losses += adapter.stream_loss_count(id); });
    stats_.refresh(now, adapter_->stats(), open_losses);
  }
  outbox_.publish_max_datagram(max_dgram);
}

ConnectionStats Connection::stats() const {
  ConnectionStats s = stats_.read();
  s.datagrams_expired = outbox_.expired();
  s.datagrams_unsent = outbox_.unsent();
  s.datagrams_discarded = outbox_.discarded();
  s.datagrams_acknowledged = fates_.acknowledged_count();
  s.datagrams_lost = fates_.lost_count();
  s.datagrams_in_flight = fates_.in_flight();
  return s;
}

// ---- streams -----------------------------------------------------------------------------------------

void Connection::open_stream(bool bidi, OpenDone done) {
  Turn turn(*this);
  begin_open(bidi, std::move(done));
  turn.finish();
}

void Connection::begin_open(bool bidi, OpenDone done) {
  // The outcome reaches `done` when the turn ends, with the lock free (the caller may write at once).
  if (finished_) {
    const ConnectionError error = close_reason().value_or(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
    call_above([done = std::move(done), error] { done(base::Err{error}); });
    return;
  }
  if (pending_opens_.empty()) {
    auto [status, id] = adapter_->open_stream(bidi);
    if (status == Ngtcp2Adapter::OpenStatus::Opened) {
      send_streams_.open(id);
      call_above([done = std::move(done), id] { done(id); });
      return;
    }
    if (status == Ngtcp2Adapter::OpenStatus::Failed) {
      call_above(
          [done = std::move(done)] { done(base::Err{ConnectionError::of(ConnectionError::Kind::LocallyClosed)}); });
      return;
    }
  }
  pending_opens_.emplace_back(bidi, std::move(done));
}

void Connection::retry_pending_opens() {
  while (!pending_opens_.empty() && !finished_) {
    auto& [bidi, cb] = pending_opens_.front();
    auto [status, id] = adapter_->open_stream(bidi);
    if (status == Ngtcp2Adapter::OpenStatus::Blocked) return;
    auto done = std::move(cb);
    pending_opens_.pop_front();
    if (status == Ngtcp2Adapter::OpenStatus::Opened) {
      send_streams_.open(id);
      call_above([done = std::move(done), id] { done(id); });
    } else {
      call_above(
          [done = std::move(done)] { done(base::Err{ConnectionError::of(ConnectionError::Kind::LocallyClosed)}); });
    }
  }
}

base::VoidResult<WriteError> Connection::write(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
  TransportLock lock(transport_mutex_);
  if (finished_) {
    return base::Err{
        WriteError::lost(close_reason().value_or(ConnectionError::of(ConnectionError::Kind::LocallyClosed)))};
  }
  JORV_TRY_VOID(send_streams_.write(stream_id, data, fin));
  ++stream_writes_;
  unflushed_bytes_ += data.size();
  schedule_flush();
  return base::ok();
}

std::uint64_t Connection::unacked_bytes(std::int64_t stream_id) const { return send_streams_.unacked_bytes(stream_id); }

void Connection::keep_unacked(std::int64_t stream_id) {
  TransportLock lock(transport_mutex_);
  send_streams_.keep_unacked(stream_id);
}

bool Connection::sends_settled() const {
  TransportLock lock(transport_mutex_);
  return finished_ || send_streams_.settled();
}

// Resetting, stopping and consuming report none of the peer's events; the turn hands over any that wait.
void Connection::reset_stream(std::int64_t stream_id, std::uint64_t code) {
  Turn turn(*this);
  if (!finished_) {
    adapter_->shutdown_stream_write(stream_id, code);
    send_streams_.reset(stream_id);
    schedule_flush();
  }
  turn.finish();
}

void Connection::stop_sending(std::int64_t stream_id, std::uint64_t code) {
  Turn turn(*this);
  if (!finished_) {
    adapter_->shutdown_stream_read(stream_id, code);
    schedule_flush();
  }
  turn.finish();
}

void Connection::consume(std::int64_t stream_id, std::uint64_t n) {
  Turn turn(*this);
  if (!finished_ && n != 0) {
    adapter_->extend_stream(stream_id, n);
    schedule_flush();
  }
  turn.finish();
}

void Connection::set_remote_uni_limit(std::uint32_t limit) {
  runtime_->dispatch([self = shared_from_this(), limit] { self->apply_remote_uni_limit(limit); });
}

void Connection::apply_remote_uni_limit(std::uint32_t limit) {
  Turn turn(*this);
  remote_uni_.set_limit(limit);
  grant_remote_uni();
  turn.finish();
}

void Connection::retire_remote_uni(std::int64_t stream_id) {
  if (remote_uni_.ended(stream_id)) grant_remote_uni();
}

void Connection::grant_remote_uni() {
  if (finished_ || !adapter_) return;
  const std::uint64_t extra = remote_uni_.take_grant();
  if (extra == 0) return;
  adapter_->extend_remote_streams(false, extra);
  schedule_flush();
}

// ---- datagrams ---------------------------------------------------------------------------------------

std::optional<std::size_t> Connection::max_datagram_size() const { return outbox_.max_datagram(); }

base::VoidResult<SendDatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
  // Off the runtime's thread the datagram is written and sent here when the transport is free: the runtime
  // need not wake for it. On the runtime's thread the caller may be inside the transport's own packet
  // handling, which must not be re-entered: it queues.
  if (!runtime_->in_runtime_thread() && transport_mutex_.try_lock()) {
    auto direct = send_on_this_thread(data);
    transport_mutex_.unlock();
    if (!direct.ok()) return base::Err{std::move(direct).error()};
    if (*direct != Direct::Queue) return base::ok();
  }
  JORV_TRY(const bool post, outbox_.push(data, now_ns()));
  if (post) runtime_->post([self = shared_from_this()] { self->run_turn(&Connection::flush); });
  return base::ok();
}

base::Result<Connection::Direct, SendDatagramError> Connection::send_on_this_thread(
    std::span<const std::uint8_t> data) {
  JORV_TRY(const bool queued, outbox_.queued_ahead(data.size()));
  const Direct direct = queued ? Direct::Queue : send_directly(data);
  // Writing reports none of the peer's events; should the transport ever queue one here, the runtime's
  // thread hands it over, as the layer above expects.
  if (delivery_due()) post_delivery();
  return direct;
}

// Transport lock held, off the runtime's thread. Only the plain case is handled here: an established
// connection with no datagram waiting and its socket writable. The transport writes one packet (with any
// acknowledgement that is due); everything else, and a datagram the congestion window or pacing holds
// back, goes to the runtime's thread. Writing a packet reports no stream or peer events (those come from
// reading packets and from the timer), so no handler of the layer above runs on this thread.
Connection::Direct Connection::send_directly(std::span<const std::uint8_t> data) {
  if (finished_ || !established_ || write_blocked() || outbox_.has_outgoing() || !adapter_ ||
      !adapter_->handshake_completed()) {
    return Direct::Queue;
  }
  std::array<std::uint8_t, kPacketBuffer> buf;
  const std::uint64_t now = now_ns();
  auto out = adapter_->write_datagram(buf, data, false, fates_.next_id(), now);
  if (out.datagram_accepted) fates_.sent();
  switch (out.status) {
    case Ngtcp2Adapter::WriteStatus::Packet: {
      send_packet({buf.data(), out.written});
      if (auto paced = after_packet_sent(now, true, Deadlines::PacingOnly); !paced.ok()) {
        fail_later(paced.error());
        return Direct::Dropped;
      }
      voice_sent_ns_ = now;
      if (!shared_timer_ || shared_timer_->left.load(std::memory_order_relaxed)) {
        const std::shared_ptr<runtime::SharedTimer::Client> client(shared_from_this(),
                                                                   static_cast<runtime::SharedTimer::Client*>(this));
        shared_timer_ = runtime_->shared_timer().join(client, now);
      }
      arm_timer(TimerMove::ToDeadline);
      return out.datagram_accepted ? Direct::Sent : Direct::Queue;
    }
    case Ngtcp2Adapter::WriteStatus::TooLarge: return Direct::Dropped;  // as the runtime's writer does
    case Ngtcp2Adapter::WriteStatus::Failed:
      // The failure is the runtime's to report: closing calls the layer above.
      fail_later(adapter_->error());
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
    // Heard when the turn ends, as a failed handshake is: a connection that ended meanwhile (later in the
    // same batch of packets) has its close reason set by then.
    call_above([done = std::move(done), this] {
      if (auto reason = close_reason()) {
        done(base::Err{connect_error_of(*reason)});
        return;
      }
      done(base::ok());
    });
  }
}

void Connection::on_stream_open(std::int64_t stream_id) {
  if (!Ngtcp2Adapter::is_local_stream(stream_id) && !Ngtcp2Adapter::is_bidi_stream(stream_id)) {
    remote_uni_.opened(stream_id);
  }
  events_.push(event::StreamOpened{stream_id});
}

void Connection::on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) {
  // A peer's unidirectional stream has ended once its final byte arrives (data is delivered in order);
  // the close the library reports after it is the same end, counted once (RemoteUniCredit).
  if (fin) retire_remote_uni(stream_id);
  // The one copy out of the transport's buffer: the layer above keeps this value.
  events_.push(event::StreamData{stream_id, copy_of(data), fin});
}

void Connection::on_stream_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) {
  if (send_streams_.acked(stream_id, offset, length)) events_.push(event::StreamWritable{stream_id});
}

void Connection::on_stream_reset(std::int64_t stream_id, std::uint64_t app_error) {
  retire_remote_uni(stream_id);
  events_.push(event::StreamReset{stream_id, app_error});
}

void Connection::on_stop_sending(std::int64_t stream_id, std::uint64_t app_error) {
  send_streams_.stopped(stream_id, app_error);
  events_.push(event::StreamStopped{stream_id, app_error});
}

void Connection::on_stream_close(std::int64_t stream_id, std::optional<std::uint64_t> app_error) {
  retire_remote_uni(stream_id);
  if (send_streams_.has(stream_id)) {
    stats_.lost_stream_packets(adapter_->stream_loss_count(stream_id));
    send_streams_.closed(stream_id);
    // A sending side that closes with an error code was stopped (the peer's STOP_SENDING is answered
    // by the transport with a reset): tell the layer above, which may be waiting on the stream.
    if (app_error) events_.push(event::StreamStopped{stream_id, *app_error});
  }
  events_.push(event::StreamClosed{stream_id});
}

void Connection::on_stream_credit(std::int64_t stream_id) {
  if (send_streams_.credited(stream_id)) schedule_flush();
}

void Connection::on_local_streams_available(bool) {
  if (pending_opens_.empty()) return;
  runtime_->post([self = shared_from_this()] { self->run_turn(&Connection::retry_pending_opens); });
}

void Connection::on_datagram(std::span<const std::uint8_t> data) { events_.push(event::Datagram{copy_of(data)}); }

void Connection::on_datagram_acked(std::uint64_t id) { fates_.acknowledged(id); }

void Connection::on_datagram_lost(std::uint64_t id) {
  stats_.lost_datagram();
  fates_.lost(id);
}

}  // namespace brenn::common::quic
