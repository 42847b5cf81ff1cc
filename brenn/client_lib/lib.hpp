// The room client: everything the Python layer uses to join rooms and talk in them.
//
//   spawn_room(pool, gateway, hello, filter, downstream) -> RoomHandle    (room/handle.hpp)
//   RoomHandle: close_room, send_rpc_bytes, request_user_data_resend, send_datagram, own_peer_id,
//               StateLock + state, server_address, current_connection, is_closed
//   RoomEvent / EventCallback / RoomFilter / NoFilter                      (room/events.hpp)
//   Downstream                                                             (downstream.hpp)
//   SocketHandle, open_reliable_socket, open_unreliable_socket, SocketError (socket/socket.hpp)
//   hello_from_authorization, pack_user_data, unpack_value                 (connect.hpp)
//   connection statistics of a cell                                        (room/stats.hpp)
#pragma once

#include "brenn/client_lib/connect.hpp"
#include "brenn/client_lib/downstream.hpp"
#include "brenn/client_lib/room/error.hpp"
#include "brenn/client_lib/room/events.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/client_lib/room/stats.hpp"
#include "brenn/client_lib/socket/socket.hpp"
