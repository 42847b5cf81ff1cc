// Costs of sealing and opening a 160-byte voice datagram and a 1 KiB message, each next to the raw OpenSSL EVP
// calls that the same record comes down to (AES-256-GCM: nonce, authenticated header, payload, tag), and of
// the master-key derivation next to OpenSSL's own PBKDF2 with the same rounds. bench/bench_crypto.py runs
// them interleaved and prints the ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "brenn/common/datagram/datagram.hpp"
#include "mirk/crypto/room_crypto.hpp"

using namespace mirk::crypto;
namespace dg = brenn::common::datagram;

namespace {

MasterKey bench_master() {
  static MasterKey key = derive_master_key(Bytes{'h', 'u', 'n', 't', 'e', 'r', '2'});
  return key;
}

Salt salt_of(std::uint8_t seed) {
  Salt s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + i);
  return s;
}

// A 160-byte voice datagram: prefix 0, tag 1, sender 0, no positions, the voice-frame map around an
// Opus payload.
Bytes voice_datagram() {
  Bytes d = {0x00, 0x01, 0x00, 0x90, 0x83, 0x01, 0xCD, 0x12, 0x34, 0x02, 0xCE, 0x00, 0x01, 0x00, 0x00, 0x04, 0xC4};
  const std::size_t payload = 160 - d.size() - 1;
  d.push_back(static_cast<std::uint8_t>(payload));
  for (std::size_t i = 0; i < payload; ++i) d.push_back(static_cast<std::uint8_t>(i * 31));
  return d;
}

struct Peer {
  RoomCryptoState sender;
  RoomCryptoState receiver;
};

std::unique_ptr<Peer> make_peer() {
  auto p = std::make_unique<Peer>();
  p->sender.sending = encryptor_with_salt(*bench_master(), salt_of(1));
  p->receiver.registry = Decryptor(bench_master());
  Bytes ud = {0xC0};
  Bytes record(ud.size() + 72);
  record.resize(encrypt_user_data(p->sender.sending, ud, record).value());
  Bytes out(record.size());
  if (!p->receiver.registry.decrypt_user_data(1, record, out).ok()) std::abort();
  return p;
}

