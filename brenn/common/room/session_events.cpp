#include "brenn/common/room/session_events.hpp"

#include <deque>
#include <utility>

#include "base/log.hpp"

namespace brenn::common {

asio::awaitable<std::optional<SocketStreamEvent>> next_socket_stream(h3::UniStreamAcceptor& acceptor,
                                                                     const std::shared_ptr<h3::StreamIo>& io) {
  for (;;) {
    auto stream = co_await acceptor.next();
    if (!stream) co_return std::nullopt;
    auto reader = std::make_shared<MessageReader>(io, stream->stream_id);
    std::weak_ptr<h3::UniStreamRegistry> weak = acceptor.registry();
    reader->on_release([weak] {
      if (auto r = weak.lock()) r->release_stream();
    });
    auto frame = co_await reader->next_frame();
    std::string reason;
    if (!frame.ok()) {
      reason = frame.error().display();
    } else if (!frame.value()) {
      reason = "failed to fill whole buffer";
    } else {
      auto hello = records::read_uni_hello(*frame.value());
      if (hello.ok()) co_return SocketStreamEvent{stream->session_id, std::move(hello.value()), std::move(reader)};
      reason = hello.error().display();
    }
    base::log(kStreamsLogTarget, base::Level::Warn, "reading hello for new uni stream failed", {{"reason", reason}});
    // The reader goes here, releasing the stream and its slot.
  }
}

// The two sources feed one queue through pump tasks, each keeping at most kPumpDepth events in it, and room
// messages at most kPumpBytes of them beyond the first (a message may be 16 MiB), so a reader that does not
// keep up leaves the rest to the transport (flow control for the streams). The events end at once when the
// connection closes (the close listener): the reader hears the close, not what the cut streams make of it.
struct SessionEvents::State {
  static constexpr std::size_t kPumpDepth = 64;
  static constexpr std::size_t kPumpBytes = std::size_t{1} << 20;
  enum Source { kMessages, kStreams };
  explicit State(const asio::any_io_executor& ex) : ready(std::make_shared<h3::Notify>(ex)) {
    for (auto& s : space) s = std::make_shared<h3::Notify>(ex);
  }
  std::deque<std::pair<int, SessionEvent>> queue;
  std::size_t pending[2] = {0, 0};
  std::size_t pending_bytes = 0;  // of the room messages queued
  bool ended = false;
  std::shared_ptr<h3::Notify> ready;
  std::shared_ptr<h3::Notify> space[2];
  asio::cancellation_signal cancel[2];
  std::function<void()> waker;  // the reader's wake-up besides `ready`
  std::shared_ptr<h3::StreamIo> io;

  static std::size_t size_of(const SessionEvent& event) {
    const auto* m = std::get_if<MessageEvent>(&event);
    return m != nullptr ? m->bytes.size() : 0;
  }
  bool full(int source) const {
    return pending[source] >= kPumpDepth ||
           (pending[source] > 0 && source == kMessages && pending_bytes >= kPumpBytes);
  }

