// The room worker: connect phases with their attempts and back-off, the connected loop over the session's
// events and the room's commands, and the end of the room.
#include "brenn/client_lib/room/worker.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cmath>

#include "brenn/client_lib/connect.hpp"
#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/socket/socket.hpp"
#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/common/streams.hpp"
#include "brenn/common/log.hpp"
#include "brenn/common/random.hpp"
#include "brenn/common/records/json_records.hpp"

namespace brenn::client {

using namespace asio::experimental::awaitable_operators;
using common::Err;

namespace {

// The worker's end of the command channel: a wake-up channel that senders on any thread poke.
class CommandReceiver {
 public:
  CommandReceiver(const asio::any_io_executor& executor, std::shared_ptr<CommandChannel> commands,
                  std::weak_ptr<common::quic::Runtime> runtime)
      : commands_(std::move(commands)), wake_(std::make_shared<Wake>(executor, 1)) {
    std::weak_ptr<Wake> weak = wake_;
    // Senders run on any thread: the wake-up itself happens on the runtime's thread, so it never meets the
    // runtime's teardown (which takes the channel's waiters away) half way. Dropped once the runtime stopped.
    commands_->set_waker([weak, runtime] {
      if (auto r = runtime.lock()) {
        r->post([weak] {
          if (auto w = weak.lock()) w->try_send(asio::error_code{}, 0);
        });
      }
    });
  }
  ~CommandReceiver() { commands_->close_receiving(); }

  // The next command, or nothing when every sender is gone.
  asio::awaitable<std::optional<RoomCommand>> next() {
    for (;;) {
      auto r = commands_->try_receive();
      if (r.command) co_return std::move(r.command);
      if (r.closed) co_return std::nullopt;
      co_await wake_->async_receive(asio::use_awaitable);
    }
  }

