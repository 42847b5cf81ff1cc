/* Reaches into the connection's state, which no call of ngtcp2's API exposes: the build pins the source
   (Debian 13's ngtcp2 1.11, scripts/fetch-ngtcp2), and this file is compiled with it. The library itself
   sets the same counter when its probe time-out fires (ngtcp2_conn_on_loss_detection_timer). */
#include "ngtcp2/jorv_probe.h"

#include "ngtcp2_conn.h"

int jorv_ngtcp2_conn_request_probe(ngtcp2_conn *conn) {
  if (!ngtcp2_conn_get_handshake_completed(conn) || conn->pktns.rtb.probe_pkt_left) {
    return 0;
  }
  conn->pktns.rtb.probe_pkt_left = 1;
  return 1;
}
