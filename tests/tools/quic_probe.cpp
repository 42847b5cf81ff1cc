// A small driver of the QUIC transport and the connection pool for the Python tests: commands arrive as
// lines on stdin, events leave as lines on stdout.
//
//   connect HOST PORT [insecure] [nohost] [at=ADDR,ADDR...] [deaf] [closer] [keep]
//                                           -> "connected" | "connect_error <text>"; with at= the race runs
//                                              over those address literals in that order (HOST is only the
//                                              server name), without asking the system resolver; with deaf
//                                              no listener is installed until "listen"; with closer the
//                                              listener closes the connection (code 7, "enough") at the
//                                              first datagram it hears, saying "closing"; with keep the
//                                              connection and its listener stay in use after later connects
//                                              (dgram_threads ... all)
//   listen                                  installs the listener of a deaf connection
//   unlisten                                drops the listener (the connection holds it weakly)
//   bidi HEX [fin] / uni HEX [fin]          -> "opened <id>"
//   write ID HEX [fin]
//   dgram HEX                               -> "dgram_error <text>" on failure
//   maxdgram                                -> "maxdgram <n>|none"
//   stats                                   -> "stats {json}"
//   close CODE REASON
//   shutdown                                -> "shutdown_done"
//   release                                 -> "released"
//   flood COUNT SIZE                        -> "flood_queued <n>" (datagrams queued from the pool thread)
//   dgram_threads THREADS COUNT GAP_US      -> "dgram_threads_sent <n>": THREADS threads of their own (not the
//                                              pool's) each send COUNT 64-byte datagrams, GAP_US apart,
//                                              thread number in byte 0, sequence number in bytes 1-2,
//                                              the send time in bytes 3-10 (CLOCK_MONOTONIC ns, little-endian)
//   dgram_threads THREADS COUNT GAP_US all  the same, thread t sending on the t-th kept connection (round)
//   dgram_threads_bg THREADS COUNT GAP_US   the same, while further commands are taken
//   cpu                                     -> "cpu <ns>" (CPU time of the pool thread so far)
//   quiet                                   received datagrams are counted instead of printed
//   dgram_count                             -> "dgram_count <n>"
//   quit
// Events: "data ID HEX FIN", "dgram HEX", "peer_stream ID", "reset ID CODE", "stop ID CODE", "closed TEXT".
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/common/quic/connect.hpp"
#include "tests/tools/line_io.hpp"

using namespace brenn;
using common::quic::Connection;

