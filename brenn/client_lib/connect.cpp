// One connect attempt of a room: the token read without checks, the gateway exchange when the token
// asks for it, and opening the room on the media server within 5 s.
#include "brenn/client_lib/connect.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/client_lib/gateway.hpp"
#include "brenn/common/room/streams.hpp"
#include "brenn/common/token/decode.hpp"

namespace brenn::client {

using namespace asio::experimental::awaitable_operators;
using base::Err;
namespace token = common::token;

namespace {

std::optional<token::Claims> read_claims(std::string text) {
  auto decoded = token::decode_token(std::move(text), token::TokenValidation{token::TokenValidation::Unchecked{}});
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value().claims;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<RoomConnection>, ConnectFailure>> connect_room(Connector& c) {
  using Out = base::Result<std::shared_ptr<RoomConnection>, ConnectFailure>;
  c.attempts += 1;
  auto fail = [&c](std::string text, bool counted) -> Out {
    if (counted) c.failures += 1;
    return Err{ConnectFailure{std::move(text), c.attempts, c.failures}};
  };

  std::string current_token;
  {
    auto room = c.room.lock();
    if (!room) co_return fail("room has been abandoned", false);
    RoomHandle::StateLock lock(*room);
    current_token = room->state().token;
  }
  auto claims = read_claims(current_token);
  if (!claims) co_return fail("invalid initial token", true);

  if (c.options) {
    if (c.options->allow_invalid_certificates)
      base::log(kConnectLogTarget, base::Level::Warn,
                "TLS certificate validation disabled; ensure you trust the server certificate");
    if (c.options->allow_invalid_hostnames)
      base::log(kConnectLogTarget, base::Level::Warn,
                "TLS hostname validation disabled; ensure you trust the server name/endpoint");
  }

  // The attempt waits its turn among the pool's attempts before it opens anything (the gateway's exchange
  // included), and its own limits run from then on: a room behind thousands of others is not timed out
  // for their sake. The turn goes back when the attempt ends, however it ends.
  AttemptTurns::Turn turn;
  {
    std::shared_ptr<AttemptTurns> turns;
    if (auto room = c.room.lock())
      if (auto pool = room->pool().lock()) turns = pool->turns();
    if (turns) turn = co_await turns->take();
  }

  for (;;) {
    if (can_connect_directly(*claims, c.direct_attempts)) {
      const std::string uri = "https://" + *claims->adr;
      c.direct_attempts += 1;
      if (base::log_enabled())
        base::log(kConnectLogTarget, base::Level::Debug,
                  "connecting to sfu; attempt: " + std::to_string(c.direct_attempts));
      std::shared_ptr<ConnectionPool> pool;
      common::records::HelloRoom hello;
      {
        auto room = c.room.lock();
        if (!room) co_return fail("room has been abandoned", false);
        pool = room->pool().lock();
        if (!pool) co_return fail("closed", true);
        hello = room->current_hello(c.user_data);
      }
      std::optional<common::quic::ConnectOptions> options;
      if (c.options) options = common::quic::ConnectOptions{c.options->allow_invalid_certificates, c.options->allow_invalid_hostnames};

      // When the limit wins, the dropped open_room takes down whatever it had opened (its lease), also
      // a room connection it finished in the same turn: nothing stays open, and the attempt counts as
      // timed out.
      asio::steady_timer timer(co_await asio::this_coro::executor, kOpenRoomTimeout);
      auto raced = co_await (open_room(std::move(pool), uri, options, std::move(hello)) ||
                             timer.async_wait(asio::use_awaitable));
      // A failure to reach the server names the address tried, which the token chose, not the program.
      const std::string tried = " (media server at " + *claims->adr + ")";
      if (raced.index() == 1) co_return fail("connect timeout" + tried, false);
      auto& opened = std::get<0>(raced);
      if (!opened.ok()) {
        const bool rejected = opened.error().is<PoolError::OpenRoomRejected>();
        const bool unreached = opened.error().is<PoolError::Connect>();
        co_return fail(opened.error().display() + (unreached ? tried : std::string()), rejected);
      }
      c.attempts = 0;
      c.direct_attempts = 0;
      c.failures = 0;
      co_return std::make_shared<RoomConnection>(std::move(opened).value());
    }

    // Gateway authorisation.
    if (!token::has_audience(*claims, token::Audience::Gateway, true) || !c.gateway)
      co_return fail("token got rejected", true);
    base::log(kConnectLogTarget, base::Level::Debug, "connecting to gateway for authorization");
    std::shared_ptr<common::runtime::Runtime> runtime;
    if (auto room = c.room.lock())
      if (auto pool = room->pool().lock()) runtime = pool->runtime();
    auto exchanged = co_await request_gateway_token(std::move(runtime), *c.gateway, current_token);
    if (!exchanged.ok()) co_return fail(exchanged.error().display(), exchanged.error().is_lasting());
    current_token = std::move(exchanged).value();
    {
      auto room = c.room.lock();
      if (!room) co_return fail("room has been abandoned", false);
      RoomHandle::StateLock lock(*room);
      room->state().token = current_token;
    }
    c.direct_attempts = 0;
    auto fresh = read_claims(current_token);
    if (!fresh) co_return fail("gateway returned invalid token", true);
    if (base::log_enabled())
      base::log(kConnectLogTarget, base::Level::Debug,
                "received updated token from gateway for " +
                    (fresh->adr ? "Some(" + debug_quoted(*fresh->adr) + ")" : std::string("None")));
    if (token::claims_similar(*fresh, *claims)) co_return fail("received similar token", false);
    claims = std::move(fresh);
  }
}

}  // namespace brenn::client
