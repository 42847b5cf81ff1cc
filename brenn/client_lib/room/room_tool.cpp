// A line-driven room client for the Python tests: joins rooms on a pool of its own, prints every room
// event and log line, and carries out commands read from stdin.
//
//   join <gateway|-> <authorization text>     spawn a room (prints "room <id>")
//   rpc <json>  datagram <hex>  resend  close  drop  closed?  peer?  stats  address
//   socket <r|u> <peer> <port> <priority> <label>   (prints "socket <n>" or "socket none")
//   send <n> <hex>  sclose <n>  info <n>  quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/client_lib/connect.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/client_lib/lib.hpp"
#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/room_events.hpp"
#include "brenn/common/room/streams.hpp"
#include "tests/tools/line_io.hpp"

using namespace brenn::client;

namespace {

base::Mutex g_out;  // one line of output at a time, and the socket numbering

// Writes one line and flushes at once, so the test reading the pipe sees each line as soon as it
// is printed. It holds g_out so lines from the event callback, the log receiver and the main loop
// never interleave; code that already holds g_out writes to stdout itself instead of calling this.
void say(const std::string& line) {
  base::MutexLock lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

using jorv::tool::hex;
using jorv::tool::unhex;

// A socket's number is its index in g_sockets, starting at 0 and growing by one. g_sockets keeps
// each handle alive, so its address stays unique for as long as it is mapped here.
std::map<const SocketHandle*, int> g_socket_names JORV_GUARDED_BY(g_out);
std::vector<std::shared_ptr<SocketHandle>> g_sockets JORV_GUARDED_BY(g_out);

// Reached through the Downstream given to spawn_room; turns each event into one output line, and
// events of any other kind print nothing.
void on_event(RoomEvent event) {
  if (auto* s = std::get_if<StatusChangedEvent>(&event)) {
    say(std::string("status ") + status_name(s->status) + " " + s->message);
  } else if (auto* r = std::get_if<RpcEvent>(&event)) {
    auto value = brenn::common::msgpack::read_msgpack_value(r->packed);
    // A payload that does not parse as msgpack prints "rpc ?".
    say("rpc " + (value.ok() ? brenn::common::records::value_to_json(value.value().value) : std::string("?")));
  } else if (auto* d = std::get_if<DatagramEvent>(&event)) {
    // Fields in order: sender peer, stream, channel mask, then the payload as hex.
    say("datagram " + std::to_string(d->sender_peer_id) + " " + std::to_string(d->stream_id) + " " +
        std::to_string(d->channel_mask) + " " + hex(d->payload.span()));
  } else if (auto* m = std::get_if<SocketMessageEvent>(&event)) {
    // One lock covers lookup, numbering and printing, so the number printed is the one stored and
    // no other line cuts in.
    base::MutexLock lock(g_out);
    // Sockets that arrive from the peer get a number too, so the test can answer on them.
    int n;
    auto it = g_socket_names.find(m->socket.get());
    if (it == g_socket_names.end()) {
      // The next number is the current count: the first socket ever seen, from either side, gets
      // 0.
      n = static_cast<int>(g_sockets.size());
      g_sockets.push_back(m->socket);
      g_socket_names[m->socket.get()] = n;
    } else {
      n = it->second;
    }
    std::string line = "socketmsg " + std::to_string(n) + " " + (m->socket->inbound() ? "in" : "out") + " " +
                       std::to_string(m->socket->remote_peer_id()) + " " + hex(m->payload);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  // Only targets starting with "brenn_client_lib" are forwarded, as "log <target> <level>
  // <message>".
  base::set_log_receiver([](const base::LogEvent& e) {
    if (std::string_view(e.target).starts_with("brenn_client_lib"))
      say("log " + std::string(e.target) + " " + base::level_name(e.level) + " " + std::string(e.message));
  });
  // On failure the tool prints pool-error and exits with 1 before "ready", so the test sees
  // exactly one of the two.
  auto pool = ConnectionPool::start_pool();
  if (!pool.ok()) {
    say("pool-error " + pool.error().display());
    return 1;
  }
  std::shared_ptr<RoomHandle> room;
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    // The command word, then the rest of the line. For "rpc {}", cmd is "rpc" and rest is "{}".
    std::getline(in, rest);
    // Only one separating space is removed; any further spaces stay part of rest.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (cmd == "join") {
      // "join - token x" gives gateway "-" and auth "token x". With no space, the whole rest is
      // the gateway and auth is empty.
      auto space = rest.find(' ');
      std::string gateway = rest.substr(0, space);
      std::string auth = space == std::string::npos ? "" : rest.substr(space + 1);
      auto hello = hello_from_authorization(auth);
      if (!hello.ok()) {
        say("join-error " + hello.error().display());
        continue;
      }
      // A second join replaces the handle held here. A null filter makes spawn_room use NoFilter.
      room = spawn_room(pool.value(), gateway == "-" ? std::nullopt : std::optional<std::string>(gateway),
                        std::move(hello).value(), nullptr, std::make_shared<Downstream>(on_event));
      say("room " + std::to_string(room->id()));
    } else if (!room && cmd != "quit") {
      say("no-room");
    } else if (cmd == "rpc") {
      // The JSON text's bytes are passed as they are, with no conversion here.
      room->send_rpc_bytes(std::vector<std::uint8_t>(rest.begin(), rest.end()));
    } else if (cmd == "datagram") {
      const std::vector<std::uint8_t> bytes = unhex(rest);
      const auto outgoing = brenn::common::datagram::read_outgoing(bytes);
      // Only a datagram over the limit is reported. Discarded or empty ones still count as sent
      // and print nothing.
      if (auto sent = room->send_datagram(bytes, outgoing.positions()); !sent.ok()) {
        say("datagram-refused " + std::to_string(sent.error().limit));
      }
    } else if (cmd == "resend") {
      room->request_user_data_resend();
    } else if (cmd == "close") {
      room->close_room();
    } else if (cmd == "drop") {
      // After drop, every command but join and quit prints no-room.
      room.reset();
      say("dropped");
    } else if (cmd == "closed?") {
      say(std::string("closed ") + (room->is_closed() ? "yes" : "no"));
    } else if (cmd == "peer?") {
      auto id = room->own_peer_id();
      say("peer " + (id ? std::to_string(*id) : std::string("none")));
    } else if (cmd == "stats") {
      auto stats = connection_stats(*room->current_connection());
      // Of all the statistics, only the transmitted datagram count is printed.
      say(stats ? "stats " + std::to_string(stats->udp_tx_datagrams) : std::string("stats none"));
    } else if (cmd == "address") {
      auto a = room->server_address();
      say("address " + (a ? *a : std::string("none")));
    } else if (cmd == "socket") {
      std::istringstream args(rest);
      std::string kind;
      // Fields that are missing or malformed stay 0. Any kind other than "r" opens an unreliable
      // socket.
      std::uint32_t peer = 0, port = 0;
      std::int32_t priority = 0, label = 0;
      args >> kind >> peer >> port >> priority >> label;
      auto socket = kind == "r" ? open_reliable_socket(room, peer, port, priority, label)
                                : open_unreliable_socket(room, peer, port, priority, label);
      if (!socket) {
        say("socket none");
        continue;
      }
      // Numbered the same way as sockets from the peer. Printed directly, since say would take
      // g_out a second time.
      base::MutexLock lock(g_out);
      g_sockets.push_back(socket);
      g_socket_names[socket.get()] = static_cast<int>(g_sockets.size() - 1);
      std::string out = "socket " + std::to_string(g_sockets.size() - 1) + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    } else if (cmd == "send" || cmd == "sclose" || cmd == "info") {
      std::istringstream args(rest);
      // A missing n reads as 0, and any n beyond the list prints no-socket.
      std::size_t n = 0;
      std::string data;
      args >> n >> data;
      std::shared_ptr<SocketHandle> socket;
      {
        base::MutexLock lock(g_out);
        // The handle is copied out under the lock, so send, close and info run without holding
        // g_out while events keep printing.
        if (n < g_sockets.size()) socket = g_sockets[n];
      }
      if (!socket) {
        say("no-socket");
        continue;
      }
      if (cmd == "send") {
        std::vector<std::uint8_t> bytes;
        // "zeros:3" sends three zero bytes; anything else is decoded as hex.
        if (data.starts_with("zeros:"))
          bytes.assign(std::stoull(data.substr(6)), 0);
        else
          bytes = unhex(data);
        auto r = socket->send(std::move(bytes));
        say(r.ok() ? std::string("sent") : "send-error " + r.error().display());
      } else if (cmd == "sclose") {
        socket->close();
        say("sclosed");
      } else {
        auto i = socket->info();
        say("info " + std::to_string(i.unsent_bytes) + " " + std::to_string(i.remote_peer_id) + " " +
            std::to_string(i.priority) + " " + std::to_string(i.label) + " " +
            (i.kind == SocketKind::Reliable ? "reliable" : "unreliable") + " " + (i.inbound ? "in" : "out"));
      }
    } else if (cmd == "quit") {
      break;
    } else {
      say("unknown " + cmd);
    }
  }
  // Teardown order: the room handle first, then the sockets under the lock, then the pool.
  room.reset();
  {
    base::MutexLock lock(g_out);
    g_sockets.clear();
  }
  pool.value()->shutdown();
  // Cleared before "bye", so no log line follows it.
  base::set_log_receiver({});
  say("bye");
  // Threads of the HTTP client and the runtime may still be winding down: leave without running static
  // destructors under them.
  std::_Exit(0);
}
