#include "src/channels/channels.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "brenn/common/runtime/round_end.hpp"
#include "src/channels/wake_list.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jorv::channels {
namespace {

TEST(Queue, ItemsGoToWaitingReadersInArrivalOrderThenQueue) {
  auto [sender, receiver] = make_queue<int>();
  std::vector<std::string> seen;
  receiver->receive([&](std::optional<int> v) { seen.push_back("a" + std::to_string(*v)); });
  const auto second = receiver->receive([&](std::optional<int> v) { seen.push_back("b" + std::to_string(*v)); });
  receiver->receive([&](std::optional<int> v) { seen.push_back("c" + std::to_string(*v)); });
  EXPECT_TRUE(receiver->withdraw(second));
  EXPECT_FALSE(receiver->withdraw(second));
  sender.send(1);
  sender.send(2);
  sender.send(3);  // nobody waits: queued
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "c2"}));
  EXPECT_EQ(receiver->queued(), 1u);
  EXPECT_EQ(receiver->receive([&](std::optional<int> v) { seen.push_back("d" + std::to_string(*v)); }), 0u);
  EXPECT_EQ(seen.back(), "d3");
}

TEST(Queue, ClosesWhenTheLastSenderGoesAfterItsItemsAreRead) {
  auto pair = make_queue<int>();
  auto extra = std::make_unique<QueueSender<int>>(pair.sender);
  int ends = 0;
  pair.receiver->receive([&](std::optional<int> v) { ends += v ? 0 : 1; });  // waits
  pair.sender.send(7);  // served to the waiter above
  pair.sender.send(8);
  {
    auto gone = std::move(pair.sender);
  }
  EXPECT_EQ(ends, 0);
  extra.reset();  // last sender: the queue is closed but 8 is still readable
  std::vector<std::optional<int>> got;
  for (int i = 0; i < 3; ++i) pair.receiver->receive([&](std::optional<int> v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{8, std::nullopt, std::nullopt}));
}

TEST(Queue, WaitersLearnOfTheCloseAndItemsWithoutReceiverAreDropped) {
  auto pair = make_queue<std::string>();
  int ends = 0;
  pair.receiver->receive([&](std::optional<std::string> v) { ends += v ? 0 : 1; });
  pair.receiver->receive([&](std::optional<std::string> v) { ends += v ? 0 : 1; });
  auto sender = std::move(pair.sender);
  {
    QueueSender<std::string> gone = std::move(sender);
  }
  EXPECT_EQ(ends, 2);

  auto other = make_queue<std::string>();
  auto weak = std::weak_ptr<QueueReceiver<std::string>>(other.receiver);
  other.sender.send("kept");
  other.receiver.reset();
  EXPECT_TRUE(weak.expired());
  other.sender.send("dropped");  // no receiver: nothing happens
}

TEST(Queue, ConcurrentSendersAndReadersLoseAndDuplicateNothing) {
  auto pair = make_queue<int>();
  constexpr int kPerSender = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::atomic<int> ends{0};
  std::function<void()> read_one;
  read_one = [&] {
    pair.receiver->receive([&](std::optional<int> v) {
      if (!v) {
        ends.fetch_add(1);
        return;
      }
      sum.fetch_add(*v);
      count.fetch_add(1);
      read_one();
    });
  };
  read_one();
  read_one();  // two readers take turns
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, s = pair.sender] {
      for (int i = 1; i <= kPerSender; ++i) s.send(i);
    });
  }
  for (auto& t : threads) t.join();
  {
    auto gone = std::move(pair.sender);
  }
  EXPECT_EQ(count.load(), 3 * kPerSender);
  EXPECT_EQ(sum.load(), 3L * kPerSender * (kPerSender + 1) / 2);
  EXPECT_EQ(ends.load(), 2);
}

TEST(Queue, TakeOrWaitTakesAQueuedItemOrQueuesTheWakeOrReportsTheEnd) {
  auto pair = make_queue<int>();
  int wakes = 0;
  auto wake = [&] { ++wakes; };
  pair.sender.send(1);
  EXPECT_EQ(pair.receiver->take_or_wait(wake).item, std::optional<int>(1));  // handed over at once
  auto waiting = pair.receiver->take_or_wait(wake);  // empty: waits, and is woken by the next send
  EXPECT_FALSE(waiting.item);
  ASSERT_NE(waiting.ticket, 0u);
  const auto withdrawn = pair.receiver->take_or_wait([&] { wakes += 100; });
  EXPECT_TRUE(pair.receiver->withdraw(withdrawn.ticket));
  pair.sender.send(2);
  pair.sender.send(3);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(pair.receiver->take_claimed(waiting.ticket).item, std::optional<int>(2));
  EXPECT_FALSE(pair.receiver->take_claimed(waiting.ticket).item);  // one item per claim
  EXPECT_EQ(pair.receiver->take_or_wait(wake).item, std::optional<int>(3));
  {
    auto gone = std::move(pair.sender);
  }
  const auto end = pair.receiver->take_or_wait(wake);  // closed and drained: neither item nor wait
  EXPECT_FALSE(end.item);
  EXPECT_EQ(end.ticket, 0u);
  EXPECT_EQ(wakes, 1);
}

