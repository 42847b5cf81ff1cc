// JorvConnectionPool: the pool's lifecycle, its async context, and join_room.
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/client_lib/gateway_url.hpp"
#include "brenn/common/records/json_records.hpp"
#include "jorv_version.hpp"
#include "src/cipher/cipher.hpp"
#include "src/frame/awaitable.hpp"
#include "src/frame/binding.hpp"
#include "src/room/masks.hpp"
#include "src/room/records.hpp"
#include "src/room/room.hpp"

namespace jorv {

// The slot holding the pool handle from construction until shutdown, and then what tells when the pool's
// thread has ended.
struct PoolSlot {
  explicit PoolSlot(std::shared_ptr<brenn::client::ConnectionPool> pool) : handle(std::move(pool)) {}
  // The pool object let go of without a shutdown: the pool ends now, whatever task of its thread still
  // holds it for a moment (a join attempt taking its turn), so no socket is made on it meanwhile.
  ~PoolSlot() {
    base::MutexLock lock(mutex);
    if (handle && *handle) (*handle)->release();
  }
  PoolSlot(const PoolSlot&) = delete;
  PoolSlot& operator=(const PoolSlot&) = delete;
  base::Mutex mutex;
  std::optional<std::shared_ptr<brenn::client::ConnectionPool>> handle JORV_GUARDED_BY(mutex);
  std::shared_ptr<brenn::client::Latch> stopped JORV_GUARDED_BY(mutex);  // set by the first shutdown
};

struct PoolObject {
  std::shared_ptr<PoolSlot> slot;
};

JORV_NATIVE_CLASS(PoolObject, ConnectionPool);

namespace {

namespace json = base::json;

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#else
constexpr const char* kArch = "unknown";
#endif

using namespace stubs;  // hints

constexpr auto kPoolNew =
    decl::constructor("Create a connection pool with its own runtime thread.", kClass<ClassId::ConnectionPool>);
PyResult<PoolObject> pool_new() {
  keep_big_blocks_mapped();
  auto started = without_interpreter([] { return brenn::client::ConnectionPool::start_pool(); });
  if (!started.ok()) {
    return Err{module_error_into_exception(ModuleError::pool_start(started.error().display()))};
  }
  return PoolObject{std::make_shared<PoolSlot>(std::move(started).value())};
}

// Shuts the pool down without waiting (no new joins, every room told to end; the drains and the pool
// thread's end follow on that thread); returns what completes once the thread has ended. Later calls find
// the pool shut down and return the same.
std::shared_ptr<brenn::client::Latch> begin_shutdown(PoolSlot& slot) {
  return without_interpreter([&] {
    std::shared_ptr<brenn::client::ConnectionPool> pool;
    {
      base::MutexLock lock(slot.mutex);
      if (slot.handle) {
        pool = std::move(*slot.handle);
        slot.handle.reset();
        slot.stopped = pool->stopped();
      }
    }
    if (pool) pool->begin_shutdown();
    base::MutexLock lock(slot.mutex);
    return slot.stopped;
  });
}

constexpr auto kShutdown = decl::method("shutdown", "Shut down the connection pool and all rooms.", kNone);
void pool_shutdown(const PoolObject& self) {
  std::shared_ptr<brenn::client::Latch> stopped = begin_shutdown(*self.slot);
  // Blocks only this call, bounded by the drain's limit; the awaitable of __aexit__ waits instead.
  if (stopped) without_interpreter([&] { stopped->wait(); });
}

constexpr auto kAenter =
    decl::method("__aenter__", nullptr, &class_hint<ClassId::ConnectionPool, "typing.Awaitable[", "]">);
PyResult<Ref> pool_aenter(Self<PoolObject> self) { return settled_future(Ref::borrow(self.object)); }

constexpr auto kAexit =
    decl::method("__aexit__", nullptr, &hint<"typing.Awaitable[bool]">, decl::arg("_exc_type", kAny),
                 decl::arg("_exc_val", kAny), decl::arg("_exc_tb", kAny));
PyResult<Ref> pool_aexit(const PoolObject& self, AnyObject, AnyObject, AnyObject) {
  // The shutdown happens in this call; the awaitable waits, with the loop free, until the rooms have
  // delivered what they were given and the pool's thread has ended.
  std::shared_ptr<brenn::client::Latch> stopped = begin_shutdown(*self.slot);
  if (!stopped) return settled_future(Ref::borrow(Py_False));
  return spawn_awaitable([stopped](std::shared_ptr<Completion> done) {
    stopped->on_complete([done] { done->complete([] { return PyResult<Ref>(Ref::borrow(Py_False)); }); });
  });
}

// The authorization text: the given authorization, or the join request built from the single fields.
PyResult<std::string> authorization_text(const std::optional<std::string>& token, const std::optional<std::string>& room_name,
                                         PyObject* user_data, const std::optional<Dict>& parameters,
                                         const std::optional<Dict>& channel_masks, PyObject* authorization) {
  if (authorization != Py_None) {
    if (PyUnicode_Check(authorization)) return FromPy<std::string>::from(authorization);
    JORV_TRY(json::Value value, py_to_json(authorization));
    return json::to_string(value);
  }
  if (!token) return Err{PyError::type_error("join_room() needs either `token` or `authorization`")};
  json::Object request;
  request.emplace("token", json::Value(*token));
  if (room_name) request.emplace("room_id", json::Value(*room_name));
  if (user_data != Py_None) {
    JORV_TRY(json::Value value, py_to_json(user_data));
    request.emplace("user_data", std::move(value));
  }
  if (parameters) {
    JORV_TRY(json::Value value, py_to_json(parameters->object));
    request.emplace("parameters", std::move(value));
  }
  if (channel_masks) {
    JORV_TRY(json::Value pairs, channel_mask_pairs(channel_masks->object));
    request.emplace("channel_masks", std::move(pairs));
  }
  return json::to_string(json::Value(std::move(request)));
}

constexpr auto kJoinRoom = decl::method(
    "join_room",
    "Join a room on the JORV server.\n\n"
    "Pass either the individual fields (token, room_name, user_data, parameters, channel_masks) or a\n"
    "complete authorization, as a JSON string or dict, in which case the other fields are ignored.\n"
    "The room connects in the background: await room.joined() for the connection. Keep the room:\n"
    "releasing it closes it, so await pool.join_room(...).joined() fails with \"room closed: the room\n"
    "object was released\".\n\n"
    "Args:\n"
    "    gateway: Gateway address; \"https://\" is put in front when it has no scheme\n"
    "    token: Room token\n"
    "    room_name: Room to join when the token allows several\n"
    "    user_data: Initial peer user data\n"
    "    parameters: Additional join parameters\n"
    "    channel_masks: Peer id to channel bitmask; peer id 0 is the default for all peers\n"
    "    cipher: End-to-end encryption for this room\n"
    "    authorization: Complete authorization replacing the individual fields\n\n"
    "Returns:\n"
    "    JorvRoom",
    kClass<ClassId::Room>, decl::arg("gateway", kStr), decl::arg_none("token", &hint<"typing.Optional[builtins.str]">),
    decl::arg_none("room_name", &hint<"typing.Optional[builtins.str]">),
    decl::arg_none("user_data", &hint<"typing.Optional[typing.Any]">),
    decl::arg_none("parameters", &hint<"typing.Optional[dict[builtins.str, typing.Any]]">),
    decl::arg_none("channel_masks", &hint<"typing.Optional[dict[builtins.int, builtins.int]]">),
    decl::arg_none("cipher", &class_hint<ClassId::Cipher, "typing.Optional[", "]">),
    decl::arg_none("authorization", &hint<"typing.Optional[typing.Any]">));
PyResult<RoomObject> join_room(const PoolObject& self, std::string gateway, std::optional<std::string> token,
                               std::optional<std::string> room_name, AnyObject user_data,
                               std::optional<Dict> parameters, std::optional<Dict> channel_masks,
                               std::optional<CipherHandle> cipher, AnyObject authorization) {
  // The pool thread never takes the slot's lock, but another Python thread may hold it: the GIL is
  // released while it is taken.
  std::shared_ptr<brenn::client::ConnectionPool> pool = without_interpreter([&] {
    base::MutexLock lock(self.slot->mutex);
    return self.slot->handle ? *self.slot->handle : std::shared_ptr<brenn::client::ConnectionPool>();
  });
  if (!pool) return Err{module_error_into_exception(ModuleError::pool_shut_down())};

  JORV_TRY(std::string text, authorization_text(token, room_name, user_data.object, parameters, channel_masks,
                                                authorization.object));
  auto hello = brenn::common::records::hello_from_authorization(text);
  if (!hello.ok()) return Err{module_error_into_exception(ModuleError::invalid_authorization(hello.error().display()))};
  brenn::common::records::HelloRoom record = std::move(hello).value();
  record.platform_identifiers.emplace_back(std::string("mirkp-") + kVersion);
  record.platform_identifiers.emplace_back(std::string("linux-") + kArch);

  auto url = brenn::client::parse_gateway_url(brenn::client::normalize_gateway(gateway));
  if (!url.ok()) return Err{module_error_into_exception(ModuleError::invalid_gateway_url(url.error()))};

  std::shared_ptr<mirk::crypto::CipherState> state = cipher ? cipher->state : nullptr;
  return create_room(pool, std::move(record), url.value().text, std::move(state));
}

const decl::MethodBlock<ClassId::ConnectionPool, kPoolNew, kJoinRoom, kShutdown> pool_block("src/connection_pool",
                                                                                            __LINE__);
// The async context protocol: a block of its own, listed after the pool's other methods.
const decl::MethodBlock<ClassId::ConnectionPool, kAenter, kAexit> pool_context_block("src/connection_pool", __LINE__);

const Registration pool_members([] {
  ClassBuilder<PoolObject> c;
  c.constructor<&pool_new, kPoolNew>();
  c.method<&join_room, kJoinRoom>();
  c.method<&pool_shutdown, kShutdown>();
  c.method<&pool_aenter, kAenter>();
  c.method<&pool_aexit, kAexit>();
});

}  // namespace
}  // namespace jorv
