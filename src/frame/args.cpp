#include "src/frame/args.hpp"

#include <deque>
#include <mutex>

namespace jorv {

namespace {

struct MemberRow {
  ClassId cls;
  const char* member;
  MemberKind kind;
  const char* params;  // as the text signature shows them
};

constexpr MemberKind I = MemberKind::Instance;
constexpr MemberKind S = MemberKind::Static;
constexpr MemberKind C = MemberKind::Constructor;
constexpr const char* kExitParams = "_exc_type, _exc_val, _exc_tb";

// Every member of every class with its parameters, defaults as the text signatures show them.
const MemberRow kMembers[] = {
    {ClassId::ConnectionPool, "__new__", C, ""},
    {ClassId::ConnectionPool, "join_room", I,
     "gateway, token=None, room_name=None, user_data=None, parameters=None, channel_masks=None, cipher=None, "
     "authorization=None"},
    {ClassId::ConnectionPool, "shutdown", I, ""},
    {ClassId::ConnectionPool, "__aenter__", I, ""},
    {ClassId::ConnectionPool, "__aexit__", I, kExitParams},
    {ClassId::Room, "joined", I, ""},
    {ClassId::Room, "send_datagram", I, "data"},
    {ClassId::Room, "send_rpc", I, "rpc"},
    {ClassId::Room, "set_channel_masks", I, "masks, reset=True"},
    {ClassId::Room, "close", I, ""},
    {ClassId::Room, "datagrams", I, ""},
    {ClassId::Room, "rpcs", I, ""},
    {ClassId::Room, "create_socket", I, "remote_peer_id, kind=..., priority=0, label=0"},
    {ClassId::Room, "sockets", I, ""},
    {ClassId::Room, "dump", I, ""},
    {ClassId::Room, "__enter__", I, ""},
    {ClassId::Room, "__exit__", I, kExitParams},
    {ClassId::Socket, "send", I, "data"},
    {ClassId::Socket, "close", I, ""},
    {ClassId::Encoder, "__new__", C, "config, peer_id=0"},
    {ClassId::Encoder, "push", I, "samples"},
    {ClassId::Encoder, "pop", I, ""},
    {ClassId::Encoder, "set_position", I, "x, y, z, channel=0"},
    {ClassId::Encoder, "clear_position", I, "channel"},
    {ClassId::Encoder, "dump", I, ""},
    {ClassId::Decoder, "__new__", C, "config"},
    {ClassId::Decoder, "position", I, "channel"},
    {ClassId::Decoder, "push", I, "datagram"},
    {ClassId::Decoder, "pop", I, "num_samples"},
    {ClassId::Decoder, "dump", I, ""},
    {ClassId::AudioEncoderConfig, "__new__", C,
     "sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, packet_loss_perc=15, "
     "position_update_interval_ms=0"},
    {ClassId::AudioEncoderConfig, "voice_mono", S, "sample_rate"},
    {ClassId::AudioEncoderConfig, "music_stereo", S, "sample_rate"},
    {ClassId::AudioDecoderConfig, "__new__", C, "sample_rate=48000, stereo=False"},
    {ClassId::Pipeline, "insert_vad", I, "index, config"},
    {ClassId::Pipeline, "insert_apm", I, "index, playback_sample_rate, playback_stereo, config"},
    {ClassId::Pipeline, "insert_vi", I, "index, config"},
    {ClassId::Pipeline, "update_apm_playback", I, "effect_id, samples, delay_ms"},
    {ClassId::Pipeline, "set_vad_config", I, "effect_id, config"},
    {ClassId::Pipeline, "set_apm_config", I, "effect_id, config"},
    {ClassId::Pipeline, "set_vi_config", I, "effect_id, config"},
    {ClassId::Pipeline, "get_effect_type", I, "effect_id"},
    {ClassId::Pipeline, "remove_effect", I, "effect_id"},
    {ClassId::Pipeline, "move_effect", I, "effect_id, new_index"},
    {ClassId::Pipeline, "get_effect_id", I, "index"},
    {ClassId::Pipeline, "get_effect_index", I, "effect_id"},
    {ClassId::Pipeline, "dump", I, ""},
    {ClassId::VadConfig, "__new__", C, "voice_activity=None, volume_gate=None"},
    {ClassId::VadConfig, "disabled", S, ""},
    {ClassId::VadSensitivity, "__new__", C, "attack_threshold=0.9, release_threshold=0.8"},
    {ClassId::ApmConfig, "__new__", C,
     "echo_canceller=False, high_pass_filter=False, transient_suppressor=False, noise_suppression_level=..., "
     "gain_controller_version=..."},
    {ClassId::ApmConfig, "with_noise_suppression", S, "level"},
    {ClassId::ViConfig, "__new__", C, "enabled=True, attenuation_limit_db=100.0"},
    {ClassId::TokenGenerator, "from_access_key", S, "access_key"},
    {ClassId::TokenGenerator, "generate", S, ""},
    {ClassId::TokenGenerator, "sign", I, "payload"},
    {ClassId::Cipher, "__new__", C, "password=None"},
    {ClassId::Cipher, "set_password", I, "password"},
    {ClassId::Cipher, "peer_status", I, "peer_id"},
};

ArgSpec make_spec(const MemberRow& row) {
  ArgSpec spec{row.cls, row.member, row.kind, {}, 0, {}, {}, {}};
  std::string_view params = row.params;
  bool seen_default = false;
  while (!params.empty()) {
    std::size_t comma = params.find(", ");
    std::string_view item = params.substr(0, comma);
    std::size_t eq = item.find('=');
    spec.names.emplace_back(item.substr(0, eq));
    if (eq != std::string_view::npos) spec.defaults.emplace_back(item.substr(eq + 1));
    if (eq == std::string_view::npos && !seen_default) {
      ++spec.required;
    } else {
      seen_default = true;
    }
    params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 2);
  }
  const char* cls = class_info(row.cls).name;
  spec.shown = std::string(cls) + "." + row.member + "()";
  switch (row.kind) {
    case MemberKind::Instance:
      spec.text_signature = std::string(row.member) + "($self" + (*row.params ? ", " : "") + row.params + ")";
      break;
    case MemberKind::Static:
      spec.text_signature = std::string(row.member) + "(" + row.params + ")";
      break;
    case MemberKind::Constructor:
      spec.text_signature = std::string(cls) + "(" + row.params + ")";
      break;
  }
  return spec;
}

const std::deque<ArgSpec>& all_specs() {
  static const std::deque<ArgSpec> specs = [] {
    std::deque<ArgSpec> d;
    for (const MemberRow& row : kMembers) d.push_back(make_spec(row));
    return d;
  }();
  return specs;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

PyError too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const std::size_t n = spec.names.size();
  std::string was = given == 1 ? "was" : "were";
  if (spec.required == n) {
    return PyError::type_error(spec.shown + " takes " + std::to_string(n) + " positional arguments but " +
                               std::to_string(given) + " " + was + " given");
  }
  return PyError::type_error(spec.shown + " takes from " + std::to_string(spec.required) + " to " + std::to_string(n) +
                             " positional arguments but " + std::to_string(given) + " " + was + " given");
}

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    return "<invalid name>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// Places one keyword argument; fails for an unknown name or a parameter already given.
PyVoid place_keyword(const ArgSpec& spec, PyObject* name, PyObject* value, PyObject** out) {
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, spec.names[i].c_str()) == 0) {
      if (out[i]) return Err{PyError::type_error(spec.shown + " got multiple values for argument '" + spec.names[i] + "'")};
      out[i] = value;
      return Unit{};
    }
  }
  return Err{PyError::type_error(spec.shown + " got an unexpected keyword argument '" + utf8_of(name) + "'")};
}