// A woken reader that stops waiting before it takes leaves its item where it was, first in the queue, and
// passes its claim to the next waiting reader; no new reader can take the claimed item meanwhile.
TEST(Queue, AWithdrawnWakeLeavesTheItemFirstAndPassesTheClaimOn) {
  auto pair = make_queue<int>();
  std::vector<std::string> woken;
  const auto a = pair.receiver->take_or_wait([&] { woken.push_back("a"); }).ticket;
  const auto b = pair.receiver->take_or_wait([&] { woken.push_back("b"); }).ticket;
  pair.sender.send(1);
  EXPECT_EQ(woken, (std::vector<std::string>{"a"}));
  const auto c = pair.receiver->take_or_wait([&] { woken.push_back("c"); });  // 1 is claimed: c waits
  EXPECT_FALSE(c.item);
  EXPECT_FALSE(pair.receiver->withdraw(a));  // a was woken: its claim goes to b
  EXPECT_FALSE(pair.receiver->withdraw(a));  // twice is harmless
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b"}));
  pair.sender.send(2);
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pair.receiver->take_claimed(b).item, std::optional<int>(1));
  EXPECT_EQ(pair.receiver->take_claimed(c.ticket).item, std::optional<int>(2));
  EXPECT_FALSE(pair.receiver->take_claimed(c.ticket).item);  // one item per claim
  EXPECT_EQ(pair.receiver->queued(), 0u);

  // Closed while a reader waits: it is woken without a claim, looks again and finds the end.
  const auto d = pair.receiver->take_or_wait([&] { woken.push_back("d"); }).ticket;
  {
    auto gone = std::move(pair.sender);
  }
  EXPECT_EQ(woken.back(), "d");
  EXPECT_FALSE(pair.receiver->take_claimed(d).item);
  const auto end = pair.receiver->take_or_wait([] {});
  EXPECT_FALSE(end.item);
  EXPECT_EQ(end.ticket, 0u);
}

// A reader that took an item holds every other reader back until it has handed the item over or given it
// back: new readers wait, hand-over readers too, and a claimed reader that comes meanwhile gives up its
// claim and waits again. A given-back item comes first again; a queue closed meanwhile ends for the
// others only once the turn is over.
TEST(Queue, AReaderThatTookAnItemHoldsTheOthersBackUntilItIsHandedOverOrGivenBack) {
  for (const bool given_back : {false, true}) {
    SCOPED_TRACE(given_back ? "given back" : "handed over");
    auto pair = make_queue<int>();
    std::vector<std::string> seen;
    const auto claimed = pair.receiver->take_or_wait([&] { seen.push_back("claimed"); });
    pair.sender.send(1);
    pair.sender.send(2);
    auto taken = pair.receiver->take_or_wait([] {});  // 2 is free of claims: the front item, 1
    ASSERT_EQ(taken.item, std::optional<int>(1));
    EXPECT_FALSE(pair.receiver->take_claimed(claimed.ticket).item);  // not while 1 is being handed over
    const auto again = pair.receiver->take_or_wait([&] { seen.push_back("again"); });
    EXPECT_FALSE(again.item);
    pair.receiver->receive([&](std::optional<int> v) { seen.push_back(v ? std::to_string(*v) : "end"); });
    {
      auto gone = std::move(pair.sender);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"claimed"}));
    if (given_back) {
      taken.turn.give_back(*taken.item);
    } else {
      taken.turn.end();
    }
    // The waiting readers in their order, one for each item: the woken one claims, the hand-over reader
    // takes at once (the front item) or learns of the end.
    EXPECT_EQ(seen, (std::vector<std::string>{"claimed", "again", given_back ? "1" : "end"}));
    EXPECT_EQ(pair.receiver->take_claimed(again.ticket).item, std::optional<int>(2));
    const auto end = pair.receiver->take_or_wait([] {});
    EXPECT_FALSE(end.item);
    EXPECT_EQ(end.ticket, 0u);
  }
}

