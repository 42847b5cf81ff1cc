// Drives room-open attempts and the session layer for the Python tests: commands arrive as lines on stdin,
// results and events leave as lines on stdout.
//
//   open URI TOKEN [insecure]          -> "opened ATTEMPT SESSION_ID" | "open_error VARIANT TEXT"
//   call_ping ID                       -> "call_ok" | "call_error TEXT"
//   dgram HEX                          -> "dgram_ok" | "dgram_error TEXT"
//   maxdgram                           -> "maxdgram N|none"
//   socket K ADDRESS PRIORITY LABEL    -> creates outbox K (connected to the open room when there is one)
//   socket_send K HEX                  -> "socket_send K ok|refused"
//   socket_connect K                   -> fills outbox K's session slot with the open room
//   socket_close K                     -> closes outbox K's queue
//   socket_fill K COUNT SIZE           -> queues COUNT messages of SIZE bytes on outbox K ("socket_fill K ok")
//   socket_unsent K                    -> "socket_unsent K BYTES" (queued, not yet written)
//   send_buffered                      -> "send_buffered BYTES" (held by the transport, not yet acknowledged)
//   release                            -> drops the open room ("released")
//   hold_events / resume_events        -> the room's events stay queued / are read again ("held", "resumed")
//   entries                            -> "entries N" (the pool's table)
//   shutdown                           -> "shutdown_done"
//   quit
// Events: "message HEX", "datagram HEX", "socket_stream SESSION ADDRESS PRIORITY LABEL", "socket_item N
// length L" / "socket_item N chunk HEX" / "socket_item N end" / "socket_item N error TEXT", "events_end",
// "socket_closed K QUEUED", "log LEVEL TARGET MESSAGE [key=value...]".
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "brenn/client_lib/transport.hpp"
#include "tests/tools/line_io.hpp"

using namespace brenn;
using brenn::client::RoomConnection;

