/*
 * Turns the room's and the gateway's error variants into text and a few facts about them. display
 * gives the text the application sees, debug the variant's name with its carried text quoted,
 * io_cause the I/O error under a datagram failure, and is_lasting sorts gateway failures. Each
 * text method visits the variant with an Overloaded set holding one lambda per alternative, so a
 * new alternative must get a lambda in all four visits.
 */
#include "brenn/client_lib/room/error.hpp"


namespace brenn::client {

namespace {
// Merges the call operators of every lambda it is built from into one visitor, so std::visit picks
// the lambda whose parameter matches the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide: lets Overloaded{...} take its base types from the lambdas passed in, with no
// template arguments written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

// Most variants map to a fixed text; Connect, Encode, Decode and Rejected-like variants pass their
// own text through unchanged, and Json and Datagram ask their nested error for its display text.
std::string RoomError::display() const {
  return std::visit(Overloaded{
                        [](const Abandoned&) -> std::string { return "room has been abandoned"; },
                        [](const Connect& e) -> std::string { return e.text; },
                        [](const ConnectionLost& e) -> std::string {
                          // An empty cause gives "connection lost"; a cause of "bad frame" gives
                          // "connection lost: bad frame".
                          return e.cause.empty() ? "connection lost" : "connection lost: " + e.cause;
                        },
                        [](const Requested&) -> std::string { return "room closed by user request"; },
                        [](const Encode& e) -> std::string { return e.text; },
                        [](const Decode& e) -> std::string { return e.text; },
                        [](const Json& e) -> std::string { return e.error.display(); },
                        [](const UnpackedUserData&) -> std::string { return "user data not packed"; },
                        [](const FilterRejectedUserData&) -> std::string { return "filter rejected user data"; },
                        [](const Datagram& e) -> std::string { return "invalid datagram (" + e.error.display() + ")"; },
                        [](const PoolClosed&) -> std::string { return "connection pool is closed"; },
                        [](const Released&) -> std::string { return "room closed: the room object was released"; },
                    },
                    value);
}

// Unit variants show only their name. ConnectionLost shows its name alone here, with no cause,
// unlike display.
std::string RoomError::debug() const {
  return std::visit(
      Overloaded{
          [](const Abandoned&) -> std::string { return "Abandoned"; },
          [](const Connect& e) -> std::string { return "Connect(" + debug_quoted(e.text) + ")"; },
          [](const ConnectionLost&) -> std::string { return "ConnectionLost"; },
          [](const Requested&) -> std::string { return "Requested"; },
          [](const Encode& e) -> std::string { return "Encode(" + debug_quoted(e.text) + ")"; },
          [](const Decode& e) -> std::string { return "Decode(" + debug_quoted(e.text) + ")"; },
          [](const Json& e) -> std::string { return "Json(" + debug_quoted(e.error.display()) + ")"; },
          [](const UnpackedUserData&) -> std::string { return "UnpackedUserData"; },
          [](const FilterRejectedUserData&) -> std::string { return "FilterRejectedUserData"; },
          [](const Datagram& e) -> std::string { return "Datagram(" + debug_quoted(e.error.display()) + ")"; },
          [](const PoolClosed&) -> std::string { return "PoolClosed"; },
          [](const Released&) -> std::string { return "Released"; },
      },
      value);
}

// Only a Datagram error can carry an I/O cause, and it returns whatever that error's cause()
// gives. Every other variant gives nullopt.
std::optional<common::msgpack::IoError> RoomError::io_cause() const {
  if (auto* d = std::get_if<Datagram>(&value)) return d->error.cause();
  return std::nullopt;
}

// Json wraps the JSON error's own text after a fixed prefix. Rejected shows the gateway's message
// as it came.
std::string GatewayError::display() const {
  return std::visit(
      Overloaded{
          [](const InvalidAuthorizationValue&) -> std::string { return "authorization contains invalid characters"; },
          [](const Connection& e) -> std::string { return e.text; },
          [](const Client& e) -> std::string { return e.text; },
          [](const Json& e) -> std::string { return "gateway returned invalid json; " + e.error.display(); },
          [](const InvalidResponse&) -> std::string { return "response is not valid"; },
          [](const Rejected& e) -> std::string { return e.message; },
      },
      value);
}

std::string GatewayError::debug() const {
  return std::visit(
      Overloaded{
          [](const InvalidAuthorizationValue&) -> std::string { return "InvalidAuthorizationValue"; },
          [](const Connection& e) -> std::string { return "Connection(" + debug_quoted(e.text) + ")"; },
          [](const Client& e) -> std::string { return "Client(" + debug_quoted(e.text) + ")"; },
          [](const Json& e) -> std::string { return "Json(" + debug_quoted(e.error.display()) + ")"; },
          [](const InvalidResponse&) -> std::string { return "InvalidResponse"; },
          [](const Rejected& e) -> std::string { return "Rejected(" + debug_quoted(e.message) + ")"; },
      },
      value);
}

// Only the HTTP client's errors (Connection, Client) count as passing. Every other variant, such
// as Rejected or InvalidResponse, counts as lasting.
bool GatewayError::is_lasting() const { return !is<Connection>() && !is<Client>(); }

}  // namespace brenn::client
