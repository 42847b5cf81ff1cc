// The one place that speaks the ngtcp2 API. Everything above it works with plain C++ types, so a later
// ngtcp2 can replace this file alone. An adapter is used on one thread only.
//
// Written against ngtcp2 1.11 (Debian 13's source, compiled into the module: cmake/Ngtcp2.cmake) and its
// stable API. What shows above this file of the library's ways:
// - stream credit for the peer is handed out only when asked: the adapter gives back a closed bidirectional
//   stream's credit itself, and the connection counts the ends of the peer's unidirectional streams
//   (RemoteUniCredit);
// - a packet that carries only DATAGRAM frames elicits probes and is declared lost like any other, and a
//   run of packets that carry only acknowledgements gets a PING added; but once the congestion window is
//   full of packets a silent path lost, it sends only acknowledgements and probes, whose time-out doubles
//   with each unanswered one, so voice could stay held back for seconds after the path heals. Its API
//   has no call that sends a probe now: request_probe() reaches into the library's state
//   (cmake/ngtcp2/probe.c, pinned to this source), for DatagramStall;
// - acknowledgements go with the next packet that carries data (write_stream, write_datagram, through
//   the same file) or alone once they waited nearly max_ack_delay: the build replaces the library's
//   acknowledgement delay, an eighth of the round trip, with that (cmake/ngtcp2/probe.c says why);
// - acknowledgements a path lost are not sent again until a new ack-eliciting packet arrives, so a server
//   whose window is full of packets we did receive waits for its backed-off PTO to hear of them.
//   Once the server acknowledges our packets again after a silence, the adapter makes the library
//   acknowledge everything again (jorv_ngtcp2_conn_ack_again in the same file), with an ack-eliciting
//   packet, until the server acknowledges a packet that carried it;
// - the connection's figures hold no count of congestion events: StatsSnapshot counts the changes of the
//   slow-start threshold and the cuts of the window;
// - path MTU discovery only ever raises the packets' size, and knows no black hole: a path whose MTU
//   shrinks loses every larger packet again and again until the idle time-out. The adapter hears each
//   packet's fate with its size, lowers the path's size when PathMtu finds a black hole or the kernel
//   refuses a send as too large, and starts discovery again (the same file: the library's congestion
//   controller calls, the path's size, its PMTUD state).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/quic/path_mtu.hpp"
#include "brenn/common/runtime/socket_address.hpp"
#include "brenn/common/tls/client_config.hpp"

namespace brenn::common::quic {

using runtime::SocketAddress;

// Events the adapter reports while it processes packets or timers, or closes a stream on request. The
// connection implements them: it keeps its own books at once and queues what the layer above hears
// (connection_events.hpp), so nothing above the transport runs inside ngtcp2's callbacks.
class AdapterEvents {
 public:
  virtual ~AdapterEvents() = default;
  // The handshake is confirmed (HANDSHAKE_DONE received): from here on, closes travel in 1-RTT packets.
  virtual void on_handshake_completed() = 0;
  virtual void on_stream_open(std::int64_t stream_id) = 0;  // opened by the peer
  virtual void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void on_stream_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) = 0;
  virtual void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error) = 0;
  virtual void on_stop_sending(std::int64_t stream_id, std::uint64_t app_error) = 0;
  virtual void on_stream_close(std::int64_t stream_id, std::optional<std::uint64_t> app_error) = 0;
  virtual void on_stream_credit(std::int64_t stream_id) = 0;
  virtual void on_local_streams_available(bool bidi) = 0;
  virtual void on_datagram(std::span<const std::uint8_t> data) = 0;
  // A datagram written with this id went in a packet the peer acknowledged, or one declared lost (or
  // given up at a probe time-out). Either may come for an id whose fate was told already: a packet declared
  // lost can be acknowledged after all.
  virtual void on_datagram_acked(std::uint64_t id) = 0;
  virtual void on_datagram_lost(std::uint64_t id) = 0;
};