// An item given back goes before every queued item; once the queue is closed it is still read before the
// end, and a read that took it and goes without a word puts it back in its place.
TEST(Queue, AGivenBackItemComesFirst) {
  auto pair = make_queue<int>();
  pair.sender.send(1);
  pair.sender.send(2);
  {
    auto taken = pair.receiver->take_or_wait([] {});
    ASSERT_EQ(taken.item, std::optional<int>(1));
    taken.turn.give_back(1);
  }
  auto again = pair.receiver->take_or_wait([] {});
  EXPECT_EQ(again.item, std::optional<int>(1));
  again.turn.end();
  {
    auto gone = std::move(pair.sender);
  }
  auto last = pair.receiver->take_or_wait([] {});
  ASSERT_EQ(last.item, std::optional<int>(2));
  last.turn.give_back(2);
  EXPECT_EQ(pair.receiver->take_or_wait([] {}).item, std::optional<int>(2));
  const auto end = pair.receiver->take_or_wait([] {});
  EXPECT_FALSE(end.item);
  EXPECT_EQ(end.ticket, 0u);
}

// A sender that joins the queue's stream without keeping it open: its items go in while the queue is
// open, and the queue ends when its own senders go.
TEST(Queue, ASideSenderDoesNotKeepTheQueueOpen) {
  auto pair = make_queue<int>();
  const QueueSideSender<int> side = pair.sender.side();
  side.send(1);
  pair.sender.send(2);
  int ends = 0;
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    pair.receiver->receive([&](std::optional<int> v) { v ? got.push_back(*v) : void(++ends); });
  }
  {
    auto gone = std::move(pair.sender);
  }
  side.send(3);  // after the end: dropped
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(pair.receiver->queued(), 0u);
}

TEST(Queue, ABoundedQueueDropsItsOldestAndCountsThem) {
  auto pair = make_queue<int>(3);
  const auto woken = pair.receiver->take_or_wait([] {}).ticket;
  for (int i = 1; i <= 7; ++i) pair.sender.send(i);  // 1 is claimed; 1 to 4 are dropped all the same
  EXPECT_EQ(pair.receiver->queued(), 3u);
  EXPECT_EQ(pair.receiver->dropped(), 4u);
  EXPECT_EQ(pair.receiver->take_claimed(woken).item, std::optional<int>(5));  // the oldest left
  EXPECT_EQ(pair.receiver->take_or_wait([] {}).item, std::optional<int>(6));
  EXPECT_EQ(pair.receiver->take_or_wait([] {}).item, std::optional<int>(7));
  auto unbounded = make_queue<int>();
  for (int i = 0; i < 10000; ++i) unbounded.sender.send(i);
  EXPECT_EQ(unbounded.receiver->queued(), 10000u);
  EXPECT_EQ(unbounded.receiver->dropped(), 0u);
}

// Counts what waits in a queue, as the room's meters do; `left` checks that it is called without the
// queue's lock (a meter's waking may call back into the queue).
template <class T>
class CountingMeter final : public QueueMeter<T> {
 public:
  std::shared_ptr<QueueState<T>> queue;  // set once the queue is made
  std::atomic<std::int64_t> waiting{0};
  std::atomic<std::int64_t> entered_count{0};
  std::atomic<std::int64_t> left_count{0};
  void entered(const T&) override {
    ++waiting;
    ++entered_count;
  }
  void left(const T&) override {
    EXPECT_GE(--waiting, 0);
    ++left_count;
    if (auto q = queue) (void)q->queued();  // takes the queue's lock: deadlocks if it is held
  }
};

