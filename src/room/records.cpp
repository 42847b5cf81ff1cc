// JorvDatagram, JorvConnectionStats, JorvRpcStream and JorvDatagramStream.
#include "src/room/records.hpp"

#include <string>
#include <string_view>

#include "brenn/common/json_reader.hpp"
#include "src/frame/binding.hpp"
#include "src/room/streams.hpp"

namespace jorv {

namespace {

// The text of an exception from the converter, for the message-conversion error.
std::string describe_error(PyError error) {
  if (!error.text().empty()) return error.text();
  Ref object = std::move(error).into_object();
  Ref text = object ? Ref::steal(PyObject_Str(object.get())) : Ref();
  if (text) {
    Py_ssize_t len = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &len)) return std::string(utf8, static_cast<std::size_t>(len));
  }
  PyErr_Clear();
  return "unknown error";
}

}  // namespace

PyResult<Ref> message_to_py(const MessageText& text) {
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  auto parsed = brenn::common::json::parse_json_value(view, brenn::common::json::kMessageTextLevels);
  if (!parsed.ok()) {
    return Err{module_error_into_exception(ModuleError::invalid_rpc_format(parsed.error().display()))};
  }
  PyResult<Ref> value = json_to_py(parsed.value());
  if (!value.ok()) {
    return Err{module_error_into_exception(ModuleError::rpc_conversion(describe_error(std::move(value).error())))};
  }
  return value;
}

namespace {

// ---- JorvDatagram ----

std::uint32_t datagram_room_ref(const DatagramRecord& d) { return d.room_id; }
PyResult<Ref> datagram_data(const DatagramRecord& d) {
  static const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t>& bytes = d.bytes ? *d.bytes : empty;
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}
std::string datagram_repr(const DatagramRecord& d) {
  return "JorvDatagram(peer_id=" + std::to_string(d.peer_id) + ", ssrc_id=" + std::to_string(d.ssrc_id) +
         ", channel_mask=" + std::to_string(d.channel_mask) + ", len=" + std::to_string(d.bytes ? d.bytes->size() : 0) +
         ")";
}

const Registration datagram_members([] {
  ClassBuilder<DatagramRecord> c;
  c.getter<&datagram_room_ref>("room_ref", "The room reference ID");
  c.getter<&DatagramRecord::peer_id>("peer_id", "The peer ID of the sender");
  c.getter<&DatagramRecord::ssrc_id>(
      "ssrc_id", "Identifier of the media source, distinguishing successive streams of the same peer");
  c.getter<&DatagramRecord::channel_mask>("channel_mask", "Bitmask of the channels the datagram was transmitted on");
  c.getter<&datagram_data>("data", "Get the raw datagram data as bytes.");
  c.slot<Py_tp_repr, &datagram_repr>();
});

// ---- JorvConnectionStats ----

const Registration stats_members([] {
  using S = ConnectionStatsRecord;
  ClassBuilder<S> c;
  c.getter<&S::udp_tx_datagrams>("udp_tx_datagrams", "The amount of outgoing UDP datagrams observed");
  c.getter<&S::udp_tx_bytes>(
      "udp_tx_bytes", "The total amount of bytes which have been transferred inside outgoing UDP datagrams");
  c.getter<&S::udp_tx_loss>("udp_tx_loss", "The packet loss percentage of outgoing UDP datagrams");
  c.getter<&S::udp_rx_datagrams>("udp_rx_datagrams", "The amount of incoming UDP datagrams observed");
  c.getter<&S::udp_rx_bytes>(
      "udp_rx_bytes", "The total amount of bytes which have been transferred inside incoming UDP datagrams");
  c.getter<&S::cwnd>("cwnd", "Current congestion window of the connection");
  c.getter<&S::congestion_events>("congestion_events", "Congestion events on the connection");
  c.getter<&S::rtt>("rtt", "Current best estimate of the connection latency (round-trip-time) in milliseconds");
});

// ---- the streams ----

Ref rpc_aiter(Self<RpcStreamHandle> self) { return Ref::borrow(self.object); }
PyResult<Ref> rpc_anext(const RpcStreamHandle& self) {
  return next_from_queue(self.queue, [](MessageText text) { return message_to_py(text); });
}

Ref datagram_aiter(Self<DatagramStreamHandle> self) { return Ref::borrow(self.object); }
PyResult<Ref> datagram_anext(const DatagramStreamHandle& self) {
  return next_from_queue(self.queue, [](DatagramRecord record) { return new_object(std::move(record)); });
}

const Registration stream_members([] {
  ClassBuilder<RpcStreamHandle> r;
  r.slot<Py_am_aiter, &rpc_aiter>();
  r.slot<Py_am_anext, &rpc_anext>();
  ClassBuilder<DatagramStreamHandle> d;
  d.slot<Py_am_aiter, &datagram_aiter>();
  d.slot<Py_am_anext, &datagram_anext>();
});

}  // namespace
}  // namespace jorv
