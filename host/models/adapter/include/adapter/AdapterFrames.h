// The chip's frame engine: what its bulk endpoints do with Ethernet frames.
//
// Transmit (bulk OUT 0x03): one frame per transfer behind an 8-byte header, UINT32 frame length then
// UINT32 0, little-endian. The chip sends a frame whose header is sound and whose length is 60 to 1518
// bytes (VLAN-tagged frames included) onto the wire as it stands; any other transfer is taken from the
// bus and dropped, with a line in Refusals().
//
// Receive (bulk IN 0x82): frames from the wire pass the address filter programmed in the MAC registers
// and wait in the receive FIFO. A bulk-in read when the FIFO holds frames packs as many as fit into one
// batch of at most 8192 bytes:
//   packets     from offset 0: marker 0xEEEE then the frame; each packet starts 8-byte aligned
//   descriptors at HdrOff: 4 bytes per packet; bytes 0-1 the packet's number in the batch from 1, bytes 2-3 bits 0-12 packet
//               length (marker included), bit 13 multicast, bit 14 broadcast
//   fill        4 bytes when the packet count is even
//   trailer     UINT16 packet count, UINT16 HdrOff
// A batch goes out in one transfer, or split across transfers (SetTransferLimit) in whole bulk packets
// of 512 bytes, the last piece ending the batch. With nothing to send the chip answers an empty transfer
// (IdleAnswer::EmptyTransfer, its power-on setting); or NAKs the IN token until a frame arrives
// (IdleAnswer::Silent), so the host's read waits for one or ends at its own time-out; or NAKs until a
// frame arrives or its bulk-in idle timer runs out (IdleAnswer::EmptyAfterTimer): the timer starts with
// the first IN token the chip NAKs and, when it has run out, the next IN token gets an empty transfer
// (the timer starts again with the token after that); sending data stops it.
//
// Filter (RxControl, MAC register 0x0B): 0x0080 receiver on (nothing is taken while it is off),
// 0x0001 promiscuous, 0x0002 all multicast, 0x0008 broadcast, 0x0010 multicast by the 64-bit hash table
// in MulticastArray (0x16-0x1D; index = top 6 bits of the Ethernet CRC of the address). Frames to the
// station address in NodeId (0x10-0x15) are always taken. Frames shorter than 60 or longer than 1518
// bytes are dropped at the wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "adapter/AdapterChip.h"
#include "model/Recording.h"
#include "model/Usb.h"

namespace model {

using EthernetFrame = std::vector<uint8_t>;

// One end of an Ethernet cable: FrameIn is a frame arriving from the other end. Returns whether the
// station took it (a filter may drop it).
class EthernetStation {
 public:
  virtual ~EthernetStation() = default;
  virtual bool FrameIn(const EthernetFrame &Frame) = 0;
};

class AdapterFrames {
 public:
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t kMinFrame = 60;
  static constexpr size_t kMaxFrame = 1518;
  static constexpr size_t kBatchLimit = 8192;
  static constexpr size_t kBulkPacket = 512;
  static constexpr size_t kFifoFrames = 64;
  static constexpr uint8_t kRxControlRegister = 0x0B;
  static constexpr uint8_t kMulticastArrayRegister = 0x16;
  static constexpr uint16_t kRxOn = 0x0080;
  static constexpr uint16_t kRxPromiscuous = 0x0001;
  static constexpr uint16_t kRxAllMulticast = 0x0002;
  static constexpr uint16_t kRxBroadcast = 0x0008;
  static constexpr uint16_t kRxMulticastHash = 0x0010;

  enum class IdleAnswer { EmptyTransfer, Silent, EmptyAfterTimer };

  // The USB side: one bulk transfer on each endpoint. NowNs: the chip's clock (its idle timer runs on it).
  UsbResult BulkOut(const uint8_t *Data, size_t &Length);
  UsbResult BulkIn(uint8_t *Data, size_t &Length, uint64_t NowNs = 0);

  // ---- The wire ---------------------------------------------------------------------------------
  void Connect(EthernetStation *Peer) { mPeer = Peer; }
  // A frame arriving from the wire, filtered with Chip's registers. Returns whether it went into the FIFO.
  bool FromWire(const AdapterChip &Chip, const EthernetFrame &Frame);
  // Frames the chip put on the wire, in order.
  const std::vector<EthernetFrame> &Sent() const { return mSent; }
  // Transmit transfers dropped, one line each (the newest, under a record limit), and how many in all.
  const std::vector<std::string> &Refusals() const { return mRefusals; }
  uint64_t RefusalCount() const { return mRefusalCount; }
  size_t FramesWaiting() const { return mFifo.size(); }
  unsigned FilteredOut() const { return mFilteredOut; }
  unsigned Overruns() const { return mOverruns; }

  // ---- Bulk-in behaviour ------------------------------------------------------------------------
  // TimerNs: the idle timer's length for EmptyAfterTimer.
  void SetIdleAnswer(IdleAnswer Answer, uint64_t TimerNs = 0) {
    mIdle = Answer;
    mIdleTimerNs = TimerNs;
    mIdleTimerRunning = false;
  }
  // When the running idle timer runs out, while that lies after NowNs (UsbDevice::kNoEvent otherwise).
  uint64_t IdleTimerEndNs(uint64_t NowNs) const;
  // Most bytes per bulk-in transfer (a multiple of 512); 0 = a whole batch per transfer.
  void SetTransferLimit(size_t Bytes) { mTransferLimit = Bytes; }
  // The batch being sent (or last sent): its size and how many of its bytes have gone out.
  size_t BatchSize() const { return mPending.size(); }
  size_t BatchBytesSent() const { return mPendingOffset; }
  // Batches sent so far (as assembled), and the bytes of every bulk-in answer.
  const std::vector<std::vector<uint8_t>> &Batches() const { return mBatches; }
  unsigned BulkInReads() const { return mBulkInReads; }
  // Keeps only about the newest Limit sent frames, batches and refusals (0 = all; see model::Record); the counts
  // below stay whole.
  void SetRecordLimit(size_t Limit) { mRecordLimit = Limit; }
  uint64_t FramesSent() const { return mFramesSent; }

  // The Ethernet CRC of a 6-byte address as the chip computes it for its hash table, and the index.
  static uint32_t AddressCrc(const uint8_t *Address);
  static unsigned HashIndex(const uint8_t *Address);
  // Builds a batch from frames, as the chip lays it out.
  static std::vector<uint8_t> BuildBatch(const std::vector<EthernetFrame> &Frames);

 private:
  void Refuse(const char *Line);
  static bool Accepts(const AdapterChip &Chip, const EthernetFrame &Frame);
  void AssembleBatch();
  // The answer to an IN token with nothing to send.
  UsbResult IdleIn(uint64_t NowNs);

  EthernetStation *mPeer = nullptr;
  std::deque<EthernetFrame> mFifo;
  std::vector<EthernetFrame> mSent;
  std::vector<std::string> mRefusals;
  uint64_t mRefusalCount = 0;
  unsigned mFilteredOut = 0;
  unsigned mOverruns = 0;
  IdleAnswer mIdle = IdleAnswer::EmptyTransfer;
  uint64_t mIdleTimerNs = 0;
  bool mIdleTimerRunning = false;
  uint64_t mIdleTimerStartNs = 0;
  size_t mTransferLimit = 0;
  std::vector<uint8_t> mPending;  // the batch being sent
  size_t mPendingOffset = 0;
  std::vector<std::vector<uint8_t>> mBatches;
  unsigned mBulkInReads = 0;
  size_t mRecordLimit = 0;
  uint64_t mFramesSent = 0;
};

}  // namespace model