struct AdapterStats {
  std::uint64_t smoothed_rtt_ns = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t ssthresh = UINT64_MAX;  // the slow-start threshold; UINT64_MAX until a congestion event
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t path_returns = 0;  // Ngtcp2Adapter::path_returns
};

class Ngtcp2Adapter {
 public:
  // Outcome of one packet-writing call.
  enum class WriteStatus {
    Packet,         // a packet of `written` bytes is ready (stream data may have been consumed)
    More,           // data was added to the packet under construction; call again to fill or finish it
    Nothing,        // nothing to send now (congestion or nothing pending)
    StreamBlocked,  // the stream has no flow-control credit; try other data
    StreamShut,     // the stream can no longer send
    TooLarge,       // the datagram can never fit
    Failed,         // connection error; see error()
  };
  struct WriteOutcome {
    WriteStatus status = WriteStatus::Nothing;
    std::size_t written = 0;      // bytes of the packet in the buffer
    std::int64_t consumed = -1;   // stream bytes taken into the packet (-1: none)
    bool datagram_accepted = false;
  };

  static base::Result<std::unique_ptr<Ngtcp2Adapter>, ConnectError> create_client(
      const SocketAddress& local, const SocketAddress& remote, const std::string& server_name,
      std::shared_ptr<const tls::ClientConfig> tls, AdapterEvents* events, std::uint64_t now_ns);
  ~Ngtcp2Adapter();
  Ngtcp2Adapter(const Ngtcp2Adapter&) = delete;
  Ngtcp2Adapter& operator=(const Ngtcp2Adapter&) = delete;

  // Feeds one received UDP payload. An error means the connection is over (see error()); when the
  // outcome asks for it, write_close() produces the CONNECTION_CLOSE to send.
  base::VoidResult<ConnectionError> read_packet(std::span<const std::uint8_t> packet, const SocketAddress& from,
                                                std::uint64_t now_ns);
  // Whether the last packet read authenticated (a payload of it opened with the connection's keys): the
  // peer spoke. Bytes anyone else sends from its address never do.
  bool last_read_authenticated() const { return last_read_authenticated_; }
  base::VoidResult<ConnectionError> handle_expiry(std::uint64_t now_ns);
  std::uint64_t expiry_ns() const;
  // When the pending acknowledgement goes alone unless a packet takes it first (one of the deadlines
  // expiry_ns() is the earliest of); UINT64_MAX when none is pending.
  std::uint64_t ack_deadline_ns() const;
  // How long an acknowledgement of application data may wait for a packet to take it along.
  std::uint64_t ack_delay_ns() const;

  WriteOutcome write_stream(std::span<std::uint8_t> buf, std::int64_t stream_id,
                            std::span<const std::span<const std::uint8_t>> data, bool fin, bool more,
                            std::uint64_t now_ns);
  WriteOutcome write_plain(std::span<std::uint8_t> buf, std::uint64_t now_ns);
  // `id` comes back with the datagram's fate (AdapterEvents::on_datagram_acked, on_datagram_lost).
  WriteOutcome write_datagram(std::span<std::uint8_t> buf, std::span<const std::uint8_t> data, bool more,
                              std::uint64_t id, std::uint64_t now_ns);
  // Writes CONNECTION_CLOSE: the application close when given, else the transport error recorded by a
  // failed read/expiry/write (a TLS alert becomes CRYPTO_ERROR). Returns the packet length (0: none).
  std::size_t write_close(std::span<std::uint8_t> buf, std::optional<std::pair<std::uint64_t, std::string>> app,
                          std::uint64_t now_ns);
  void update_tx_time(std::uint64_t now_ns);
  // Sends a PING once nothing was sent or received for this long (0: never).
  void set_keep_alive(std::uint64_t interval_ns);
  // How often the server acknowledged packets of ours again after a silence (our packets unacknowledged
  // for two PTOs): each time, everything we received went to it again at once.
  std::uint64_t path_returns() const { return path_returns_; }
  // The kernel refused a packet of `size` bytes as too large for the path (EMSGSIZE): a packet of the size
  // in use lowers it to the base at once, and what the refused packets carried goes again in packets
  // that fit; a PMTU probe's refusal is the probe's loss.
  void path_refused(std::size_t size);
  // Makes the next packet a probe, as the PTO does: it may exceed the congestion window and is
  // acknowledged, so the packets before it that the path lost are declared lost (DatagramStall).
  void request_probe();

