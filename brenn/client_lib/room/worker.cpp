// The room worker: connect phases with their attempts and back-off, the connected loop over the session's
// events and the room's commands, and the end of the room.
#include "brenn/client_lib/room/worker.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "brenn/client_lib/connect.hpp"
#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/room/drain.hpp"
#include "brenn/client_lib/socket/socket.hpp"
#include "brenn/common/random.hpp"
#include "brenn/common/records/json_records.hpp"
#include "brenn/common/room/streams.hpp"

namespace brenn::client {

using namespace asio::experimental::awaitable_operators;
using base::Err;

namespace {

// The worker's end of the command channel, and the worker's one wake-up: senders on any thread poke it
// after each command, and so does the session's event stream while connected (see select_room_input),
// and the pool when it begins to shut down. Nothing here takes an item inside a wait that may be
// cancelled: `try_next` takes, `wait` only waits.
class CommandReceiver {
 public:
  CommandReceiver(const asio::any_io_executor& executor, std::shared_ptr<CommandChannel> commands,
                  std::weak_ptr<common::runtime::Runtime> runtime, std::shared_ptr<ShutdownGate> gate)
      : commands_(std::move(commands)), wake_(std::make_shared<Wake>(executor, 1)),
        ended_(common::runtime::runtime_ended_flag(executor)), runtime_(std::move(runtime)), gate_(std::move(gate)) {
    commands_->set_waker(waker());
  }
  ~CommandReceiver() { commands_->close_receiving(); }
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;

  struct Taken {
    std::optional<RoomCommand> command;
    bool closed = false;        // every sender is gone
    bool pool_closing = false;  // nothing queued, and the pool is shutting down
  };
  // Without waiting: the next command (a held one first), or none, with `closed` set when every sender
  // is gone, or `pool_closing` when the pool's shutdown has begun. Commands sent before the shutdown
  // began come first: the gate is read before the channel, so they are in the channel by then.
  Taken try_next() {
    Taken t;
    if (held_) {
      t.command = std::move(held_);
      held_.reset();
      return t;
    }
    const bool closing = pool_closing();
    auto r = commands_->try_receive();
    t.command = std::move(r.command);
    t.closed = r.closed;
    t.pool_closing = closing && !t.command && !t.closed;
    return t;
  }
  bool pool_closing() const { return gate_ && gate_->closing(); }
  const std::shared_ptr<ShutdownGate>& gate() const { return gate_; }
  // Puts a command taken with try_next back in front of the channel: the next try_next returns it.
  void hold(RoomCommand command) { held_ = std::move(command); }

  // Waits for a poke; consumes nothing but the poke, so a cancelled wait loses nothing. Pokes are not
  // counted: after a wait, take with try_next until it has nothing.
  asio::awaitable<void> wait() { co_await wake_->async_receive(asio::use_awaitable); }

  // The runtime the worker runs on; none once it is gone.
  std::shared_ptr<common::runtime::Runtime> runtime() const { return runtime_.lock(); }

  // A wake-up for another source; it outlives the receiver harmlessly.
  // Pokers run on any thread: the poke itself happens on the runtime's thread (at once when called there),
  // so it never meets the runtime's teardown (which takes the channel's waiters away) half way. Dropped
  // once the runtime has stopped.
  std::function<void()> waker() const {
    std::weak_ptr<Wake> weak = wake_;
    return [weak, ended = ended_, runtime = runtime_] {
      if (auto r = runtime.lock()) r->dispatch([weak, ended] { poke(weak, *ended); });
    };
  }
  // The wake-up for a source that pokes on the runtime's thread only (the session's events, once per
  // event): the poke itself, without the hop. Nothing once the runtime has begun to end.
  std::function<void()> local_waker() const {
    return [weak = std::weak_ptr<Wake>(wake_), ended = ended_] { poke(weak, *ended); };
  }