namespace {

using jorv::tool::emit;
using jorv::tool::unhex;
std::string hex(std::span<const std::uint8_t> d) { return jorv::tool::hex_word(d); }

std::uint64_t thread_cpu_ns(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) return 0;
  timespec ts{};
  clock_gettime(cid, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Prints what the connection reports. Pool thread.
class Listener : public common::quic::ConnectionEvents {
 public:
  Listener(Connection* conn, const bool& quiet, std::uint64_t& dgram_count, bool closer)
      : conn_(conn), quiet_(quiet), dgram_count_(dgram_count), closer_(closer) {}
  void stream_opened(std::int64_t id) override { emit("peer_stream " + std::to_string(id)); }
  void stream_data(std::int64_t id, common::Bytes d, bool fin) override {
    emit("data " + std::to_string(id) + " " + hex(d.span()) + " " + (fin ? "1" : "0"));
    conn_->consume(id, d.size());
  }
  void stream_reset(std::int64_t id, std::uint64_t c) override {
    emit("reset " + std::to_string(id) + " " + std::to_string(c));
  }
  void stream_stopped(std::int64_t id, std::uint64_t c) override {
    emit("stop " + std::to_string(id) + " " + std::to_string(c));
  }
  void stream_writable(std::int64_t) override {}
  void stream_closed(std::int64_t) override {}
  void datagram(common::Bytes d) override {
    ++dgram_count_;
    if (!quiet_) emit("dgram " + hex(d.span()));
    if (closer_) {
      closer_ = false;
      emit("closing");
      conn_->close(7, "enough");
    }
  }
  void connection_closed(const common::quic::ConnectionError& e) override { emit("closed " + e.display()); }

 private:
  Connection* conn_;
  const bool& quiet_;
  std::uint64_t& dgram_count_;
  bool closer_;
};

}  // namespace

// argv[1] "sockets": the pool reads each socket itself instead of through its io_uring.
int main(int argc, char** argv) {
  common::runtime::Runtime::Options options;
  options.receive_ring = !(argc > 1 && std::string_view(argv[1]) == "sockets");
  auto started = client::ConnectionPool::start_pool(options);
  if (!started.ok()) {
    emit("start_error " + started.error().display());
    return 1;
  }
  std::shared_ptr<client::ConnectionPool> pool = std::move(started).value();
  std::shared_ptr<common::runtime::Runtime> runtime = pool->runtime();
  std::shared_ptr<Connection> conn;  // touched on the pool thread only
  // The connections made with "keep", and their listeners. Pool thread.
  std::vector<std::shared_ptr<Connection>> kept;
  std::vector<std::shared_ptr<Listener>> kept_listeners;
  std::shared_ptr<Listener> listener;  // pool thread only
  bool quiet = false;                 // pool thread only
  std::uint64_t dgram_count = 0;      // pool thread only
  pthread_t pool_thread{};
  {
    std::promise<pthread_t> p;
    runtime->post([&p] { p.set_value(pthread_self()); });
    pool_thread = p.get_future().get();
  }
  emit("ready");

  auto on_pool = [&](std::function<void()> fn) {
    if (!runtime->post(std::move(fn))) emit("runtime_stopped");
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "connect") {
      std::string host, opt;
      int port = 0;
      in >> host >> port;
      common::quic::ConnectOptions options;
      std::optional<std::vector<common::quic::SocketAddress>> at;
      bool deaf = false, closer = false, keep = false;
      while (in >> opt) {
        if (opt == "keep") keep = true;
        if (opt == "deaf") deaf = true;
        if (opt == "closer") closer = true;
        if (opt == "insecure") options.allow_invalid_certificates = true;
        if (opt == "nohost") options.allow_invalid_hostnames = true;
        if (opt.rfind("at=", 0) == 0) {
          at.emplace();
          std::istringstream list(opt.substr(3));
          std::string literal;
          while (std::getline(list, literal, ',')) {
            // A literal resolves at once, inside the call.
            common::quic::resolve(runtime, literal, static_cast<std::uint16_t>(port), [&](auto r) {
              if (r.ok()) at->push_back(r.value().at(0));
            });
          }
        }
      }
      std::weak_ptr<client::ConnectionPool> weak_pool = pool;
      on_pool([&, host, port, options, at, weak_pool, deaf, closer, keep] {
        std::uint32_t attempt = client::next_id();
        auto done = [&, attempt, weak_pool, deaf, closer,
                     keep](base::Result<std::shared_ptr<Connection>, common::quic::ConnectError> r) {
          auto p = weak_pool.lock();
          if (!r.ok()) {
            if (p) p->remove(attempt);
            emit("connect_error " + r.error().display());
            return;
          }
          conn = std::move(r).value();
          if (p && !p->set_connected(attempt, conn)) {
            emit("connect_error connection pool is closed");
            return;
          }
          listener = std::make_shared<Listener>(conn.get(), quiet, dgram_count, closer);
          if (!deaf) conn->set_events(listener);
          if (keep) {
            kept.push_back(conn);
            kept_listeners.push_back(listener);
          }
          emit("connected");
        };
        auto task = at ? common::quic::connect_addresses(runtime, host, *at, options, std::move(done))
                       : common::quic::quic_connect(runtime, host, static_cast<std::uint16_t>(port), options,
                                                    std::move(done));
        if (auto p = weak_pool.lock()) {
          if (!p->insert_connecting(attempt, [task] { task->cancel(); })) {
            task->cancel();
            emit("connect_error connection pool is closed");
          }
        }
      });
    } else if (cmd == "listen") {
      on_pool([&] {
        if (!conn) return emit("no_connection");
        conn->set_events(listener);
      });
    } else if (cmd == "unlisten") {
      on_pool([&] { listener.reset(); });
    } else if (cmd == "bidi" || cmd == "uni") {
      std::string data, fin;
      in >> data >> fin;
      bool bidi = cmd == "bidi";
      on_pool([&, bidi, bytes = unhex(data), f = fin == "fin"] {
        if (!conn) return emit("no_connection");
        conn->open_stream(bidi, [&, bytes, f](base::Result<std::int64_t, common::quic::ConnectionError> r) {
          if (!r.ok()) return emit("open_error " + r.error().display());
          emit("opened " + std::to_string(r.value()));
          auto w = conn->write(r.value(), bytes, f);
          if (!w.ok()) emit("write_error " + w.error().display());
        });
      });
    } else if (cmd == "write") {
      std::int64_t id = 0;
      std::string data, fin;
      in >> id >> data >> fin;
      on_pool([&, id, bytes = unhex(data), f = fin == "fin"] {
        if (!conn) return emit("no_connection");
        auto w = conn->write(id, bytes, f);
        if (!w.ok()) emit("write_error " + w.error().display());
      });
    } else if (cmd == "dgram") {
      std::string data;
      in >> data;
      on_pool([&, bytes = unhex(data)] {
        if (!conn) return emit("no_connection");
        auto r = conn->send_datagram(bytes);
        if (!r.ok()) emit("dgram_error " + r.error().display());
      });
    } else if (cmd == "maxdgram") {
      on_pool([&] {
        if (!conn) return emit("no_connection");
        auto m = conn->max_datagram_size();
        emit("maxdgram " + (m ? std::to_string(*m) : std::string("none")));
      });
    } else if (cmd == "stats") {
      on_pool([&] {
        if (!conn) return emit("no_connection");
        auto s = conn->stats();
        std::ostringstream o;
        o << "stats {\"rtt_secs\":" << s.rtt_secs << ",\"rtt_nanos\":" << s.rtt_nanos << ",\"cwnd\":" << s.cwnd
          << ",\"congestion_events\":" << s.congestion_events << ",\"lost_packets\":" << s.lost_packets
          << ",\"sent_packets\":" << s.sent_packets << ",\"tx_datagrams\":" << s.udp_tx.datagrams
          << ",\"tx_bytes\":" << s.udp_tx.bytes << ",\"rx_datagrams\":" << s.udp_rx.datagrams
          << ",\"rx_bytes\":" << s.udp_rx.bytes << ",\"datagrams_expired\":" << s.datagrams_expired
          << ",\"timer_wakeups\":" << s.timer_wakeups << ",\"timer_early\":" << s.timer_early
          << ",\"path_returns\":" << s.path_returns << "}";
        emit(o.str());
      });
    } else if (cmd == "close") {
      std::uint64_t code = 0;
      std::string reason;
      in >> code >> reason;
      on_pool([&, code, reason] {
        if (conn) conn->close(code, reason);
      });
    } else if (cmd == "flood") {
      int count = 0, size = 0;
      in >> count >> size;
      // Slices of 64 posted one after another: the connection flushes between them, as it would between
      // the sends of a real application.
      auto payload = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(std::max(size, 1)), 0x5a);
      auto sent = std::make_shared<int>(0);
      for (int start = 0; start < count; start += 64) {
        int n = std::min(64, count - start);
        bool last = start + n >= count;
        on_pool([&, n, last, payload, sent] {
          if (!conn) return;
          for (int i = 0; i < n; ++i) {
            (*payload)[0] = static_cast<std::uint8_t>(*sent);
            if (conn->send_datagram(*payload).ok()) ++*sent;
          }
          if (last) emit("flood_queued " + std::to_string(*sent));
        });
      }
    } else if (cmd == "dgram_threads" || cmd == "dgram_threads_bg") {
      int threads = 0, count = 0, gap_us = 0;
      std::string all;
      in >> threads >> count >> gap_us >> all;
      std::promise<std::vector<std::shared_ptr<Connection>>> taken;
      on_pool([&] { taken.set_value(all == "all" ? kept : std::vector<std::shared_ptr<Connection>>{conn}); });
      std::vector<std::shared_ptr<Connection>> cs = taken.get_future().get();
      if (cs.empty() || !cs[0]) {
        emit("no_connection");
        continue;
      }
      auto run = [cs, threads, count, gap_us] {
        std::vector<std::thread> senders;
        std::atomic<int> sent{0};
        for (int t = 0; t < threads; ++t) {
          senders.emplace_back([&sent, c = cs[static_cast<std::size_t>(t) % cs.size()], t, count, gap_us] {
            std::vector<std::uint8_t> d(64, static_cast<std::uint8_t>(t));
            for (int i = 0; i < count; ++i) {
              d[1] = static_cast<std::uint8_t>(i >> 8);
              d[2] = static_cast<std::uint8_t>(i);
              timespec now{};
              clock_gettime(CLOCK_MONOTONIC, &now);
              const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + now.tv_nsec;
              for (int b = 0; b < 8; ++b) d[3 + b] = static_cast<std::uint8_t>(ns >> (8 * b));
              if (c->send_datagram(d).ok()) sent.fetch_add(1);
              if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
            }
          });
        }
        for (auto& s : senders) s.join();
        emit("dgram_threads_sent " + std::to_string(sent.load()));
      };
      if (cmd == "dgram_threads") {
        run();
      } else {
        std::thread(run).detach();
      }
    } else if (cmd == "quiet") {
      on_pool([&] { quiet = true; });
    } else if (cmd == "dgram_count") {
      on_pool([&] { emit("dgram_count " + std::to_string(dgram_count)); });
    } else if (cmd == "cpu") {
      emit("cpu " + std::to_string(thread_cpu_ns(pool_thread)));
    } else if (cmd == "shutdown") {
      if (pool) pool->shutdown();
      emit("shutdown_done");
    } else if (cmd == "release") {
      pool.reset();
      emit("released");
    } else if (cmd == "quit") {
      break;
    }
  }
  // Leave without waiting for anything; the pool (if still held) is released here.
  std::_Exit(0);
}