// Every way an item leaves a queue is told to the meter once, after the lock: taken by a waiting or a
// woken reader, handed over at once or at the push, passed on by a withdrawal, dropped for room, or
// dropped with the last receiver; an item given back enters again. Items sent when no receiver is left never enter.
TEST(Queue, TheMeterHearsOfEveryItemThatEntersAndLeaves) {
  auto meter = std::make_shared<CountingMeter<std::string>>();
  auto state = std::make_shared<QueueState<std::string>>(3, meter);
  meter->queue = state;
  QueueSender<std::string> sender(state);
  auto receiver = std::make_shared<QueueReceiver<std::string>>(state);
  int handed = 0;
  receiver->receive([&](std::optional<std::string>) { ++handed; });  // waits: handed over at the push
  sender.send("a");
  EXPECT_EQ(meter->waiting.load(), 0);
  sender.send("b");
  EXPECT_EQ(receiver->receive([&](std::optional<std::string>) { ++handed; }), 0u);  // at once
  EXPECT_EQ(handed, 2);
  const auto woken = receiver->take_or_wait([] {}).ticket;  // claims the next item
  const auto second = receiver->receive([&](std::optional<std::string>) { ++handed; });
  sender.send("c");  // claimed by the woken reader: it stays queued
  EXPECT_EQ(meter->waiting.load(), 1);
  EXPECT_FALSE(receiver->withdraw(woken));  // its claim passes on: "c" is handed to the second reader
  EXPECT_NE(second, 0u);
  EXPECT_EQ(handed, 3);
  EXPECT_EQ(meter->waiting.load(), 0);
  for (const char* v : {"d", "e", "f", "g"}) sender.send(v);  // "d" is dropped for room
  EXPECT_EQ(receiver->dropped(), 1u);
  EXPECT_EQ(meter->waiting.load(), 3);
  auto taken = receiver->take_or_wait([] {});
  EXPECT_EQ(taken.item, std::optional<std::string>("e"));
  EXPECT_EQ(meter->waiting.load(), 2);
  taken.turn.give_back("e");  // a read that ended before handing it over: it waits, and is counted, again
  EXPECT_EQ(meter->waiting.load(), 3);
  receiver.reset();  // the last receiver: "e", "f" and "g" go with it
  EXPECT_EQ(meter->waiting.load(), 0);
  sender.send("h");
  EXPECT_EQ(meter->entered_count.load(), 8);
  EXPECT_EQ(meter->left_count.load(), 8);
  meter->queue.reset();
}

