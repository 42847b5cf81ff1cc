// JorvDatagram, JorvConnectionStats, JorvRpcStream and JorvDatagramStream.
#include "src/room/records.hpp"

#include <functional>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/frame/binding.hpp"
#include "src/frame/conversion.hpp"
#include "src/frame/msgpack_build.hpp"
#include "src/frame/queue_read.hpp"

namespace jorv {

void keep_big_blocks_mapped() {
#ifdef __GLIBC__
  // The allocator maps a block of its own above a threshold and, each time it frees such a block, raises
  // the threshold to that block's size (up to 32 MiB) and the free space it leaves at the top of its heap
  // to twice that. After one big message, the next ones' blocks and the program's own values made from
  // them would come from its heaps, which keep them once freed. Fixed, blocks of a megabyte or more stay
  // mapped and the heap's top holds at most twice that.
  constexpr int kMappedBytes = 1 << 20;
  static const bool fixed =
      mallopt(M_MMAP_THRESHOLD, kMappedBytes) == 1 && mallopt(M_TRIM_THRESHOLD, 2 * kMappedBytes) == 1;
  (void)fixed;
#endif
}

namespace {

// A read's view of a large message converted elsewhere; it holds the taken message until the value is
// handed over or the message goes back to its queue.
class RpcConversion final : public Conversion {
 public:
  RpcConversion(RoomMessage message, channels::QueueTurn<RoomMessage> turn)
      : message_(std::move(message)), turn_(std::move(turn)) {}

  void when_ready(std::function<void()> wake) override {
    MessageConversion& job = *message_.conversion;
    {
      base::MutexLock lock(job.mutex);
      if (!job.finished) {
        job.wake = std::move(wake);
        return;
      }
    }
    wake();
  }
  bool ready() const override {
    base::MutexLock lock(message_.conversion->mutex);
    return message_.conversion->finished;
  }
  PyResult<Ref> take() override {
    std::optional<PyResult<Ref>> value;
    {
      base::MutexLock lock(message_.conversion->mutex);
      value.swap(message_.conversion->result);
    }
    if (!value) return Err{PyError::panic("a converted room message was taken twice")};
    turn_.end();  // handed over: the next reader's turn
    return std::move(*value);
  }
  void give_back() override {
    {
      base::MutexLock lock(message_.conversion->mutex);
      message_.conversion->wake = nullptr;
    }
    turn_.give_back(std::move(message_));
  }

 private:
  RoomMessage message_;
  channels::QueueTurn<RoomMessage> turn_;  // the queue waits for this message's hand-over
};

// The room's message queue as a stream read sees it; large messages are converted on the conversion
// thread.
class RpcSource final : public QueueTaker<RoomMessage> {
 public:
  explicit RpcSource(std::shared_ptr<MessageQueue> queue) : QueueTaker<RoomMessage>(std::move(queue)) {}

