/*
 * Wraps one ngtcp2 client connection secured by a GnuTLS session. create_client builds the TLS
 * session, callback table, settings, transport parameters and connection; after that, library
 * callbacks find the adapter through UserData or ConnRef and pass stream, datagram and close
 * events to AdapterEvents. Input arrives through read_packet and handle_expiry, and output leaves
 * through write_stream, write_plain, write_datagram and write_close. Negative library codes become
 * a WriteStatus, or a ConnectionError via classify, which also records the last library error for
 * write_close. Alongside this, the adapter tracks how long sent data has gone unacknowledged so it
 * can detect a path returning after silence, and it drives PathMtu through the packet-fate hook
 * and settle_path.
 */
#include "brenn/common/quic/ngtcp2_adapter.hpp"

#include <ngtcp2/jorv_probe.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "base/panic.hpp"
#include "brenn/common/quic/transport_config.hpp"

namespace brenn::common::quic {

// getrandom may return fewer bytes than asked, so the loop continues until the span is full. EINTR
// is retried, and any other failure panics, so the function never returns with the span partly
// filled.
void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::panic("unable to source randomness");
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace {

ngtcp2_conn* as_conn(void* p) { return static_cast<ngtcp2_conn*>(p); }

// Packet payloads whose AEAD tag checked out, on this thread: the decryption callback has no connection to
// tell, and an adapter reads its packets on one thread, so read_packet compares the count around its read.
thread_local std::uint64_t payloads_opened = 0;

// A return value of 0 means the AEAD tag verified. Only those packets raise the per-thread count
// that read_packet compares before and after its read.
int decrypt_counted(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                    const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                    const uint8_t* aad, size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0) ++payloads_opened;
  return rv;
}

// The path only points at the addresses and does not copy them, so it is valid only while both
// SocketAddress objects live. The const_cast is needed because ngtcp2_path holds non-const
// pointers.
ngtcp2_path make_path(const SocketAddress& local, const SocketAddress& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.get()));
  path.local.addrlen = local.length;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.get()));
  path.remote.addrlen = remote.length;
  return path;
}

}  // namespace

// The local and remote copies kept here give create_client's make_path addresses that live as long
// as the adapter. read_packet also takes its local address from here.
struct Ngtcp2Adapter::ConnRef {
  ngtcp2_crypto_conn_ref ref;  // must stay first: GnuTLS's session pointer is read as this
  Ngtcp2Adapter* self;
  SocketAddress local;
  SocketAddress remote;
};

// The packets' fates reach the adapter through the first member (cmake/ngtcp2/probe.c reads it as a
// jorv_ngtcp2_fate_hook); every other call of the library finds the adapter beside it.
struct Ngtcp2Adapter::UserData {
  jorv_ngtcp2_fate_hook hook;
  Ngtcp2Adapter* self;
};