namespace {

using jorv::tool::emit;
using jorv::tool::unhex;
std::string hex(std::span<const std::uint8_t> d) { return jorv::tool::hex_word(d); }

std::string variant_name(const client::PoolError& e) {
  std::string d = e.debug();
  return d.substr(0, d.find('('));
}

struct Tool {
  std::shared_ptr<client::ConnectionPool> pool;
  std::optional<RoomConnection> room;  // pool thread only
  std::map<int, std::shared_ptr<common::SocketOutbox>> outboxes;  // pool thread only
  int next_socket_stream = 0;
  bool events_held = false;  // pool thread only
};

asio::awaitable<void> read_socket_stream(int n, std::shared_ptr<common::MessageReader> reader) {
  for (;;) {
    auto item = co_await reader->next_socket_item();
    if (!item.ok()) {
      emit("socket_item " + std::to_string(n) + " error " + item.error().display());
      co_return;
    }
    if (!item.value()) {
      emit("socket_item " + std::to_string(n) + " end");
      co_return;
    }
    if (item.value()->kind == common::msgpack::SocketItem::Kind::Length) {
      emit("socket_item " + std::to_string(n) + " length " + std::to_string(item.value()->length));
    } else {
      emit("socket_item " + std::to_string(n) + " chunk " + hex(item.value()->chunk));
    }
  }
}

// Datagrams are printed as the connection hands them up, unless the events are held.
void take_datagrams(Tool* tool) {
  if (!tool->room) return;
  if (tool->events_held) return tool->room->events->set_datagram_sink(nullptr);
  tool->room->events->set_datagram_sink([](common::Bytes d) { emit("datagram " + hex(d.span())); });
}

asio::awaitable<void> read_events(Tool* tool, std::shared_ptr<common::SessionEvents> events) {
  for (;;) {
    while (tool->events_held) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto event = co_await events->next();
    if (!event) break;
    if (auto* m = std::get_if<client::MessageEvent>(&*event)) {
      emit("message " + hex(m->bytes));
    } else if (auto* s = std::get_if<client::SocketStreamEvent>(&*event)) {
      int n = tool->next_socket_stream++;
      emit("socket_stream " + std::to_string(s->session_id) + " " + std::to_string(s->hello.address.value) + " " +
           std::to_string(s->hello.priority) + " " + std::to_string(s->hello.label));
      asio::co_spawn(co_await asio::this_coro::executor, read_socket_stream(n, s->reader), asio::detached);
    }
  }
  emit("events_end");
}

asio::awaitable<void> do_open(Tool* tool, std::string uri, std::string token, bool insecure) {
  std::optional<common::quic::ConnectOptions> options;
  if (insecure) options = common::quic::ConnectOptions{true, true};
  auto hello = common::records::HelloRoom::from_token(token);
  auto r = co_await client::open_room(tool->pool, uri, options, std::move(hello));
  if (!r.ok()) {
    emit("open_error " + variant_name(r.error()) + " " + r.error().display());
    co_return;
  }
  tool->room = std::move(r.value());
  emit("opened " + std::to_string(tool->room->attempt) + " " + std::to_string(tool->room->session_id()));
  take_datagrams(tool);
  asio::co_spawn(co_await asio::this_coro::executor, read_events(tool, tool->room->events), asio::detached);
}

asio::awaitable<void> do_ping(Tool* tool, std::uint32_t id) {
  if (!tool->room) {
    emit("call_error no room");
    co_return;
  }
  auto room = *tool->room;
  common::records::Call call = common::records::Ping{id};
  auto r = co_await client::send_call(room, std::move(call));
  emit(r.ok() ? "call_ok" : "call_error " + r.error().display());
}

void command(Tool& tool, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto& runtime = tool.pool->runtime();
  auto& ctx = runtime->context();
  Tool* t = &tool;
  if (cmd == "open") {
    std::string uri, token, flag;
    in >> uri >> token >> flag;
    runtime->post([t, &ctx, uri, token, flag] { asio::co_spawn(ctx, do_open(t, uri, token, flag == "insecure"), asio::detached); });
  } else if (cmd == "call_ping") {
    std::uint32_t id = 0;
    in >> id;
    runtime->post([t, &ctx, id] { asio::co_spawn(ctx, do_ping(t, id), asio::detached); });
  } else if (cmd == "dgram") {
    std::string h;
    in >> h;
    runtime->post([t, h] {
      if (!t->room) return emit("dgram_error no room");
      auto r = client::session_send_datagram(*t->room, unhex(h));
      emit(r.ok() ? "dgram_ok" : "dgram_error " + r.error().display());
    });
  } else if (cmd == "hold_events" || cmd == "resume_events") {
    const bool hold = cmd == "hold_events";
    runtime->post([t, hold] {
      t->events_held = hold;
      emit(hold ? "held" : "resumed");
      take_datagrams(t);
    });
  } else if (cmd == "maxdgram") {
    runtime->post([t] {
      auto m = t->room ? client::session_max_datagram_size(*t->room) : std::nullopt;
      emit("maxdgram " + (m ? std::to_string(*m) : std::string("none")));
    });
  } else if (cmd == "socket") {
    int k = 0;
    std::uint64_t address = 0;
    std::int32_t priority = 0, label = 0;
    in >> k >> address >> priority >> label;
    runtime->post([t, k, address, priority, label] {
      common::records::HelloSocket hello;
      hello.address.value = address;
      hello.priority = priority;
      hello.label = label;
      auto outbox = std::make_shared<common::SocketOutbox>(hello);
      std::weak_ptr<common::SocketOutbox> weak = outbox;
      outbox->on_closed([k, weak] {
        auto o = weak.lock();
        emit("socket_closed " + std::to_string(k) + " " + std::to_string(o ? o->queued_bytes() : 0));
      });
      t->outboxes[k] = outbox;
      client::start_socket_writer(t->pool, outbox);
    });
  } else if (cmd == "socket_send") {
    int k = 0;
    std::string h;
    in >> k >> h;
    runtime->post([t, k, h] {
      bool ok = t->outboxes.count(k) && t->outboxes[k]->send(unhex(h));
      emit("socket_send " + std::to_string(k) + (ok ? " ok" : " refused"));
    });
  } else if (cmd == "socket_fill") {
    int k = 0;
    std::size_t count = 0, size = 0;
    in >> k >> count >> size;
    runtime->post([t, k, count, size] {
      bool ok = t->outboxes.count(k) != 0;
      for (std::size_t i = 0; ok && i < count; ++i) ok = t->outboxes[k]->send(std::vector<std::uint8_t>(size, 'x'));
      emit("socket_fill " + std::to_string(k) + (ok ? " ok" : " refused"));
    });
  } else if (cmd == "socket_unsent") {
    int k = 0;
    in >> k;
    runtime->post([t, k] {
      std::uint64_t n = t->outboxes.count(k) ? t->outboxes[k]->queued_bytes() : 0;
      emit("socket_unsent " + std::to_string(k) + " " + std::to_string(n));
    });
  } else if (cmd == "send_buffered") {
    runtime->post([t] {
      std::uint64_t n = t->room ? t->room->session.connection()->send_buffered() : 0;
      emit("send_buffered " + std::to_string(n));
    });
  } else if (cmd == "socket_connect") {
    int k = 0;
    in >> k;
    runtime->post([t, k] {
      if (t->room && t->outboxes.count(k)) t->outboxes[k]->set_session(t->room->session);
    });
  } else if (cmd == "socket_close") {
    int k = 0;
    in >> k;
    runtime->post([t, k] {
      if (t->outboxes.count(k)) t->outboxes[k]->close_queue();
    });
  } else if (cmd == "release") {
    runtime->post([t] {
      t->room.reset();
      emit("released");
    });
  } else if (cmd == "entries") {
    emit("entries " + std::to_string(tool.pool->entry_count()));
  } else if (cmd == "shutdown") {
    client::shutdown_pool(tool.pool);
    emit("shutdown_done");
  }
}

}  // namespace

int main() {
  base::set_log_receiver([](const base::LogEvent& e) {
    std::string line =
        std::string("log ") + base::level_name(e.level) + " " + std::string(e.target) + " " + std::string(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.key) + "=" + f.value;
    emit(line);
  });
  auto pool = client::start_pool();
  if (!pool.ok()) {
    emit("pool_error " + pool.error().display());
    return 1;
  }
  Tool tool;
  tool.pool = pool.value();
  emit("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    command(tool, line);
  }
  // Leave without tearing down: the pool thread's tasks reference the tool.
  std::fflush(nullptr);
  ::_exit(0);
}