PyVoid check_missing(const ArgSpec& spec, PyObject** out) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (!out[i]) missing.push_back(spec.names[i]);
  }
  if (missing.empty()) return Unit{};
  return Err{PyError::type_error(spec.shown + " missing " + std::to_string(missing.size()) + " required positional " +
                                 (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing))};
}

}  // namespace

const ArgSpec* find_arg_spec(ClassId cls, std::string_view member) {
  for (const ArgSpec& spec : all_specs()) {
    if (spec.cls == cls && spec.member == member) return &spec;
  }
  return nullptr;
}

PyVoid match_arguments(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** out) {
  const std::size_t n = spec.names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs < 0 || static_cast<std::size_t>(nargs) > n) return Err{too_many_positional(spec, nargs)};
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyVoid placed = place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
      if (!placed.ok()) return placed;
    }
  }
  return check_missing(spec, out);
}

PyVoid match_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t n = spec.names.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > n) return Err{too_many_positional(spec, nargs)};
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    PyVoid placed = Unit{};
    // The keyword dict is the call's own for ordinary calls, but a caller in C may pass one that other
    // threads can reach: it is walked under its lock (a no-op with the GIL). place_keyword runs no Python
    // code, and the values stay borrowed for the call like its positional arguments.
    Py_BEGIN_CRITICAL_SECTION(kwargs);
    while (placed.ok() && PyDict_Next(kwargs, &pos, &key, &value)) placed = place_keyword(spec, key, value, out);
    Py_END_CRITICAL_SECTION();
    if (!placed.ok()) return placed;
  }
  return check_missing(spec, out);
}

}  // namespace jorv