// Each callback recovers the adapter from user_data and forwards the event. Returning 0 lets the
// library continue, and any other value makes the library call fail.
struct Ngtcp2Adapter::Callbacks {
  static Ngtcp2Adapter* self(void* user_data) { return static_cast<UserData*>(user_data)->self; }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return as_conn(reinterpret_cast<ConnRef*>(ref)->self->conn_);
  }
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes({dest, len}); }
  // Only one-byte ids are checked for repeats, against issued_cids_, which also holds the initial
  // source id. The cap of 256 equals the number of distinct one-byte values, so without it the
  // draw loop could never end once all of them were used. The cap applies to every cidlen.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
    auto* a = self(user_data);
    // One-byte ids: draw until the value is not one already issued on this connection.
    if (a->issued_cids_.size() >= 256) return NGTCP2_ERR_CALLBACK_FAILURE;
    std::uint8_t value[NGTCP2_MAX_CIDLEN];
    for (;;) {
      random_bytes({value, cidlen});
      if (cidlen != 1 || std::find(a->issued_cids_.begin(), a->issued_cids_.end(), value[0]) == a->issued_cids_.end()) {
        break;
      }
    }
    // Recording the value keeps later draws from reissuing it.
    if (cidlen == 1) a->issued_cids_.push_back(value[0]);
    ngtcp2_cid_init(cid, value, cidlen);
    // Each new id gets its own random stateless-reset token of the fixed library length.
    random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    self(user_data)->events_->on_handshake_completed();
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                              size_t len, void* user_data, void*) {
    self(user_data)->events_->on_stream_data(stream_id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }
  static int acked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user_data, void*) {
    self(user_data)->events_->on_stream_acked(stream_id, offset, len);
    return 0;
  }
  static int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    self(user_data)->events_->on_stream_open(stream_id);
    return 0;
  }
  static int stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error, void* user_data,
                          void*) {
    auto* a = self(user_data);
    std::optional<std::uint64_t> code;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) code = app_error;
    // Give the peer back the stream credit its closed bidirectional stream used. Unidirectional credit
    // is the connection's to hand out (Connection::set_remote_uni_limit).
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && is_bidi_stream(stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    a->events_->on_stream_close(stream_id, code);
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error, void* user_data, void*) {
    self(user_data)->events_->on_stream_reset(stream_id, app_error);
    return 0;
  }
  static int stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t app_error, void* user_data, void*) {
    self(user_data)->events_->on_stop_sending(stream_id, app_error);
    return 0;
  }
  // Sets error_ and peer_closed_ while the read is still in progress. read_packet tests for this
  // right after ngtcp2_conn_read_pkt returns, whatever that call returned, and classify then
  // returns this stored error instead of reading a CONNECTION_CLOSE.
  static int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    self(user_data)->error_ = ConnectionError::of(ConnectionError::Kind::Reset);
    self(user_data)->peer_closed_ = true;
    return 0;
  }
  static int max_local_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
    self(user_data)->events_->on_local_streams_available(true);
    return 0;
  }
  static int max_local_uni(ngtcp2_conn*, uint64_t, void* user_data) {
    self(user_data)->events_->on_local_streams_available(false);
    return 0;
  }
  static int max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    self(user_data)->events_->on_stream_credit(stream_id);
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
    self(user_data)->events_->on_datagram({data, len});
    return 0;
  }
  static int ack_datagram(ngtcp2_conn*, uint64_t id, void* user_data) {
    self(user_data)->events_->on_datagram_acked(id);
    return 0;
  }
  static int lost_datagram(ngtcp2_conn*, uint64_t id, void* user_data) {
    self(user_data)->events_->on_datagram_lost(id);
    return 0;
  }
};

