// The connection's calls to the layer above that are not events: the handshake's outcome and the outcome
// of each open_stream. They run on the runtime's thread with the transport lock free, like the events: a
// callback may call back into the connection, and nothing waits for the lock meanwhile. The peer is a UDP
// socket that never answers, so the handshake stays pending and the peer grants no streams.
#include "brenn/common/quic/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brenn/common/quic/connect.hpp"
#include "brenn/common/tls/client_config.hpp"

namespace brenn::common::quic {
namespace {

using namespace std::chrono_literals;

// A bound loopback UDP socket nobody reads: packets sent to it are neither answered nor refused.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The runtime on a thread of its own, as the pool runs it; run(fn) runs fn there and waits for it.
// `ring`: whether the connections' packets come through the runtime's io_uring or socket by socket.
runtime::Runtime::Options runtime_options(bool ring) {
  runtime::Runtime::Options options;
  options.receive_ring = ring;
  return options;
}

class RuntimeThread {
 public:
  explicit RuntimeThread(bool ring)
      : runtime_(std::make_shared<runtime::Runtime>(runtime_options(ring))), thread_([r = runtime_] { r->run(); }) {}
  ~RuntimeThread() {
    runtime_->stop();
    thread_.join();
  }
  const std::shared_ptr<runtime::Runtime>& runtime() const { return runtime_; }
  template <class Fn>
  void run(Fn fn) {
    std::promise<void> done;
    ASSERT_TRUE(runtime_->post([&] {
      fn();
      done.set_value();
    }));
    done.get_future().wait();
  }

 private:
  std::shared_ptr<runtime::Runtime> runtime_;
  std::thread thread_;
};

// What one callback saw: its outcome, and whether another thread could take the transport lock while the
// callback ran (sends_settled takes it). The probe's thread is joined after the callbacks are done, so a
// lock held by the callback's caller costs a wait instead of a deadlock.
struct Heard {
  std::string what;
  bool lock_free = false;
};

class Probe {
 public:
  void note(const std::shared_ptr<Connection>& c, std::string what) {
    auto settled = std::async(std::launch::async, [c] { return c->sends_settled(); });
    const bool free = settled.wait_for(5s) == std::future_status::ready;
    heard.push_back({std::move(what), free});
    waiting_.push_back(std::move(settled));
  }
  std::vector<Heard> heard;

 private:
  std::vector<std::future<bool>> waiting_;
};

std::shared_ptr<Connection> connect_silently(const std::shared_ptr<runtime::Runtime>& runtime, std::uint16_t port) {
  std::vector<SocketAddress> at;
  resolve(runtime, "127.0.0.1", port, [&](auto r) { at = r.value(); });
  auto created = Connection::create(runtime, "localhost", at.at(0), tls::tls_client_config({"h3"}, true, true));
  return created.ok() ? created.value() : nullptr;
}

// Both ways of reading the sockets: through the runtime's ring, and socket by socket.
class ConnectionCallbacks : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Reads, ConnectionCallbacks, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "Sockets"; });

TEST_P(ConnectionCallbacks, RunWithTheTransportLockFreeWhenOpensWaitAndWhenTheConnectionCloses) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  RuntimeThread rt(GetParam());
  Probe probe;
  std::shared_ptr<Connection> c;
  rt.run([&] {
    c = connect_silently(rt.runtime(), peer.port());
    ASSERT_NE(c, nullptr);
    c->start(
        [&](base::VoidResult<ConnectError> r) { probe.note(c, "handshake " + (r.ok() ? "ok" : r.error().display())); });
    // The peer has granted no streams yet: both opens wait for credit, and the close ends them.
    c->open_stream(true, [&](auto r) { probe.note(c, "open " + (r.ok() ? "ok" : r.error().display())); });
    c->open_stream(false, [&](auto r) {
      probe.note(c, "open " + (r.ok() ? "ok" : r.error().display()));
      // A callback may open again: the connection has ended, so this one fails at once.
      c->open_stream(true,
                     [&](auto again) { probe.note(c, "again " + (again.ok() ? "ok" : again.error().display())); });
    });
    EXPECT_TRUE(probe.heard.empty());
  });
  c->close(0, "");
  rt.run([&] {
    // An open of a connection that has ended.
    c->open_stream(true, [&](auto r) { probe.note(c, "late " + (r.ok() ? "ok" : r.error().display())); });
  });
  rt.run([&] { c->abort(); });

  std::vector<std::string> order;
  for (const Heard& h : probe.heard) {
    order.push_back(h.what);
    EXPECT_TRUE(h.lock_free) << h.what << ": the transport lock was held while the callback ran";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"open closed", "open closed", "handshake closed", "again closed",
                                             "late closed"}));
}

TEST_P(ConnectionCallbacks, OneThatThrowsCostsNoOtherTheRestFollowInOrder) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  RuntimeThread rt(GetParam());
  std::vector<std::string> heard;  // runtime thread, read once it has heard them all
  std::shared_ptr<Connection> c;
  rt.run([&] {
    c = connect_silently(rt.runtime(), peer.port());
    ASSERT_NE(c, nullptr);
    c->start([&](base::VoidResult<ConnectError> r) {
      heard.push_back("handshake " + (r.ok() ? "ok" : r.error().display()));
    });
    for (int i = 0; i < 3; ++i) {
      c->open_stream(true, [&, i](auto) {
        heard.push_back("open " + std::to_string(i));
        // A broken invariant of the layer above: the runtime's loop logs it and goes on.
        if (i == 0) throw std::runtime_error("broken invariant");
      });
    }
  });
  c->close(0, "");  // the close's turn ends, and its delivery throws at the first open
  std::vector<std::string> got;
  for (int tries = 0; tries < 500 && got.size() < 4; ++tries) {
    rt.run([&] { got = heard; });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"open 0", "open 1", "open 2", "handshake closed"}));
  rt.run([&] { c->abort(); });
}

}  // namespace
}  // namespace brenn::common::quic