// The anchor of a record's sealing or opening: AES-256-GCM through OpenSSL's EVP interface with a context
// keyed once, as a program calling OpenSSL directly would, for a record of the same shape as ours: `aad`
// authenticated bytes, `plain` encrypted ones and the 16-byte tag.
class EvpRecord {
 public:
  EvpRecord(std::size_t aad, std::size_t plain) : aad_(aad, 0x42), data_(plain, 0x5A), sealed_(plain) {
    const std::array<unsigned char, 32> key{};
    for (auto* ctx : {seal_, open_}) {
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, ctx == seal_ ? 1 : 0);
    }
    seal(sealed_.data());
    std::memcpy(sealed_tag_.data(), tag_.data(), tag_.size());
  }
  ~EvpRecord() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
  }
  EvpRecord(const EvpRecord&) = delete;
  EvpRecord& operator=(const EvpRecord&) = delete;

  bool seal(unsigned char* out) {
    int n = 0;
    nonce_[11] = static_cast<unsigned char>(nonce_[11] + 1);
    return EVP_CipherInit_ex(seal_, nullptr, nullptr, nullptr, nonce_.data(), 1) == 1 &&
           EVP_CipherUpdate(seal_, nullptr, &n, aad_.data(), static_cast<int>(aad_.size())) == 1 &&
           EVP_CipherUpdate(seal_, out, &n, data_.data(), static_cast<int>(data_.size())) == 1 &&
           EVP_CipherFinal_ex(seal_, out + n, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, 16, tag_.data()) == 1;
  }
  // Opens the record sealed at construction (nonce 1).
  bool open(unsigned char* out) {
    int n = 0;
    std::array<unsigned char, 12> nonce{};
    nonce[11] = 1;
    return EVP_CipherInit_ex(open_, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
           EVP_CipherUpdate(open_, nullptr, &n, aad_.data(), static_cast<int>(aad_.size())) == 1 &&
           EVP_CipherUpdate(open_, out, &n, sealed_.data(), static_cast<int>(sealed_.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, 16, sealed_tag_.data()) == 1 &&
           EVP_CipherFinal_ex(open_, out + n, &n) == 1;
  }

 private:
  EVP_CIPHER_CTX* seal_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open_ = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> aad_, data_, sealed_;
  std::array<unsigned char, 12> nonce_{};
  std::array<unsigned char, 16> tag_{}, sealed_tag_{};
};

// The shape of the sealed voice datagram: everything but the encrypted voice-frame map and the tag is
// authenticated (the header ahead of the map is 4 bytes).
EvpRecord voice_record() {
  auto p = make_peer();
  const Bytes d = voice_datagram();
  const std::size_t plain = d.size() - 4;
  const std::size_t sealed = encrypt_outgoing_datagram(p->sender, d).value().size();
  return EvpRecord(sealed - plain - 16, plain);
}

EvpRecord message_record() {
  auto p = make_peer();
  const Bytes m(1024, 0x5A);
  Bytes out(m.size() + kMessageOverhead);
  const std::size_t sealed = encrypt_message(p->sender.sending, m, out).value();
  return EvpRecord(sealed - m.size() - 16, m.size());
}

void evp_seal(benchmark::State& state, EvpRecord record, std::size_t plain) {
  std::vector<unsigned char> out(plain + 16);
  for (auto _ : state) {
    if (!record.seal(out.data())) state.SkipWithError("EVP seal failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void evp_open(benchmark::State& state, EvpRecord record, std::size_t plain) {
  std::vector<unsigned char> out(plain + 16);
  for (auto _ : state) {
    if (!record.open(out.data())) state.SkipWithError("EVP open failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_EvpSealVoiceRecord(benchmark::State& state) { evp_seal(state, voice_record(), 160); }
void BM_EvpOpenVoiceRecord(benchmark::State& state) { evp_open(state, voice_record(), 160); }
void BM_EvpSealMessageRecord(benchmark::State& state) { evp_seal(state, message_record(), 1024); }
void BM_EvpOpenMessageRecord(benchmark::State& state) { evp_open(state, message_record(), 1024); }

void BM_SealVoiceDatagram(benchmark::State& state) {
  auto p = make_peer();
  const Bytes d = voice_datagram();
  for (auto _ : state) {
    auto sealed = encrypt_outgoing_datagram(p->sender, d);
    benchmark::DoNotOptimize(sealed);
    if ((p->sender.sending.packets & 0xFFFFF) == 0) p->sender.sending.packets = 0;  // keep below renewal
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

// Sealed copies of one datagram, made a batch at a time outside the timed span.
class SealedBatch {
 public:
  SealedBatch(Peer& peer, const Bytes& datagram) : peer_(peer), datagram_(datagram) {}
  const Bytes& next(benchmark::State& state) {
    if (next_ == sealed_.size()) {
      state.PauseTiming();
      sealed_.clear();
      for (std::size_t i = 0; i < kBatch; ++i) {
        sealed_.push_back(encrypt_outgoing_datagram(peer_.sender, datagram_).value());
      }
      peer_.sender.sending.packets = 0;
      next_ = 0;
      state.ResumeTiming();
    }
    return sealed_[next_++];
  }

 private:
  static constexpr std::size_t kBatch = 4096;
  Peer& peer_;
  const Bytes& datagram_;
  std::vector<Bytes> sealed_;
  std::size_t next_ = 0;
};

void BM_OpenVoiceDatagram(benchmark::State& state) {
  auto p = make_peer();
  const Bytes d = voice_datagram();
  SealedBatch batch(*p, d);
  for (auto _ : state) {
    auto opened = decrypt_incoming_datagram(p->receiver, 1, batch.next(state));
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

// The room's receive path for a sealed voice datagram: read as the room reads it (tag, header and body),
// copied into the event, opened behind the header as read.
void BM_ReceiveVoiceDatagramAsTheRoom(benchmark::State& state) {
  auto p = make_peer();
  const Bytes d = voice_datagram();
  SealedBatch batch(*p, d);
  for (auto _ : state) {
    const Bytes& bytes = batch.next(state);
    const auto split = dg::split_session_prefix(bytes);
    dg::Cursor cursor(split.rest);
    auto preamble = dg::read_datagram_header(cursor);
    const auto places = dg::places_of(split, std::move(preamble.value()), cursor);
    auto body = dg::read_datagram_body(cursor, places.preamble);
    benchmark::DoNotOptimize(body);
    const Bytes event(bytes.begin(), bytes.end());
    auto opened = decrypt_incoming_datagram(p->receiver, 1, dg::read_at(places, event));
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

// The same through RoomCrypto, as the room and the event bridge call it (lock + one allocation).
void BM_SealVoiceDatagramLocked(benchmark::State& state) {
  auto rc = std::make_shared<RoomCrypto>(encryptor_with_salt(*bench_master(), salt_of(1)), bench_master(), 0);
  const Bytes d = voice_datagram();
  for (auto _ : state) {
    auto sealed = rc->encrypt_outgoing_datagram(d);
    benchmark::DoNotOptimize(sealed);
  }
}

// The room's send path for the encoder's voice datagram (sender 0): read, the own peer id filled in, sealed
// behind the header as read.
void BM_SendVoiceDatagramAsTheRoom(benchmark::State& state) {
  auto rc = std::make_shared<RoomCrypto>(encryptor_with_salt(*bench_master(), salt_of(1)), bench_master(), 0);
  const Bytes d = voice_datagram();
  for (auto _ : state) {
    const auto outgoing = dg::read_outgoing(d);
    const auto stamped = dg::stamp_sender(outgoing, 3);
    auto sealed = rc->encrypt_outgoing_datagram(stamped->read);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_SealMessage1KiB(benchmark::State& state) {
  auto p = make_peer();
  const Bytes m(1024, 0x5A);
  Bytes out(m.size() + kMessageOverhead);
  for (auto _ : state) {
    auto n = encrypt_message(p->sender.sending, m, out);
    benchmark::DoNotOptimize(n);
    if ((p->sender.sending.packets & 0xFFFFF) == 0) p->sender.sending.packets = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void BM_OpenMessage1KiB(benchmark::State& state) {
  constexpr std::size_t kBatch = 4096;
  auto p = make_peer();
  const Bytes m(1024, 0x5A);
  std::vector<Bytes> sealed;
  Bytes out(m.size() + kMessageOverhead);
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      sealed.clear();
      for (std::size_t i = 0; i < kBatch; ++i) {
        Bytes r(m.size() + kMessageOverhead);
        r.resize(encrypt_message(p->sender.sending, m, r).value());
        sealed.push_back(std::move(r));
      }
      p->sender.sending.packets = 0;
      next = 0;
      state.ResumeTiming();
    }
    auto n = p->receiver.registry.decrypt_message(1, sealed[next++], out);
    if (!n.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void BM_DeriveMasterKey(benchmark::State& state) {
  const Bytes password = {'h', 'u', 'n', 't', 'e', 'r', '2'};
  for (auto _ : state) benchmark::DoNotOptimize(derive_master_key(password));
}

void BM_OpenSslPbkdf2SameRounds(benchmark::State& state) {
  const char password[] = "hunter2";
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(password, 7, reinterpret_cast<const unsigned char*>("zeta_vault_origin_salt"), 22,
                      600000, EVP_sha256(), 32, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_DeriveSenderKey(benchmark::State& state) {
  const auto salt = salt_of(3);
  for (auto _ : state) benchmark::DoNotOptimize(derive_sender_key(*bench_master(), salt));
}

}  // namespace

BENCHMARK(BM_SealVoiceDatagram);
BENCHMARK(BM_OpenVoiceDatagram);
BENCHMARK(BM_ReceiveVoiceDatagramAsTheRoom);
BENCHMARK(BM_SealVoiceDatagramLocked);
BENCHMARK(BM_SendVoiceDatagramAsTheRoom);
BENCHMARK(BM_SealMessage1KiB);
BENCHMARK(BM_EvpSealVoiceRecord);
BENCHMARK(BM_EvpOpenVoiceRecord);
BENCHMARK(BM_EvpSealMessageRecord);
BENCHMARK(BM_EvpOpenMessageRecord);
BENCHMARK(BM_OpenMessage1KiB);
BENCHMARK(BM_DeriveMasterKey)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenSslPbkdf2SameRounds)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeriveSenderKey)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