 private:
  using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<Wake> wake_;
};

bool coin() {
  const auto b = common::random_bytes<1>();
  return (b[0] & 1) != 0;
}

float random_unit() {
  const auto b = common::random_bytes<4>();
  const std::uint32_t u = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  float r = static_cast<float>(static_cast<double>(u) * 0x1p-32);
  return r < 1.0f ? r : 0.99999994f;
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

asio::awaitable<StepResult> command_branch(CommandReceiver& receiver) {
  for (;;) {
    auto command = co_await receiver.next();
    if (!command) co_return StepResult(RoomError{RoomError::Abandoned{}});
    if (std::holds_alternative<RoomCommand::Close>(command->value)) co_return StepResult(RoomError{RoomError::Requested{}});
    // Rpc and ResendUserData are discarded while not connected.
  }
}

asio::awaitable<StepResult> connect_step(std::chrono::nanoseconds delay, Connector& connector,
                                         CommandReceiver& receiver) {
  if (coin()) {
    auto r = co_await (connect_branch(delay, connector) || command_branch(receiver));
    co_return std::visit([](auto&& v) { return StepResult(std::move(v)); }, std::move(r));
  }
  auto r = co_await (command_branch(receiver) || connect_branch(delay, connector));
  co_return std::visit([](auto&& v) { return StepResult(std::move(v)); }, std::move(r));
}

using Input = std::variant<std::optional<common::h3::SessionEvent>, std::optional<RoomCommand>>;

asio::awaitable<Input> select_room_input(common::h3::SessionEvents& events, CommandReceiver& receiver) {
  if (coin()) {
    auto r = co_await (events.next() || receiver.next());
    if (r.index() == 0) co_return Input(std::in_place_index<0>, std::move(std::get<0>(r)));
    co_return Input(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto r = co_await (receiver.next() || events.next());
  if (r.index() == 0) co_return Input(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return Input(std::in_place_index<0>, std::move(std::get<1>(r)));
}

// Prunes per-peer masks and filters the own user data for a new connect phase.
common::Result<common::records::UserData, RoomError> start_phase(RoomHandle& room, RoomFilter& filter) {
  auto lock = room.lock_state();
  auto& masks = room.state().channel_masks;
  std::erase_if(masks, [](const common::records::ChannelMaskEntry& e) { return e.first.value != 0; });
  return filter_own_user_data(filter, room.state().user_data);
}

// The connected loop; returns the error that ended it.
asio::awaitable<RoomError> run_connected(const std::weak_ptr<RoomHandle>& weak, RoomFilter& filter,
                                         const std::shared_ptr<RoomConnection>& connection,
                                         CommandReceiver& receiver) {
  for (;;) {
    auto input = co_await select_room_input(*connection->events, receiver);
    if (input.index() == 0) {
      auto& event = std::get<0>(input);
      if (!event) co_return RoomError{RoomError::ConnectionLost{}};
      common::VoidResult<RoomError> r = common::Unit{};
      if (auto* m = std::get_if<common::h3::MessageEvent>(&*event)) {
        r = handle_room_message(weak, filter, m->bytes);
      } else if (auto* d = std::get_if<common::h3::DatagramEvent>(&*event)) {
        r = handle_datagram(weak, std::span<const std::uint8_t>(d->bytes.data(), d->bytes.size()));
      } else {
        r = handle_uni_stream(weak, std::move(std::get<common::h3::SocketStreamEvent>(*event)));
      }
      if (!r.ok()) co_return std::move(r).error();
      continue;
    }
    auto& command = std::get<1>(input);
    if (!command) co_return RoomError{RoomError::Abandoned{}};
    if (std::holds_alternative<RoomCommand::Close>(command->value)) co_return RoomError{RoomError::Requested{}};
    if (std::holds_alternative<RoomCommand::ResendUserData>(command->value)) {
      auto room = weak.lock();
      if (!room) co_return RoomError{RoomError::Abandoned{}};
      common::Result<common::records::UserData, RoomError> filtered = common::records::UserData{};
      {
        auto lock = room->lock_state();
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
    auto& rpc = std::get<RoomCommand::Rpc>(command->value);
    auto call = common::records::parse_call(
        std::string_view(reinterpret_cast<const char*>(rpc.json.data()), rpc.json.size()));
    if (!call.ok()) co_return RoomError{RoomError::Json{call.error()}};
    auto prepared = prepare_call(weak, filter, std::move(call).value());
    if (!prepared.ok()) {
      if (common::log_enabled())
        common::log(kWorkerLogTarget, common::Level::Warn, "dropped call because " + prepared.error());
      continue;
    }
    if (!prepared.value()) continue;
    common::records::Call ready = std::move(*prepared.value());
    if (common::log_enabled())
      common::log(kWorkerLogTarget, common::Level::Debug, "sending rpc " + common::records::debug_string(ready));
    auto sent = co_await common::send_call(*connection->writer, std::move(ready));
    if (!sent.ok()) co_return RoomError{RoomError::Encode{sent.error().display()}};
  }
}

asio::awaitable<RoomError> run_room(std::weak_ptr<RoomHandle> weak, CommandReceiver& receiver,
                                    std::shared_ptr<RoomFilter> filter) {
  bool reconnecting = false;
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
        std::lock_guard lock(handle->backoff_mutex());
        delay = reconnect_delay(handle->backoff(), std::chrono::steady_clock::now(), random_unit());
      }
      auto step = co_await connect_step(delay, connector, receiver);
      if (auto* c = std::get_if<Connected>(&step)) {
        connection = std::move(*c);
      } else if (auto* e = std::get_if<RoomError>(&step)) {
        co_return std::move(*e);
      } else {
        auto& failure = std::get<ConnectFailure>(step);
        if (!should_retry(reconnecting, failure.attempts, failure.failures))
          co_return RoomError{RoomError::Connect{failure.text}};
        if (auto handle = weak.lock()) handle->report_status(RoomStatus::Joining, failure.text);
      }
    }
    connector = Connector{};

    // Connected.
    room = weak.lock();
    if (!room) co_return RoomError{RoomError::Abandoned{}};
    room->current_connection()->publish(connection);
    room->report_status(RoomStatus::Joined, "");
    room.reset();

    RoomError e = co_await run_connected(weak, *filter, connection, receiver);
    connection.reset();
    if (auto r = weak.lock()) r->reset_connection();
    if (e.is<RoomError::Abandoned>() || e.is<RoomError::Requested>()) co_return e;
    if (auto r = weak.lock()) r->report_status(RoomStatus::Joining, e.display());
    reconnecting = true;
  }
}

}  // namespace

asio::awaitable<void> run_room_worker(std::weak_ptr<RoomHandle> room, std::shared_ptr<CommandChannel> commands,
                                      std::shared_ptr<RoomFilter> filter) {
  common::log(kRoomLogTarget, common::Level::Debug, "starting connection");
  if (auto r = room.lock()) r->report_status(RoomStatus::Joining, "initial connect");
  std::weak_ptr<common::quic::Runtime> runtime;
  if (auto r = room.lock()) {
    if (auto pool = r->pool().lock()) runtime = pool->runtime();
  }
  CommandReceiver receiver(co_await asio::this_coro::executor, commands, runtime);
  RoomError e = co_await run_room(room, receiver, filter);
  if (common::log_enabled()) common::log(kRoomLogTarget, common::Level::Debug, "room closed; " + e.debug());
  if (auto r = room.lock()) r->report_status(RoomStatus::Closed, e.display());
  // The receiver goes with the task: the channel closes and is_closed() turns true.
}

}  // namespace brenn::client