// Readers that give up at random, woken or not, or give back what they took, on other threads than the
// sender: every item is handed over exactly once and in the order sent (the readers record without a lock
// of their own), and the readers end once the queue is closed and drained. The meter hears of each item
// leaving once for each time it entered.
TEST(Queue, WithdrawnWakesAndGivenBackItemsLoseNothingUnderConcurrency) {
  auto meter = std::make_shared<CountingMeter<int>>();
  auto pair = make_queue<int>(0, meter);
  constexpr int kItems = 20000;
  std::vector<int> got;
  auto reader = [&](unsigned seed) {
    std::uint64_t woken = 0;  // the ticket whose wake came
    for (;;) {
      auto flag = std::make_shared<std::atomic<bool>>(false);  // a wake may run after a withdraw returns
      auto wake = [flag] { flag->store(true); };
      QueueTaken<int> t;
      if (woken != 0) t = pair.receiver->take_claimed(std::exchange(woken, 0));
      if (!t.item) t = pair.receiver->take_or_wait(wake);
      if (t.item) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 16) % 5 == 0) {
          t.turn.give_back(*t.item);  // a read that ended before handing its item over
        } else {
          got.push_back(*t.item);  // no lock: while a reader holds the turn, no other one takes
        }
        continue;
      }
      if (t.ticket == 0) return;  // closed and drained
      for (int spin = 0; spin < 100 && !flag->load(); ++spin) std::this_thread::yield();
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 == 0 || !flag->load()) {
        pair.receiver->withdraw(t.ticket);
        continue;
      }
      woken = t.ticket;
    }
  };
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < 3; ++r) readers.emplace_back(reader, r + 1);
  for (int i = 0; i < kItems; ++i) pair.sender.send(i);
  {
    auto gone = std::move(pair.sender);
  }
  for (auto& t : readers) t.join();
  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(meter->waiting.load(), 0);
  EXPECT_GT(meter->entered_count.load(), kItems);  // some were given back
  EXPECT_EQ(meter->left_count.load(), meter->entered_count.load());
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(WakeList, ABurstCostsOneWakeAndItemsPushedWhileTheConsumerIsAwakeCostNone) {
  auto list = WakeList<int>::create();
  ASSERT_TRUE(list);
  EXPECT_FALSE(readable(list->fd(), 0));
  for (int i = 1; i <= 3; ++i) list->push(i);
  EXPECT_TRUE(readable(list->fd(), 0));
  std::vector<int> got;
  list->drain([&](int&& v) {
    got.push_back(v);
    if (v == 2) list->push(4);  // pushed while draining: left for the consumer's rest
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  list->push(5);  // the consumer works through what it took: no wake either
  EXPECT_FALSE(readable(list->fd(), 0));
  ASSERT_TRUE(list->rest());  // before it sleeps, it finds them
  list->drain_awake([&](int&& v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(list->rest());
  list->push(6);  // asleep: a wake
  EXPECT_TRUE(readable(list->fd(), 0));
  list->drain([&](int&& v) { got.push_back(v); });
  EXPECT_FALSE(readable(list->fd(), 0));
  list->drain([&](int&&) { ADD_FAILURE() << "a drain without a wake finds nothing"; });
  list->push(7);
  list->rest_or_wake();  // a consumer that cannot stay wakes itself
  EXPECT_TRUE(readable(list->fd(), 0));
  list->drain([&](int&& v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  // Items nobody drained go with the list.
  auto kept = std::make_shared<int>(0);
  auto other = WakeList<std::shared_ptr<int>>::create();
  other->push(kept);
  other->push(kept);
  EXPECT_EQ(kept.use_count(), 3);
  other.reset();
  EXPECT_EQ(kept.use_count(), 1);
}

std::uint64_t wakes(int fd) {
  std::uint64_t count = 0;
  return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
}

TEST(WakeList, ARuntimeThreadWakesOnceAtTheEndOfItsRoundAndOtherThreadsAtOnce) {
  using brenn::common::runtime::end_round;
  auto list = WakeList<int>::create();
  ASSERT_TRUE(list);
  std::vector<int> got;
  auto take = [&](int&& v) { got.push_back(v); };
  {
    const brenn::common::runtime::RoundScope rounds;  // this thread runs a runtime
    // Many pushes of one round: nothing until the round ends, then one wake for all of them.
    for (int i = 1; i <= 3; ++i) {
      list->push(i);
      EXPECT_FALSE(readable(list->fd(), 0)) << i;
    }
    end_round();
    EXPECT_EQ(wakes(list->fd()), 1u);
    list->drain(take);
    EXPECT_FALSE(list->rest());
    end_round();
    EXPECT_FALSE(readable(list->fd(), 0));  // a round that pushed nothing writes nothing

    // Another thread's item does not wait for the round: its push makes the write put off, once.
    list->push(4);
    std::thread([&] { list->push(5); }).join();
    EXPECT_TRUE(readable(list->fd(), 0));
    std::thread([&] { list->push(6); }).join();
    end_round();
    EXPECT_EQ(wakes(list->fd()), 1u);
    list->drain(take);

    // A consumer that is awake at the round's end is not written to: its rest finds the item.
    list->push(7);
    end_round();
    EXPECT_FALSE(readable(list->fd(), 0));
    ASSERT_TRUE(list->rest());
    list->drain_awake(take);
    EXPECT_FALSE(list->rest());

    list->push(8);  // the rounds' scope closes with the write still put off: it is made then
  }
  EXPECT_EQ(wakes(list->fd()), 1u);
  list->drain(take);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(list->rest());
  list->push(9);  // rounds closed: at once
  EXPECT_TRUE(readable(list->fd(), 0));
}

TEST(WakeList, ConcurrentProducersLoseNoItemAndNoWake) {
  auto list = WakeList<std::pair<int, int>>::create();
  ASSERT_TRUE(list);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Half of them runtime threads, whose rounds end every few pushes.
    producers.emplace_back([&, p] {
      std::optional<brenn::common::runtime::RoundScope> rounds;
      if (p % 2 == 1) rounds.emplace();
      for (int i = 0; i < kPerProducer; ++i) {
        list->push({p, i});
        if (i % (p + 2) == 0) brenn::common::runtime::end_round();
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  bool in_order = true;
  auto take = [&](std::pair<int, int>&& item) {
    in_order = in_order && item.second == next[static_cast<std::size_t>(item.first)];
    ++next[static_cast<std::size_t>(item.first)];
    ++received;
  };
  // The consumer sleeps until the eventfd says so, as a loop would, and rests before it sleeps, taking what
  // came while it was awake: a lost wake leaves items behind and ends the wait with a timeout.
  while (received < kProducers * kPerProducer && readable(list->fd(), 5000)) {
    list->drain(take);
    while (list->rest()) list->drain_awake(take);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_TRUE(in_order);
}

TEST(Watch, WaitersWakeOnChangeOrWhenTheSenderGoes) {
  auto [sender, watch] = make_watch<int>(0);
  const auto first = watch->read();
  EXPECT_EQ(first.value, 0);
  EXPECT_TRUE(first.sender_alive);
  int woken = 0;
  watch->wait_changed(first.version, [&] { ++woken; });
  const auto cancelled = watch->wait_changed(first.version, [&] { woken += 100; });
  watch->cancel(cancelled);
  sender->set(5);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(watch->wait_changed(first.version, [&] { ++woken; }), 0u);  // already changed: runs at once
  EXPECT_EQ(woken, 2);
  const auto now = watch->read();
  watch->wait_changed(now.version, [&] { ++woken; });
  sender.reset();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(watch->read().sender_alive);
  EXPECT_EQ(watch->read().value, 5);
}

}  // namespace
}  // namespace jorv::channels