// The steps run in order: create the TLS session and set it up for QUIC, install ConnRef as the
// session pointer, then create the connection. A TLS failure is reported as
// QuicCipherSuite{false}, and any failure from ngtcp2_conn_client_new as InvalidRemoteAddress with
// an empty detail. On an early return conn_ is still null, which the destructor checks for.
base::Result<std::unique_ptr<Ngtcp2Adapter>, ConnectError> Ngtcp2Adapter::create_client(
    const SocketAddress& local, const SocketAddress& remote, const std::string& server_name,
    std::shared_ptr<const tls::ClientConfig> tls, AdapterEvents* events, std::uint64_t now_ns) {
  std::unique_ptr<Ngtcp2Adapter> a(new Ngtcp2Adapter());
  a->events_ = events;

  auto session = tls::ClientSession::create(std::move(tls), server_name, /*quic=*/true);
  if (!session.ok()) return base::Err{ConnectError{ConnectError::QuicCipherSuite{false}}};
  a->tls_session_ = std::move(session).value();
  gnutls_session_t gs = a->tls_session_->native();
  if (ngtcp2_crypto_gnutls_configure_client_session(gs) != 0) {
    return base::Err{ConnectError{ConnectError::QuicCipherSuite{false}}};
  }
  // The probe hook reads a UserData pointer as a pointer to its first member. That read is valid
  // only for a standard-layout type.
  static_assert(std::is_standard_layout_v<UserData>);
  a->user_data_ = std::make_unique<UserData>(UserData{{&Ngtcp2Adapter::on_fate, a.get()}, a.get()});
  a->conn_ref_ = std::make_unique<ConnRef>();
  a->conn_ref_->ref.get_conn = &Callbacks::get_conn;
  a->conn_ref_->ref.user_data = a.get();
  a->conn_ref_->self = a.get();
  a->conn_ref_->local = local;
  a->conn_ref_->remote = remote;
  // The session pointer is the address of ref, the first member of ConnRef. This is what lets
  // get_conn cast it back to the whole ConnRef.
  gnutls_session_set_ptr(gs, &a->conn_ref_->ref);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  // Only decryption is wrapped, so that read_packet can tell whether a read authenticated any
  // payload.
  cb.decrypt = decrypt_counted;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Callbacks::rand;
  cb.get_new_connection_id = &Callbacks::new_cid;
  cb.handshake_confirmed = &Callbacks::handshake_confirmed;
  cb.recv_stream_data = &Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = &Callbacks::acked;
  cb.stream_open = &Callbacks::stream_open;
  cb.stream_close = &Callbacks::stream_close;
  cb.stream_reset = &Callbacks::stream_reset;
  cb.stream_stop_sending = &Callbacks::stop_sending;
  cb.recv_stateless_reset = &Callbacks::stateless_reset;
  cb.extend_max_local_streams_bidi = &Callbacks::max_local_bidi;
  cb.extend_max_local_streams_uni = &Callbacks::max_local_uni;
  cb.extend_max_stream_data = &Callbacks::max_stream_data;
  cb.recv_datagram = &Callbacks::recv_datagram;
  cb.ack_datagram = &Callbacks::ack_datagram;
  cb.lost_datagram = &Callbacks::lost_datagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(TransportConfig::initial_rtt).count());
  settings.max_tx_udp_payload_size = TransportConfig::max_mtu;
  settings.max_stream_window = TransportConfig::stream_receive_window;
  settings.max_window = TransportConfig::connection_receive_window;
  settings.no_pmtud = 0;
  // Acknowledgements go with the next packet that carries data (write_stream, write_datagram), or alone once
  // they waited nearly max_ack_delay (cmake/ngtcp2/probe.c); every ack_thresh-th packet has one at once.
  settings.ack_thresh = TransportConfig::ack_threshold;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = TransportConfig::max_remote_bidi_streams;
  params.initial_max_streams_uni = TransportConfig::max_remote_uni_streams;
  params.initial_max_stream_data_bidi_local = TransportConfig::stream_receive_window;
  params.initial_max_stream_data_bidi_remote = TransportConfig::stream_receive_window;
  params.initial_max_stream_data_uni = TransportConfig::stream_receive_window;
  params.initial_max_data = TransportConfig::connection_receive_window;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(TransportConfig::max_idle_timeout).count());
  params.max_datagram_frame_size = TransportConfig::max_datagram_frame_size;
  params.max_udp_payload_size = TransportConfig::max_rx_udp_payload;
  params.max_ack_delay = nanoseconds(TransportConfig::max_ack_delay);

  // The destination id is 16 random bytes. The source id is a single random byte, and
  // ngtcp2_cid_init reads cid_length bytes from that byte's address, so cid_length may not exceed
  // 1. The byte is recorded so new_cid never issues it again.
  ngtcp2_cid dcid, scid;
  std::uint8_t dcid_bytes[16];
  random_bytes(dcid_bytes);
  ngtcp2_cid_init(&dcid, dcid_bytes, sizeof dcid_bytes);
  std::uint8_t scid_byte = 0;
  random_bytes({&scid_byte, 1});
  a->issued_cids_.push_back(scid_byte);
  ngtcp2_cid_init(&scid, &scid_byte, TransportConfig::cid_length);

  ngtcp2_path path = make_path(a->conn_ref_->local, a->conn_ref_->remote);
  ngtcp2_conn* conn = nullptr;
  int rc = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  a->user_data_.get());
  if (rc != 0) {
    return base::Err{
        ConnectError{ConnectError::QuicConnect{ConnectRefusal{ConnectRefusal::Kind::InvalidRemoteAddress, ""}}}};
  }
  a->conn_ = conn;
  ngtcp2_conn_set_tls_native_handle(conn, gs);
  // CUBIC (set above) leaves the controller's packet calls free: PathMtu hears each packet's fate there.
  if (!jorv_ngtcp2_conn_watch_fates(conn)) base::panic("ngtcp2: the congestion controller reports packets itself");
  // A PING after this long without traffic (counted once the handshake is confirmed): a quiet connection
  // is not closed by the idle time-out, and a dead server is found by the errors the PINGs draw.
  a->set_keep_alive(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(TransportConfig::keep_alive_interval).count()));
  return a;
}

