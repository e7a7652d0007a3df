// The chip's frame engine: transmit header check, receive filter, batch assembly and bulk-in delivery.
#include "adapter/AdapterFrames.h"

#include <algorithm>
#include <cstdio>

namespace model {

namespace {
// The 16-bit value written at the start of each packet in a batch.
constexpr uint16_t kMarker = 0xEEEE;
// Class bits ORed into a descriptor's length word, above its 13-bit length.
constexpr uint16_t kClassMulticast = 0x2000;
constexpr uint16_t kClassBroadcast = 0x4000;

uint32_t Le32(const uint8_t *P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
         (static_cast<uint32_t>(P[3]) << 24);
}

void PutLe16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

uint16_t Le16(const std::vector<uint8_t> &B, size_t At) { return static_cast<uint16_t>(B[At] | (B[At + 1] << 8)); }

size_t Round8(size_t N) { return (N + 7) & ~static_cast<size_t>(7); }

bool IsBroadcast(const uint8_t *Dest) {
  return std::all_of(Dest, Dest + 6, [](uint8_t B) { return B == 0xFF; });
}

uint16_t AddressClass(const uint8_t *Dest) {
  if (IsBroadcast(Dest)) {
    return kClassBroadcast;
  }
  // A set low bit in the first octet (the group bit) marks multicast.
  return (Dest[0] & 1) != 0 ? kClassMulticast : 0;
}
}  // namespace

uint32_t AdapterFrames::AddressCrc(const uint8_t *Address) {
  // The IEEE 802.3 CRC-32 in its reflected table-free form (polynomial 0xEDB88320), no final inversion.
  uint32_t crc = 0xFFFFFFFF;
  for (int i = 0; i < 6; i++) {
    crc ^= Address[i];
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return crc;
}

unsigned AdapterFrames::HashIndex(const uint8_t *Address) {
  // The hash uses the six most significant bits of the CRC register in its unreflected form, which are
  // the six least significant bits of the reflected register, in reverse order.
  const uint32_t crc = AddressCrc(Address);
  unsigned index = 0;
  for (int bit = 0; bit < 6; bit++) {
    // Reverses the bit order: CRC bit 0 becomes index bit 5. For example, low CRC bits 000001 give
    // index 32.
    index = (index << 1) | ((crc >> bit) & 1);
  }
  return index;
}

void AdapterFrames::Refuse(const char *Line) {
  mRefusalCount++;
  Record(mRefusals, std::string(Line), mRecordLimit);
}

UsbResult AdapterFrames::BulkOut(const uint8_t *Data, size_t &Length) {
  char line[160];
  // Refused transfers still return Ok, so the host sees success. The frame is dropped and counted
  // in mRefusalCount.
  if (Length < kHeaderSize) {
    std::snprintf(line, sizeof line, "transfer of %zu bytes: shorter than the transmit header", Length);
    Refuse(line);
    return UsbResult::Ok;
  }
  const uint32_t frameLength = Le32(Data);
  const uint32_t reserved = Le32(Data + 4);
  // The first little-endian word must equal the bytes after the header, and the second must be
  // zero. The length must also lie within kMinFrame to kMaxFrame.
  if (reserved != 0 || frameLength != Length - kHeaderSize || frameLength < kMinFrame || frameLength > kMaxFrame) {
    std::snprintf(line, sizeof line,
                  "transfer of %zu bytes: header length %u, second word 0x%08X (frames of %zu to %zu bytes)", Length,
                  frameLength, reserved, kMinFrame, kMaxFrame);
    Refuse(line);
    return UsbResult::Ok;
  }
  EthernetFrame frame(Data + kHeaderSize, Data + Length);
  Record(mSent, frame, mRecordLimit);
  mFramesSent++;
  if (mPeer != nullptr) {
    mPeer->FrameIn(frame);
  }
  return UsbResult::Ok;
}

bool AdapterFrames::Accepts(const AdapterChip &Chip, const EthernetFrame &Frame) {
  const uint16_t control = Chip.Mac16(kRxControlRegister);
  // The checks run in this order: receive off rejects everything, promiscuous accepts everything,
  // then broadcast, multicast, and an exact unicast match against the node ID.
  if ((control & kRxOn) == 0) {
    return false;
  }
  if ((control & kRxPromiscuous) != 0) {
    return true;
  }
  const uint8_t *dest = Frame.data();
  if (IsBroadcast(dest)) {
    return (control & kRxBroadcast) != 0;
  }
  if ((dest[0] & 1) != 0) {
    if ((control & kRxAllMulticast) != 0) {
      return true;
    }
    if ((control & kRxMulticastHash) == 0) {
      return false;
    }
    const unsigned index = HashIndex(dest);
    // index/8 picks one of the eight hash bytes and index%8 picks the bit. For example, index 42
    // tests byte 5, bit 2.
    return (Chip.Mac8(static_cast<uint8_t>(kMulticastArrayRegister + index / 8)) >> (index % 8) & 1) != 0;
  }
  const std::array<uint8_t, 6> station = Chip.NodeId();
  return std::equal(station.begin(), station.end(), dest);
}

bool AdapterFrames::FromWire(const AdapterChip &Chip, const EthernetFrame &Frame) {
  if (Frame.size() < kMinFrame || Frame.size() > kMaxFrame || !Accepts(Chip, Frame)) {
    mFilteredOut++;
    return false;
  }
  // A full FIFO drops the frame as an overrun, counted apart from filtered frames.
  if (mFifo.size() >= kFifoFrames) {
    mOverruns++;
    return false;
  }
  mFifo.push_back(Frame);
  return true;
}

// Each packet is a 2-byte marker plus the frame, padded to 8. Next comes the table of 4-byte
// entries (a 1-based sequence, then length|class), padded to 8 with count and hdrOff in its last 4
// bytes. For two 60-byte frames: area 128, table 16, total 144, count at 140, hdrOff at 142.
std::vector<uint8_t> AdapterFrames::BuildBatch(const std::vector<EthernetFrame> &Frames) {
  size_t area = 0;
  for (const EthernetFrame &f : Frames) {
    area += Round8(f.size() + 2);
  }
  const size_t count = Frames.size();
  const size_t hdrOff = area;
  const size_t total = hdrOff + Round8(count * 4 + 4);
  std::vector<uint8_t> batch(total, 0);
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    const EthernetFrame &f = Frames[i];
    PutLe16(batch, at, kMarker);
    std::copy(f.begin(), f.end(), batch.begin() + static_cast<std::ptrdiff_t>(at + 2));
    PutLe16(batch, hdrOff + 4 * i, static_cast<uint16_t>(i + 1));
    PutLe16(batch, hdrOff + 4 * i + 2, static_cast<uint16_t>((f.size() + 2) | AddressClass(f.data())));
    at += Round8(f.size() + 2);
  }
  PutLe16(batch, total - 4, static_cast<uint16_t>(count));
  PutLe16(batch, total - 2, static_cast<uint16_t>(hdrOff));
  return batch;
}

void AdapterFrames::AssembleBatch() {
  std::vector<EthernetFrame> frames;
  size_t area = 0;
  while (!mFifo.empty()) {
    const size_t packet = Round8(mFifo.front().size() + 2);
    // Stops before the batch would exceed kBatchLimit. A frame that does not fit stays at the FIFO
    // front for a later batch.
    if (area + packet + Round8((frames.size() + 1) * 4 + 4) > kBatchLimit) {
      break;
    }
    area += packet;
    frames.push_back(mFifo.front());
    mFifo.pop_front();
  }
  std::vector<uint8_t> batch = BuildBatch(frames);
  Record(mBatches, batch, mRecordLimit);
  mPending = std::move(batch);
  // BulkIn streams the pending batch from this offset, and one batch can span several transfers.
  mPendingOffset = 0;
}

uint64_t AdapterFrames::IdleTimerEndNs(uint64_t NowNs) const {
  // Returns no event when the timer is stopped or has already run out.
  if (!mIdleTimerRunning || mIdleTimerStartNs + mIdleTimerNs <= NowNs) {
    return UsbDevice::kNoEvent;
  }
  return mIdleTimerStartNs + mIdleTimerNs;
}

UsbResult AdapterFrames::IdleIn(uint64_t NowNs) {
  switch (mIdle) {
    case IdleAnswer::EmptyTransfer:
      return UsbResult::Ok;
    case IdleAnswer::Silent:
      return UsbResult::Nak;
    case IdleAnswer::EmptyAfterTimer:
      // The first idle read starts the timer. Reads NAK until mIdleTimerNs has passed, then one
      // read gets an empty Ok and stops the timer, so the next idle read starts it anew.
      if (!mIdleTimerRunning) {
        mIdleTimerRunning = true;
        mIdleTimerStartNs = NowNs;
      }
      if (NowNs - mIdleTimerStartNs < mIdleTimerNs) {
        return UsbResult::Nak;
      }
      mIdleTimerRunning = false;
      return UsbResult::Ok;
  }
  return UsbResult::Ok;
}

UsbResult AdapterFrames::BulkIn(uint8_t *Data, size_t &Length, uint64_t NowNs) {
  mBulkInReads++;
  // A new batch is assembled only after the previous one has been fully delivered.
  if (mPendingOffset >= mPending.size()) {
    if (mFifo.empty()) {
      Length = 0;
      return IdleIn(NowNs);
    }
    AssembleBatch();
  }
  // Data to send cancels any running idle timer.
  mIdleTimerRunning = false;
  const size_t left = mPending.size() - mPendingOffset;
  size_t n = std::min(left, Length);
  if (mTransferLimit != 0) {
    n = std::min(n, mTransferLimit);
  }
  if (n < left) {
    // The transfer ends with the host's buffer or the chip's burst: in whole bulk packets only.
    n -= n % kBulkPacket;
    if (n == 0) {
      Length = 0;
      return UsbResult::Babble;
    }
  }
  std::copy(mPending.begin() + static_cast<std::ptrdiff_t>(mPendingOffset),
            mPending.begin() + static_cast<std::ptrdiff_t>(mPendingOffset + n), Data);
  mPendingOffset += n;
  Length = n;
  return UsbResult::Ok;
}

}  // namespace model
