// Type-stub records of the room side: connection pool, room, statistics, datagrams, streams and sockets.
#include "src/frame/enums.hpp"
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

constexpr MethodKind I = MethodKind::Instance;
constexpr MethodKind C = MethodKind::Constructor;

constexpr ArgRecord kExitArgs[] = {arg("_exc_type", kAny), arg("_exc_val", kAny), arg("_exc_tb", kAny)};

// ---- JorvConnectionPool: two method blocks ----

ClassRecord pool_class = class_record<ClassId::ConnectionPool>();
const LinkClass link_pool_class(pool_class);

constexpr ArgRecord kJoinRoomArgs[] = {
    arg("gateway", kStr),
    arg_none("token", &hint<"typing.Optional[builtins.str]">),
    arg_none("room_name", &hint<"typing.Optional[builtins.str]">),
    arg_none("user_data", &hint<"typing.Optional[typing.Any]">),
    arg_none("parameters", &hint<"typing.Optional[dict]">),
    arg_none("channel_masks", &hint<"typing.Optional[dict]">),
    arg_none("cipher", &hint<"typing.Optional[JorvCipher]">),
    arg_none("authorization", &hint<"typing.Optional[typing.Any]">),
};
constexpr MethodRecord kPoolMethods[] = {
    method("__new__", C, &hint<"JorvConnectionPool">, "Create a connection pool with its own runtime thread."),
    method("join_room", I, kJoinRoomArgs, &hint<"JorvRoom">),
    method("shutdown", I, kNone),
};
MethodBlockRecord pool_block = method_block<ClassId::ConnectionPool>("src/connection_pool", __LINE__, kPoolMethods);
const LinkMethodBlock link_pool_block(pool_block);

constexpr MethodRecord kPoolContextMethods[] = {
    method("__aenter__", I, &hint<"typing.Awaitable[JorvConnectionPool]">),
    method("__aexit__", I, kExitArgs, &hint<"typing.Awaitable[bool]">),
};
MethodBlockRecord pool_context_block =
    method_block<ClassId::ConnectionPool>("src/connection_pool", __LINE__, kPoolContextMethods);
const LinkMethodBlock link_pool_context_block(pool_context_block);

// ---- JorvRoom ----

ClassRecord room_class = class_record<ClassId::Room>();
const LinkClass link_room_class(room_class);

constexpr MemberRecord kRoomGetters[] = {
    {"id", kInt, nullptr},
    {"name", &hint<"typing.Optional[builtins.str]">, nullptr},
    {"customer", &hint<"typing.Optional[builtins.str]">, nullptr},
    {"own_peer_id", &hint<"typing.Optional[builtins.int]">, nullptr},
    {"stats", &hint<"typing.Optional[JorvConnectionStats]">, nullptr},
};
constexpr ArgRecord kSendDatagramArgs[] = {arg("data", kBytes)};
constexpr ArgRecord kSendRpcArgs[] = {arg("rpc", kAny)};
constexpr ArgRecord kChannelMaskArgs[] = {arg("masks", kDict), arg<true>("reset", kBool)};
constexpr ArgRecord kCreateSocketArgs[] = {
    arg("remote_peer_id", kInt),
    arg<SocketType::Reliable>("kind", &hint<"JorvSocketType">),
    arg<0>("priority", kInt),
    arg<0>("label", kInt),
};
constexpr MethodRecord kRoomMethods[] = {
    method("joined", I, &hint<"typing.Awaitable[typing.Tuple[builtins.int, builtins.str, builtins.str]]">),
    method("send_datagram", I, kSendDatagramArgs, kNone),
    method("send_rpc", I, kSendRpcArgs, kNone),
    method("set_channel_masks", I, kChannelMaskArgs, kNone),
    method("close", I, kNone),
    method("datagrams", I, &hint<"JorvDatagramStream">),
    method("rpcs", I, &hint<"JorvRpcStream">),
    method("create_socket", I, kCreateSocketArgs, &hint<"JorvSocket">),
    method("sockets", I, &hint<"JorvSocketStream">),
    method("dump", I, kAny),
    method("__enter__", I, kNone),
    method("__exit__", I, kExitArgs, kNone),
};
MethodBlockRecord room_block = method_block<ClassId::Room>("src/room", __LINE__, kRoomMethods, kRoomGetters);
const LinkMethodBlock link_room_block(room_block);

// ---- JorvConnectionStats (fields only) ----

constexpr MemberRecord kStatsFields[] = {
    {"udp_tx_datagrams", kInt, nullptr}, {"udp_tx_bytes", kInt, nullptr},     {"udp_tx_loss", kFloat, nullptr},
    {"udp_rx_datagrams", kInt, nullptr}, {"udp_rx_bytes", kInt, nullptr},     {"cwnd", kInt, nullptr},
    {"congestion_events", kInt, nullptr}, {"rtt", kFloat, nullptr},
};
ClassRecord stats_class = class_record<ClassId::ConnectionStats>(kStatsFields);
const LinkClass link_stats_class(stats_class);