  asio::awaitable<bool> push(int source, SessionEvent event) {
    while (full(source) && !ended) co_await space[source]->wait();
    if (ended) co_return false;
    ++pending[source];
    pending_bytes += size_of(event);
    queue.emplace_back(source, std::move(event));
    wake();
    co_return true;
  }
  void end() {
    ended = true;
    wake();
  }
  void wake() {
    ready->notify();
    if (waker) waker();
  }
  Polled poll(bool messages);
};

namespace {

asio::awaitable<void> pump_messages(std::shared_ptr<SessionEvents::State> state,
                                    std::shared_ptr<MessageReader> reader) {
  // A value larger than a frame may be is the sender's fault, not the connection's: it is skipped and the
  // room goes on with the next one.
  reader->skip_oversized_frames();
  for (;;) {
    auto frame = co_await reader->next_frame();
    if (!frame.ok()) {
      // The reason goes to the reader as the stream's last event.
      SessionEvent broken = MessageEvent{{}, false, std::move(frame).error().text};
      if (!co_await state->push(SessionEvents::State::kMessages, std::move(broken))) co_return;
      break;
    }
    if (!frame.value()) break;
    const bool oversized = frame.value()->empty();
    // Events are built as named values first: g++ 12 destroys temporaries inside co_await operands twice.
    SessionEvent event = MessageEvent{std::move(*frame.value()), oversized, {}};
    if (!co_await state->push(SessionEvents::State::kMessages, std::move(event))) co_return;
  }
  state->end();
}

asio::awaitable<void> pump_streams(std::shared_ptr<SessionEvents::State> state, std::shared_ptr<h3::StreamIo> io,
                                   std::uint64_t session_id) {
  h3::UniStreamAcceptor acceptor(io);
  for (;;) {
    auto s = co_await next_socket_stream(acceptor, io);
    if (!s || s->session_id != session_id) break;
    SessionEvent event = std::move(*s);
    if (!co_await state->push(SessionEvents::State::kStreams, std::move(event))) co_return;
  }
  state->end();
}

}  // namespace

SessionEvents::SessionEvents(h3::Session session, std::unique_ptr<MessageReader> room_reader)
    : state_(std::make_shared<State>(session.io->executor())), runtime_(session.connection()->runtime()) {
  auto ex = session.io->executor();
  std::shared_ptr<MessageReader> reader(std::move(room_reader));
  asio::co_spawn(ex, pump_messages(state_, reader),
                 asio::bind_cancellation_slot(state_->cancel[State::kMessages].slot(), asio::detached));
  state_->io = session.io;
  session.io->set_close_listener([weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->end();
  });
  if (session.io->closed()) state_->end();
  asio::co_spawn(ex, pump_streams(state_, session.io, session.session_id),
                 asio::bind_cancellation_slot(state_->cancel[State::kStreams].slot(), asio::detached));
}

SessionEvents::~SessionEvents() {
  // The pumps live on the connection's runtime; whoever drops the events (a room on the pool thread, or
  // the last reference going on another thread) ends them there.
  auto stop = [state = state_] {
    state->ended = true;
    state->io->set_close_listener(nullptr);
    state->io->set_datagram_sink(nullptr);
    for (int i = 0; i < 2; ++i) {
      state->space[i]->notify();
      state->cancel[i].emit(asio::cancellation_type::terminal);
    }
  };
  // The state belongs to the runtime's thread: another thread only posts. A runtime that has stopped
  // refuses the post and destroys the pumps itself; one that is ending is destroying them right now (their
  // operations may already be gone), so nothing is touched then.
  if (runtime_->in_runtime_thread()) {
    if (!runtime_->ending()) stop();
  } else {
    runtime_->post(stop);
  }
}

SessionEvents::Polled SessionEvents::State::poll(bool messages) {
  State& state = *this;
  auto it = state.queue.begin();
  // Held back: the first event of another source. Each source keeps its own order, which is all the
  // queue promises.
  if (!messages && !state.ended) {
    while (it != state.queue.end() && it->first == kMessages) ++it;
  }
  if (it != state.queue.end()) {
    const int source = it->first;
    Polled out{std::move(it->second), false};
    state.queue.erase(it);
    --state.pending[source];
    state.pending_bytes -= size_of(*out.event);
    state.space[source]->notify();
    return out;
  }
  return Polled{std::nullopt, state.ended};
}

SessionEvents::Polled SessionEvents::try_next(bool messages) { return state_->poll(messages); }

void SessionEvents::set_waker(std::function<void()> waker) { state_->waker = std::move(waker); }

void SessionEvents::set_datagram_sink(std::function<void(Bytes)> sink) { state_->io->set_datagram_sink(std::move(sink)); }

std::uint64_t SessionEvents::datagrams_held_dropped() const { return state_->io->held_datagrams_dropped(); }

asio::awaitable<std::optional<SessionEvent>> SessionEvents::next() {
  auto state = state_;
  for (;;) {
    auto polled = state->poll(true);
    if (polled.event || polled.ended) co_return std::move(polled.event);
    co_await state->ready->wait();
  }
}

}  // namespace brenn::common
