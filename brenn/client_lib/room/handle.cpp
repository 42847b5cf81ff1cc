/*
 * Implements the room's shared object and its helpers. A queue with many senders and one receiver
 * carries commands from any thread to the worker, and it wakes the worker only when needed. A cell
 * hands the current connection's session to anyone waiting for it. The own positions are kept
 * sorted with one per channel. The handle guards the join record and the connection's cell and
 * socket table with separate mutexes. reset_connection swaps in a fresh cell and table and retires
 * the old cell, so anyone still holding that cell sees no session from then on.
 */
#include "brenn/client_lib/room/handle.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "brenn/common/token/claims.hpp"
#include "brenn/common/token/decode.hpp"

namespace brenn::client {

// ---- command channel ----------------------------------------------------------------------------------------

namespace {

// Only Rpc and ReadRpc are the application's calls, so only they are counted when dropped;
// ResendUserData, Close and Release are dropped without a count.
bool is_call(const RoomCommand& command) {
  return std::holds_alternative<RoomCommand::Rpc>(command.value) ||
         std::holds_alternative<RoomCommand::ReadRpc>(command.value);
}

}  // namespace

// The waker is copied under the lock but run after it is released, because the waker may take
// locks of its own. Example: the worker is idle and three sends arrive. The first finds the queue
// empty and wakes it; the other two find it non-empty and only queue.
bool CommandChannel::send(RoomCommand command) {
  std::function<void()> waker;
  {
    base::MutexLock lock(mutex_);
    if (receiver_gone_) {
      if (is_call(command)) calls_dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The receiver takes until the queue is empty before it waits again: only the first command of a
    // burst needs to wake it, and the rest go with it in the same turn of the pool's thread (each wake-up
    // from another thread costs the pool a system call or two and a context switch).
    if (queue_.empty() && !receiver_holds_) waker = waker_;
    queue_.push_back(std::move(command));
  }
  if (waker) waker();
  return true;
}

// The lock is taken only once taken_ runs dry, and then the whole queue is moved out in one swap.
// receiver_holds_ stays true while commands are held, so senders skip the wake-up.
CommandChannel::Received CommandChannel::try_receive() {
  Received r;
  if (taken_.empty()) {
    base::MutexLock lock(mutex_);
    taken_.swap(queue_);
    receiver_holds_ = !taken_.empty();
    // Coming back empty clears receiver_holds_, so the next send wakes the receiver. closed is
    // reported only when nothing is left, so commands queued before close_sending are still
    // delivered.
    if (taken_.empty()) {
      r.closed = senders_gone_;
      return r;
    }
  }
  r.command = std::move(taken_.front());
  taken_.pop_front();
  return r;
}

void CommandChannel::set_waker(std::function<void()> waker) {
  base::MutexLock lock(mutex_);
  waker_ = std::move(waker);
}

// The receiver is woken unconditionally, so an idle receiver with an empty queue still comes back
// and reads closed.
void CommandChannel::close_sending() {
  std::function<void()> waker;
  {
    base::MutexLock lock(mutex_);
    senders_gone_ = true;
    waker = waker_;
  }
  if (waker) waker();
}

// taken_ is read without the lock because it belongs to the receiver alone. Calls in taken_ and in
// queue_ are both counted before the channel is marked gone.
void CommandChannel::close_receiving() {
  std::deque<RoomCommand> dropped;
  std::deque<RoomCommand> held;
  held.swap(taken_);
  std::function<void()> waker;
  {
    base::MutexLock lock(mutex_);
    // Counted before the channel reads closed: whoever sees it closed (the room's counts_final) sees them.
    const auto calls =
        std::count_if(held.begin(), held.end(), is_call) + std::count_if(queue_.begin(), queue_.end(), is_call);
    calls_dropped_.fetch_add(static_cast<std::uint64_t>(calls), std::memory_order_relaxed);
    receiver_gone_ = true;
    receiver_holds_ = false;
    // Clearing waker_ means a later close_sending finds nothing to call. From here on, send
    // refuses every command.
    waker.swap(waker_);
    dropped.swap(queue_);
  }
  // The commands and the waker go outside the lock.
}

bool CommandChannel::receiver_closed() const {
  base::MutexLock lock(mutex_);
  return receiver_gone_;
}

// ---- connection cell ----------------------------------------------------------------------------------------

std::shared_ptr<RoomConnection> ConnectionCell::session() const {
  base::MutexLock lock(mutex_);
  return session_;
}

// Publishing a null session clears present_ but still runs the waiting callbacks, with null. Each
// callback runs once, outside the lock.
void ConnectionCell::publish(std::shared_ptr<RoomConnection> session) {
  std::vector<std::function<void(const std::shared_ptr<RoomConnection>&)>> waiting;
  {
    base::MutexLock lock(mutex_);
    session_ = session;
    present_.store(session_ != nullptr, std::memory_order_release);
    waiting.swap(on_publish_);
  }
  for (auto& fn : waiting) fn(session);
}

// The check and the enqueue share publish's lock, so a callback cannot slip between a publish and
// its queueing.
void ConnectionCell::on_publish(std::function<void(const std::shared_ptr<RoomConnection>&)> fn) {
  std::shared_ptr<RoomConnection> now;
  {
    base::MutexLock lock(mutex_);
    if (!session_) {
      on_publish_.push_back(std::move(fn));
      return;
    }
    now = session_;
  }
  fn(now);
}

// The waiting callbacks are dropped without being run.
void ConnectionCell::retire() {
  std::shared_ptr<RoomConnection> session;
  std::vector<std::function<void(const std::shared_ptr<RoomConnection>&)>> waiting;
  {
    base::MutexLock lock(mutex_);
    session.swap(session_);
    waiting.swap(on_publish_);
    present_.store(false, std::memory_order_release);
  }
  // Both are released outside the lock.
}

// ---- positions -------------------------------------------------------------------------------------------

void normalize_positions(std::vector<common::Position>& positions) {
  // The sort is stable, so positions keep their given order within a channel and the loop keeps
  // the last one. Example: (2,a),(1,b),(2,c) sorts to (1,b),(2,a),(2,c) and leaves (1,b),(2,c).
  std::stable_sort(positions.begin(), positions.end(),
                   [](const common::Position& a, const common::Position& b) { return a.channel < b.channel; });
  // Keep the last position given for each channel.
  std::vector<common::Position> out;
  out.reserve(positions.size());
  for (const auto& p : positions) {
    if (!out.empty() && out.back().channel == p.channel)
      out.back() = p;
    else
      out.push_back(p);
  }
  positions = std::move(out);
}

void record_own_position(std::vector<common::Position>& positions, const common::Position& p) {
  // lower_bound needs the vector sorted by channel, as normalize_positions leaves it, and
  // inserting at it keeps that order. Example: with channels [1,3], a non-origin position on
  // channel 2 goes between them.
  auto it = std::lower_bound(positions.begin(), positions.end(), p.channel,
                             [](const common::Position& a, std::uint8_t c) { return a.channel < c; });
  const bool found = it != positions.end() && it->channel == p.channel;
  if (p.is_origin()) {
    if (found) positions.erase(it);
  } else if (found) {
    *it = p;
  } else {
    positions.insert(it, p);
  }
}

// ---- the handle ------------------------------------------------------------------------------------------

RoomHandle::RoomHandle(std::optional<std::string> gateway, std::weak_ptr<ConnectionPool> pool,
                       std::shared_ptr<CommandChannel> commands, RoomState state,
                       std::shared_ptr<Downstream> downstream, std::uint32_t id)
    : gateway_(std::move(gateway)), pool_(std::move(pool)), commands_(std::move(commands)), state_(std::move(state)),
      cell_(std::make_shared<ConnectionCell>()), downstream_(std::move(downstream)), id_(id) {
  // Normalizing here gives record_own_position the sorted order it searches on.
  normalize_positions(state_.positions);
  const auto now = std::chrono::steady_clock::now();
  const auto back = now - std::chrono::seconds(5);
  // last_attempt starts five seconds before now, or at now if the subtraction gives no earlier
  // time.
  backoff_.last_attempt = back < now ? back : now;
}

RoomHandle::~RoomHandle() {
  // The worker sees the channel closed once it has taken everything still queued.
  if (commands_) commands_->close_sending();
}

void RoomHandle::send_command(RoomCommand command) {
  // Counted here, not left to the worker, which takes the queue only a moment later: the program reads
  // the count straight after the call.
  if (closing() && is_call(command)) {
    ended_sends_.calls_discarded(1);
    return;
  }
  // A false return needs no handling here, because the channel counts a refused call itself.
  commands_->send(std::move(command));
}

bool RoomHandle::is_closed() const { return commands_->receiver_closed(); }

std::optional<std::uint32_t> RoomHandle::own_peer_id() const {
  const auto id = own_peer_id_.load(std::memory_order_acquire);
  // A stored 0 means no peer id has been set yet.
  if (id == 0) return std::nullopt;
  return id;
}

std::shared_ptr<ConnectionCell> RoomHandle::current_connection() const {
  base::MutexLock lock(connection_mutex_);
  return cell_;
}

void RoomHandle::reset_connection() {
  std::shared_ptr<ConnectionCell> old_cell;
  SocketTable old_sockets;
  {
    base::MutexLock lock(connection_mutex_);
    old_cell = std::exchange(cell_, std::make_shared<ConnectionCell>());
    old_sockets.swap(sockets_);
  }
  // Sockets of the old connection may still hold its cell; retired, it no longer keeps the connection.
  old_cell->retire();
  // Released outside the lock: a socket's last reference may close its writer.
}

std::shared_ptr<SocketHandle> RoomHandle::find_socket(const SocketKey& key) const {
  base::MutexLock lock(connection_mutex_);
  auto it = sockets_.find(key);
  return it == sockets_.end() ? nullptr : it->second;
}

void RoomHandle::register_socket(const SocketKey& key, std::shared_ptr<SocketHandle> handle) {
  std::shared_ptr<SocketHandle> replaced;
  base::MutexLock lock(connection_mutex_);
  auto& slot = sockets_[key];
  // replaced is declared before the lock, so it is destroyed after the lock releases; the old
  // handle's last reference therefore drops outside the lock.
  replaced = std::exchange(slot, std::move(handle));
}

std::shared_ptr<SocketHandle> RoomHandle::register_socket_if_absent(const SocketKey& key,
                                                                    std::shared_ptr<SocketHandle> handle) {
  base::MutexLock lock(connection_mutex_);
  // When the key is taken, the existing entry is returned, so callers who race on one key all get
  // the same handle.
  auto [it, inserted] = sockets_.emplace(key, std::move(handle));
  return it->second;
}

std::size_t RoomHandle::socket_count() const {
  base::MutexLock lock(connection_mutex_);
  return sockets_.size();
}

void RoomHandle::record_positions(std::span<const common::Position> positions) {
  base::MutexLock lock(state_mutex_);
  // Positions are applied in order, so a later one for the same channel overrides an earlier one.
  for (const auto& p : positions) record_own_position(state_.positions, p);
}

common::records::HelloRoom RoomHandle::current_hello(common::records::UserData user_data) const {
  common::records::HelloRoom hello;
  {
    base::MutexLock lock(state_mutex_);
    hello.token = state_.token;
    hello.room_id = state_.room_id;
    hello.parameters = state_.parameters;
    hello.channel_masks = state_.channel_masks;
    hello.positions = state_.positions;
    hello.platform_identifiers = state_.platform_identifiers;
  }
  hello.user_data = std::move(user_data);
  // "__internal" is erased from the copy only; the state keeps it for connect_options.
  hello.parameters.erase("__internal");
  return hello;
}

std::optional<common::records::ConnectOptions> RoomHandle::connect_options() const {
  std::optional<base::json::Value> value;
  {
    base::MutexLock lock(state_mutex_);
    auto it = state_.parameters.find("__internal");
    if (it == state_.parameters.end()) return std::nullopt;
    value = it->second;
  }
  // Parsing runs outside the lock, on the copied value.
  auto options = common::records::read_connect_options(std::move(*value));
  if (!options.ok()) return std::nullopt;
  return options.value();
}

void RoomHandle::report_status(RoomStatus status, std::string message) const {
  deliver_event(downstream_, StatusChangedEvent{status, std::move(message)});
}

// ---- own user data and the connect decision ----------------------------------------------------------

base::Result<common::records::UserData, RoomError> filter_own_user_data(RoomFilter& filter,
                                                                        const common::records::UserData& data) {
  // Non-binary data is refused before the filter sees it. A filter that returns nothing counts as
  // a refusal.
  if (!data.is_binary()) return base::Err{RoomError{RoomError::UnpackedUserData{}}};
  auto filtered = filter.outgoing_user_data(data.bytes());
  if (!filtered) return base::Err{RoomError{RoomError::FilterRejectedUserData{}}};
  return common::records::UserData::binary(std::move(*filtered));
}

namespace {
bool adr_is_uri(const std::string& adr) {
  common::token::Claims probe;
  probe.adr = adr;
  // The address is checked by wrapping it in otherwise default claims and asking gateway_uri
  // whether it yields a URI.
  return common::token::gateway_uri(probe).has_value();
}
}  // namespace

bool can_connect_directly(const common::token::Claims& claims, std::uint64_t direct_attempts) {
  using common::token::Audience;
  // Example: with direct_attempts 3 and the Gateway audience, the answer is false; with 2, the
  // checks go on. The claims also need the Sfu audience, a cid and an adr that reads as a URI.
  if (direct_attempts > 2 && common::token::has_audience(claims, Audience::Gateway, true)) return false;
  if (!common::token::has_audience(claims, Audience::Sfu, false)) return false;
  if (!claims.cid) return false;
  if (!claims.adr || !adr_is_uri(*claims.adr)) return false;
  return true;
}

}  // namespace brenn::client
