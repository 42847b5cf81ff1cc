// The declarations of JorvPipeline's effect members, whose bodies live beside their effects (vad_apm.cpp,
// vi_members.cpp). They are declared here, once, because the class's one method list (pipeline.cpp)
// interleaves the two effects' members (insert_vad, insert_apm, insert_vi, ..., set_vi_config).
#pragma once

#include "src/frame/members.hpp"

namespace jorv::pipeline_members {

using stubs::hint;
using stubs::kBool;
using stubs::kClass;
using stubs::kInt;
using stubs::kNone;

// Declares insert_vad with its Python name, docstring, return hint (kInt, the effect ID the
// docstring promises) and its arguments in calling order: an int index, then a config of the
// VadConfig class. Every declaration below follows the same pattern.
inline constexpr auto kInsertVad = decl::method(
    "insert_vad",
    "Insert a VAD effect at the specified index.\n\nArgs:\n    index: Position in the pipeline (the effect count "
    "appends)\n    config: JorvVadConfig of the effect\n\nReturns:\n    The ID of the new effect",
    kInt, decl::arg("index", kInt), decl::arg("config", kClass<ClassId::VadConfig>));

// The playback rate and stereo flag are given here, when the effect is inserted, because
// update_apm_playback takes no layout of its own. Its samples are read in the rate and layout
// fixed by this call.
inline constexpr auto kInsertApm = decl::method(
    "insert_apm",
    "Insert an APM effect at the specified index.\n\nArgs:\n    index: Position in the pipeline (the effect count "
    "appends)\n    playback_sample_rate: Sample rate of the playback audio passed to update_apm_playback,\n"
    "        188..=12287000 Hz\n"
    "    playback_stereo: Whether that playback audio is interleaved stereo\n    config: JorvApmConfig of the "
    "effect\n\nReturns:\n    The ID of the new effect",
    kInt, decl::arg("index", kInt), decl::arg("playback_sample_rate", kInt), decl::arg("playback_stereo", kBool),
    decl::arg("config", kClass<ClassId::ApmConfig>));

// Same shape as insert_vad, with a ViConfig class. The docstring says the first such insertion in
// the process loads the speech enhancement model and later ones share it.
inline constexpr auto kInsertVi = decl::method(
    "insert_vi",
    "Insert a Voice Isolation effect at the specified index.\n\nThe first Voice Isolation effect of the process "
    "loads the speech enhancement model; later ones share it.\n\nArgs:\n    index: Position in the pipeline (the "
    "effect count appends)\n    config: JorvViConfig with the effect's settings\n\nReturns:\n    The ID of the new "
    "effect",
    kInt, decl::arg("index", kInt), decl::arg("config", kClass<ClassId::ViConfig>));

// Returns None. samples uses the shared stubs::kSamples hint rather than one imported above. With
// playback_stereo set, 3 samples would be an odd count and refused, while 4 make two whole frames.
inline constexpr auto kUpdateApmPlayback = decl::method(
    "update_apm_playback",
    "Feed playback audio into an APM effect for echo cancellation.\n\nCall it with the audio being played back on "
    "the local device, so that the echo canceller knows what to take out of the captured signal.\n\nArgs:\n"
    "    effect_id: ID of the APM effect\n    samples: Playback samples, interleaved in the sample rate and layout "
    "given to insert_apm\n        (whole frames for stereo: an odd count is refused), floats in -1..1 (raw PCM\n"
    "        raises TypeError, as for JorvEncoder.push)\n    delay_ms: Estimated delay "
    "between playback and capture in milliseconds",
    kNone, decl::arg("effect_id", kInt), decl::arg("samples", stubs::kSamples),
    decl::arg("delay_ms", kInt));

// The three setters mirror the inserts: an int effect_id replaces the index, the config class
// matches the one its insert takes, and they return None instead of an ID.
inline constexpr auto kSetVadConfig = decl::method(
    "set_vad_config",
    "Replace the configuration of a VAD effect.\n\nArgs:\n    effect_id: ID of the VAD effect\n    config: The "
    "new JorvVadConfig",
    kNone, decl::arg("effect_id", kInt), decl::arg("config", kClass<ClassId::VadConfig>));

inline constexpr auto kSetApmConfig = decl::method(
    "set_apm_config",
    "Replace the configuration of an APM effect.\n\nArgs:\n    effect_id: ID of the APM effect\n    config: The "
    "new JorvApmConfig",
    kNone, decl::arg("effect_id", kInt), decl::arg("config", kClass<ClassId::ApmConfig>));

// The last member in the list; the class's method list puts it after the two effects' interleaved
// members.
inline constexpr auto kSetViConfig = decl::method(
    "set_vi_config",
    "Replace the configuration of a Voice Isolation effect.\n\nArgs:\n    effect_id: ID of the effect\n    config: "
    "JorvViConfig with the new settings",
    kNone, decl::arg("effect_id", kInt), decl::arg("config", kClass<ClassId::ViConfig>));

}  // namespace jorv::pipeline_members
