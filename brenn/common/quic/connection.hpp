// A client QUIC connection on a pool runtime: one UDP socket, the protocol state (behind the ngtcp2
// adapter), a timer, streams with their send buffers and receive flow control, and DATAGRAM frames.
//
// Threading: everything runs on the runtime's thread, which holds the transport lock while it works on the
// protocol state. The members marked "any thread" may be called from other threads; they queue their work
// through Runtime::post, except that send_datagram writes its packet itself when it finds the transport
// lock free and nothing queued ahead of it (the thread that sends voice spares the runtime a wake-up).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/quic/ngtcp2_adapter.hpp"
#include "brenn/common/quic/refused_ports.hpp"
#include "brenn/common/quic/runtime.hpp"
#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {

struct UdpCounters {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
};

struct ConnectionStats {
  std::uint64_t rtt_secs = 0;
  std::uint32_t rtt_nanos = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t sent_packets = 0;
  UdpCounters udp_tx;
  UdpCounters udp_rx;
};

struct SendDatagramError {
  enum class Kind { UnsupportedByPeer, TooLarge, ConnectionLost };
  Kind kind = Kind::ConnectionLost;
  std::string display() const;
};

// What the layer above hears from a connection; every callback runs on the runtime's thread.
struct ConnectionHandlers {
  std::function<void(std::int64_t stream_id)> stream_opened;  // by the peer
  std::function<void(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin)> stream_data;
  std::function<void(std::int64_t stream_id, std::uint64_t code)> stream_reset;
  std::function<void(std::int64_t stream_id, std::uint64_t code)> stop_sending;
  std::function<void(std::int64_t stream_id)> stream_writable;  // buffered data was acknowledged
  std::function<void(std::span<const std::uint8_t> data)> datagram;
  std::function<void(const ConnectionError& error)> closed;
  std::function<void(std::int64_t stream_id)> stream_closed;  // the transport has released the stream
};

class Connection : public std::enable_shared_from_this<Connection>, public RuntimeResident, private AdapterEvents {
 public:
  using HandshakeCallback = std::function<void(VoidResult<ConnectError>)>;

  // Binds a UDP socket of the remote's family and prepares the protocol state. Runtime thread.
  static Result<std::shared_ptr<Connection>, ConnectError> create(std::shared_ptr<Runtime> runtime,
                                                                 const std::string& server_name,
                                                                 const SocketAddress& remote,
                                                                 std::shared_ptr<const tls::ClientConfig> tls);
  ~Connection() override;

  // Starts the handshake; done runs once, with success or the connect error. Runtime thread.
  void start(HandshakeCallback done);
  // Installs the handlers of the layer above. Runtime thread.
  void set_handlers(ConnectionHandlers handlers);