Ngtcp2Adapter::~Ngtcp2Adapter() {
  // The connection is deleted first because it still refers to the GnuTLS session.
  if (conn_) ngtcp2_conn_del(as_conn(conn_));
  // The TLS session is released after the connection that used it.
  tls_session_.reset();
}

// Records liberr so write_close can choose what to send. On the first DRAINING, the peer's
// CONNECTION_CLOSE is read once, and peer_closed_ makes later calls return the stored error_.
// CLOSING always returns error_. For example, a peer application close with code 5 and reason
// "bye" displays as "closed by peer: bye (code 5)".
ConnectionError Ngtcp2Adapter::classify(int liberr) {
  last_liberr_ = liberr;
  ngtcp2_conn* conn = as_conn(conn_);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      if (peer_closed_ || liberr == NGTCP2_ERR_CLOSING) return error_;
      peer_closed_ = true;
      const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(conn);
      std::string reason(reinterpret_cast<const char*>(cc.reason ? cc.reason : reinterpret_cast<const uint8_t*>("")),
                         cc.reasonlen);
      if (cc.type == NGTCP2_CCERR_TYPE_APPLICATION) {
        return ConnectionError::peer_application(ApplicationClose{cc.error_code, std::move(reason)});
      }
      if (cc.type == NGTCP2_CCERR_TYPE_VERSION_NEGOTIATION) {
        return ConnectionError::of(ConnectionError::Kind::VersionMismatch);
      }
      std::optional<std::uint64_t> frame;
      if (cc.frame_type) frame = cc.frame_type;
      return ConnectionError::peer_transport(TransportError{cc.error_code, frame, std::move(reason)});
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return ConnectionError::of(ConnectionError::Kind::TimedOut);
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      return ConnectionError::of(ConnectionError::Kind::VersionMismatch);
    // The code is 0x100 plus the alert, so alert 42 gives 0x12a. When the library has no alert
    // (0), 80 is used, giving 0x150. A certificate verification message replaces the plain "TLS
    // alert N" reason when there is one.
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = tls_alert();
      if (alert == 0) alert = 80;  // internal_error
      std::string reason = tls_session_->verification_failure();
      if (reason.empty()) reason = "TLS alert " + std::to_string(alert);
      return ConnectionError::local_transport(TransportError{0x100u + alert, std::nullopt, std::move(reason)});
    }
    default: {
      ngtcp2_ccerr cc;
      // ngtcp2_ccerr_set_liberr turns the library error into a transport error code.
      // ngtcp2_strerror supplies the reason text.
      ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
      return ConnectionError::local_transport(TransportError{cc.error_code, std::nullopt, ngtcp2_strerror(liberr)});
    }
  }
}

// The path uses the packet's source address. A Reset set by the stateless-reset callback during
// the read wins over rc. On success, after_read runs, then settle_path with SIZE_MAX, which means
// "no PTO count to compare", so a read never triggers the PTO-only-large case.
base::VoidResult<ConnectionError> Ngtcp2Adapter::read_packet(std::span<const std::uint8_t> packet,
                                                             const SocketAddress& from, std::uint64_t now_ns) {
  ngtcp2_path path = make_path(conn_ref_->local, from);
  ngtcp2_pkt_info pi{};
  const std::uint64_t opened_before = payloads_opened;
  const std::int64_t acked_before = jorv_ngtcp2_conn_largest_acked(as_conn(conn_));
  int rc = ngtcp2_conn_read_pkt(as_conn(conn_), &path, &pi, packet.data(), packet.size(), now_ns);
  last_read_authenticated_ = payloads_opened != opened_before;
  if (peer_closed_ && error_.kind == ConnectionError::Kind::Reset) return base::Err{error_};
  if (rc == 0) {
    after_read(acked_before, now_ns);
    settle_path(SIZE_MAX, now_ns);
    return base::ok();
  }
  error_ = classify(rc);
  return base::Err{error_};
}