  // Streams.
  enum class OpenStatus { Opened, Blocked, Failed };
  std::pair<OpenStatus, std::int64_t> open_stream(bool bidi);
  void shutdown_stream_write(std::int64_t stream_id, std::uint64_t app_error);
  void shutdown_stream_read(std::int64_t stream_id, std::uint64_t app_error);
  void extend_stream(std::int64_t stream_id, std::uint64_t n);
  void extend_remote_streams(bool bidi, std::size_t n);
  static bool is_local_stream(std::int64_t stream_id) { return (stream_id & 1) == 0; }  // client-initiated
  static bool is_bidi_stream(std::int64_t stream_id) { return (stream_id & 2) == 0; }

  bool handshake_completed() const;
  // Whether a round-trip time has been measured yet.
  bool has_rtt_sample() const;
  // The PTO of the application data space (without the back-off of unanswered probes).
  std::uint64_t pto_ns() const;
  bool is_closing() const;
  // Largest DATAGRAM payload the peer accepts and a packet can carry; nullopt when the peer takes none.
  std::optional<std::size_t> max_datagram_payload() const;
  std::size_t max_udp_payload() const;
  AdapterStats stats() const;
  // Bytes the congestion window lets the next packets carry (0: only a probe may be sent).
  std::uint64_t cwnd_left() const;
  std::uint64_t stream_loss_count(std::int64_t stream_id) const;

  const ConnectionError& error() const { return error_; }
  // The TLS alert of a failed handshake, 0 when none.
  std::uint8_t tls_alert() const;
  const tls::ClientSession& tls_session() const { return *tls_session_; }

 private:
  Ngtcp2Adapter() = default;
  struct Callbacks;
  ConnectionError classify(int liberr);
  // What a write call's return value `nw` says: a packet (or nothing) of that length, else the status the
  // call's own codes in `known` map to, else a failure whose cause error() gives.
  WriteOutcome outcome_of(std::int64_t nw, WriteOutcome out,
                          std::initializer_list<std::pair<std::int64_t, WriteStatus>> known);
  // The books of acknowledgements both ways, after a packet was written or read.
  void after_write(const WriteOutcome& out, std::uint64_t now_ns);
  void after_read(std::int64_t acked_before, std::uint64_t now_ns);
  // What the packets' fates since the last call ask of the path's size (PathMtu); pto_count_before: the
  // PTOs counted before the timer was handled (SIZE_MAX: no timer).
  void settle_path(std::size_t pto_count_before, std::uint64_t now_ns);
  void fall_back(bool refused);
  static void on_fate(void* self, int lost, std::int64_t pkt_num, std::size_t size);

  void* conn_ = nullptr;  // ngtcp2_conn*
  std::unique_ptr<tls::ClientSession> tls_session_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  // What the library's calls get as their user data: where packets' fates are reported, then this adapter.
  struct UserData;
  std::unique_ptr<UserData> user_data_;
  PathMtu path_mtu_;
  AdapterEvents* events_ = nullptr;
  ConnectionError error_ = ConnectionError::of(ConnectionError::Kind::LocallyClosed);
  int last_liberr_ = 0;
  bool peer_closed_ = false;
  bool last_read_authenticated_ = false;
  // Since when packets of ours in flight wait for the server's acknowledgement (UINT64_MAX: none wait).
  std::uint64_t unacked_since_ns_ = UINT64_MAX;
  // After a silence: everything received is acknowledged again until the server acknowledges a packet
  // numbered this or later (-1: not after a silence).
  std::int64_t ack_again_until_ = -1;
  std::uint64_t path_returns_ = 0;
  std::vector<std::uint8_t> issued_cids_;
  std::unique_ptr<std::uint8_t[]> last_reason_;
};

// Fills `out` from the operating system's random generator; a failed draw is a broken invariant.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace brenn::common::quic
