/*
 * Binds JorvSocket, JorvSocketMessage and JorvSocketStream to Python. Each method and slot is
 * declared once (kSend, kClose, kRepr and the property lists). That declaration is listed in a
 * method block, which the type-stub records read, and the same names are attached to the class
 * through a ClassBuilder. Send and close run the client library call inside without_interpreter. A
 * message exposes its socket and a fresh bytes copy of its payload. The stream's __anext__ turns
 * each queued message into a new message object through next_from_queue.
 */
#include "src/socket/socket.hpp"

#include <string>

#include "src/frame/binding.hpp"
#include "src/frame/queue_read.hpp"
#include "src/socket/socket_info.hpp"

namespace jorv {
namespace {

using brenn::client::SocketKind;
using namespace stubs;  // hints

std::uint32_t socket_id(const SocketRef& s) { return s.handle->id(); }
std::uint32_t socket_remote_peer(const SocketRef& s) { return s.handle->remote_peer_id(); }

SocketInfoRecord socket_info(const SocketRef& s) {
  const brenn::client::SocketInfo info = brenn::client::socket_info(*s.handle);
  SocketInfoRecord r;
  // An unreliable socket always reports 0 unsent bytes, whatever the library counts, because the
  // field only means bytes queued on a reliable socket.
  r.unsent_bytes = info.kind == SocketKind::Unreliable ? 0 : info.unsent_bytes;
  r.messages_unacknowledged_at_loss = info.messages_unacknowledged_at_loss;
  r.remote_peer_id = info.remote_peer_id;
  r.priority = info.priority;
  r.label = info.label;
  r.kind = info.kind;
  r.is_inbound = info.inbound;
  return r;
}

constexpr auto kSend = decl::method("send",
                                    "Send a message to the remote peer.\n\n"
                                    "Raises:\n"
                                    "    JorvError: If the message is too large for the socket or the socket is closed",
                                    kNone, decl::arg("data", kBytes));
PyResult<Unit> socket_send(const SocketRef& s, Bytes data) {
  // The payload vector is moved into the library call rather than copied. The lambda captures by
  // reference, so `s` and `data` outlive the call.
  auto sent = without_interpreter([&] { return brenn::client::socket_send(*s.handle, std::move(data.data)); });
  // A failed send becomes the Python exception that socket_error_into_exception builds, for
  // example for a message too large for the socket or a closed socket.
  if (!sent.ok()) return Err{socket_error_into_exception(sent.error())};
  return Unit{};
}

constexpr auto kClose =
    decl::method("close",
                 "Shut down the sending side. Queued messages still go out, and the remote peer can keep\n"
                 "sending.",
                 kNone);
void socket_close(const SocketRef& s) {
  without_interpreter([&] { brenn::client::socket_close(*s.handle); });
}

constexpr auto kRepr = decl::slot("__repr__", kStr);
std::string socket_repr(const SocketRef& s) {
  const auto& h = *s.handle;
  // The kind is printed as its enumerator's integer value, not its name.
  return "JorvSocket(id=" + std::to_string(h.id()) + ", remote_peer_id=" + std::to_string(h.remote_peer_id()) +
         ", kind=" + std::to_string(static_cast<int>(h.kind())) + ", inbound=" + (h.inbound() ? "true" : "false") + ")";
}

constexpr auto kSocketProperties =
    decl::properties(decl::getter<&socket_id>("id", kInt, "Identifier of the socket, stable for its lifetime."),
                     decl::getter<&socket_remote_peer>("remote_peer_id", kInt, "The peer on the other end."),
                     decl::getter<&socket_info>("info", kClass<ClassId::SocketInfo>, "Current state of the socket."));
// The block pairs the class with its methods and properties, and with this file and line, which
// the stub tool receives as "file" and "line".
const decl::MethodBlock<ClassId::Socket, kSend, kClose, kRepr> socket_block("src/socket", __LINE__, kSocketProperties);

// The property list given here is the same object the block above lists, so the stub and the live
// class cannot disagree on names or docs.
const Registration socket_members([] {
  ClassBuilder<SocketRef> c;
  c.properties(kSocketProperties);
  c.method<&socket_send, kSend>();
  c.method<&socket_close, kClose>();
  c.slot<Py_tp_repr, &socket_repr>();
});

// ---- JorvSocketMessage ----

SocketRef message_socket(const SocketMessageRecord& m) { return SocketRef{m.socket}; }
PyResult<Ref> message_data(const SocketMessageRecord& m) {
  // Every read of .data builds a new bytes object from the payload. `checked` turns a null result
  // into an error.
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.payload.data()),
                                           static_cast<Py_ssize_t>(m.payload.size())));
}
std::string message_repr(const SocketMessageRecord& m) {
  // A message without a socket shows 0 for both ids instead of dereferencing a null handle.
  return "JorvSocketMessage(socket_id=" + std::to_string(m.socket ? m.socket->id() : 0) +
         ", peer_id=" + std::to_string(m.socket ? m.socket->remote_peer_id() : 0) +
         ", len=" + std::to_string(m.payload.size()) + ")";
}

constexpr auto kMessageProperties = decl::properties(
    decl::getter<&message_socket>("socket", kClass<ClassId::Socket>, "The socket the message arrived on"),
    decl::getter<&message_data>("data", kBytes, "The message payload."));
const decl::MethodBlock<ClassId::SocketMessage, kRepr> socket_message_block("src/socket", __LINE__, kMessageProperties);

const Registration message_members([] {
  ClassBuilder<SocketMessageRecord> c;
  c.properties(kMessageProperties);
  c.slot<Py_tp_repr, &message_repr>();
});

// ---- JorvSocketStream ----

Ref stream_aiter(Self<SocketStreamHandle> self) { return Ref::borrow(self.object); }
PyResult<Ref> stream_anext(const SocketStreamHandle& self) {
  // Each __anext__ starts a new read of the shared queue. The taken message is moved into a new
  // JorvSocketMessage object, so the payload is not copied.
  return next_from_queue(self.queue, [](SocketMessageRecord m) { return new_object(std::move(m)); });
}

const Registration stream_members([] {
  ClassBuilder<SocketStreamHandle> c;
  c.slot<Py_am_aiter, &stream_aiter>();
  c.slot<Py_am_anext, &stream_anext>();
});

}  // namespace
}  // namespace jorv