// ---- JorvDatagram ----

constexpr MemberRecord kDatagramFields[] = {
    {"room_ref", kInt, nullptr},
    {"peer_id", kInt, nullptr},
    {"ssrc_id", kInt, nullptr},
    {"channel_mask", kInt, nullptr},
};
ClassRecord datagram_class = class_record<ClassId::Datagram>(kDatagramFields);
const LinkClass link_datagram_class(datagram_class);

constexpr MemberRecord kDataGetter[] = {{"data", kBytes, nullptr}};
constexpr MethodRecord kReprMethod[] = {method("__repr__", I, kStr)};
MethodBlockRecord datagram_block = method_block<ClassId::Datagram>("src/network", __LINE__, kReprMethod, kDataGetter);
const LinkMethodBlock link_datagram_block(datagram_block);

// ---- the three streams ----

ClassRecord datagram_stream_class = class_record<ClassId::DatagramStream>();
const LinkClass link_datagram_stream_class(datagram_stream_class);
constexpr MethodRecord kDatagramStreamMethods[] = {
    method("__aiter__", I, &hint<"JorvDatagramStream">),
    method("__anext__", I, kAny),
};
MethodBlockRecord datagram_stream_block =
    method_block<ClassId::DatagramStream>("src/room", __LINE__, kDatagramStreamMethods);
const LinkMethodBlock link_datagram_stream_block(datagram_stream_block);

ClassRecord rpc_stream_class = class_record<ClassId::RpcStream>();
const LinkClass link_rpc_stream_class(rpc_stream_class);
constexpr MethodRecord kRpcStreamMethods[] = {
    method("__aiter__", I, &hint<"JorvRpcStream">),
    method("__anext__", I, kAny),
};
MethodBlockRecord rpc_stream_block = method_block<ClassId::RpcStream>("src/room", __LINE__, kRpcStreamMethods);
const LinkMethodBlock link_rpc_stream_block(rpc_stream_block);

ClassRecord socket_stream_class = class_record<ClassId::SocketStream>();
const LinkClass link_socket_stream_class(socket_stream_class);
constexpr MethodRecord kSocketStreamMethods[] = {
    method("__aiter__", I, &hint<"JorvSocketStream">),
    method("__anext__", I, kAny),
};
MethodBlockRecord socket_stream_block =
    method_block<ClassId::SocketStream>("src/socket", __LINE__, kSocketStreamMethods);
const LinkMethodBlock link_socket_stream_block(socket_stream_block);

// ---- JorvSocket, JorvSocketInfo, JorvSocketMessage ----

ClassRecord socket_class = class_record<ClassId::Socket>();
const LinkClass link_socket_class(socket_class);
constexpr MemberRecord kSocketGetters[] = {
    {"id", kInt, nullptr},
    {"remote_peer_id", kInt, nullptr},
    {"info", &hint<"JorvSocketInfo">, nullptr},
};
constexpr ArgRecord kSocketSendArgs[] = {arg("data", kBytes)};
constexpr MethodRecord kSocketMethods[] = {
    method("send", I, kSocketSendArgs, kNone),
    method("close", I, kNone),
    method("__repr__", I, kStr),
};
MethodBlockRecord socket_block = method_block<ClassId::Socket>("src/socket", __LINE__, kSocketMethods, kSocketGetters);
const LinkMethodBlock link_socket_block(socket_block);

constexpr MemberRecord kSocketInfoFields[] = {
    {"kind", &hint<"JorvSocketType">, nullptr},
    {"is_inbound", kBool, nullptr},
    {"remote_peer_id", kInt, nullptr},
    {"priority", kInt, nullptr},
    {"label", kInt, nullptr},
    {"unsent_bytes", kInt, nullptr},
};
ClassRecord socket_info_class = class_record<ClassId::SocketInfo>(kSocketInfoFields);
const LinkClass link_socket_info_class(socket_info_class);

constexpr MemberRecord kSocketMessageFields[] = {{"socket", &hint<"JorvSocket">, nullptr}};
ClassRecord socket_message_class = class_record<ClassId::SocketMessage>(kSocketMessageFields);
const LinkClass link_socket_message_class(socket_message_class);
MethodBlockRecord socket_message_block =
    method_block<ClassId::SocketMessage>("src/socket", __LINE__, kReprMethod, kDataGetter);
const LinkMethodBlock link_socket_message_block(socket_message_block);

// ---- JorvSocketType ----

constexpr VariantRecord kSocketTypeVariants[] = {
    {"Reliable", "Ordered and retransmitted over a QUIC stream."},
    {"Unreliable", "Fire and forget in datagrams."},
};
EnumRecord socket_type_enum = enum_record<ClassId::SocketType>(kSocketTypeVariants);
const LinkEnum link_socket_type_enum(socket_type_enum);

}  // namespace
}  // namespace jorv::stubs