  // Opens a stream of the client's own, waiting while the peer's stream limit is reached. Runtime thread.
  void open_stream(bool bidi, std::function<void(Result<std::int64_t, ConnectionError>)> done);
  // Queues bytes (copied) on a stream, optionally finishing it. Runtime thread.
  VoidResult<WriteError> write(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  // Bytes written to the stream and not yet acknowledged by the peer.
  std::uint64_t unacked_bytes(std::int64_t stream_id) const;
  // Whether every byte written to the streams has been acknowledged and every finish sent, streams that
  // were stopped or reset aside (nothing more of those is delivered). True once the connection is closed.
  // Runtime thread.
  bool sends_settled() const;
  // Bytes the transport holds for all streams (written, not yet acknowledged), and what the send window
  // (TransportConfig::send_window) still takes. Writers wait for stream_writable while it is full.
  std::uint64_t send_buffered() const { return send_buffered_; }
  std::uint64_t send_window_free() const;
  // Whether the stream's sending side is still held by the transport (opened and not yet released).
  bool has_send_state(std::int64_t stream_id) const { return send_streams_.count(stream_id) != 0; }
  // Orders our sends: streams of higher priority go first, streams of equal priority take turns, one
  // packet each. Streams start at priority 0. Runtime thread.
  void set_stream_priority(std::int64_t stream_id, std::int32_t priority);
  // Ends the sending side abruptly (RESET_STREAM) / asks the peer to stop sending (STOP_SENDING).
  void reset_stream(std::int64_t stream_id, std::uint64_t code);
  void stop_sending(std::int64_t stream_id, std::uint64_t code);
  // The application has consumed n received bytes of the stream: extends the flow-control windows.
  void consume(std::int64_t stream_id, std::uint64_t n);
  // How many unidirectional streams the peer may have open at once. A higher limit is announced at once;
  // a lower one by withholding the credit of the peer's next closing streams. Any thread.
  void set_remote_uni_limit(std::uint32_t limit);

  // Sends one DATAGRAM frame: at once on the calling thread when the transport is free and nothing waits
  // ahead of it, else queued for the runtime's thread. Any thread.
  VoidResult<SendDatagramError> send_datagram(std::span<const std::uint8_t> data);
  // Largest datagram payload the connection accepts now; nullopt when the peer takes none. Any thread.
  std::optional<std::size_t> max_datagram_size() const;
  // Closes with an application error code and reason. Any thread; later calls do nothing.
  void close(std::uint64_t code, std::string reason);
  // Drops the connection without telling the peer (a connect race's losers). Runtime thread.
  void abort();
  // Any thread. The UDP counters are exact; the transport's figures (round trip, window, losses) are taken
  // at most every 10 ms, so they may lag the last packets by that much.
  ConnectionStats stats() const;
  std::optional<ConnectionError> close_reason() const;  // any thread
  bool is_closed() const;  // any thread
  SocketAddress local_address() const { return local_; }
  SocketAddress remote_address() const { return remote_; }
  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

  void teardown() override;

 private:
  struct SendStream {
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t base = 0;    // stream offset of chunks.front()
    std::uint64_t end = 0;     // stream offset after the last queued byte
    std::uint64_t sent = 0;    // bytes handed to the protocol
    std::uint64_t acked = 0;   // contiguous acknowledged offset
    bool fin = false;          // finish requested
    bool fin_sent = false;
    bool blocked = false;      // waiting for flow-control credit
    bool shut = false;         // the sending side is gone (reset, stop sending, closed)
    std::int32_t priority = 0;
    std::optional<WriteError> failure;
  };

  Connection(std::shared_ptr<Runtime> runtime, std::string server_name, SocketAddress remote);

  // AdapterEvents
  void on_handshake_completed() override;
  void on_stream_open(std::int64_t stream_id) override;
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) override;
  void on_stream_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error) override;
  void on_stop_sending(std::int64_t stream_id, std::uint64_t app_error) override;
  void on_stream_close(std::int64_t stream_id, std::optional<std::uint64_t> app_error) override;
  void on_stream_credit(std::int64_t stream_id) override;
  void on_local_streams_available(bool bidi) override;
  void on_datagram(std::span<const std::uint8_t> data) override;
  void on_datagram_lost() override;

  void arm_read();
  void on_readable();
  // A port-unreachable error on the socket (a call on any thread that holds the transport lock): ends an
  // established connection when such errors keep coming (RefusedPorts). Transport lock held.
  void note_refused();
  // What a datagram sent on the caller's thread came to: sent, dropped (it can never be sent, or the
  // connection failed), or left for the runtime's thread.
  enum class Direct { Sent, Dropped, Queue };
  Direct send_directly(std::span<const std::uint8_t> data);
  // Why a datagram of this size cannot be sent now, if it cannot. shared_mutex_ held.
  std::optional<SendDatagramError> refuse_datagram(std::size_t size) const;
  // Flushing: one writer per kind of data, each adding to or sending the packet in st.buf.
  enum class Step { Progress, Idle, Stop };  // went on / nothing of this kind now / stop flushing
  struct FlushState {
    std::array<std::uint8_t, TransportConfig::max_mtu> buf;
    std::uint64_t now = 0;
    int packets = 0;
    int unaccepted = 0;  // datagram packets in a row that took no datagram
    bool datagrams_stalled = false;
  };
  void flush();
  void take_queued_datagrams();
  Step write_datagrams(FlushState& st);
  Step write_streams(FlushState& st);
  Step write_control(FlushState& st);
  Step emit_packet(FlushState& st, std::size_t length);
  void schedule_flush();
  bool send_packet(std::span<const std::uint8_t> packet);
  void wait_writable();
  // Moves the timerfd to the transport's deadline. Transport lock held.
  void arm_timer();
  void wait_timer();
  void on_timer();
  void fail(const ConnectionError& error, bool send_close);
  void finish_close(const ConnectionError& error);
  void retry_pending_opens();
  void retire_remote_uni(std::int64_t stream_id);
  void release_send_bytes(SendStream& s, std::uint64_t acked_end);
  void grant_remote_uni();
  // Publishes what other threads read: the datagram size limit whenever it changes, and the transport's
  // figures (round trip, window, losses) at most every kSnapshotIntervalNs unless `force`. Transport lock held.
  void update_snapshot(std::uint64_t now, bool force);
  std::uint64_t now_ns() const;

  std::shared_ptr<Runtime> runtime_;
  std::string server_name_;
  SocketAddress remote_;
  SocketAddress local_;
  std::unique_ptr<asio::ip::udp::socket> socket_;
  // The transport's deadline: a timerfd of the connection's own, so that a thread sending a datagram can
  // move it without the runtime's thread (asio's timers are not thread-safe).
  std::unique_ptr<asio::posix::stream_descriptor> timer_;
  std::uint64_t timer_deadline_ns_ = 0;  // deadline the timer is armed for, 0 when idle
  std::unique_ptr<Ngtcp2Adapter> adapter_;
  HandshakeCallback handshake_done_;
  ConnectionHandlers handlers_;
  bool handlers_installed_ = false;
  std::vector<std::function<void()>> early_events_;  // peer events before set_handlers, in order
  bool started_ = false;
  bool established_ = false;
  int handshake_errno_ = 0;  // the socket error that ended the handshake, if one did
  RefusedPorts refused_;     // transport lock held
  bool finished_ = false;  // closed, failed or torn down; no more I/O
  bool flush_scheduled_ = false;
  bool write_blocked_ = false;  // socket buffer full; waiting for writability
  std::vector<std::uint8_t> pending_packet_;

  std::map<std::int64_t, SendStream> send_streams_;
  std::uint64_t send_buffered_ = 0;  // sum over send_streams_ of end - acked
  // Streams with data or a FIN to send, by priority (highest first), each level in turn order.
  class ReadyStreams {
   public:
    void push(std::int64_t id, std::int32_t priority);  // no-op when already waiting
    std::optional<std::int64_t> front() const;
    void pop(std::int64_t id);
    void rotate(std::int64_t id);  // the front stream goes to the back of its level
    void reprioritise(std::int64_t id, std::int32_t priority);

   private:
    std::map<std::int32_t, std::deque<std::int64_t>, std::greater<>> levels_;
    std::map<std::int64_t, std::int32_t> where_;
  };
  ReadyStreams ready_;
  std::deque<std::pair<bool, std::function<void(Result<std::int64_t, ConnectionError>)>>> pending_opens_;

  // Held by the runtime's thread whenever it works on the protocol state (the adapter, the socket, the
  // timer and the members the datagram writer uses); a thread sending a datagram only tries it and never
  // waits for it. Recursive: the handling of a packet calls back into the connection. Taken before
  // shared_mutex_, never after it.
  mutable std::recursive_mutex transport_mutex_;

  // Shared with other threads.
  mutable std::mutex shared_mutex_;
  std::deque<std::vector<std::uint8_t>> datagram_queue_;
  std::size_t datagram_queue_bytes_ = 0;
  bool datagram_flush_posted_ = false;
  std::optional<ConnectionError> close_reason_;
  std::optional<std::size_t> max_datagram_;
  ConnectionStats snapshot_;
  bool close_requested_ = false;

  // Written under the transport lock, read by stats() on any thread.
  struct LiveCounter {
    std::atomic<std::uint64_t> value{0};
    void add(std::uint64_t n) { value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value.load(std::memory_order_relaxed); }
  };
  LiveCounter tx_datagrams_, tx_bytes_, rx_datagrams_, rx_bytes_;

  // Runtime thread only (the datagram writer reads outgoing_datagrams_ and counts lost datagrams under the
  // transport lock).
  std::deque<std::vector<std::uint8_t>> outgoing_datagrams_;
  std::optional<std::size_t> published_max_datagram_;  // the value last stored in max_datagram_
  std::uint64_t snapshot_ns_ = 0;                       // when snapshot_ was last refreshed
  std::uint64_t lost_datagrams_ = 0;
  std::uint64_t lost_stream_packets_ = 0;
  std::uint64_t congestion_events_ = 0;
  std::uint64_t last_recovery_start_ = 0;
  // The peer's unidirectional streams: those open now, how many have ended, the cumulative stream count
  // announced to the peer, and the concurrency the layer above asks for.
  std::set<std::int64_t> remote_uni_open_;
  std::uint64_t remote_uni_retired_ = 0;
  std::uint64_t remote_uni_granted_ = 0;
  std::uint64_t remote_uni_limit_ = 0;
};

}  // namespace brenn::common::quic