base::VoidResult<ConnectionError> Ngtcp2Adapter::handle_expiry(std::uint64_t now_ns) {
  // The PTO count is taken before the expiry is handled, so settle_path can tell whether this
  // expiry fired a PTO.
  const std::size_t pto_count = jorv_ngtcp2_conn_pto_count(as_conn(conn_));
  int rc = ngtcp2_conn_handle_expiry(as_conn(conn_), now_ns);
  if (rc == 0) {
    if (stats().bytes_in_flight == 0) unacked_since_ns_ = UINT64_MAX;  // the loss timer declared it all lost
    settle_path(pto_count, now_ns);
    return base::ok();
  }
  error_ = classify(rc);
  return base::Err{error_};
}

// A server that heard nothing from us for a while (the path lost our packets one way or both) is left with
// a window full of packets whose acknowledgements the path lost too, and sends nothing new until it hears
// of them: the library reports them again only when a new ack-eliciting packet arrives, and the server's
// next probe may be seconds away after a long outage. So the first acknowledgement of ours after such a
// silence tells the path is back: from then on every packet written carries all the ranges again, and the
// first is a probe, which the server acknowledges at once, so that we learn it has heard them; the ranges
// go again with what we send until the server acknowledges a packet sent from that moment on.
void Ngtcp2Adapter::after_read(std::int64_t acked_before, std::uint64_t now_ns) {
  // Example with a PTO of 300 ms: data has been unacknowledged since t = 1000 ms, and an
  // acknowledgement arrives at 1700 ms. That is at least 600 ms, so if the library agrees to
  // resend the ranges, a path return is counted and a probe is requested. ack_again_until_ is set
  // to the next packet number, say 40, and every later read repeats the ranges until the largest
  // acknowledged packet reaches 40.
  ngtcp2_conn* conn = as_conn(conn_);
  const std::int64_t acked = jorv_ngtcp2_conn_largest_acked(conn);
  const bool in_flight = stats().bytes_in_flight > 0;
  if (acked > acked_before) {
    // Two PTOs without an acknowledgement: no ordinary delay of the server's acknowledgements
    // nor a late wake-up of ours comes near it, and the library's own probe went unanswered.
    if (unacked_since_ns_ != UINT64_MAX && now_ns - unacked_since_ns_ >= 2 * pto_ns() &&
        jorv_ngtcp2_conn_ack_again(conn, now_ns)) {
      ++path_returns_;
      ack_again_until_ = jorv_ngtcp2_conn_next_pkt_num(conn);
      request_probe();
    }
    // A new acknowledgement restarts the clock if data is still in flight. So the two-PTO test
    // measures silence since the latest acknowledgement, not since the first packet sent.
    unacked_since_ns_ = in_flight ? now_ns : UINT64_MAX;
  } else if (!in_flight) {
    unacked_since_ns_ = UINT64_MAX;  // what was in flight was declared lost: nothing waits any more
  }
  if (ack_again_until_ < 0) return;
  if (acked >= ack_again_until_) {
    ack_again_until_ = -1;
  } else {
    jorv_ngtcp2_conn_ack_again(conn, now_ns);
  }
}

// Called through the hook, with self taken from the hook's UserData. A nonzero lost reports a loss
// to PathMtu, and zero reports an acknowledgement.
void Ngtcp2Adapter::on_fate(void* self, int lost, std::int64_t pkt_num, std::size_t size) {
  PathMtu& path = static_cast<Ngtcp2Adapter*>(self)->path_mtu_;
  if (lost) {
    path.lost(pkt_num, size);
  } else {
    path.acked(pkt_num, size);
  }
}

void Ngtcp2Adapter::settle_path(std::size_t pto_count_before, std::uint64_t now_ns) {
  ngtcp2_conn* conn = as_conn(conn_);
  // The PTO just fired: the probes it asks for are written next, at the size settled here.
  const bool pto_only_large = pto_count_before != SIZE_MAX && jorv_ngtcp2_conn_pto_count(conn) > pto_count_before &&
                              jorv_ngtcp2_conn_only_larger_in_flight(conn, PathMtu::kBase);
  switch (path_mtu_.settle(pto_only_large, max_udp_payload(), jorv_ngtcp2_conn_searching_path_size(conn), now_ns)) {
    case PathMtu::Step::FallBack: fall_back(/*refused=*/false); break;
    case PathMtu::Step::Search: jorv_ngtcp2_conn_search_path_size(conn); break;
    case PathMtu::Step::None: break;
  }
}

