#include "brenn/common/h3/session.hpp"

#include "brenn/common/h3/stream_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenn::common::h3 {
namespace {

// A free mutex is taken at once, ahead of work queued meanwhile: a burst of calls through it is written in
// one turn of the runtime. A held one goes to its waiters in the order they came.
TEST(AsyncMutex, FreeIsTakenAtOnceHeldGoesInOrder) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::string trace;
  auto locker = [&](char name, bool hold) -> asio::awaitable<void> {
    asio::post(io, [&, name] { trace += std::string("q") + name; });  // queued before the lock is asked for
    co_await mutex.lock();
    trace += name;
    if (hold) co_return;  // keeps it until the test lets go
    mutex.unlock();
  };
  asio::co_spawn(io, locker('a', false), asio::detached);
  asio::co_spawn(io, locker('b', true), asio::detached);
  asio::co_spawn(io, locker('c', false), asio::detached);
  asio::co_spawn(io, locker('d', false), asio::detached);
  auto settle = [&] {  // runs what is ready (c and d wait on the mutex: run() would not return)
    io.restart();
    while (io.poll() > 0) {
    }
  };
  settle();
  EXPECT_EQ(trace, "abqaqbqcqd");
  mutex.unlock();
  settle();
  EXPECT_EQ(trace, "abqaqbqcqdcd");
}

TEST(WebTransportError, DisplayTexts) {
  struct Case {
    WebTransportError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {WebTransportError::Rejected{"404"}, "\"404\""},
      {WebTransportError::Rejected{"444"}, "\"444\""},
      {WebTransportError::Rejected{std::string("2\xe9\"\t\x7f", 5)}, "\"2\\xe9\\\"\t\\x7f\""},
      {WebTransportError::Rejected{""}, "\"\""},
      {WebTransportError::UnsupportedApiVersion{}, "server does not support api version"},
      {WebTransportError::VarIntBoundsExceeded{}, "value too large for varint encoding"},
      {WebTransportError::Frame{FrameError::incomplete(7)}, "not enough data in buffer"},
      {WebTransportError::Connection{quic::ConnectionError::of(quic::ConnectionError::Kind::TimedOut)}, "timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ConnectRequest, FieldsInOrder) {
  HeaderBlock b = connect_request("/room?api-version=v2");
  EXPECT_EQ(b.pseudo.method, "CONNECT");
  EXPECT_EQ(b.pseudo.scheme, "https");
  EXPECT_EQ(b.pseudo.authority, ".");
  EXPECT_EQ(b.pseudo.path, "/room?api-version=v2");
  EXPECT_EQ(b.pseudo.protocol, "webtransport");
  EXPECT_FALSE(b.pseudo.status.has_value());
  ASSERT_EQ(b.fields.entries().size(), 1u);
  EXPECT_EQ(b.fields.entries()[0].first, "origin");
  EXPECT_EQ(b.fields.entries()[0].second, std::vector<std::string>{"null"});
}

TEST(ConnectRequest, UidIsMadeOncePerProcess) {
  const std::string& a = process_uid();
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(&a, &process_uid());
}

TEST(ConnectRequest, HostAndPortOfTheServerUri) {
  struct Case {
    const char* uri;
    const char* host;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"https://media.example", "media.example", std::nullopt},
      {"https://media.example:8443/room?x=1", "media.example", 8443},
      {"https://user@10.0.0.1:4000", "10.0.0.1", 4000},
      {"https://[::1]:5000/", "::1", 5000},
      {"https://[::1]", "::1", std::nullopt},
      {"https://host:99999", "host", std::nullopt},
      {"no-scheme", "", std::nullopt},
  };
  for (const auto& c : cases) {
    UriParts p = uri_host_port(c.uri);
    EXPECT_EQ(p.host, c.host) << c.uri;
    EXPECT_EQ(p.port, c.port) << c.uri;
  }
}

TEST(UniStreamRegistry, LimitMovesInSteps) {
  std::vector<std::uint32_t> limits;
  UniStreamRegistry r([&](std::uint32_t l) { limits.push_back(l); });
  // The 10th stream raises the limit to 30, the 20th to 40.
  for (int i = 1; i <= 20; ++i) {
    r.register_stream();
    if (i == 9) {
      EXPECT_EQ(r.limit(), 20u);
    }
    if (i == 10) {
      EXPECT_EQ(r.limit(), 30u);
    }
  }
  EXPECT_EQ(r.limit(), 40u);
  EXPECT_EQ(limits, (std::vector<std::uint32_t>{30, 40}));
  // Releases lower it by 20 once 30 slots are free.
  for (int i = 0; i < 9; ++i) r.release_stream();
  EXPECT_EQ(r.limit(), 40u);
  r.release_stream();  // 10 open, 30 free
  EXPECT_EQ(r.limit(), 20u);
  EXPECT_EQ(r.open_count(), 10u);
  for (int i = 0; i < 15; ++i) r.release_stream();  // more releases than streams never underflow
  EXPECT_EQ(r.open_count(), 0u);
  EXPECT_EQ(r.limit(), 20u);
  EXPECT_EQ(limits, (std::vector<std::uint32_t>{30, 40, 20}));
}

TEST(UniStreamRegistry, LimitStopsAtTheCeiling) {
  // A server that keeps opening streams and never ends them gets the steps of 10 up to the ceiling and no
  // more; ended streams bring the limit down as before, and it rises again to the same ceiling.
  std::vector<std::uint32_t> limits;
  UniStreamRegistry r([&](std::uint32_t l) { limits.push_back(l); });
  for (int i = 0; i < 5000; ++i) r.register_stream();
  EXPECT_EQ(r.open_count(), 5000u);
  EXPECT_EQ(r.limit(), 1000u);
  ASSERT_EQ(limits.size(), 98u);
  EXPECT_EQ(limits.front(), 30u);
  EXPECT_EQ(limits.back(), 1000u);
  for (int i = 0; i < 4030; ++i) r.release_stream();  // 970 open, 30 free
  EXPECT_EQ(r.limit(), 980u);
  for (int i = 0; i < 100; ++i) r.register_stream();
  EXPECT_EQ(r.limit(), 1000u);
}

}  // namespace
}  // namespace brenn::common::h3
