// send_rpc: a call's message or user data packed straight from its Python value, off the loop when it is big.
#include "src/room/send_rpc.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/common/records/json_records.hpp"
#include "mirk/crypto/utils.hpp"
#include "src/frame/awaitable.hpp"
#include "src/frame/binding.hpp"
#include "src/frame/conversion.hpp"
#include "src/room/call_payload.hpp"

namespace jorv {

namespace json = base::json;
using brenn::client::RoomHandle;

namespace {

namespace records = brenn::common::records;

// A call whose message or user data is set apart: the call as JSON with a stand-in (0) in that place, and
// the value itself.
struct SplitCall {
  json::Value call;
  HeldValue payload;
};

std::optional<std::string_view> utf8_name(PyObject* o) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
  if (p == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<std::size_t>(n));
}

// The call {"SendMessage": {..., "message": v}} or {"ChangeSelf": {..., "user_data": v}} (or their array
// forms, [peer_ids, v] and [v, tags, parameters]) with `v` set apart; nothing for any other call, for a
// user data of None (absent), and for one whose other members do not convert (the long way names why).
std::optional<SplitCall> split_call(PyObject* rpc) {
  if (!PyDict_CheckExact(rpc)) return std::nullopt;
  const Ref items = Ref::steal(PyDict_Items(rpc));  // held: the caller's dict may change on another thread
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (PyList_GET_SIZE(items.get()) != 1) return std::nullopt;
  PyObject* pair = PyList_GET_ITEM(items.get(), 0);
  const std::optional<std::string_view> kind = utf8_name(PyTuple_GET_ITEM(pair, 0));
  PyObject* content = PyTuple_GET_ITEM(pair, 1);
  if (!kind || (*kind != "SendMessage" && *kind != "ChangeSelf")) return std::nullopt;
  const bool message = *kind == "SendMessage";
  const std::string_view slot_name = message ? "message" : "user_data";
  const Py_ssize_t slot_index = message ? 1 : 0;
  SplitCall split;
  const json::Value stand_in(std::uint64_t{0});
  json::Value converted;
  if (PyDict_Check(content)) {
    const Ref members = Ref::steal(PyDict_Items(content));
    if (!members) {
      PyErr_Clear();
      return std::nullopt;
    }
    json::Object object;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
      PyObject* member = PyList_GET_ITEM(members.get(), i);
      const std::optional<std::string_view> name = utf8_name(PyTuple_GET_ITEM(member, 0));
      if (!name) return std::nullopt;
      PyObject* value = PyTuple_GET_ITEM(member, 1);
      if (*name == slot_name) {
        split.payload = HeldValue(value);
        object.insert_or_assign(std::string(*name), stand_in);
        continue;
      }
      PyResult<json::Value> v = py_to_json(value);
      if (!v.ok()) return std::nullopt;
      object.insert_or_assign(std::string(*name), std::move(v).value());
    }
    converted = json::Value(std::move(object));
  } else if (PyList_Check(content) || PyTuple_Check(content)) {
    PyResult<Ref> snapshot = sequence_snapshot(content);
    if (!snapshot.ok()) return std::nullopt;
    PyObject* elements = snapshot.value().get();
    json::Array array;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(elements); ++i) {
      PyObject* value = PyTuple_GET_ITEM(elements, i);
      if (i == slot_index) {
        split.payload = HeldValue(value);
        array.push_back(stand_in);
        continue;
      }
      PyResult<json::Value> v = py_to_json(value);
      if (!v.ok()) return std::nullopt;
      array.push_back(std::move(v).value());
    }
    converted = json::Value(std::move(array));
  } else {
    return std::nullopt;
  }
  if (split.payload.get() == nullptr || split.payload.get() == Py_None) return std::nullopt;
  json::Object call;
  call.emplace(std::string(*kind), std::move(converted));
  split.call = json::Value(std::move(call));
  return split;
}

// Where the read call holds the stand-in for its message or user data.
records::UserData* stand_in_slot(records::Call& call) {
  records::UserData* slot = nullptr;
  if (auto* send = std::get_if<records::SendMessage>(&call)) slot = &send->message;
  if (auto* change = std::get_if<records::ChangeSelf>(&call); change && change->change.user_data)
    slot = &*change->change.user_data;
  if (slot == nullptr || slot->is_binary()) return nullptr;
  if (slot->value() != brenn::common::msgpack::Value(std::uint64_t{0})) return nullptr;
  return slot;
}

// A call whose message or user data took the calling thread longer than its time: packed again on the
// conversion thread, which lets the loop run meanwhile, and sent from there in the call's place in the
// room's order (the commands made after it wait for it). What that packing refuses drops the call, with a
// warning in the log, as the room's worker drops a call its cipher made too large.
struct PackedElsewhere {
  std::shared_ptr<RoomHandle> room;
  std::shared_ptr<CallOrder> order;
  std::shared_ptr<CallOrder::Place> place;
  records::Call call;
  HeldValue payload;
  bool user_data = false;
  std::size_t growth = 0;

