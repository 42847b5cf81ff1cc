// A peer's encryption status, as the receiving side keeps it and the Python enumeration shows it.
#pragma once

#include "base/enum_table.hpp"

namespace mirk::crypto {

#define MIRK_PEER_STATUSES(X)                                \
  X(PasswordMismatch, -1, "The peer uses another password.") \
  X(Unknown, 0, "Not yet determined.")                       \
  X(Unencrypted, 1, "The peer does not encrypt.")            \
  X(Encrypted, 2, "Same password: communication is secure.")
BASE_ENUM(PeerStatus, int, MIRK_PEER_STATUSES)

}  // namespace mirk::crypto
