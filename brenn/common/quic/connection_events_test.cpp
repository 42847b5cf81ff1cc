// The event queue driven as the connection drives it: records pushed under the lock, handed to the layer
// above by deliver_queued with the lock free, and a handler that throws on the way.
#include "brenn/common/quic/connection_events.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brenn::common::quic {
namespace {

// Writes down each call; throws from datagram() while `datagrams_throw`, as a handler with a broken
// invariant would.
class Listener : public ConnectionEvents {
 public:
  std::vector<std::string> heard;
  bool datagrams_throw = true;

  void stream_opened(std::int64_t id) override { heard.push_back("opened " + std::to_string(id)); }
  void stream_data(std::int64_t id, Bytes data, bool) override {
    heard.push_back("data " + std::to_string(id) + " " + std::to_string(data.size()));
  }
  void stream_reset(std::int64_t id, std::uint64_t) override { heard.push_back("reset " + std::to_string(id)); }
  void stream_stopped(std::int64_t id, std::uint64_t) override { heard.push_back("stopped " + std::to_string(id)); }
  void stream_writable(std::int64_t id) override { heard.push_back("writable " + std::to_string(id)); }
  void stream_closed(std::int64_t id) override { heard.push_back("closed " + std::to_string(id)); }
  void datagram(Bytes data) override {
    heard.push_back("datagram " + std::to_string(data.size()));
    if (datagrams_throw) throw std::logic_error("broken invariant");
  }
  void connection_closed(const ConnectionError& error) override { heard.push_back("end: " + error.display()); }
};

struct Fixture {
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  base::Mutex guard;
  EventQueue queue;
  std::vector<ConnectionEvent> batch;
  std::vector<std::size_t> unheard;  // the kinds of the records nobody heard

  Fixture() { queue.install(listener); }
  void push(ConnectionEvent e) {
    base::MutexLock lock(guard);
    queue.push(std::move(e));
  }
  void deliver() {
    deliver_queued(&queue, guard, batch, [this](ConnectionEvent& e) { unheard.push_back(e.index()); });
  }
};

ConnectionEvent data(std::int64_t id) {
  return event::StreamData{id, Bytes::copy_from(std::string_view("abc")), false};
}
ConnectionEvent datagram() { return event::Datagram{Bytes::copy_from(std::string_view("voice"))}; }
ConnectionEvent end() { return event::Closed{ConnectionError::of(ConnectionError::Kind::Reset)}; }

TEST(EventQueue, HandlerThatThrowsLosesNoLaterRecordAndTheEndStillArrives) {
  Fixture f;
  f.push(data(0));
  f.push(datagram());
  f.push(event::StreamReset{0, 7});
  f.push(end());
  f.push(event::StreamClosed{0});  // after the end: nobody hears it
  EXPECT_THROW(f.deliver(), std::logic_error);
  EXPECT_EQ(f.listener->heard, (std::vector<std::string>{"data 0 3", "datagram 5"}));
  EXPECT_TRUE(f.queue.due());  // what the handler's exception cut short waits for the next delivery

  f.deliver();
  // Each record once, in order: the one whose handler threw is not handed over again.
  EXPECT_EQ(f.listener->heard, (std::vector<std::string>{"data 0 3", "datagram 5", "reset 0", "end: reset by peer"}));
  EXPECT_FALSE(f.queue.due());
}

TEST(EventQueue, RecordsCutShortGoAheadOfNewerOnesAndEachThrowCostsOnlyItsOwnRecord) {
  Fixture f;
  f.push(datagram());
  f.push(data(4));
  f.push(datagram());
  f.push(event::StreamClosed{4});
  EXPECT_THROW(f.deliver(), std::logic_error);
  f.push(event::StreamOpened{3});  // arrived while the exception went up
  EXPECT_THROW(f.deliver(), std::logic_error);
  f.listener->datagrams_throw = false;
  f.push(datagram());
  f.deliver();
  EXPECT_EQ(f.listener->heard,
            (std::vector<std::string>{"datagram 5", "data 4 3", "datagram 5", "closed 4", "opened 3", "datagram 5"}));
  EXPECT_TRUE(f.unheard.empty());
}

TEST(EventQueue, DroppedQueueKeepsNothingCutShortAndGoneListenerLeavesRecordsUnheard) {
  Fixture f;
  f.push(datagram());
  f.push(end());
  EXPECT_THROW(f.deliver(), std::logic_error);
  f.queue.drop();  // abort or teardown: nobody hears more
  f.deliver();
  EXPECT_EQ(f.listener->heard, (std::vector<std::string>{"datagram 5"}));

  Fixture g;
  g.push(data(0));
  g.listener.reset();  // the layer above is gone: received data is consumed unread
  g.deliver();
  EXPECT_EQ(g.unheard, (std::vector<std::size_t>{ConnectionEvent(data(0)).index()}));
}

}  // namespace
}  // namespace brenn::common::quic
