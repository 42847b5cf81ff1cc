/* Reaches into the connection's state, which no call of ngtcp2's API exposes: the build pins the source
   (Debian 13's ngtcp2 1.11, scripts/fetch-ngtcp2), and this file is compiled with it. */
#include "ngtcp2/jorv_probe.h"

#include "ngtcp2_acktr.h"
#include "ngtcp2_conn.h"
#include "ngtcp2_macro.h"

/* The private fields below are those of ngtcp2 1.11.0 (cmake/Ngtcp2.cmake pins the Debian version too). */
#if NGTCP2_VERSION_NUM != 0x010b00
#error "cmake/ngtcp2/probe.c reads ngtcp2 1.11.0's private state: check it against this ngtcp2 release"
#endif

/* The library itself sets the same counter when its PTO fires
   (ngtcp2_conn_on_loss_detection_timer). */
int jorv_ngtcp2_conn_request_probe(ngtcp2_conn *conn) {
  if (!ngtcp2_conn_get_handshake_completed(conn) || conn->pktns.rtb.probe_pkt_left) {
    return 0;
  }
  conn->pktns.rtb.probe_pkt_left = 1;
  return 1;
}

/* Acknowledgements ride on the packets the connection sends anyway (voice every 20 ms), and wait for one
   nearly as long as the peer allows for, instead of the library's eighth of a round trip (tens of
   microseconds on a fast path: an acknowledgement-only packet per packet received). The delay has to
   change where the library decides, not only in the timer: every write (after each batch of packets
   read, the timer's) sends an acknowledgement that the library finds due, so a deadline of our own given
   to the timer alone would not hold one back. The library's one function for it, conn_compute_ack_delay,
   is the whole change (the build has it call this one); it also sets the timer
   (ngtcp2_conn_ack_delay_expiry). An acknowledgement still reports the true delay (from the largest
   packet's arrival), and ack_thresh packets still get one at once (a bulk transfer's window keeps
   opening). Before the handshake is confirmed nothing changes. */
ngtcp2_duration jorv_ngtcp2_conn_ack_delay(ngtcp2_conn *conn) {
  const ngtcp2_duration max_ack_delay = conn->local.transport_params.max_ack_delay;
  const ngtcp2_duration library =
    ngtcp2_min_uint64(max_ack_delay, ngtcp2_max_uint64(conn->cstat.smoothed_rtt / 8, NGTCP2_NANOSECONDS));
  if (!(conn->flags & NGTCP2_CONN_FLAG_HANDSHAKE_CONFIRMED) || max_ack_delay <= JORV_NGTCP2_ACK_DELAY_MARGIN) {
    return library;
  }
  return ngtcp2_max_uint64(library, max_ack_delay - JORV_NGTCP2_ACK_DELAY_MARGIN);
}

/* The flag the library sets itself when ack_thresh packets arrived: the next packet takes the
   acknowledgement (with its true delay), whatever the delay above. */
void jorv_ngtcp2_conn_ack_with_next_packet(ngtcp2_conn *conn) {
  ngtcp2_acktr *acktr = &conn->pktns.acktr;
  if (acktr->flags & NGTCP2_ACKTR_FLAG_ACTIVE_ACK) {
    ngtcp2_acktr_immediate_ack(acktr);
  }
}

ngtcp2_tstamp jorv_ngtcp2_conn_ack_deadline(ngtcp2_conn *conn) { return ngtcp2_conn_ack_delay_expiry(conn); }

int64_t jorv_ngtcp2_conn_largest_acked(ngtcp2_conn *conn) { return conn->pktns.rtb.largest_acked_tx_pkt_num; }

int64_t jorv_ngtcp2_conn_next_pkt_num(ngtcp2_conn *conn) { return conn->pktns.tx.last_pkt_num + 1; }

/* The library forgets nothing it received until the peer acknowledges an ACK frame that reported it
   (ngtcp2_acktr_recv_ack): the ranges of acknowledgements a path lost are all still there. What it lacks is
   a reason to send them again, which only a new ack-eliciting packet gives it. The pending acknowledgement
   is made due now: the next packet written takes an ACK frame with every range, or one goes alone. */
int jorv_ngtcp2_conn_ack_again(ngtcp2_conn *conn, ngtcp2_tstamp ts) {
  ngtcp2_acktr *acktr = &conn->pktns.acktr;
  if (!(conn->flags & NGTCP2_CONN_FLAG_HANDSHAKE_CONFIRMED) || ngtcp2_ksl_len(&acktr->ents) == 0) {
    return 0;
  }
  acktr->flags |= NGTCP2_ACKTR_FLAG_ACTIVE_ACK | NGTCP2_ACKTR_FLAG_IMMEDIATE_ACK;
  acktr->flags &= (uint16_t)~NGTCP2_ACKTR_FLAG_CANCEL_TIMER;
  if (acktr->first_unacked_ts == UINT64_MAX || acktr->first_unacked_ts > ts) {
    acktr->first_unacked_ts = ts;
  }
  return 1;
}
