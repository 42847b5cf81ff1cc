#include "src/socket/socket_info.hpp"

#include "src/frame/binding.hpp"

namespace jorv {
namespace {

const Registration socket_info_members([] {
  using S = SocketInfoRecord;
  ClassBuilder<S> c;
  c.getter<&S::kind>("kind", "Delivery guarantee");
  c.getter<&S::is_inbound>("is_inbound", "Whether the remote peer opened this socket");
  c.getter<&S::remote_peer_id>("remote_peer_id", "The peer on the other end");
  c.getter<&S::priority>("priority", "Priority the socket was opened with");
  c.getter<&S::label>("label", "Application-defined label the socket was opened with");
  c.getter<&S::unsent_bytes>("unsent_bytes", "Bytes queued but not yet transmitted");
});

}  // namespace
}  // namespace jorv
