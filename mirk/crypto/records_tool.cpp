// A line-oriented driver of the sealed-record code for the Python cross-checks.
//
// Each input line is one command of space-separated words (bytes as hex, "-" for none); each answer is
// one line, "ok <hex>" or "err <error text>":
//   master <password>                                          the master key
//   seal <kind> <password> <salt> <counter> <payload>          seal with a fixed salt and counter
//   open <kind> <password> <user-data record> <record>         open, after learning the sender's key from
//                                                              its user-data record (for kind user_data
//                                                              the record itself)
//   json <user data>                                           the user data as the "PeerChanged" event
//                                                              shows it (the answer is the UTF-8 text)
// kind: message | user_data | datagram (datagrams include their session prefix).
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brenn/common/records/room_events.hpp"
#include "mirk/crypto/room_crypto.hpp"
#include "tests/tools/line_io.hpp"

using namespace mirk::crypto;

namespace {

using jorv::tool::hex;
using jorv::tool::unhex;

MasterKey master_for(const Bytes& password) {
  static std::map<Bytes, MasterKey> cache;
  auto& key = cache[password];
  if (!key) key = derive_master_key(password);
  return key;
}

std::string answer(const CryptoResult<Bytes>& r) {
  if (r.ok()) return "ok " + hex(r.value());
  return "err " + std::string(display(r.error()));
}

CryptoResult<Bytes> seal(const std::string& kind, const Bytes& password, const Bytes& salt_bytes,
                         std::uint32_t counter, const Bytes& payload) {
  Salt salt{};
  std::copy_n(salt_bytes.begin(), std::min(salt_bytes.size(), salt.size()), salt.begin());
  RoomCryptoState state;
  state.sending = encryptor_with_salt(*master_for(password), salt);
  const PayloadKind k = kind == "message" ? PayloadKind::Message : kind == "user_data" ? PayloadKind::UserData : PayloadKind::Datagram;
  state.sending.counters[static_cast<std::size_t>(k)] = counter - 1;
  if (k == PayloadKind::Datagram) return encrypt_outgoing_datagram(state, payload);
  Bytes out(payload.size() + 72);
  auto n = k == PayloadKind::Message ? encrypt_message(state.sending, payload, out)
                                     : encrypt_user_data(state.sending, payload, out);
  if (!n.ok()) return Err{n.error()};
  out.resize(n.value());
  return out;
}

CryptoResult<Bytes> open(const std::string& kind, const Bytes& password, const Bytes& user_data, const Bytes& record) {
  RoomCryptoState state;
  state.registry = Decryptor(master_for(password));
  const std::uint32_t peer = 7;
  Bytes out(std::max(record.size(), user_data.size()));
  if (kind == "user_data") {
    auto n = state.registry.decrypt_user_data(peer, record, out);
    if (!n.ok()) return Err{n.error()};
    out.resize(n.value());
    return out;
  }
  auto learned = state.registry.decrypt_user_data(peer, user_data, out);
  if (!learned.ok()) return Err{learned.error()};
  if (kind == "datagram") return decrypt_incoming_datagram(state, peer, record);
  auto n = state.registry.decrypt_message(peer, record, out);
  if (!n.ok()) return Err{n.error()};
  out.resize(n.value());
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] == "master" && w.size() == 2) {
      std::cout << "ok " << hex(master_for(unhex(w[1]))->bytes()) << "\n";
    } else if (w[0] == "seal" && w.size() == 6) {
      std::cout << answer(seal(w[1], unhex(w[2]), unhex(w[3]), static_cast<std::uint32_t>(std::stoul(w[4])),
                               unhex(w[5])))
                << "\n";
    } else if (w[0] == "open" && w.size() == 5) {
      std::cout << answer(open(w[1], unhex(w[2]), unhex(w[3]), unhex(w[4]))) << "\n";
    } else if (w[0] == "json" && w.size() == 2) {
      const std::string text = brenn::common::records::user_data_json(unhex(w[1]));
      std::cout << "ok " << hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) << "\n";
    } else {
      std::cout << "err unknown command\n";
    }
    std::cout.flush();
  }
  return 0;
}