  // The conversion thread: `attached` holding the GIL; otherwise it is being finalised, and the value
  // is left as it is.
  void run(bool attached) {
    std::optional<CallOrder::Command> command;
    if (!attached) {
      HeldValue::leave_all_on_this_thread();
    } else {
      PayloadWrite packed =
          write_payload(payload.get(), brenn::client::kMaxPeerValueBytes - growth, PayloadPace::Worker);
      payload = HeldValue{};  // let go of while attached
      records::UserData* slot = stand_in_slot(call);
      if (packed.kind == PayloadWrite::Kind::Written && slot != nullptr) {
        *slot = records::UserData::binary(std::move(packed.bytes));
        command = CallOrder::Command{brenn::client::RoomCommand::ReadRpc{std::move(call)}};
      } else if (base::log_enabled()) {
        const std::string why = packed.kind == PayloadWrite::Kind::Larger
                                    ? brenn::client::oversized_text(user_data ? "user_data" : "message",
                                                                    packed.size + growth, packed.at_least)
                                    : packed.why;
        base::log(brenn::client::kWorkerLogTarget, base::Level::Warn, "dropped call because " + why);
      }
    }
    if (attached) {
      without_interpreter([&] { order->fill(*room, place, std::move(command)); });
    } else {
      order->fill(*room, place, std::move(command));
    }
  }
};

PyResult<Unit> pack_elsewhere(const RoomCore& core, records::Call call, HeldValue payload, bool user_data,
                              std::size_t growth) {
  std::shared_ptr<CallOrder::Place> place = core.order->reserve(*core.handle);
  if (!place) {
    // Made after close(): counted as discarded at once, as every call then is, and never packed.
    core.handle->send_command({brenn::client::RoomCommand::ReadRpc{std::move(call)}});
    return Unit{};
  }
  auto job = std::make_shared<PackedElsewhere>(
      PackedElsewhere{core.handle, core.order, place, std::move(call), std::move(payload), user_data, growth});
  if (!run_on_conversion_thread([job](bool attached) { job->run(attached); })) {
    job.reset();
    without_interpreter([&] { core.order->fill(*core.handle, place, std::nullopt); });
    return Err{PyError::runtime_error("no thread could be started to pack the call")};
  }
  return Unit{};
}

}  // namespace

// A call the room cannot read is refused here, with the reader's text: in the command channel it would
// only reach the worker, which could do nothing with it but give up the connection. One that cannot reach
// the other peers too: their rooms would drop their connections over it. A cipher may seal the message or
// the user data, which adds its overhead (user data's is the larger: it carries the sender's salt). The
// worker drops what the seal makes too large, after this call has returned.
//
// The message or user data, which may be megabytes, is packed straight from its Python value in one walk,
// which stops where the packed bytes pass the room's limit; the rest of the call (a few members) is read
// as JSON text, with a stand-in where that value lies. A call that takes neither way cleanly (an error
// anywhere, a value the JSON text would read differently) goes the long way below, whose JSON text names
// the fault where it lies.
PyResult<Unit> send_rpc(const RoomCore& core, PyObject* rpc) {
  if (std::optional<SplitCall> split = split_call(rpc)) {
    auto call = records::parse_call(json::to_string(split->call));
    records::UserData* slot = call.ok() ? stand_in_slot(call.value()) : nullptr;
    if (slot != nullptr) {
      const bool user_data = std::holds_alternative<records::ChangeSelf>(call.value());
      const std::size_t growth = !core.crypto ? 0
                                 : user_data  ? mirk::crypto::kUserDataOverhead
                                              : mirk::crypto::kMessageOverhead;
      PayloadWrite packed =
          write_payload(split->payload.get(), brenn::client::kMaxPeerValueBytes - growth, PayloadPace::Caller);
      if (packed.kind == PayloadWrite::Kind::Larger) {
        return Err{error_into_exception(
            brenn::client::oversized_text(user_data ? "user_data" : "message", packed.size + growth, packed.at_least))};
      }
      if (packed.kind == PayloadWrite::Kind::Written) {
        *slot = records::UserData::binary(std::move(packed.bytes));
        // Queued with the GIL held: no holder of the order's lock waits for it.
        core.order->send(*core.handle, {brenn::client::RoomCommand::ReadRpc{std::move(call).value()}});
        return Unit{};
      }
      if (packed.kind == PayloadWrite::Kind::Unfinished)
        return pack_elsewhere(core, std::move(call).value(), std::move(split->payload), user_data, growth);
    }
  }
  JORV_TRY(json::Value value, py_to_json(rpc));
  std::string text = json::to_string(value);
  auto call = brenn::common::records::parse_call(text);
  if (!call.ok()) return Err{module_error_into_exception(ModuleError::invalid_rpc_format(call.error().display()))};
  const bool user_data = std::holds_alternative<brenn::common::records::ChangeSelf>(call.value());
  const std::size_t growth = !core.crypto ? 0
                             : user_data  ? mirk::crypto::kUserDataOverhead
                                          : mirk::crypto::kMessageOverhead;
  if (auto refused = brenn::client::oversized_value(call.value(), growth)) return Err{error_into_exception(*refused)};
  core.order->send(*core.handle, {brenn::client::RoomCommand::ReadRpc{std::move(call).value()}});
  return Unit{};
}

}  // namespace jorv
