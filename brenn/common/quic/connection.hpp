// A client QUIC connection on a pool runtime: one UDP socket, the protocol state (behind the ngtcp2
// adapter), a timer, streams with their send buffers and receive flow control, and DATAGRAM frames.
//
// Threading: everything runs on the runtime's thread, which holds the transport lock while it works on the
// protocol state. The members marked "any thread" may be called from other threads; they queue their work
// through Runtime::post, except that send_datagram writes its packet itself when it finds the transport
// lock free and nothing queued ahead of it (the thread that sends voice spares the runtime a wake-up).
//
// How events travel: ngtcp2 reports them to the adapter while it reads a packet or handles a deadline, and
// the adapter to the connection (AdapterEvents, under the transport lock). The connection keeps its own
// books there and then (acknowledged data freed, closed streams dropped, stream credit, losses), so the
// next write already sees them, and queues a record for the layer above (EventQueue). When a turn of the
// runtime's thread at the protocol state ends (after the batch of packets read, the timer, a flush, a
// reset) it lets go of the transport lock, and the queued records go up in order through ConnectionEvents:
// a handler may call back into the connection, and a voice thread's direct datagram send proceeds
// meanwhile. What is queued before the layer above installs itself (set_events) waits for it. The calls
// that are no events (the handshake's outcome, an open_stream's) travel the same way: queued under the
// lock, made after it is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/common/quic/connection_events.hpp"
#include "brenn/common/quic/datagram_fates.hpp"
#include "brenn/common/quic/datagram_outbox.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/quic/ngtcp2_adapter.hpp"
#include "brenn/common/quic/refused_ports.hpp"
#include "brenn/common/quic/remote_uni_credit.hpp"
#include "brenn/common/quic/send_streams.hpp"
#include "brenn/common/quic/stats_snapshot.hpp"
#include "brenn/common/quic/transport_config.hpp"
#include "brenn/common/runtime/runtime.hpp"
#include "brenn/common/runtime/shared_timer.hpp"
#include "brenn/common/runtime/udp_socket.hpp"