  std::shared_ptr<Conversion> convert_elsewhere() override {
    if (!taken_->conversion) {
      if (taken_->size() < kConvertElsewhereBytes) return nullptr;
      auto job = std::make_shared<MessageConversion>(taken_->packed);
      if (!start_conversion(job)) return nullptr;
      taken_->conversion = std::move(job);
    }
    return std::make_shared<RpcConversion>(release_taken(), std::move(turn_));
  }
  PyResult<Ref> convert() override {
    channels::QueueTurn<RoomMessage> turn = std::move(turn_);  // over once the message is converted
    RoomMessage message = release_taken();
    static const std::vector<std::uint8_t> empty;
    return message_to_py(message.packed ? *message.packed : empty);
  }
};

}  // namespace

namespace {

// ---- JorvDatagram ----

std::uint32_t datagram_room_ref(const DatagramRecord& d) { return d.room_id; }
PyResult<Ref> datagram_data(const DatagramRecord& d) {
  static const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t>& bytes = d.bytes ? *d.bytes : empty;
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}
std::string datagram_repr(const DatagramRecord& d) {
  return "JorvDatagram(peer_id=" + std::to_string(d.peer_id) + ", ssrc_id=" + std::to_string(d.ssrc_id) +
         ", channel_mask=" + std::to_string(d.channel_mask) + ", len=" + std::to_string(d.bytes ? d.bytes->size() : 0) +
         ")";
}

constexpr auto kDatagramRoomRef = decl::getter("room_ref", stubs::kInt, "The room reference ID");
constexpr auto kDatagramPeerId = decl::getter("peer_id", stubs::kInt, "The peer ID of the sender");
constexpr auto kDatagramSsrcId = decl::getter(
    "ssrc_id", stubs::kInt, "Identifier of the media source, distinguishing successive streams of the same peer");
constexpr auto kDatagramChannelMask =
    decl::getter("channel_mask", stubs::kInt, "Bitmask of the channels the datagram was transmitted on");
constexpr auto kDatagramData = decl::getter("data", stubs::kBytes, "Get the raw datagram data as bytes.");
constexpr stubs::MemberRecord kDatagramGetters[] = {kDatagramRoomRef, kDatagramPeerId, kDatagramSsrcId,
                                                    kDatagramChannelMask, kDatagramData};
constexpr auto kDatagramRepr = decl::slot("__repr__", stubs::kStr);
const decl::MethodBlock<ClassId::Datagram, kDatagramRepr> datagram_block("src/network", __LINE__, kDatagramGetters);

const Registration datagram_members([] {
  ClassBuilder<DatagramRecord> c;
  c.getter<&datagram_room_ref, kDatagramRoomRef>();
  c.getter<&DatagramRecord::peer_id, kDatagramPeerId>();
  c.getter<&DatagramRecord::ssrc_id, kDatagramSsrcId>();
  c.getter<&DatagramRecord::channel_mask, kDatagramChannelMask>();
  c.getter<&datagram_data, kDatagramData>();
  c.slot<Py_tp_repr, &datagram_repr>();
});

// ---- JorvConnectionStats ----

constexpr auto kStatsUdpTxDatagrams =
    decl::getter("udp_tx_datagrams", stubs::kInt, "The amount of outgoing UDP datagrams observed");
constexpr auto kStatsUdpTxBytes = decl::getter(
    "udp_tx_bytes", stubs::kInt, "The total amount of bytes which have been transferred inside outgoing UDP datagrams");
constexpr auto kStatsUdpTxLoss =
    decl::getter("udp_tx_loss", stubs::kFloat, "The packet loss percentage of outgoing UDP datagrams");
constexpr auto kStatsUdpRxDatagrams =
    decl::getter("udp_rx_datagrams", stubs::kInt, "The amount of incoming UDP datagrams observed");
constexpr auto kStatsUdpRxBytes = decl::getter(
    "udp_rx_bytes", stubs::kInt, "The total amount of bytes which have been transferred inside incoming UDP datagrams");
constexpr auto kStatsCwnd = decl::getter("cwnd", stubs::kInt, "Current congestion window of the connection");
constexpr auto kStatsCongestionEvents =
    decl::getter("congestion_events", stubs::kInt, "Congestion events on the connection");
constexpr auto kStatsRtt = decl::getter(
    "rtt", stubs::kFloat, "Current best estimate of the connection latency (round-trip-time) in milliseconds");
constexpr stubs::MemberRecord kStatsGetters[] = {kStatsUdpTxDatagrams,   kStatsUdpTxBytes, kStatsUdpTxLoss,
                                                 kStatsUdpRxDatagrams,   kStatsUdpRxBytes, kStatsCwnd,
                                                 kStatsCongestionEvents, kStatsRtt};
const decl::MethodBlock<ClassId::ConnectionStats> stats_block("src/room", __LINE__, kStatsGetters);

const Registration stats_members([] {
  using S = ConnectionStatsRecord;
  ClassBuilder<S> c;
  c.getter<&S::udp_tx_datagrams, kStatsUdpTxDatagrams>();
  c.getter<&S::udp_tx_bytes, kStatsUdpTxBytes>();
  c.getter<&S::udp_tx_loss, kStatsUdpTxLoss>();
  c.getter<&S::udp_rx_datagrams, kStatsUdpRxDatagrams>();
  c.getter<&S::udp_rx_bytes, kStatsUdpRxBytes>();
  c.getter<&S::cwnd, kStatsCwnd>();
  c.getter<&S::congestion_events, kStatsCongestionEvents>();
  c.getter<&S::rtt, kStatsRtt>();
});

// ---- the streams ----

Ref rpc_aiter(Self<RpcStreamHandle> self) { return Ref::borrow(self.object); }
PyResult<Ref> rpc_anext(const RpcStreamHandle& self) {
  return new_stream_read(std::make_shared<RpcSource>(self.queue));
}

Ref datagram_aiter(Self<DatagramStreamHandle> self) { return Ref::borrow(self.object); }
PyResult<Ref> datagram_anext(const DatagramStreamHandle& self) {
  return next_from_queue(self.queue, [](DatagramRecord record) { return new_object(std::move(record)); });
}

const Registration stream_members([] {
  ClassBuilder<RpcStreamHandle> r;
  r.slot<Py_am_aiter, &rpc_aiter>();
  r.slot<Py_am_anext, &rpc_anext>();
  ClassBuilder<DatagramStreamHandle> d;
  d.slot<Py_am_aiter, &datagram_aiter>();
  d.slot<Py_am_anext, &datagram_anext>();
});

}  // namespace
}  // namespace jorv
