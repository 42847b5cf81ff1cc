// Feeds arbitrary bytes to every reader of the encryption: record opening for all three kinds (also
// behind a session prefix), the MessagePack-to-JSON conversion of user data and the event reader. Sealed
// input must open back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brenn/common/records/room_events.hpp"
#include "mirk/crypto/room_crypto.hpp"

using namespace mirk::crypto;

namespace {

// A fixed master key (byte i is i) and an encryptor derived from it, built once and shared by all
// inputs.
struct Fixture {
  Fixture() {
    std::array<std::uint8_t, kKeyLen> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
    master = std::make_shared<const SecretKey>(std::span<const std::uint8_t, kKeyLen>(raw));
    Salt salt{};
    sender = encryptor_with_salt(*master, salt);
  }
  MasterKey master;
  Encryptor sender;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& f = fixture();
  // Bit 0x80 of the first byte decides whether the receiver holds the master key; the low four
  // bits choose the reader, and values 9 to 15 do nothing.
  const std::uint8_t op = data[0];
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  // A fresh receiver per input, so no peer entry or replay state carries over between inputs.
  RoomCryptoState receiver;
  receiver.registry = Decryptor((op & 0x80) ? f.master : nullptr);
  {
    Bytes ud = {0xC0};
    Bytes record(ud.size() + 72);
    record.resize(encrypt_user_data(f.sender, ud, record).value());
    Bytes out(record.size());
    (void)receiver.registry.decrypt_user_data(1, record, out);
  }
  Bytes out(in.size());
  switch (op & 0x0F) {
    case 0: (void)receiver.registry.decrypt_user_data(1, in, out); break;
    // Peer 2 has no entry yet, so this exercises a first announcement carrying arbitrary bytes.
    case 1: (void)receiver.registry.decrypt_user_data(2, in, out); break;
    case 2: (void)receiver.registry.decrypt_message(1, in, out); break;
    case 3: (void)receiver.registry.decrypt_datagram(1, in, out); break;
    case 4: (void)decrypt_incoming_datagram(receiver, 1, in); break;
    case 5: (void)brenn::common::records::user_data_json(in); break;
    case 6:
      if (auto v = brenn::common::msgpack::read_msgpack_value(in); v.ok())
        (void)brenn::common::records::server_event(v.value().value);
      break;
    case 7: {
      Bytes sealed(in.size() + kMessageOverhead);
      auto n = encrypt_message(f.sender, in, sealed);
      if (!n.ok()) std::abort();
      sealed.resize(n.value());
      Bytes opened(sealed.size());
      auto m = receiver.registry.decrypt_message(1, sealed, opened);
      // Without the master key the sealed message is refused, so only the keyed case must
      // round-trip exactly.
      if (!(op & 0x80)) break;  // no master key: refused
      if (!m.ok() || m.value() != in.size() || !std::equal(in.begin(), in.end(), opened.begin())) std::abort();
      break;
    }
    case 8: {
      RoomCryptoState sender;
      sender.sending = encryptor_with_salt(*f.master, Salt{});
      auto sealed = encrypt_outgoing_datagram(sender, in);
      if (sealed.ok()) (void)decrypt_incoming_datagram(receiver, 1, sealed.value());
      break;
    }
    default: break;
  }
  // Resets the shared encryptor's packet count, so each input starts from the same sender state.
  f.sender.packets = 0;
  return 0;
}