 private:
  // Touched on the runtime's thread only (the worker runs there, and every poke is made there), so the
  // channel needs no lock of its own.
  using Wake = asio::experimental::channel<void(asio::error_code, int)>;
  static void poke(const std::weak_ptr<Wake>& weak, const std::atomic<bool>& ended) {
    if (ended.load(std::memory_order_acquire)) return;
    if (auto w = weak.lock()) w->try_send(asio::error_code{}, 0);
  }
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<const std::atomic<bool>> ended_;
  std::weak_ptr<common::runtime::Runtime> runtime_;
  std::shared_ptr<ShutdownGate> gate_;  // the pool's; none when the pool was gone at the start
  std::optional<RoomCommand> held_;
};

// Fair coin flips for the order in which the worker polls its sources, drawn from the system's random
// source 64 at a time.
class Coin {
 public:
  bool flip() {
    if (left_ == 0) {
      const auto b = common::random_bytes<8>();
      bits_ = 0;
      for (int i = 0; i < 8; ++i) bits_ |= std::uint64_t{b[static_cast<std::size_t>(i)]} << (8 * i);
      left_ = 64;
    }
    const bool heads = (bits_ & 1) != 0;
    bits_ >>= 1;
    --left_;
    return heads;
  }

 private:
  std::uint64_t bits_ = 0;
  int left_ = 0;
};

// Room messages from this size on are decoded, and turned into JSON text, on a thread of their own: a value
// of millions of elements takes long enough to hold up every other room of the pool, while below this the
// thread costs more than the work.
constexpr std::size_t kOffThreadMessageBytes = 256 * 1024;

// Runs work on a thread of its own and resumes the worker with its result; inline when no thread can be
// started. What work owns is freed on that thread too. The result is written there and read here only
// after the post that resumes the worker; if the runtime stops meanwhile, the worker is destroyed, not
// resumed, and the thread only drops its references.
template <class T>
asio::awaitable<T> off_pool_thread(const std::shared_ptr<common::runtime::Runtime>& runtime, std::function<T()> work) {
  struct State {
    std::function<T()> work;
    std::optional<T> result;
  };
  auto state = std::make_shared<State>(State{std::move(work), std::nullopt});
  auto ready = std::make_shared<common::h3::Notify>(co_await asio::this_coro::executor);
  const bool started = runtime->spawn_blocking<base::Unit>(
      [state] {
        state->result.emplace(state->work());
        state->work = nullptr;
        return base::Unit{};
      },
      [weak = std::weak_ptr<common::h3::Notify>(ready)](base::Unit) {
        if (auto r = weak.lock()) r->notify();
      });
  if (!started) co_return state->work();
  co_await ready->wait();
  co_return std::move(*state->result);
}

// handle_room_message for a big message: the walk, the event's record and compact form (and the freeing of
// the bytes) happen off the pool thread, the handlers and the delivery on it.
asio::awaitable<base::VoidResult<RoomError>> handle_big_room_message(
    const std::weak_ptr<RoomHandle>& weak, RoomFilter& filter, std::vector<std::uint8_t> bytes,
    std::shared_ptr<common::runtime::Runtime> runtime) {
  if (!runtime) co_return handle_room_message(weak, filter, bytes);
  // The event's bytes, and the bytes it hands the filter (a peer's message) once moved out of them, shared
  // by the steps, each of which reads the event where it lies in them.
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::optional<Bytes> handed;
  };
  auto owned = std::make_shared<Message>(Message{std::move(bytes), std::nullopt});
  using Decoded = base::Result<std::optional<common::records::PackedEvent>, RoomError>;
  std::function<Decoded()> decode = [owned]() -> Decoded {
    Decoded decoded = decode_room_event(owned->bytes);
    if (!decoded.ok() || !decoded.value()) return decoded;
    auto taken = take_handed_bytes(owned->bytes, *decoded.value());
    if (!taken) return decoded;
    owned->handed = std::move(taken->bytes);
    return std::optional<common::records::PackedEvent>(taken->event);
  };
  Decoded decoded = co_await off_pool_thread<Decoded>(runtime, std::move(decode));
  if (!decoded.ok()) co_return Err{std::move(decoded).error()};
  if (!decoded.value()) {
    count_dropped_event(weak);
    co_return base::Unit{};
  }
  const common::records::PackedEvent event = *decoded.value();
  Bytes* handed = owned->handed ? &*owned->handed : nullptr;
  std::shared_ptr<PreparedUserData> prepared = prepare_event(filter, event, handed);
  if (prepared) {
    std::function<base::Unit()> work = [prepared] {
      prepared->run();
      return base::Unit{};
    };
    co_await off_pool_thread<base::Unit>(runtime, std::move(work));
  }
  // The filter takes the handed bytes over: what it gives back is all that is left of them.
  std::optional<HandledEvent> handled = handle_event(weak, filter, event, prepared.get(), handed);
  owned->handed.reset();
  using Event = std::optional<common::records::StreamEvent>;
  std::function<Event()> text = [weak, handled = std::move(handled), event, owned = std::move(owned)]() mutable {
    Event written = handled ? bounded_event(weak, written_event(event, *handled)) : std::nullopt;
    owned.reset();
    handled.reset();
    return written;
  };
  Event written = co_await off_pool_thread<Event>(runtime, std::move(text));
  if (written) deliver_rpc(weak, std::move(*written));
  co_return base::Unit{};
}

// Room messages whose user data the filter prepares first (a cipher derives a key from every new salt a
// peer announces, slow by design: a few hundred microseconds each) are taken up to this many at a time
// while they come in a row, their preparations run off the pool thread, and the messages are then handled
// in their order. Meanwhile the pool thread goes on handing the peers' voice over; a storm of thousands of
// new peers holds no one's voice, and the thread hop is paid once per batch.
constexpr std::size_t kPreparedBatch = 64;
// Threads a batch's preparations are spread over: a storm's derivations take a few processors' time rather
// than one's, and no more, on a machine the program shares.
constexpr std::size_t kPreparingThreads = 4;

// Preparations are background work beside the voice: their threads give way (nice 10) to every thread of
// the machine that wants a processor, so that a storm of key derivations takes the processors' spare time,
// not the time the pool thread, the program's loop and the peers' own processes need to hand voice over. A
// thread of its own per batch (below and off_pool_thread), so the setting goes with it.
void give_way() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

// Runs each preparation once, spread over kPreparingThreads threads (the calling one among them); where no
// thread can be started, the calling thread runs the rest.
void run_preparations(const std::vector<std::shared_ptr<PreparedUserData>>& work) {
  const std::size_t threads = std::min(kPreparingThreads, (work.size() + 7) / 8);
  auto share = [&work, threads](std::size_t first) {
    give_way();
    for (std::size_t i = first; i < work.size(); i += threads) work[i]->run();
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(share, t);
  } catch (const std::system_error&) {
    // The preparations of the helpers that did not start are run in their messages' turn.
  }
  share(0);
  for (auto& helper : helpers) helper.join();
}

// A room message taken into a batch: its bytes (the first message's stay the caller's; the others are
// moved here, and a vector's move keeps its buffer, so the event's views stay valid), the event they hold
// (none: no event, dropped and counted in its turn), or the room's Decode error.
struct TakenMessage {
  std::vector<std::uint8_t> owned;
  base::Result<std::optional<common::records::PackedEvent>, RoomError> event;
  std::shared_ptr<PreparedUserData> prepared;
};

TakenMessage take_message(RoomFilter& filter, std::span<const std::uint8_t> bytes,
                          std::vector<std::uint8_t> owned = {}) {
  auto event = decode_room_event(owned.empty() ? bytes : std::span<const std::uint8_t>(owned));
  std::shared_ptr<PreparedUserData> prepared;
  if (event.ok() && event.value()) prepared = prepare_event(filter, *event.value());
  return TakenMessage{std::move(owned), std::move(event), std::move(prepared)};
}

// A room message below kOffThreadMessageBytes, and after it, when its user data needs preparing, the
// messages of the room stream that are ready behind it (kPreparedBatch at most), with the work that
// prepares them. An event that is no such message ends the batch and is left in `carried`, for the worker
// to take next.
struct MessageBatch {
  std::vector<TakenMessage> taken;
  std::function<base::Unit()> work;  // none when nothing needs preparing
};

MessageBatch take_messages(RoomFilter& filter, std::span<const std::uint8_t> bytes, common::SessionEvents& events,
                           const UnreadEvents* unread, std::optional<common::SessionEvent>& carried) {
  MessageBatch batch;
  batch.taken.reserve(1);
  batch.taken.push_back(take_message(filter, bytes));
  if (!batch.taken.front().prepared) return batch;
  batch.taken.reserve(kPreparedBatch);
  while (batch.taken.size() < kPreparedBatch && batch.taken.back().event.ok()) {
    auto polled = events.try_next(unread == nullptr || !unread->over());
    if (!polled.event) break;
    auto* m = std::get_if<common::MessageEvent>(&*polled.event);
    if (m == nullptr || !m->broken.empty() || m->oversized || m->bytes.size() >= kOffThreadMessageBytes) {
      carried = std::move(polled.event);
      break;
    }
    batch.taken.push_back(take_message(filter, {}, std::move(m->bytes)));
  }
  std::vector<std::shared_ptr<PreparedUserData>> work;
  for (const auto& taken : batch.taken)
    if (taken.prepared) work.push_back(taken.prepared);
  batch.work = [work = std::move(work)] {
    run_preparations(work);
    return base::Unit{};
  };
  return batch;
}

// The batch's messages in their order, once prepared; the first that does not decode ends the connection.
base::VoidResult<RoomError> handle_taken(const std::weak_ptr<RoomHandle>& weak, RoomFilter& filter,
                                         std::vector<TakenMessage>& batch) {
  for (auto& taken : batch) {
    if (!taken.event.ok()) return Err{std::move(taken.event).error()};
    if (!taken.event.value()) {
      count_dropped_event(weak);
      continue;
    }
    auto event = filter_event(weak, filter, *taken.event.value(), taken.prepared.get());
    if (event) deliver_rpc(weak, std::move(*event));
  }
  return base::Unit{};
}

asio::awaitable<base::VoidResult<RoomError>> handle_room_messages(
    const std::weak_ptr<RoomHandle>& weak, RoomFilter& filter, std::span<const std::uint8_t> bytes,
    common::SessionEvents& events, const UnreadEvents* unread, const CommandReceiver& receiver,
    std::optional<common::SessionEvent>& carried) {
  MessageBatch batch = take_messages(filter, bytes, events, unread, carried);
  // Without a runtime (it is ending) the filter does the work itself, in each message's turn.
  if (auto runtime = receiver.runtime(); batch.work && runtime) {
    co_await off_pool_thread<base::Unit>(runtime, std::move(batch.work));
  }
  co_return handle_taken(weak, filter, batch.taken);
}

using Connected = std::shared_ptr<RoomConnection>;
using StepResult = std::variant<Connected, ConnectFailure, RoomError>;

asio::awaitable<StepResult> connect_branch(std::chrono::nanoseconds delay, Connector& connector) {
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto r = co_await connect_room(connector);
  if (r.ok()) co_return StepResult(std::move(r).value());
  co_return StepResult(std::move(r).error());
}

// Why a command ends the room: Close and Release do, each with its own text.
std::optional<RoomError> ends_with(const RoomCommand& command) {
  if (std::holds_alternative<RoomCommand::Close>(command.value)) return RoomError{RoomError::Requested{}};
  if (std::holds_alternative<RoomCommand::Release>(command.value)) return RoomError{RoomError::Released{}};
  return std::nullopt;
}

// Takes commands until one ends the attempt. Rpc and ResendUserData are discarded while not connected (the
// application's calls counted on the room: those it made while the room reconnects, and those still
// queued when a connection ended);
// Close and the closed channel are only looked at, never taken (the command is held back in front of the
// channel), so that a connect finishing at the same moment finds it in the connected loop: the race may
// drop this branch after it has finished without losing the Close.
asio::awaitable<StepResult> command_branch(CommandReceiver& receiver, const std::weak_ptr<RoomHandle>& weak) {
  for (;;) {
    auto r = receiver.try_next();
    if (r.command) {
      if (std::optional<RoomError> end = ends_with(*r.command)) {
        receiver.hold(std::move(*r.command));
        co_return StepResult(std::move(*end));
      }
      if (!std::holds_alternative<RoomCommand::ResendUserData>(r.command->value)) {
        if (auto room = weak.lock()) room->ended_sends().calls_discarded(1);
      }
      continue;
    }
    if (r.closed) co_return StepResult(RoomError{RoomError::Abandoned{}});
    if (r.pool_closing) co_return StepResult(RoomError{RoomError::PoolClosed{}});
    co_await receiver.wait();
  }
}

asio::awaitable<StepResult> connect_step(std::chrono::nanoseconds delay, Connector& connector,
                                         CommandReceiver& receiver, Coin& coin, const std::weak_ptr<RoomHandle>& weak) {
  // The connect branch is dropped when the command branch wins: a connection it had just made goes with
  // it (closed by its lease), and an attempt in flight is given up.
  if (coin.flip()) {
    auto r = co_await (connect_branch(delay, connector) || command_branch(receiver, weak));
    co_return std::visit([](auto&& v) { return StepResult(std::forward<decltype(v)>(v)); }, std::move(r));
  }
  auto r = co_await (command_branch(receiver, weak) || connect_branch(delay, connector));
  co_return std::visit([](auto&& v) { return StepResult(std::forward<decltype(v)>(v)); }, std::move(r));
}

using Input = std::variant<std::optional<common::SessionEvent>, CommandReceiver::Taken>;

// The next item of either source while connected: a session event (nothing: the events ended) or what
// the command poll took (a command, or the end of the channel, or the pool's shutdown).
//
// Both sources are polled without waiting and the worker then sleeps on the one wake-up both poke, so
// an item is only ever taken by the poll that returns it: no wait is raced and cancelled, and nothing
// taken can be dropped (a race of two taking waits drops the loser's item whenever both complete in the
// same turn). The first source to poll is drawn at random on every call. With both sources busy a fixed
// order would serve the first one for as long as it has items and starve the other (a flood of
// room messages could hold back a Close or the calls); a coin gives each the first turn half of the time.
// The cost per item is one bit of system randomness (one read per 64 items), a poll of the other
// source (the command channel's poll takes its mutex, uncontended), and, when both are empty, one
// sleep on the wake-up channel; a poke that finds the worker busy leaves one spare wake-up behind, which
// costs one empty round.
//
// Room messages are held back while the application has more room events unread than their bound (see
// UnreadEvents): they stay in the events' queue, whose pump then stops reading the room stream. The
// bound's listener pokes the same wake-up once the application has read below it.
asio::awaitable<Input> select_room_input(common::SessionEvents& events, CommandReceiver& receiver, Coin& coin,
                                         const UnreadEvents* unread) {
  for (;;) {
    const bool events_first = coin.flip();
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == events_first) {
        auto polled = events.try_next(unread == nullptr || !unread->over());
        if (polled.event || polled.ended) co_return Input(std::in_place_index<0>, std::move(polled.event));
      } else {
        auto r = receiver.try_next();
        if (r.command || r.closed || r.pool_closing) co_return Input(std::in_place_index<1>, std::move(r));
      }
    }
    co_await receiver.wait();
  }
}

