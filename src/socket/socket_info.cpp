#include "src/socket/socket_info.hpp"

#include "src/frame/binding.hpp"

namespace jorv {
namespace {

constexpr auto kInfoKind = decl::getter("kind", &stubs::hint<"JorvSocketType">, "Delivery guarantee");
constexpr auto kInfoIsInbound = decl::getter("is_inbound", stubs::kBool, "Whether the remote peer opened this socket");
constexpr auto kInfoRemotePeerId = decl::getter("remote_peer_id", stubs::kInt, "The peer on the other end");
constexpr auto kInfoPriority = decl::getter("priority", stubs::kInt, "Priority the socket was opened with");
constexpr auto kInfoLabel = decl::getter("label", stubs::kInt, "Application-defined label the socket was opened with");
constexpr auto kInfoUnsentBytes = decl::getter("unsent_bytes", stubs::kInt, "Bytes queued but not yet transmitted");
constexpr stubs::MemberRecord kSocketInfoGetters[] = {kInfoKind,     kInfoIsInbound, kInfoRemotePeerId,
                                                      kInfoPriority, kInfoLabel,     kInfoUnsentBytes};
const decl::MethodBlock<ClassId::SocketInfo> socket_info_block("src/socket", __LINE__, kSocketInfoGetters);

const Registration socket_info_members([] {
  using S = SocketInfoRecord;
  ClassBuilder<S> c;
  c.getter<&S::kind, kInfoKind>();
  c.getter<&S::is_inbound, kInfoIsInbound>();
  c.getter<&S::remote_peer_id, kInfoRemotePeerId>();
  c.getter<&S::priority, kInfoPriority>();
  c.getter<&S::label, kInfoLabel>();
  c.getter<&S::unsent_bytes, kInfoUnsentBytes>();
});

}  // namespace
}  // namespace jorv
