// JorvCipher: the Python handle of a cipher state. The room side takes the shared state from it when a
// cipher is passed to join_room.
#pragma once

#include <memory>

#include "mirk/crypto/room_crypto.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

struct CipherHandle {
  std::shared_ptr<mirk::crypto::CipherState> state;
};

JORV_NATIVE_CLASS(CipherHandle, Cipher);

}  // namespace jorv
