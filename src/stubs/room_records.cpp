// Type-stub records of the room side: connection pool, room, statistics, datagrams, streams and sockets.
// The methods and properties are declared beside their bodies (src/connection_pool, src/room, src/socket);
// here are the classes and the members that bind through type slots only.
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

// ---- JorvConnectionPool ----

ClassRecord pool_class = class_record<ClassId::ConnectionPool>();
const LinkClass link_pool_class(pool_class);

// ---- JorvRoom ----

ClassRecord room_class = class_record<ClassId::Room>();
const LinkClass link_room_class(room_class);

// ---- JorvConnectionStats ----

ClassRecord stats_class = class_record<ClassId::ConnectionStats>();
const LinkClass link_stats_class(stats_class);

// ---- JorvDatagram ----

ClassRecord datagram_class = class_record<ClassId::Datagram>();
const LinkClass link_datagram_class(datagram_class);

// ---- the three streams ----

ClassRecord datagram_stream_class = class_record<ClassId::DatagramStream>();
const LinkClass link_datagram_stream_class(datagram_stream_class);
// Each stream's __anext__ names its item, so that a program's `async for` is typed (a misspelt member of an
// item is then an error, not Any).
constexpr auto kDatagramStreamAiter = decl::slot("__aiter__", kClass<ClassId::DatagramStream>);
constexpr auto kDatagramStreamAnext = decl::slot("__anext__", &class_hint<ClassId::Datagram, "typing.Awaitable[", "]">);
const decl::MethodBlock<ClassId::DatagramStream, kDatagramStreamAiter, kDatagramStreamAnext> datagram_stream_block(
    "src/room", __LINE__);

ClassRecord rpc_stream_class = class_record<ClassId::RpcStream>();
const LinkClass link_rpc_stream_class(rpc_stream_class);
constexpr auto kRpcStreamAiter = decl::slot("__aiter__", kClass<ClassId::RpcStream>);
// An event: one key, its name; the value is the event's fields (README, "Room events").
constexpr auto kRpcStreamAnext = decl::slot("__anext__", &hint<"typing.Awaitable[dict[builtins.str, typing.Any]]">);
const decl::MethodBlock<ClassId::RpcStream, kRpcStreamAiter, kRpcStreamAnext> rpc_stream_block("src/room", __LINE__);

ClassRecord socket_stream_class = class_record<ClassId::SocketStream>();
const LinkClass link_socket_stream_class(socket_stream_class);
constexpr auto kSocketStreamAiter = decl::slot("__aiter__", kClass<ClassId::SocketStream>);
constexpr auto kSocketStreamAnext =
    decl::slot("__anext__", &class_hint<ClassId::SocketMessage, "typing.Awaitable[", "]">);
const decl::MethodBlock<ClassId::SocketStream, kSocketStreamAiter, kSocketStreamAnext> socket_stream_block("src/socket",
                                                                                                           __LINE__);

// ---- JorvSocket, JorvSocketInfo, JorvSocketMessage ----

ClassRecord socket_class = class_record<ClassId::Socket>();
const LinkClass link_socket_class(socket_class);
ClassRecord socket_info_class = class_record<ClassId::SocketInfo>();
const LinkClass link_socket_info_class(socket_info_class);

ClassRecord socket_message_class = class_record<ClassId::SocketMessage>();
const LinkClass link_socket_message_class(socket_message_class);

}  // namespace
}  // namespace jorv::stubs