// Lowers the path size to PathMtu::kBase, passing refused to the library as 1 or 0. The next
// packet number is then handed to PathMtu::fell_back.
void Ngtcp2Adapter::fall_back(bool refused) {
  ngtcp2_conn* conn = as_conn(conn_);
  jorv_ngtcp2_conn_lower_path_size(conn, PathMtu::kBase, refused ? 1 : 0);
  path_mtu_.fell_back(jorv_ngtcp2_conn_next_pkt_num(conn));
}

// Only falls back when PathMtu, given the refused size and the current maximum, answers FallBack.
void Ngtcp2Adapter::path_refused(std::size_t size) {
  if (path_mtu_.refused(size, max_udp_payload()) == PathMtu::Step::FallBack) fall_back(/*refused=*/true);
}

// Only writes that produced a packet count. The start time is kept once set, so unacked_since_ns_
// marks the oldest write still waiting and not the latest one.
void Ngtcp2Adapter::after_write(const WriteOutcome& out, std::uint64_t now_ns) {
  if (out.status != WriteStatus::Packet) return;
  if (stats().bytes_in_flight == 0) {
    unacked_since_ns_ = UINT64_MAX;  // an acknowledgement alone: nothing waits for the server
  } else if (unacked_since_ns_ == UINT64_MAX) {
    unacked_since_ns_ = now_ns;
  }
}

std::uint64_t Ngtcp2Adapter::expiry_ns() const { return ngtcp2_conn_get_expiry(as_conn(conn_)); }

std::uint64_t Ngtcp2Adapter::ack_deadline_ns() const { return jorv_ngtcp2_conn_ack_deadline(as_conn(conn_)); }

std::uint64_t Ngtcp2Adapter::ack_delay_ns() const { return jorv_ngtcp2_conn_ack_delay(as_conn(conn_)); }

