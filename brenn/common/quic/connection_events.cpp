#include "brenn/common/quic/connection_events.hpp"

namespace brenn::common::quic {
namespace {

struct Call {
  ConnectionEvents& to;
  void operator()(event::StreamOpened& e) const { to.stream_opened(e.stream_id); }
  void operator()(event::StreamData& e) const { to.stream_data(e.stream_id, std::move(e.data), e.fin); }
  void operator()(event::StreamReset& e) const { to.stream_reset(e.stream_id, e.code); }
  void operator()(event::StreamStopped& e) const { to.stream_stopped(e.stream_id, e.code); }
  void operator()(event::StreamWritable& e) const { to.stream_writable(e.stream_id); }
  void operator()(event::StreamClosed& e) const { to.stream_closed(e.stream_id); }
  void operator()(event::Datagram& e) const { to.datagram(std::move(e.data)); }
  void operator()(event::Closed& e) const { to.connection_closed(e.error); }
};

}  // namespace

void deliver(ConnectionEvents& to, ConnectionEvent& event) { std::visit(Call{to}, event); }

}  // namespace brenn::common::quic