// Prunes per-peer masks and filters the own user data for a new connect phase.
base::Result<common::records::UserData, RoomError> start_phase(RoomHandle& room, RoomFilter& filter) {
  RoomHandle::StateLock lock(room);
  auto& masks = room.state().channel_masks;
  std::erase_if(masks, [](const common::records::ChannelMaskEntry& e) { return e.first.value != 0; });
  return filter_own_user_data(filter, room.state().user_data);
}

// Inputs (events and commands) the connected loop takes before it lets other work of the runtime run.
constexpr int kInputsPerTurn = 64;

// The connected loop; returns the error that ended it.
asio::awaitable<RoomError> run_connected(const std::weak_ptr<RoomHandle>& weak, RoomFilter& filter,
                                         const std::shared_ptr<RoomConnection>& connection,
                                         CommandReceiver& receiver, Coin& coin) {
  // The events poke the worker's wake-up for as long as this loop runs, and the datagrams go to the room
  // as the connection hands them up (those that came since the connection opened first).
  struct ListenGuard {
    std::shared_ptr<common::SessionEvents> events;
    ~ListenGuard() {
      events->set_waker(nullptr);
      events->set_datagram_sink(nullptr);
    }
  } guard{connection->events};
  connection->events->set_waker(receiver.local_waker());
  connection->events->set_datagram_sink([weak](common::Bytes datagram) { handle_datagram(weak, std::move(datagram)); });
  std::shared_ptr<UnreadEvents> unread;
  if (auto room = weak.lock(); room && room->downstream()) unread = room->downstream()->unread_events();
  std::optional<common::SessionEvent> carried;  // taken with a batch of room messages, not of it
  for (int inputs = 1;; ++inputs) {
    // Inputs that are ready are taken without going round the runtime's queue: a burst of calls is written
    // in one turn and leaves in as few packets as it fits (the connection flushes after the turn). Every
    // kInputsPerTurn inputs the other rooms of the pool get their turn.
    if (inputs % kInputsPerTurn == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    Input input;
    if (carried) {
      input.emplace<0>(std::move(carried));
      carried.reset();
    } else {
      input = co_await select_room_input(*connection->events, receiver, coin, unread.get());
    }
    if (input.index() == 0) {
      auto& event = std::get<0>(input);
      if (!event) co_return RoomError{RoomError::ConnectionLost{connection->session.io->refusal()}};
      base::VoidResult<RoomError> r = base::Unit{};
      if (auto* m = std::get_if<common::MessageEvent>(&*event)) {
        if (!m->broken.empty()) {
          co_return RoomError{RoomError::Decode{std::move(m->broken)}};
        } else if (m->oversized) {
          if (base::log_enabled())
            base::log(kWorkerLogTarget, base::Level::Warn, "dropped a room message larger than a frame may be");
          count_dropped_event(weak);
        } else if (m->bytes.size() < kOffThreadMessageBytes) {
          r = co_await handle_room_messages(weak, filter, m->bytes, *connection->events, unread.get(), receiver,
                                            carried);
        } else {
          auto runtime = receiver.runtime();
          r = co_await handle_big_room_message(weak, filter, std::move(m->bytes), std::move(runtime));
        }
      } else {
        r = handle_uni_stream(weak, std::move(std::get<common::SocketStreamEvent>(*event)));
      }
      if (!r.ok()) co_return std::move(r).error();
      continue;
    }
    auto& taken = std::get<1>(input);
    if (taken.pool_closing) co_return RoomError{RoomError::PoolClosed{}};
    auto& command = taken.command;
    if (!command) co_return RoomError{RoomError::Abandoned{}};
    if (std::optional<RoomError> end = ends_with(*command)) co_return std::move(*end);
    if (std::holds_alternative<RoomCommand::ResendUserData>(command->value)) {
      auto room = weak.lock();
      if (!room) co_return RoomError{RoomError::Abandoned{}};
      base::Result<common::records::UserData, RoomError> filtered = common::records::UserData{};
      {
        RoomHandle::StateLock lock(*room);
        filtered = filter_own_user_data(filter, room->state().user_data);
      }
      room.reset();
      if (!filtered.ok()) co_return std::move(filtered).error();
      common::records::ChangeSelf change;
      change.change.user_data = std::move(filtered).value();
      auto sent = co_await common::send_call(*connection->writer, common::records::Call(std::move(change)));
      if (!sent.ok()) co_return RoomError{RoomError::Encode{sent.error().display()}};
      continue;
    }
    common::records::Call call;
    if (auto* read = std::get_if<RoomCommand::ReadRpc>(&command->value)) {
      call = std::move(read->call);
    } else {
      auto& rpc = std::get<RoomCommand::Rpc>(command->value);
      auto parsed = common::records::parse_call(
          std::string_view(reinterpret_cast<const char*>(rpc.json.data()), rpc.json.size()));
      if (!parsed.ok()) co_return RoomError{RoomError::Json{parsed.error()}};
      call = std::move(parsed).value();
    }
    auto prepared = prepare_call(weak, filter, std::move(call));
    if (!prepared.ok()) {
      if (base::log_enabled())
        base::log(kWorkerLogTarget, base::Level::Warn, "dropped call because " + prepared.error());
      continue;
    }
    if (!prepared.value()) continue;
    common::records::Call ready = std::move(*prepared.value());
    if (base::log_enabled())
      base::log(kWorkerLogTarget, base::Level::Debug, "sending rpc " + common::records::debug_string(ready));
    auto sent = co_await common::send_call(*connection->writer, std::move(ready), true);
    if (!sent.ok()) {
      // Nothing of a call whose write failed is on the stream, so no drain counts it: most often the
      // connection ended a moment before this loop heard of it. It is discarded like the calls still
      // queued, which the next connect phase takes.
      if (auto room = weak.lock()) room->ended_sends().calls_discarded(1);
      co_return RoomError{RoomError::Encode{sent.error().display()}};
    }
  }
}

// The errors that end the room rather than its connection.
bool ends_room(const RoomError& e) {
  return e.is<RoomError::Abandoned>() || e.is<RoomError::Requested>() || e.is<RoomError::PoolClosed>() ||
         e.is<RoomError::Released>();
}

asio::awaitable<RoomError> run_room(std::weak_ptr<RoomHandle> weak, CommandReceiver& receiver,
                                    std::shared_ptr<RoomFilter> filter) {
  bool reconnecting = false;
  Coin coin;
  for (;;) {
    // Connect phase.
    auto room = weak.lock();
    if (!room) co_return RoomError{RoomError::Abandoned{}};
    auto user_data = start_phase(*room, *filter);
    if (!user_data.ok()) co_return std::move(user_data).error();
    Connector connector;
    connector.room = weak;
    connector.gateway = room->gateway();
    connector.options = room->connect_options();
    connector.user_data = std::move(user_data).value();
    room.reset();

    std::shared_ptr<RoomConnection> connection;
    while (!connection) {
      std::chrono::nanoseconds delay;
      {
        auto handle = weak.lock();
        if (!handle) co_return RoomError{RoomError::Abandoned{}};
        delay = handle->next_reconnect_delay(std::chrono::steady_clock::now(), common::random_f32());
      }
      auto step = co_await connect_step(delay, connector, receiver, coin, weak);
      if (auto* c = std::get_if<Connected>(&step)) {
        connection = std::move(*c);
      } else if (auto* e = std::get_if<RoomError>(&step)) {
        co_return std::move(*e);
      } else {
        // An attempt that failed because the pool is shutting down is not tried again.
        if (receiver.pool_closing()) co_return RoomError{RoomError::PoolClosed{}};
        auto& failure = std::get<ConnectFailure>(step);
        if (!should_retry(reconnecting, failure.attempts, failure.failures))
          co_return RoomError{RoomError::Connect{failure.text}};
        if (auto handle = weak.lock()) handle->report_status(RoomStatus::Joining, failure.text);
      }
    }
    connector = Connector{};

    // Connected. The pool's shutdown waits for the worker to hand over the commands it was given first;
    // it pokes the worker when it begins. A room still connecting has nothing to hand over (commands are
    // discarded until it is connected): the shutdown neither wakes nor waits for it, so that thousands of
    // rooms waiting to connect cost a shutdown nothing; the runtime's end takes them down.
    ShutdownGate::Hold hold = receiver.gate() ? receiver.gate()->hold(receiver.waker()) : nullptr;
    room = weak.lock();
    if (!room) co_return RoomError{RoomError::Abandoned{}};
    const auto cell = room->current_connection();
    cell->publish(connection);
    room->report_status(RoomStatus::Joined, "");
    room.reset();

    RoomError e = co_await run_connected(weak, *filter, connection, receiver, coin);
    // What the room handed the connection is delivered before it closes, while the room goes on (a
    // reconnect) or ends; the pool's shutdown waits for it.
    start_drain(std::move(connection), receiver.gate() ? receiver.gate()->hold(nullptr) : nullptr, weak);
    hold.reset();
    if (auto r = weak.lock()) r->reset_connection();
    // Also when the room has gone: its sockets, which the application may still hold, hold the cell, and
    // through it the connection, whose last release closes it.
    cell->retire();
    if (ends_room(e)) co_return e;
    if (auto r = weak.lock()) r->report_status(RoomStatus::Joining, e.display());
    reconnecting = true;
  }
}

}  // namespace