// At most 16 pieces are passed. FIN is set only when all of them fit, so a caller with 20 pieces
// gets no FIN and must write the rest with fin again. A stream_id of -1 means no stream
// (write_plain): pending acknowledgements are then not forced onto the packet. consumed stays -1
// if the library takes no stream data.
Ngtcp2Adapter::WriteOutcome Ngtcp2Adapter::write_stream(std::span<std::uint8_t> buf, std::int64_t stream_id,
                                                        std::span<const std::span<const std::uint8_t>> data, bool fin,
                                                        bool more, std::uint64_t now_ns) {
  ngtcp2_vec vec[16];
  std::size_t n = std::min<std::size_t>(data.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    vec[i].base = const_cast<uint8_t*>(data[i].data());
    vec[i].len = data[i].size();
  }
  std::uint32_t flags = 0;
  if (more) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (fin && n == data.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_ssize consumed = -1;
  if (path_mtu_.raise_due(now_ns)) settle_path(SIZE_MAX, now_ns);
  if (stream_id != -1) jorv_ngtcp2_conn_ack_with_next_packet(as_conn(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize nw = ngtcp2_conn_writev_stream(as_conn(conn_), &ps.path, &pi, buf.data(), buf.size(), &consumed,
                                              flags, stream_id, n ? vec : nullptr, n, now_ns);
  WriteOutcome out;
  out.consumed = consumed;
  out = outcome_of(nw, out,
                   {{NGTCP2_ERR_WRITE_MORE, WriteStatus::More},
                    {NGTCP2_ERR_STREAM_DATA_BLOCKED, WriteStatus::StreamBlocked},
                    {NGTCP2_ERR_STREAM_SHUT_WR, WriteStatus::StreamShut},
                    {NGTCP2_ERR_STREAM_NOT_FOUND, WriteStatus::StreamShut}});
  after_write(out, now_ns);
  return out;
}

// A value of 0 or more is the packet length, and 0 means there was nothing to send. The listed
// codes become statuses and leave error_ untouched. Any other negative code is classified, stored
// in error_ and reported as Failed.
Ngtcp2Adapter::WriteOutcome Ngtcp2Adapter::outcome_of(std::int64_t nw, WriteOutcome out,
                                                      std::initializer_list<std::pair<std::int64_t, WriteStatus>> known) {
  if (nw >= 0) {
    out.written = static_cast<std::size_t>(nw);
    out.status = nw == 0 ? WriteStatus::Nothing : WriteStatus::Packet;
    return out;
  }
  for (const auto& [code, status] : known) {
    if (nw == code) {
      out.status = status;
      return out;
    }
  }
  error_ = classify(static_cast<int>(nw));
  out.status = WriteStatus::Failed;
  return out;
}

Ngtcp2Adapter::WriteOutcome Ngtcp2Adapter::write_plain(std::span<std::uint8_t> buf, std::uint64_t now_ns) {
  return write_stream(buf, -1, {}, false, false, now_ns);
}

// accepted is set by the library when the datagram went into the packet, as opposed to only a
// packet being written. Both INVALID_STATE and INVALID_ARGUMENT are reported as TooLarge without
// being classified, so they do not touch error_.
Ngtcp2Adapter::WriteOutcome Ngtcp2Adapter::write_datagram(std::span<std::uint8_t> buf,
                                                          std::span<const std::uint8_t> data, bool more,
                                                          std::uint64_t id, std::uint64_t now_ns) {
  ngtcp2_vec vec{const_cast<uint8_t*>(data.data()), data.size()};
  int accepted = 0;
  if (path_mtu_.raise_due(now_ns)) settle_path(SIZE_MAX, now_ns);
  jorv_ngtcp2_conn_ack_with_next_packet(as_conn(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize nw = ngtcp2_conn_writev_datagram(as_conn(conn_), &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                                more ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : 0, id, &vec, 1, now_ns);
  WriteOutcome out;
  out.datagram_accepted = accepted != 0;
  out = outcome_of(nw, out,
                   {{NGTCP2_ERR_WRITE_MORE, WriteStatus::More},
                    {NGTCP2_ERR_INVALID_STATE, WriteStatus::TooLarge},
                    {NGTCP2_ERR_INVALID_ARGUMENT, WriteStatus::TooLarge}});
  after_write(out, now_ns);
  return out;
}

// Returns the packet length, or 0 when nothing should be sent. That covers a peer that already
// closed or a draining connection, an idle or handshake time-out, and a library failure. An
// application code takes precedence; otherwise last_liberr_ chooses the frame, with alert 80 when
// the library has none.
std::size_t Ngtcp2Adapter::write_close(std::span<std::uint8_t> buf,
                                       std::optional<std::pair<std::uint64_t, std::string>> app,
                                       std::uint64_t now_ns) {
  ngtcp2_conn* conn = as_conn(conn_);
  if (peer_closed_ || ngtcp2_conn_in_draining_period(conn)) return 0;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (app) {
    ngtcp2_ccerr_set_application_error(&cc, app->first, reinterpret_cast<const uint8_t*>(app->second.data()),
                                       app->second.size());
  } else if (last_liberr_ == NGTCP2_ERR_IDLE_CLOSE || last_liberr_ == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    return 0;  // an idle connection ends silently
  } else if (last_liberr_ == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = tls_alert();
    ngtcp2_ccerr_set_tls_alert(&cc, alert ? alert : 80, nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, last_liberr_, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize nw = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc, now_ns);
  return nw > 0 ? static_cast<std::size_t>(nw) : 0;
}

void Ngtcp2Adapter::update_tx_time(std::uint64_t now_ns) { ngtcp2_conn_update_pkt_tx_time(as_conn(conn_), now_ns); }

// The library sends a PING after this much quiet time.
void Ngtcp2Adapter::set_keep_alive(std::uint64_t interval_ns) {
  ngtcp2_conn_set_keep_alive_timeout(as_conn(conn_), static_cast<ngtcp2_duration>(interval_ns));
}

void Ngtcp2Adapter::request_probe() { jorv_ngtcp2_conn_request_probe(as_conn(conn_)); }

// Blocked means the peer's stream limit is used up, and on_local_streams_available reports when it
// grows. Every other failure is returned as Failed.
std::pair<Ngtcp2Adapter::OpenStatus, std::int64_t> Ngtcp2Adapter::open_stream(bool bidi) {
  std::int64_t id = -1;
  int rc = bidi ? ngtcp2_conn_open_bidi_stream(as_conn(conn_), &id, nullptr)
                : ngtcp2_conn_open_uni_stream(as_conn(conn_), &id, nullptr);
  if (rc == 0) return {OpenStatus::Opened, id};
  if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) return {OpenStatus::Blocked, -1};
  return {OpenStatus::Failed, -1};
}

void Ngtcp2Adapter::shutdown_stream_write(std::int64_t stream_id, std::uint64_t app_error) {
  ngtcp2_conn_shutdown_stream_write(as_conn(conn_), 0, stream_id, app_error);
}

void Ngtcp2Adapter::shutdown_stream_read(std::int64_t stream_id, std::uint64_t app_error) {
  ngtcp2_conn_shutdown_stream_read(as_conn(conn_), 0, stream_id, app_error);
}

// Returns n bytes of credit both to the stream and to the connection, since the consumed bytes
// counted against both windows.
void Ngtcp2Adapter::extend_stream(std::int64_t stream_id, std::uint64_t n) {
  ngtcp2_conn_extend_max_stream_offset(as_conn(conn_), stream_id, n);
  ngtcp2_conn_extend_max_offset(as_conn(conn_), n);
}

void Ngtcp2Adapter::extend_remote_streams(bool bidi, std::size_t n) {
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(as_conn(conn_), n);
  } else {
    ngtcp2_conn_extend_max_streams_uni(as_conn(conn_), n);
  }
}

bool Ngtcp2Adapter::handshake_completed() const { return ngtcp2_conn_get_handshake_completed(as_conn(conn_)) != 0; }

bool Ngtcp2Adapter::has_rtt_sample() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(as_conn(conn_), &info);
  return info.min_rtt != UINT64_MAX;  // the library's mark for "no sample yet"
}

std::uint64_t Ngtcp2Adapter::pto_ns() const { return ngtcp2_conn_get_pto(as_conn(conn_)); }

bool Ngtcp2Adapter::is_closing() const {
  ngtcp2_conn* conn = as_conn(conn_);
  return ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn);
}

// Returns nullopt when the peer does not accept DATAGRAM frames. For example, with a path payload
// of 1200, room is 1200 - 46 = 1154. A peer frame limit of 1200 gives 1195, so the result is 1154.
// A path of 46 bytes or less gives 0.
std::optional<std::size_t> Ngtcp2Adapter::max_datagram_payload() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(as_conn(conn_));
  if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
  // Short header (1 + dcid + 4-byte packet number), AEAD tag (16) and the DATAGRAM frame header
  // (type + 2-byte length varint).
  std::size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(as_conn(conn_));
  std::size_t overhead = 1 + 20 + 4 + 16 + 1 + 4;
  std::size_t room = udp > overhead ? udp - overhead : 0;
  std::uint64_t frame_limit = remote->max_datagram_frame_size > 5 ? remote->max_datagram_frame_size - 5 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, frame_limit));
}

std::size_t Ngtcp2Adapter::max_udp_payload() const {
  return ngtcp2_conn_get_path_max_tx_udp_payload_size(as_conn(conn_));
}

// path_returns counts the times after_read saw the path return.
AdapterStats Ngtcp2Adapter::stats() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(as_conn(conn_), &info);
  AdapterStats s;
  s.smoothed_rtt_ns = info.smoothed_rtt;
  s.cwnd = info.cwnd;
  s.ssthresh = info.ssthresh;
  s.bytes_in_flight = info.bytes_in_flight;
  s.path_returns = path_returns_;
  return s;
}

std::uint64_t Ngtcp2Adapter::cwnd_left() const { return ngtcp2_conn_get_cwnd_left(as_conn(conn_)); }

std::uint64_t Ngtcp2Adapter::stream_loss_count(std::int64_t stream_id) const {
  return ngtcp2_conn_get_stream_loss_count(as_conn(conn_), stream_id);
}

std::uint8_t Ngtcp2Adapter::tls_alert() const { return ngtcp2_conn_get_tls_alert(as_conn(conn_)); }

}  // namespace brenn::common::quic
