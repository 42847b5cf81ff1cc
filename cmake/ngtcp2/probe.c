/* Reaches into the connection's state, which no call of ngtcp2's API exposes: the build pins the source
   (Debian 13's ngtcp2 1.11, scripts/fetch-ngtcp2), and this file is compiled with it. */
#include "ngtcp2/jorv_probe.h"

#include <stddef.h>

#include "ngtcp2_acktr.h"
#include "ngtcp2_conn.h"
#include "ngtcp2_macro.h"
#include "ngtcp2_rtb.h"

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

/* The path's packet size. The library only ever raises it (a PMTUD probe acknowledged: process_acked_pkt in
   ngtcp2_rtb.c), and knows no black hole: packets that no longer fit are lost, sent again at the same size
   and lost again until the idle time-out. What follows lowers it again, tells the application which
   packets were acknowledged or lost, at what size, and runs the discovery again. */

/* The congestion controller hears of every packet acknowledged or declared lost, with its length
   (rtb_on_pkt_acked, rtb_on_pkt_lost); CUBIC leaves both calls unset. The connection is found from its
   controller, which it holds by value (the union of the controllers in ngtcp2_conn). */
static ngtcp2_conn *conn_of_cc(ngtcp2_cc *cc) {
  return (ngtcp2_conn *)(void *)((uint8_t *)cc - offsetof(ngtcp2_conn, cc));
}

static void report_fate(ngtcp2_cc *cc, const ngtcp2_cc_pkt *pkt, int lost) {
  ngtcp2_conn *conn;
  const jorv_ngtcp2_fate_hook *hook;
  if (pkt->pktns_id != NGTCP2_PKTNS_ID_APPLICATION) {
    return;
  }
  conn = conn_of_cc(cc);
  hook = (const jorv_ngtcp2_fate_hook *)conn->user_data;
  hook->fate(hook->ctx, lost, pkt->pkt_num, pkt->pktlen);
}

static void fate_acked(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, const ngtcp2_cc_pkt *pkt, ngtcp2_tstamp ts) {
  (void)cstat;
  (void)ts;
  report_fate(cc, pkt, 0);
}

static void fate_lost(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, const ngtcp2_cc_pkt *pkt, ngtcp2_tstamp ts) {
  (void)cstat;
  (void)ts;
  report_fate(cc, pkt, 1);
}

int jorv_ngtcp2_conn_watch_fates(ngtcp2_conn *conn) {
  if (conn->cc_algo != NGTCP2_CC_ALGO_CUBIC || conn->cc.on_pkt_acked || conn->cc.on_pkt_lost) {
    return 0;
  }
  conn->cc.on_pkt_acked = fate_acked;
  conn->cc.on_pkt_lost = fate_lost;
  return 1;
}

size_t jorv_ngtcp2_conn_pto_count(ngtcp2_conn *conn) { return conn->cstat.pto_count; }

int jorv_ngtcp2_conn_only_larger_in_flight(ngtcp2_conn *conn, size_t size) {
  ngtcp2_ksl_it it = ngtcp2_ksl_begin(&conn->pktns.rtb.ents);
  int found = 0;
  for (; !ngtcp2_ksl_it_end(&it); ngtcp2_ksl_it_next(&it)) {
    const ngtcp2_rtb_entry *ent = ngtcp2_ksl_it_get(&it);
    if ((ent->flags & (NGTCP2_RTB_ENTRY_FLAG_LOST_RETRANSMITTED | NGTCP2_RTB_ENTRY_FLAG_PMTUD_PROBE)) ||
        !(ent->flags & NGTCP2_RTB_ENTRY_FLAG_ACK_ELICITING)) {
      continue;
    }
    if (ent->pktlen <= size) {
      return 0;
    }
    found = 1;
  }
  return found;
}

/* A PMTUD probe's loss is no congestion signal, and its frames go again like any lost packet's
   (rtb_on_pkt_lost); the refused packets get the same flag. It is set only on packets not yet declared
   lost, so that the count of lost probes (num_lost_pmtud_pkts) stays what the library keeps. A flagged
   packet acknowledged after all counts as a probe's success only for a discovery started after it was
   sent (pmtud->tx_pkt_num), and none is running now. */
void jorv_ngtcp2_conn_lower_path_size(ngtcp2_conn *conn, size_t size, int refused) {
  ngtcp2_conn_stop_pmtud(conn);
  if (conn->dcid.current.max_udp_payload_size > size) {
    conn->dcid.current.max_udp_payload_size = size;
    conn->cstat.max_tx_udp_payload_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  }
  if (refused) {
    ngtcp2_ksl_it it = ngtcp2_ksl_begin(&conn->pktns.rtb.ents);
    for (; !ngtcp2_ksl_it_end(&it); ngtcp2_ksl_it_next(&it)) {
      ngtcp2_rtb_entry *ent = ngtcp2_ksl_it_get(&it);
      if (ent->pktlen > size && !(ent->flags & NGTCP2_RTB_ENTRY_FLAG_LOST_RETRANSMITTED)) {
        ent->flags |= NGTCP2_RTB_ENTRY_FLAG_PMTUD_PROBE;
      }
    }
  }
}

int jorv_ngtcp2_conn_search_path_size(ngtcp2_conn *conn) {
  if (conn->local.settings.no_pmtud || conn->pmtud || !(conn->flags & NGTCP2_CONN_FLAG_HANDSHAKE_CONFIRMED) ||
      !(conn->dcid.current.flags & NGTCP2_DCID_FLAG_PATH_VALIDATED)) {
    return 0;
  }
  return ngtcp2_conn_start_pmtud(conn) == 0 && conn->pmtud != NULL;
}

int jorv_ngtcp2_conn_searching_path_size(ngtcp2_conn *conn) { return conn->pmtud != NULL; }
