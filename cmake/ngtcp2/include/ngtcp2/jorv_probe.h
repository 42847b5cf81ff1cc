/* What the project adds to ngtcp2 (cmake/ngtcp2/probe.c): one call the library's API does not offer. */
#ifndef JORV_NGTCP2_PROBE_H
#define JORV_NGTCP2_PROBE_H

#include <ngtcp2/ngtcp2.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the next packet of the application space a probe, as when the probe time-out fires: it may
   exceed the congestion window and is ack-eliciting (a PING when it carries nothing else). Its
   acknowledgement lets loss detection declare the older packets lost and resets the probe back-off.
   Nothing happens before the handshake has completed, or while a probe is pending already. Returns
   whether a probe was asked for. */
int jorv_ngtcp2_conn_request_probe(ngtcp2_conn *conn);

#ifdef __cplusplus
}
#endif

#endif