namespace brenn::common::quic {

class Connection : public std::enable_shared_from_this<Connection>,
                   private AdapterEvents,
                   private runtime::PollTarget,
                   private runtime::SharedTimer::Client,
                   private runtime::RingReader {
 public:
  using HandshakeCallback = std::function<void(base::VoidResult<ConnectError>)>;
  using OpenDone = std::function<void(base::Result<std::int64_t, ConnectionError>)>;

  // Binds a UDP socket of the remote's family and prepares the protocol state. Runtime thread.
  static base::Result<std::shared_ptr<Connection>, ConnectError> create(std::shared_ptr<runtime::Runtime> runtime,
                                                                        const std::string& server_name,
                                                                        const SocketAddress& remote,
                                                                        std::shared_ptr<const tls::ClientConfig> tls);
  ~Connection() override;

  // Starts the handshake; done runs once, with success or the connect error. Runtime thread.
  void start(HandshakeCallback done) JORV_EXCLUDES(transport_mutex_);
  // Installs the layer above, which hears every event from here on, starting with those that arrived
  // before this call, in their order. The connection keeps it weakly: once it is gone, received stream
  // data is consumed unread. Runtime thread.
  void set_events(std::weak_ptr<ConnectionEvents> events) JORV_EXCLUDES(transport_mutex_);

  // Opens a stream of the client's own, waiting while the peer's stream limit is reached. done runs with the
  // transport lock free, at the latest when the call returns unless the caller is itself being called by the
  // connection (then once it returns). Runtime thread.
  void open_stream(bool bidi, OpenDone done) JORV_EXCLUDES(transport_mutex_);
  // Queues bytes (copied) on a stream, optionally finishing it. Runtime thread.
  base::VoidResult<WriteError> write(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin)
      JORV_EXCLUDES(transport_mutex_);
  // Bytes written to the stream and not yet acknowledged by the peer; also those it never acknowledged
  // before the stream was reset, and, for a stream kept with keep_unacked, after the stream closed.
  std::uint64_t unacked_bytes(std::int64_t stream_id) const;
  // Keeps the stream's unacknowledged bytes known after its sending side is gone (stopped by the peer,
  // reset, closed), for the connection's life. Runtime thread.
  void keep_unacked(std::int64_t stream_id) JORV_EXCLUDES(transport_mutex_);
  // Whether every byte written to the streams has been acknowledged and every finish sent, streams that
  // were stopped or reset aside (nothing more of those is delivered). True once the connection is closed.
  // Runtime thread.
  bool sends_settled() const JORV_EXCLUDES(transport_mutex_);
  // Bytes the transport holds for all streams (written, not yet acknowledged), and what the send window
  // (TransportConfig::send_window) still takes. Writers wait for stream_writable while it is full.
  std::uint64_t send_buffered() const { return send_streams_.buffered(); }
  std::uint64_t send_window_free() const { return send_streams_.window_free(); }
  // Whether the stream's sending side is still held by the transport (opened and not yet released).
  bool has_send_state(std::int64_t stream_id) const { return send_streams_.has(stream_id); }
  // Orders our sends: streams of higher priority go first, streams of equal priority take turns, one
  // packet each. Streams start at priority 0. Runtime thread.
  void set_stream_priority(std::int64_t stream_id, std::int32_t priority);
  // Ends the sending side abruptly (RESET_STREAM) / asks the peer to stop sending (STOP_SENDING).
  void reset_stream(std::int64_t stream_id, std::uint64_t code) JORV_EXCLUDES(transport_mutex_);
  void stop_sending(std::int64_t stream_id, std::uint64_t code) JORV_EXCLUDES(transport_mutex_);
  // The application has consumed n received bytes of the stream: extends the flow-control windows.
  void consume(std::int64_t stream_id, std::uint64_t n) JORV_EXCLUDES(transport_mutex_);
  // How many unidirectional streams the peer may have open at once. A higher limit is announced at once;
  // a lower one by withholding the credit of the peer's next closing streams. Any thread.
  void set_remote_uni_limit(std::uint32_t limit);

  // Sends one DATAGRAM frame: at once on the calling thread when the transport is free and nothing waits
  // ahead of it, else queued for the runtime's thread. Any thread.
  base::VoidResult<SendDatagramError> send_datagram(std::span<const std::uint8_t> data) JORV_EXCLUDES(transport_mutex_);
  // Largest datagram payload the connection accepts now; nullopt when the peer takes none. Any thread.
  std::optional<std::size_t> max_datagram_size() const;
  // Closes with an application error code and reason. Any thread; later calls do nothing.
  void close(std::uint64_t code, std::string reason);
  // Drops the connection without telling the peer (a connect race's losers). Runtime thread.
  void abort() JORV_EXCLUDES(transport_mutex_);
  // Any thread. The UDP counters are exact; the transport's figures (round trip, window, losses) are taken
  // at most every 10 ms, so they may lag the last packets by that much.
  ConnectionStats stats() const;
  std::optional<ConnectionError> close_reason() const;  // any thread
  bool is_closed() const;  // any thread
  SocketAddress local_address() const { return local_; }
  SocketAddress remote_address() const { return remote_; }
  const std::shared_ptr<runtime::Runtime>& runtime() const { return runtime_; }

  // The runtime is ending: drops the socket, the timer and what is pending without calling anyone back.
  void teardown() JORV_EXCLUDES(transport_mutex_);

 private:
  // One piece of the runtime thread's work on the protocol state: holds the transport lock until finish(),
  // which lets go of it and hands the queued calls and events to the layer above.
  class Turn;

  Connection(std::shared_ptr<runtime::Runtime> runtime, std::string server_name, SocketAddress remote);

  // Runs a step that needs the transport lock as one turn. Runtime thread.
  void run_turn(void (Connection::*body)()) JORV_EXCLUDES(transport_mutex_);

  // AdapterEvents: the adapter reports them while it reads a packet or handles a deadline, under the lock.
  void on_handshake_completed() override JORV_REQUIRES(transport_mutex_);
  void on_stream_open(std::int64_t stream_id) override JORV_REQUIRES(transport_mutex_);
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override
      JORV_REQUIRES(transport_mutex_);
  void on_stream_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) override
      JORV_REQUIRES(transport_mutex_);
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error) override JORV_REQUIRES(transport_mutex_);
  void on_stop_sending(std::int64_t stream_id, std::uint64_t app_error) override JORV_REQUIRES(transport_mutex_);
  void on_stream_close(std::int64_t stream_id, std::optional<std::uint64_t> app_error) override
      JORV_REQUIRES(transport_mutex_);
  void on_stream_credit(std::int64_t stream_id) override JORV_REQUIRES(transport_mutex_);
  void on_local_streams_available(bool bidi) override JORV_REQUIRES(transport_mutex_);
  void on_datagram(std::span<const std::uint8_t> data) override JORV_REQUIRES(transport_mutex_);
  void on_datagram_acked(std::uint64_t id) override JORV_REQUIRES(transport_mutex_);
  void on_datagram_lost(std::uint64_t id) override JORV_REQUIRES(transport_mutex_);

  // Hands the queued calls and events to the layer above, transport lock free, until none is left; a call
  // during a delivery (a handler that writes, resets or closes) leaves the new ones to the running one. Off
  // the runtime's thread it posts itself there.
  void deliver_events() JORV_EXCLUDES(transport_mutex_);
  // The same, posted to the runtime's thread.
  void post_delivery();
  // Whether calls or events wait for a delivery.
  bool delivery_due() const JORV_REQUIRES(transport_mutex_);
  // Runs the queued calls (call_above) with the transport lock free, in the order they were queued; a call
  // that throws leaves the ones after it queued.
  void run_calls() JORV_EXCLUDES(transport_mutex_);
  // Queues a call of the layer above that is no event (the handshake's outcome, an open_stream's), for
  // the delivery that follows the turn.
  void call_above(std::function<void()> call) JORV_REQUIRES(transport_mutex_);

  // The runtime's Poller reports the socket's and the timer's readiness (registered once, at start).
  enum PollTag : std::uint32_t { kSocketReady, kTimerReady };
  void on_ready(std::uint32_t tag, bool writable) override JORV_EXCLUDES(transport_mutex_);
  void watch() JORV_REQUIRES(transport_mutex_);
  void unwatch() JORV_REQUIRES(transport_mutex_);
  // The runtime's ReceiveRing hands over the socket's packets; its socket's readiness asks the ring for a
  // round (wake_ring: false when the connection reads its socket itself).
  void on_ring_packets(std::span<const std::span<const std::uint8_t>> packets, int error) override
      JORV_EXCLUDES(transport_mutex_);
  bool wake_ring();
  // Reads the socket itself, where the runtime has no ring.
  void read_packets() JORV_REQUIRES(transport_mutex_);
  // Hands read packets to the transport / deals with an error the socket reported; false once the
  // connection has ended.
  bool take_packets(std::span<const std::span<const std::uint8_t>> packets) JORV_REQUIRES(transport_mutex_);
  bool take_error(int error) JORV_REQUIRES(transport_mutex_);
  // What follows a read: the flush of what the packets call for.
  void after_read() JORV_REQUIRES(transport_mutex_);
  // A port-unreachable error on the socket (a call on any thread that holds the transport lock): ends an
  // established connection when such errors keep coming (RefusedPorts).
  void note_refused() JORV_REQUIRES(transport_mutex_);
  // Sends the keep-alive PINGs a PTO apart while port-unreachable errors run (on), at the
  // keep-alive interval otherwise.
  void probe_refusals(bool on) JORV_REQUIRES(transport_mutex_);
  // What a datagram sent on the caller's thread came to: sent, dropped (it can never be sent, or the
  // connection failed), or left for the runtime's thread.
  enum class Direct { Sent, Dropped, Queue };
  base::Result<Direct, SendDatagramError> send_on_this_thread(std::span<const std::uint8_t> data)
      JORV_REQUIRES(transport_mutex_);
  Direct send_directly(std::span<const std::uint8_t> data) JORV_REQUIRES(transport_mutex_);
  // Flushing: one writer per kind of data, each adding to or sending the packet in st.buf.
  enum class Step { Progress, Idle, Stop };  // went on / nothing of this kind now / stop flushing
  struct FlushState {
    std::span<std::uint8_t> buf;  // where the writers build the next packet: the socket's next slot
    std::uint64_t now = 0;
    int packets = 0;
    int unaccepted = 0;  // datagram packets in a row that took no datagram
    bool datagrams_stalled = false;
  };
  void flush() JORV_REQUIRES(transport_mutex_);
  void scheduled_flush() JORV_REQUIRES(transport_mutex_);
  Step write_datagrams(FlushState& st) JORV_REQUIRES(transport_mutex_);
  Step write_streams(FlushState& st) JORV_REQUIRES(transport_mutex_);
  Step write_control(FlushState& st) JORV_REQUIRES(transport_mutex_);
  Step emit_packet(FlushState& st, std::size_t length) JORV_REQUIRES(transport_mutex_);
  void schedule_flush() JORV_REQUIRES(transport_mutex_);
  void post_scheduled_flush();
  // Whether the scheduled flush goes round the runtime's queue once more, for writes still coming.
  bool flush_waits_for_writes() JORV_REQUIRES(transport_mutex_);
  // Sends one packet now (a close, a datagram on its sender's thread), after the flush's queued packets.
  // False when it waits for writability.
  bool send_packet(std::span<const std::uint8_t> packet) JORV_REQUIRES(transport_mutex_);
  // Sends the packets the flush queued (one system call for all where the kernel allows), or once the
  // socket is writable again (`writable`) those that waited; false when the socket buffer filled up and
  // the rest waits.
  bool send_queued(bool writable = false) JORV_REQUIRES(transport_mutex_);
  // Books a packet's outcome: the UDP counters, and the port-unreachable errors (note_refused).
  void count_sent(runtime::UdpSocket::Sent sent, std::size_t bytes) JORV_REQUIRES(transport_mutex_);
  void wait_writable_from_any_thread() JORV_REQUIRES(transport_mutex_);
  bool write_blocked() const JORV_REQUIRES(transport_mutex_) { return socket_ && socket_->blocked(); }
  void wait_writable() JORV_REQUIRES(transport_mutex_);
  void on_writable() JORV_REQUIRES(transport_mutex_);
  // Moves the timerfd to the transport's deadline when that is earlier than the one armed (Earlier), or
  // whenever it differs (ToDeadline: after a datagram sent on the caller's thread). A connection that
  // carries voice among many hands the deadline to the runtime's SharedTimer instead.
  enum class TimerMove { Earlier, ToDeadline };
  void arm_timer(TimerMove move = TimerMove::Earlier) JORV_REQUIRES(transport_mutex_);
  // Whether the deadlines go to the runtime's SharedTimer now (a member of it, while that is in use and no
  // stream data is in flight).
  bool on_shared_timer() JORV_REQUIRES(transport_mutex_);
  void leave_shared_timer() JORV_REQUIRES(transport_mutex_);
  // SharedTimer::Client: a deadline handed out by the shared timer.
  void on_shared_expiry() override JORV_EXCLUDES(transport_mutex_);
  void on_shared_timer_turn() JORV_REQUIRES(transport_mutex_);
  // arm_timer after packets went out, for a transport whose pending acknowledgement was due to go alone at
  // ack_deadline before them: when they took it along and the timer was set for it, the timer moves on to
  // the next deadline now instead of waking the runtime's thread for nothing (voice every 20 ms takes
  // each acknowledgement before its deadline).
  void arm_timer_after_send(std::uint64_t ack_deadline) JORV_REQUIRES(transport_mutex_);
  void on_timer() JORV_REQUIRES(transport_mutex_);
  void handle_timer() JORV_REQUIRES(transport_mutex_);
  void fail(const ConnectionError& error, bool send_close) JORV_REQUIRES(transport_mutex_);
  // Fails the connection in a turn of its own, posted: for a caller that may be another thread, or a
  // writer in the middle of a flush.
  void fail_later(const ConnectionError& error);
  void fail_in_turn(const ConnectionError& error) JORV_EXCLUDES(transport_mutex_);
  void finish_close(const ConnectionError& error) JORV_REQUIRES(transport_mutex_);
  void close_now(std::uint64_t code, const std::string& reason) JORV_EXCLUDES(transport_mutex_);
  void begin_open(bool bidi, OpenDone done) JORV_REQUIRES(transport_mutex_);
  void retry_pending_opens() JORV_REQUIRES(transport_mutex_);
  void retire_remote_uni(std::int64_t stream_id) JORV_REQUIRES(transport_mutex_);
  // After packets went out at sent_ns (sent: whether any did): the pacing both send paths share. The
  // transport marks when the next packet may go, a few microseconds on for small packets, and counts a mark
  // less than kPacingToleranceNs ahead as passed. Such a mark, or one already due, is handled here instead
  // of by a timer that would fire at once (a wake-up and a re-arm of the timerfd). With PacingOnly, nothing is
  // handled when another deadline is due as well: the timer brings that to the runtime's thread.
  enum class Deadlines { Leave, PacingOnly, All };
  enum class Paced { Waits, Handled, OthersDue };  // nothing due now / only the pacing mark was / more was
  base::Result<Paced, ConnectionError> after_packet_sent(std::uint64_t sent_ns, bool sent, Deadlines handle)
      JORV_REQUIRES(transport_mutex_);
  void apply_remote_uni_limit(std::uint32_t limit) JORV_EXCLUDES(transport_mutex_);
  void grant_remote_uni() JORV_REQUIRES(transport_mutex_);
  // Publishes what other threads read: the datagram size limit whenever it changes, and the transport's
  // figures (round trip, window, losses) at most every StatsSnapshot::kIntervalNs unless `force`.
  void update_snapshot(std::uint64_t now, bool force) JORV_REQUIRES(transport_mutex_);
  std::uint64_t now_ns() const;

  // Held by the runtime's thread whenever it works on the protocol state (the adapter, the socket, the
  // timer and the members the datagram writer uses), through a Turn; a thread sending a datagram only
  // tries it and never waits for it. Taken once: what runs under it calls nothing that takes it again
  // (the steps that need it say so), and no call of the layer above runs while it is held. Taken before
  // the locks of outbox_ and stats_, never after them.
  mutable base::Mutex transport_mutex_ JORV_ACQUIRED_BEFORE(outbox_.mutex_, stats_.mutex_);

  std::shared_ptr<runtime::Runtime> runtime_;
  std::string server_name_;
  SocketAddress remote_;
  SocketAddress local_;
  std::unique_ptr<runtime::UdpSocket> socket_ JORV_GUARDED_BY(transport_mutex_);
  // The transport's deadline: a timerfd of the connection's own, so that a thread sending a datagram can
  // move it without the runtime's thread (asio's timers are not thread-safe).
  runtime::OwnedFd timer_ JORV_GUARDED_BY(transport_mutex_);
  // The registrations of the socket and the timer in the runtime's Poller (0: none); whether the socket's
  // writability is watched (only while a packet waits for it: a UDP socket reports writability each time
  // the kernel frees a packet it sent).
  runtime::Poller::Key socket_key_ JORV_GUARDED_BY(transport_mutex_) = 0;
  // The socket's registration in the runtime's ReceiveRing, which reads it (0: none, the connection reads
  // its socket itself). The runtime's thread only (its turns set it, and its readiness reports read it).
  runtime::ReceiveRing::Key ring_key_ = 0;
  runtime::Poller::Key timer_key_ JORV_GUARDED_BY(transport_mutex_) = 0;
  bool watching_writes_ JORV_GUARDED_BY(transport_mutex_) = false;
  // The transport's deadline the timer is armed for (it fires up to a grid step later, see arm_timer), 0
  // when idle.
  std::uint64_t timer_deadline_ns_ JORV_GUARDED_BY(transport_mutex_) = 0;
  // When a datagram last went out on the caller's thread (send_directly).
  std::uint64_t voice_sent_ns_ JORV_GUARDED_BY(transport_mutex_) = 0;
  // Its place in the runtime's SharedTimer, once it sent voice on the caller's thread (null: none, or not
  // since it left).
  std::shared_ptr<runtime::SharedTimer::Member> shared_timer_ JORV_GUARDED_BY(transport_mutex_);
  // When packets were last read.
  std::uint64_t read_ns_ JORV_GUARDED_BY(transport_mutex_) = 0;
  std::unique_ptr<Ngtcp2Adapter> adapter_ JORV_GUARDED_BY(transport_mutex_);
  HandshakeCallback handshake_done_ JORV_GUARDED_BY(transport_mutex_);
  // The events for the layer above: pushed under the transport lock (also by a thread sending a datagram
  // directly), taken under it by deliver_events.
  EventQueue events_ JORV_GUARDED_BY(transport_mutex_);
  // The calls of the layer above that are no events, made in the order queued, before the events that
  // wait with them: an open that failed is heard before the connection's end. Handed over by the same
  // delivery as the events, but kept apart from them: they wait for no listener (the handshake's outcome
  // comes before the layer above installs itself, an open's failure after an abort dropped it).
  std::vector<std::function<void()>> calls_ JORV_GUARDED_BY(transport_mutex_);
  bool delivering_ = false;             // runtime thread
  std::vector<ConnectionEvent> batch_;  // the records being delivered; runtime thread
  bool established_ JORV_GUARDED_BY(transport_mutex_) = false;
  // Whether a packet of the server has authenticated yet.
  bool heard_ JORV_GUARDED_BY(transport_mutex_) = false;
  // The socket error that ended the handshake, if one did.
  int handshake_errno_ JORV_GUARDED_BY(transport_mutex_) = 0;
  RefusedPorts refused_ JORV_GUARDED_BY(transport_mutex_);
  bool probing_refusals_ JORV_GUARDED_BY(transport_mutex_) = false;
  bool finished_ JORV_GUARDED_BY(transport_mutex_) = false;  // closed, failed or torn down; no more I/O
  bool flush_scheduled_ JORV_GUARDED_BY(transport_mutex_) = false;
  // Stream writes so far, and the count the scheduled flush saw when it last stepped behind the queue; the
  // rounds it stepped; the bytes written since the last flush.
  std::uint64_t stream_writes_ JORV_GUARDED_BY(transport_mutex_) = 0;
  std::uint64_t writes_seen_ JORV_GUARDED_BY(transport_mutex_) = 0;
  int flush_hops_ JORV_GUARDED_BY(transport_mutex_) = 0;
  std::size_t unflushed_bytes_ JORV_GUARDED_BY(transport_mutex_) = 0;

  // The sending sides of the streams and their turn order: the runtime's thread only (a thread sending a
  // datagram never touches them), which changes them under the transport lock.
  SendStreams send_streams_;
  std::deque<std::pair<bool, OpenDone>> pending_opens_ JORV_GUARDED_BY(transport_mutex_);

  // The datagrams handed in by any thread, the writer's queue (transport lock held), the size limit and the
  // close reason other threads read. Its lock is a leaf: taken after the transport lock, never before it.
  DatagramOutbox outbox_;
  std::atomic<bool> close_requested_{false};  // any thread: close() runs once

  // Counted under the transport lock, read by stats() on any thread (its own lock is a leaf as well).
  StatsSnapshot stats_;
  // What became of the datagrams written into packets: changed under the transport lock, its counts read
  // by stats() on any thread.
  DatagramFates fates_;

  // The peer's unidirectional streams and their credit.
  RemoteUniCredit remote_uni_ JORV_GUARDED_BY(transport_mutex_){TransportConfig::max_remote_uni_streams};
};

}  // namespace brenn::common::quic
