/* What the project adds to ngtcp2 (cmake/ngtcp2/probe.c): calls the library's API does not offer, and the
   acknowledgement delay its build puts in place of the library's own (cmake/ngtcp2/CMakeLists.txt). */
#ifndef JORV_NGTCP2_PROBE_H
#define JORV_NGTCP2_PROBE_H

#include <ngtcp2/ngtcp2.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the next packet of the application space a probe, as when the PTO fires: it may
   exceed the congestion window and is ack-eliciting (a PING when it carries nothing else). Its
   acknowledgement lets loss detection declare the older packets lost and resets the probe back-off.
   Nothing happens before the handshake has completed, or while a probe is pending already. Returns
   whether a probe was asked for. */
int jorv_ngtcp2_conn_request_probe(ngtcp2_conn *conn);

/* How much sooner than the max_ack_delay it advertises the connection sends an acknowledgement that no
   packet of its own took along: room for the timer's slack and a busy thread's late wake-up. */
#define JORV_NGTCP2_ACK_DELAY_MARGIN (3 * NGTCP2_MILLISECONDS)

/* How long an acknowledgement of the application data space may wait, from the first packet it covers:
   the library's conn_compute_ack_delay calls this. Once the handshake is confirmed, the advertised
   max_ack_delay less JORV_NGTCP2_ACK_DELAY_MARGIN (or the library's own figure, min(max_ack_delay,
   smoothed_rtt / 8), when that is longer); until then the library's figure. */
ngtcp2_duration jorv_ngtcp2_conn_ack_delay(ngtcp2_conn *conn);

/* Makes an acknowledgement of the application data space that is pending go with the next packet written,
   without waiting for its delay: called before a packet that carries data is written, so that the
   acknowledgement rides on it. Does nothing when no ack-eliciting packet waits for one. */
void jorv_ngtcp2_conn_ack_with_next_packet(ngtcp2_conn *conn);

/* When the pending acknowledgement of the application data space is due to go alone (one of the deadlines
   ngtcp2_conn_get_expiry takes the earliest of); UINT64_MAX when none is pending. */
ngtcp2_tstamp jorv_ngtcp2_conn_ack_deadline(ngtcp2_conn *conn);

/* The largest packet number of the application space the peer has acknowledged (-1: none yet). */
int64_t jorv_ngtcp2_conn_largest_acked(ngtcp2_conn *conn);

/* The packet number the next packet of the application space gets. */
int64_t jorv_ngtcp2_conn_next_pkt_num(ngtcp2_conn *conn);

/* Makes the connection acknowledge again, with the next packet written (or alone at once), everything of
   the application space it received and the peer has not been seen to learn of, whether or not a new
   ack-eliciting packet arrived since the last ACK frame: the peer of a path that lost our ACK frames
   learns what we received without waiting for its PTO. Returns 0 (nothing done) before the
   handshake is confirmed or when nothing is left to acknowledge. */
int jorv_ngtcp2_conn_ack_again(ngtcp2_conn *conn, ngtcp2_tstamp ts);

/* The fate of a packet of the application space, as loss recovery decides it: acknowledged (lost 0) or
   declared lost (lost 1), with its number and UDP payload length. Lost PMTUD probes are not reported. */
typedef void (*jorv_ngtcp2_fate_cb)(void *ctx, int lost, int64_t pkt_num, size_t pktlen);
typedef struct jorv_ngtcp2_fate_hook {
  jorv_ngtcp2_fate_cb fate;
  void *ctx;
} jorv_ngtcp2_fate_hook;

/* From now on, reports each packet's fate to the jorv_ngtcp2_fate_hook the connection's user_data points
   to (its first member, then: the user_data the callbacks get points to it). Returns 0 (nothing done) when
   the congestion controller is not CUBIC, or hears of the packets itself. */
int jorv_ngtcp2_conn_watch_fates(ngtcp2_conn *conn);

/* How many probe time-outs fired in a row (reset by an acknowledgement). */
size_t jorv_ngtcp2_conn_pto_count(ngtcp2_conn *conn);

/* Whether every ack-eliciting packet of the application space in flight (PMTUD probes and packets declared
   lost aside) is larger than size bytes, and there is one. */
int jorv_ngtcp2_conn_only_larger_in_flight(ngtcp2_conn *conn, size_t size);

/* Makes size the largest UDP payload the current path carries (when it was larger) and stops a PMTUD that
   runs. With refused set (the kernel refused packets as too large: they never left), the packets in flight
   larger than size are taken for lost PMTUD probes when the library declares them lost: their frames go
   again, in packets of the new size, and their loss is no congestion event. */
void jorv_ngtcp2_conn_lower_path_size(ngtcp2_conn *conn, size_t size, int refused);

/* Starts the library's PMTUD on the current path from its present size, when none runs and the handshake is
   confirmed. Returns whether a search runs now (none does when no probe size lies above the present one). */
int jorv_ngtcp2_conn_search_path_size(ngtcp2_conn *conn);

/* Whether the library's PMTUD runs (it stops once every probe size was tried). */
int jorv_ngtcp2_conn_searching_path_size(ngtcp2_conn *conn);

#ifdef __cplusplus
}
#endif

#endif