asio::awaitable<void> run_room_worker(std::weak_ptr<RoomHandle> room, std::shared_ptr<CommandChannel> commands,
                                      std::shared_ptr<RoomFilter> filter) {
  base::log(kRoomLogTarget, base::Level::Debug, "starting connection");
  if (auto r = room.lock()) r->report_status(RoomStatus::Joining, "initial connect");
  std::weak_ptr<common::runtime::Runtime> runtime;
  std::shared_ptr<ShutdownGate> gate;
  if (auto r = room.lock()) {
    if (auto pool = r->pool().lock()) {
      runtime = pool->runtime();
      gate = pool->gate();
    }
  }
  CommandReceiver receiver(co_await asio::this_coro::executor, commands, runtime, gate);
  // The application reading its room events below their bound wakes the worker, which takes messages
  // off the room stream again.
  std::shared_ptr<UnreadEvents> unread;
  if (auto r = room.lock(); r && r->downstream()) unread = r->downstream()->unread_events();
  struct ListenerGuard {
    std::shared_ptr<UnreadEvents> unread;
    ~ListenerGuard() {
      if (unread) unread->set_listener(nullptr);
    }
  } listener{unread};
  if (unread) unread->set_listener(receiver.waker());
  RoomError e = co_await run_room(room, receiver, filter);
  if (base::log_enabled()) base::log(kRoomLogTarget, base::Level::Debug, "room closed; " + e.debug());
  if (auto r = room.lock()) r->report_status(RoomStatus::Closed, e.display());
  // The receiver goes with the task: the channel closes and is_closed() turns true.
}

}  // namespace brenn::client
