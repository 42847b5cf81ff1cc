// The module's classes, listed once. Each X(id, doc, constructor signature, thread type path) row gives the
// ClassId member `id`, the Python name "Jorv" followed by the id, the docstring, the constructor's text
// signature (null for classes without one) and, for the thread-bound classes, the type path of their
// messages. The row order is the registration order (the order of the module's attributes and __all__).
// classes.hpp makes the ids, the count and the names from it, classes.cpp the class table.
#pragma once

// In classes.cpp the signature is used only when that class's ClassDef also has a constructor. It
// is then placed before the doc as "signature\n--\n\n" + doc, which CPython splits into the text
// signature and `__doc__`. A class without a constructor keeps the bare doc and cannot be
// instantiated from Python. A non-null thread path turns on the owning-thread checks in dealloc
// and check_creating_thread, and its text leads their messages. Only the Encoder and Decoder rows
// set one. Each row expands to one array entry indexed by its ClassId, so adding or moving a row
// shifts every later id.
#define JORV_CLASSES(X)                                                                                             \
  X(ConnectionPool,                                                                                                 \
    "JORV connection pool for managing room connections.\n\n"                                                       \
    "The pool runs its own runtime thread and can be used as an async context manager.",                            \
    "JorvConnectionPool()", nullptr)                                                                                \
  X(Room, "JORV room for voice chat communication.\n\nEvents arrive on separate streams.", nullptr, nullptr)        \
  X(ConnectionStats, "Statistics for the underlying connection of a room.", nullptr, nullptr)                       \
  X(Datagram, "A voice datagram received from a peer.", nullptr, nullptr)                                           \
  X(DatagramStream, "Async iterator over incoming datagrams.", nullptr, nullptr)                                    \
  X(RpcStream, "Async iterator over incoming RPCs, each a dict with the event name as its only key.", nullptr,      \
    nullptr)                                                                                                        \
  X(Socket, "A socket to one remote peer.\n\nThe socket is bound to the connection it was opened on.", nullptr,     \
    nullptr)                                                                                                        \
  X(SocketInfo, "Snapshot of a socket's state.", nullptr, nullptr)                                                  \
  X(SocketMessage,                                                                                                  \
    "A message received on a socket.\n\nThe first message of a socket opened by the peer also announces the "       \
    "socket.",                                                                                                      \
    nullptr, nullptr)                                                                                               \
  X(SocketStream, "Async iterator over incoming socket messages.", nullptr, nullptr)                                \
  X(SocketType, "Delivery guarantee of a socket.", nullptr, nullptr)                                                \
  X(Encoder,                                                                                                        \
    "JORV audio encoder for encoding audio samples into Opus packets.\n\n"                                          \
    "Samples are resampled, run through the pipeline and encoded; the channels follow the positions set on it.",    \
    "JorvEncoder(config, peer_id=0)", "jorv_voice::encoder::JorvEncoder")                                           \
  X(Decoder,                                                                                                        \
    "JORV audio decoder for decoding Opus packets into audio samples.\n\n"                                          \
    "One decoder serves one remote peer and learns its ids and positions from the pushed datagrams.",               \
    "JorvDecoder(config)", "jorv_voice::decoder::JorvDecoder")                                                      \
  X(AudioEncoderConfig, "Configuration for creating an JORV audio encoder.",                                        \
    "JorvAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "             \
    "packet_loss_perc=15, position_update_interval_ms=0)",                                                          \
    nullptr)                                                                                                        \
  X(AudioDecoderConfig, "Configuration for creating an JORV audio decoder.",                                        \
    "JorvAudioDecoderConfig(sample_rate=48000, stereo=False)", nullptr)                                             \
  X(Position, "A 3D position on a channel, as carried in a datagram header.", nullptr, nullptr)                     \
  X(Pipeline,                                                                                                       \
    "JORV audio processing pipeline.\n"                                                                             \
    "\n"                                                                                                            \
    "The pipeline manages a chain of audio effects that process audio samples.\n"                                   \
    "Effects can include VAD (voice activity detection), APM (audio processing module),\n"                          \
    "VI (voice isolation) and custom effects.\n"                                                                    \
    "\n"                                                                                                            \
    "Example:\n"                                                                                                    \
    "    pipeline = encoder.pipeline\n"                                                                             \
    "    pipeline.insert_vad(0, JorvVadConfig())\n"                                                                 \
    "    print(pipeline.effect_count)\n",                                                                           \
    nullptr, nullptr)                                                                                               \
  X(VadConfig, "Configuration for Voice Activity Detection effect.",                                                \
    "JorvVadConfig(voice_activity=None, volume_gate=None)", nullptr)                                                \
  X(VadSensitivity, "Voice activity threshold configuration.",                                                      \
    "JorvVadSensitivity(attack_threshold=0.9, release_threshold=0.8)", nullptr)                                     \
  X(ApmConfig, "Configuration for Audio Processing Module effect.",                                                 \
    "JorvApmConfig(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "                      \
    "noise_suppression_level=..., gain_controller_version=...)",                                                    \
    nullptr)                                                                                                        \
  X(NoiseSuppressionLevel, "Noise suppression level for APM. `None` disables noise suppression.", nullptr, nullptr) \
  X(GainControllerVersion, "Gain controller version for APM. `None` disables automatic gain control.", nullptr,     \
    nullptr)                                                                                                        \
  X(ViConfig,                                                                                                       \
    "Configuration for the Voice Isolation effect.\n"                                                               \
    "\n"                                                                                                            \
    "The effect is based on DeepFilterNet and separates speech from background sound.\n"                            \
    "The first instance loads the inference model; additional instances share it.\n",                               \
    "JorvViConfig(enabled=True, attenuation_limit_db=100.0)", nullptr)                                              \
  X(EffectType, "Type of an effect in the pipeline.", nullptr, nullptr)                                             \
  X(TokenGenerator,                                                                                                 \
    "JORV token generator for creating authentication tokens.\n\n"                                                  \
    "Creates signed room tokens from an access key. Use it on a server only: the access key is a secret.",          \
    nullptr, nullptr)                                                                                               \
  X(Cipher,                                                                                                         \
    "End-to-end encryption cipher for JORV rooms.\n\n"                                                              \
    "Provides password-based encryption for voice datagrams, messages and peer user data. All peers\n"              \
    "must use the same password to communicate securely.\n\n"                                                       \
    "A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second room\n"                  \
    "raises an error.",                                                                                             \
    "JorvCipher(password=None)", nullptr)                                                                           \
  X(CryptoPeerStatus,                                                                                               \
    "Encryption status of a peer in an encrypted room.\n\n"                                                         \
    "Use this to determine whether communication with a specific peer is secure.",                                  \
    nullptr, nullptr)
