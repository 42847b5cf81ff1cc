/*
 * Exposes each field of a SocketInfoRecord as a getter-only property of JorvSocketInfo. The
 * property list is declared once and serves two places: the method block the type-stub records
 * read, and the ClassBuilder that registers the getters on the class. The class has no methods, so
 * its block lists nothing else.
 */
#include "src/socket/socket_info.hpp"

#include "src/frame/binding.hpp"

namespace jorv {
namespace {

using S = SocketInfoRecord;

// The kind's hint is the bound SocketType class, so stubs show the enumeration rather than an int.
constexpr auto kSocketInfoProperties = decl::properties(
    decl::getter<&S::kind>("kind", stubs::kClass<ClassId::SocketType>, "Delivery guarantee"),
    decl::getter<&S::is_inbound>("is_inbound", stubs::kBool, "Whether the remote peer opened this socket"),
    decl::getter<&S::remote_peer_id>("remote_peer_id", stubs::kInt, "The peer on the other end"),
    decl::getter<&S::priority>("priority", stubs::kInt, "Priority the socket was opened with"),
    decl::getter<&S::label>("label", stubs::kInt, "Application-defined label the socket was opened with"),
    decl::getter<&S::unsent_bytes>("unsent_bytes", stubs::kInt, "Bytes queued but not yet transmitted"),
    decl::getter<&S::messages_unacknowledged_at_loss>(
        "messages_unacknowledged_at_loss", stubs::kInt,
        "Messages of a reliable socket that its connection ended with not wholly acknowledged (a close's\n"
        "drain cut off at its bound, or a lost connection): its last ones, which may not have arrived"));
const decl::MethodBlock<ClassId::SocketInfo> socket_info_block("src/socket", __LINE__, kSocketInfoProperties);

const Registration socket_info_members([] {
  ClassBuilder<S> c;
  c.properties(kSocketInfoProperties);
});

}  // namespace
}  // namespace jorv
