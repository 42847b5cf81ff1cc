// The client's QUIC transport settings, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "brenn/common/runtime/udp_sizes.hpp"

namespace brenn::common::quic {

struct TransportConfig {
  static constexpr std::uint64_t max_remote_uni_streams = 20;
  static constexpr std::uint64_t max_remote_bidi_streams = 100;
  static constexpr std::chrono::milliseconds max_idle_timeout{30000};
  // A connection that has heard nothing from its server for this long sends a PING. A third of the idle
  // time-out: a quiet connection stays open even when a probe or its acknowledgement is lost, and one
  // whose server has died hears the port-unreachable answers to the probe (RefusedPorts) within about
  // this long plus a few PTOs.
  static constexpr std::chrono::milliseconds keep_alive_interval{10000};
  static constexpr std::uint64_t stream_receive_window = 1'250'000;
  static constexpr std::uint64_t connection_receive_window = (std::uint64_t{1} << 62) - 1;
  static constexpr std::uint64_t send_window = 10'000'000;
  static constexpr std::size_t datagram_receive_buffer = 1'250'000;
  static constexpr std::size_t datagram_send_buffer = 1'048'576;
  static constexpr std::uint64_t max_datagram_frame_size = 65535;
  static constexpr std::chrono::milliseconds initial_rtt{333};
  static constexpr std::size_t initial_mtu = 1200;
  static constexpr std::size_t max_mtu = runtime::kMaxSendPayload;
  static constexpr std::size_t max_rx_udp_payload = runtime::kMaxReceivePayload;
  static constexpr std::size_t cid_length = 1;
  // An acknowledgement goes with the next packet of ours that carries data (voice leaves every 20 ms), or
  // alone when none went within this delay, less a margin for the timer (cmake/ngtcp2/probe.c): the peer
  // counts it into its PTO. ngtcp2's default, advertised as before.
  static constexpr std::chrono::milliseconds max_ack_delay{25};
  // Ack-eliciting packets received before an acknowledgement is sent at once instead of after the delay:
  // a bulk transfer's window keeps opening as fast as the data comes.
  static constexpr std::size_t ack_threshold = 2;
  // A DATAGRAM frame that waited longer than this to be sent is dropped instead: the receiver's jitter
  // buffer spans 100 slots of 20 ms and never plays voice older than that, and the newer voice queued
  // behind it is worth the room in the congestion window.
  static constexpr std::chrono::milliseconds datagram_max_wait{2000};
  // While datagrams keep expiring, a probe is asked for this often at most (or once per PTO,
  // when that is longer): after a path heals, voice is back within about this long plus a round trip.
  static constexpr std::chrono::milliseconds stall_probe_interval{250};
  // Datagrams that keep expiring for this long, probes and all: the path is gone (DatagramStall).
  static constexpr std::chrono::milliseconds stall_limit = max_idle_timeout;
};

// A setting in the transport's own unit: its timestamps count nanoseconds.
constexpr std::uint64_t nanoseconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace brenn::common::quic
