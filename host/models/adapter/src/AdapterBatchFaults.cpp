// Damage to the adapter's receive batches on their way to the host (a test aid).
#include "adapter/AdapterBatchFaults.h"

#include <algorithm>

namespace model {

namespace {
// A descriptor's length word keeps the packet length in its low 13 bits. The bits above carry the
// address class. setLength changes only the masked bits, so the class survives every length fault.
constexpr uint16_t kLengthMask = 0x1FFF;

uint16_t Le16(const std::vector<uint8_t> &B, size_t At) { return static_cast<uint16_t>(B[At] | (B[At + 1] << 8)); }

void PutLe16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

// Rounds up to the next multiple of 8, for example 61 to 64 and 64 to 64. It matches the padding
// that batch packets are laid out with.
size_t Round8(size_t N) { return (N + 7) & ~static_cast<size_t>(7); }
}  // namespace

void AdapterBatchFaults::Damage(std::vector<uint8_t> &Batch, const BatchFault &Fault) {
  if (Batch.size() < 4) {
    return;
  }
  // The layout as the chip wrote it: the trailer's count and HdrOff, packets 8-byte aligned from 0.
  const size_t count = Le16(Batch, Batch.size() - 4);
  const size_t hdrOff = Le16(Batch, Batch.size() - 2);
  std::vector<size_t> offsets;
  // Each descriptor is 4 bytes at hdrOff + 4*i, and its length sits at byte 2. Summing the rounded
  // lengths gives each packet's start. The walk stops early if the table would run past the
  // buffer, so offsets can hold fewer than count entries.
  for (size_t i = 0, at = 0; i < count && hdrOff + 4 * i + 4 <= Batch.size(); i++) {
    offsets.push_back(at);
    at += Round8(Le16(Batch, hdrOff + 4 * i + 2) & kLengthMask);
  }
  // The requested packet is clamped to the last one found, so three packets and Packet 7 give p =
  // 2. With no packets p is 0, and every fault that touches a packet is skipped below.
  const size_t p = std::min<size_t>(Fault.Packet, offsets.empty() ? 0 : offsets.size() - 1);
  const size_t descriptor = hdrOff + 4 * p + 2;
  auto setLength = [&](size_t L) {
    PutLe16(Batch, descriptor, static_cast<uint16_t>((Le16(Batch, descriptor) & ~kLengthMask) | (L & kLengthMask)));
  };
  switch (Fault.Kind) {
    case BatchFaultKind::MalformedTrailer:
      // Moves the trailer's table pointer 8 bytes past the real table, leaving count and the
      // packet layout as they were.
      PutLe16(Batch, Batch.size() - 2, static_cast<uint16_t>(hdrOff + 8));
      break;
    case BatchFaultKind::BadMarker:
      if (!offsets.empty()) {
        // Byte 1 is the high byte of the packet's little-endian 0xEEEE marker, so 0xEF breaks the
        // marker.
        Batch[offsets[p] + 1] = 0xEF;
      }
      break;
    case BatchFaultKind::Length:
      if (!offsets.empty()) {
        setLength(Fault.Value);
      }
      break;
    case BatchFaultKind::PastHdrOff:
      if (!offsets.empty()) {
        // The new length runs from the packet start to 2 bytes past hdrOff. For example, a packet
        // at 64 with hdrOff 128 gets length 66, which ends at 130 inside the descriptor table.
        setLength(hdrOff - offsets[p] + 2);
      }
      break;
    case BatchFaultKind::PastBuffer:
      if (!offsets.empty()) {
        setLength(kLengthMask);
      }
      break;
    case BatchFaultKind::CutShort:
      Batch.resize(std::min(Batch.size(), Fault.CutAt));
      break;
  }
}

UsbResult AdapterBatchFaults::Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) {
  // The caller's buffer size, saved because the inner Bulk overwrites Length with the bytes it
  // moved.
  const size_t room = Length;
  const UsbResult result = mAdapter.Bulk(Endpoint, Data, Length);
  // Only a batch that went out whole in this transfer is damaged.
  const AdapterFrames &frames = mAdapter.Frames();
  if (Endpoint != AdapterUsbDevice::kBulkInEndpoint || result != UsbResult::Ok || Length == 0 || mFaults.empty() ||
      frames.BatchSize() != Length || frames.BatchBytesSent() != Length) {
    return result;
  }
  std::vector<uint8_t> batch(Data, Data + Length);
  Damage(batch, mFaults.front());
  mFaults.pop_front();
  // Only CutShort can change the batch size. The copy back is capped at the caller's buffer size.
  Length = std::min(batch.size(), room);
  std::copy(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(Length), Data);
  return result;
}

}  // namespace model
