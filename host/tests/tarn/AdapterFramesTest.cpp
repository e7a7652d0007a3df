// The adapter model's frame engine on its own: the transmit header check, the batch layout, the receive
// filter, split delivery, idle answers and the peer on the wire.
#include <gtest/gtest.h>

#include "ManualClock.h"
#include "adapter/AdapterUsbDevice.h"
#include "adapter/EthernetPeer.h"

using model::AdapterFrames;
using model::AdapterUsbDevice;
using model::EthernetFrame;
using model::UsbResult;

namespace {

using Bytes = std::vector<uint8_t>;
// Frames sent to this address pass the own-unicast filter.
constexpr std::array<uint8_t, 6> kStation = model::AdapterChip::kDefaultStationAddress;

// Every byte is 0x42 except the six destination bytes; the default of 60 is the smallest length
// the transmit and receive cases accept.
EthernetFrame FrameTo(const std::array<uint8_t, 6> &Dest, size_t Length = 60) {
  EthernetFrame f(Length, 0x42);
  std::copy(Dest.begin(), Dest.end(), f.begin());
  return f;
}

void SetRxControl(AdapterUsbDevice &Dev, uint16_t Value) {
  // The register is written low byte first; 0x0288 becomes {0x88, 0x02}.
  const uint8_t v[2] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8)};
  Dev.Chip().WriteMac(AdapterFrames::kRxControlRegister, v, 2);
}

UsbResult BulkOut(AdapterUsbDevice &Dev, Bytes Data) {
  size_t length = Data.size();
  return Dev.Bulk(0x03, Data.data(), length);
}

// Room is the host buffer; Bulk cuts length down to the bytes delivered, so the returned data
// holds only those.
Bytes BulkIn(AdapterUsbDevice &Dev, size_t Room, UsbResult *Result = nullptr) {
  Bytes data(Room, 0);
  size_t length = Room;
  UsbResult r = Dev.Bulk(0x82, data.data(), length);
  if (Result != nullptr) {
    *Result = r;
  }
  data.resize(length);
  return data;
}

// Builds two little-endian 32-bit words, Length then Second; Length 60 gives {60, 0, 0, 0, 0, 0,
// 0, 0}. In the transmit cases a frame is sent only if Length equals the frame's size, lies within
// 60..1518, and Second is 0.
Bytes Header(uint32_t Length, uint32_t Second = 0) {
  return {static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8), static_cast<uint8_t>(Length >> 16),
          static_cast<uint8_t>(Length >> 24), static_cast<uint8_t>(Second), static_cast<uint8_t>(Second >> 8),
          static_cast<uint8_t>(Second >> 16), static_cast<uint8_t>(Second >> 24)};
}

struct TxCase {
  const char *Name;
  uint32_t HeaderLength;
  uint32_t Second;
  size_t FrameBytes;
  bool Sent;
};

class AdapterTransmit : public ::testing::TestWithParam<TxCase> {};

TEST_P(AdapterTransmit, OnlyASoundHeaderPutsTheFrameOnTheWire) {
  const TxCase &c = GetParam();
  AdapterUsbDevice dev;
  Bytes transfer = Header(c.HeaderLength, c.Second);
  const EthernetFrame frame = FrameTo(kStation, c.FrameBytes);
  transfer.insert(transfer.end(), frame.begin(), frame.end());
  // A refusal shows only in Refusals, never in the bus status.
  EXPECT_EQ(BulkOut(dev, transfer), UsbResult::Ok) << "the bus takes the transfer either way";
  EXPECT_EQ(dev.Frames().Sent().size(), c.Sent ? 1u : 0u);
  EXPECT_EQ(dev.Frames().Refusals().size(), c.Sent ? 0u : 1u);
  if (c.Sent) {
    EXPECT_EQ(dev.Frames().Sent()[0], frame);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterTransmit,
                         ::testing::Values(TxCase{"Minimum", 60, 0, 60, true}, TxCase{"VlanTagged", 1518, 0, 1518, true},
                                           TxCase{"Runt", 59, 0, 59, false}, TxCase{"Oversized", 1519, 0, 1519, false},
                                           TxCase{"LengthDiffers", 64, 0, 60, false},
                                           TxCase{"SecondWordSet", 60, 1, 60, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(AdapterFrames, ATransferShorterThanTheHeaderIsRefused) {
  AdapterUsbDevice dev;
  // Three bytes are shorter than the 8-byte header.
  EXPECT_EQ(BulkOut(dev, {60, 0, 0}), UsbResult::Ok);
  EXPECT_TRUE(dev.Frames().Sent().empty());
  EXPECT_EQ(dev.Frames().Refusals().size(), 1u);
}

TEST(AdapterFrames, BatchLayoutPacksAlignedPacketsThenDescriptorsFillAndTrailer) {
  const EthernetFrame a = FrameTo(kStation, 60);
  const EthernetFrame b = FrameTo({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 61);
  const Bytes batch = AdapterFrames::BuildBatch({a, b});
  // Packets at 0 (62 -> 64 bytes) and 64 (63 -> 64); descriptors at 128; 4 bytes of fill (even count).
  ASSERT_EQ(batch.size(), 128u + 8 + 4 + 4);
  EXPECT_EQ(Bytes(batch.begin(), batch.begin() + 2), (Bytes{0xEE, 0xEE}));
  EXPECT_EQ(Bytes(batch.begin() + 2, batch.begin() + 62), a);
  EXPECT_EQ(Bytes(batch.begin() + 64, batch.begin() + 66), (Bytes{0xEE, 0xEE}));
  EXPECT_EQ(Bytes(batch.begin() + 66, batch.begin() + 127), b);
  EXPECT_EQ(Bytes(batch.begin() + 128, batch.begin() + 136), (Bytes{1, 0, 62, 0x00, 2, 0, 63, 0x40}));
  // The trailer reads as packet count 2, then descriptor offset 128.
  EXPECT_EQ(Bytes(batch.end() - 8, batch.end()), (Bytes{0, 0, 0, 0, 2, 0, 128, 0}));

  const Bytes odd = AdapterFrames::BuildBatch({a});
  // A single packet gives 64 + 4 + 4 = 72 bytes, and the trailer {1, 0, 64, 0} gives count 1 and
  // offset 64.
  EXPECT_EQ(odd.size(), 64u + 8) << "no fill for an odd count";
  EXPECT_EQ(Bytes(odd.end() - 4, odd.end()), (Bytes{1, 0, 64, 0}));
}

TEST(AdapterFrames, HashIndexIsTheTopOfTheEthernetCrc) {
  struct {
    std::array<uint8_t, 6> Address;
    unsigned Index;
  } cases[] = {{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 31},
               {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63},
               {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 62}};
  for (const auto &c : cases) {
    // Each index lies in 0..63; broadcast gives the top value, 63.
    EXPECT_EQ(AdapterFrames::HashIndex(c.Address.data()), c.Index);
  }
  // The reflected register, unreflected, is the value the hash is cut from.
  const std::array<uint8_t, 6> group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  uint32_t crc = AdapterFrames::AddressCrc(group.data()), unreflected = 0;
  for (int i = 0; i < 32; i++) {
    // Bit i of the register moves to bit 31 - i.
    unreflected |= ((crc >> i) & 1u) << (31 - i);
  }
  EXPECT_EQ(unreflected, 0x7FA32D9Bu);
}

struct FilterCase {
  const char *Name;
  uint16_t RxControl;
  std::array<uint8_t, 6> Dest;
  bool Hashed;  // the destination's bit is set in MulticastArray
  bool Taken;
};

class AdapterFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(AdapterFilter, TakesWhatTheReceiveControlAllows) {
  const FilterCase &c = GetParam();
  AdapterUsbDevice dev;
  SetRxControl(dev, c.RxControl);
  if (c.Hashed) {
    const unsigned index = AdapterFrames::HashIndex(c.Dest.data());
    // Bit index % 8 of array byte index / 8; index 31 writes 0x80 to the array base + 3, and the
    // other bytes are left as they are.
    uint8_t byte = static_cast<uint8_t>(1u << (index % 8));
    dev.Chip().WriteMac(static_cast<uint8_t>(AdapterFrames::kMulticastArrayRegister + index / 8), &byte, 1);
  }
  // FrameIn reports whether the filter took the frame, and a taken frame waits in the FIFO.
  EXPECT_EQ(dev.FrameIn(FrameTo(c.Dest)), c.Taken);
  EXPECT_EQ(dev.Frames().FramesWaiting(), c.Taken ? 1u : 0u);
}

constexpr std::array<uint8_t, 6> kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr std::array<uint8_t, 6> kAll = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<uint8_t, 6> kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterFilter,
    ::testing::Values(FilterCase{"OwnUnicast", 0x0280, kStation, false, true},
                      FilterCase{"ReceiverOff", 0x0209, kStation, false, false},
                      FilterCase{"OtherUnicast", 0x029A, kOther, false, false},
                      FilterCase{"OtherUnicastPromiscuous", 0x0281, kOther, false, true},
                      FilterCase{"BroadcastOff", 0x0280, kAll, false, false},
                      FilterCase{"BroadcastOn", 0x0288, kAll, false, true},
                      FilterCase{"MulticastNoFilter", 0x0288, kGroup, true, false},
                      FilterCase{"MulticastHashHit", 0x0290, kGroup, true, true},
                      FilterCase{"MulticastHashMiss", 0x0290, kGroup, false, false},
                      FilterCase{"AllMulticast", 0x0282, kGroup, false, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(AdapterFrames, RuntsAndGiantsAreDroppedAtTheWireAndAFullFifoOverruns) {
  AdapterUsbDevice dev;
  SetRxControl(dev, 0x0281);
  // 59 and 1519 bytes are refused before the FIFO and are not counted as overruns.
  EXPECT_FALSE(dev.FrameIn(FrameTo(kStation, 59)));
  EXPECT_FALSE(dev.FrameIn(FrameTo(kStation, 1519)));
  for (size_t i = 0; i < AdapterFrames::kFifoFrames; i++) {
    ASSERT_TRUE(dev.FrameIn(FrameTo(kStation)));
  }
  // Only the frame past kFifoFrames is refused, and it counts as one overrun.
  EXPECT_FALSE(dev.FrameIn(FrameTo(kStation)));
  EXPECT_EQ(dev.Frames().Overruns(), 1u);
}

TEST(AdapterFrames, BatchesHoldWhatFitsIn8192BytesAndSplitInWholeBulkPackets) {
  AdapterUsbDevice dev;
  SetRxControl(dev, 0x0280);
  for (int i = 0; i < 6; i++) {
    // Each packet is 1514 plus the 2-byte prefix, padded to 1520. Five of them need 5*1520 + 5*4 +
    // 4 = 7624 bytes, which fits in 8192, but a sixth does not.
    dev.FrameIn(FrameTo(kStation, 1514));
  }
  dev.Frames().SetTransferLimit(2048);
  size_t total = 0;
  Bytes piece;
  do {
    // The host asks for what remains of 8192. With the 2048 limit, 7624 arrives as 2048, 2048,
    // 2048 and 1480, and the short piece ends the loop.
    piece = BulkIn(dev, 8192 - total);
    total += piece.size();
  } while (piece.size() == 2048);
  ASSERT_EQ(dev.Frames().Batches().size(), 1u);
  EXPECT_EQ(total, 5 * 1520u + 24) << "five packets, five descriptors, the trailer";
  EXPECT_EQ(dev.Frames().FramesWaiting(), 1u);

  // A host buffer smaller than a bulk packet, with more to come, overflows.
  UsbResult r;
  // 100 bytes is less than a 2048-byte packet, so nothing is delivered. The next read still
  // returns the sixth frame: one packet, one descriptor and the trailer, with no fill for the odd
  // count.
  EXPECT_TRUE(BulkIn(dev, 100, &r).empty());
  EXPECT_EQ(r, UsbResult::Babble);
  EXPECT_EQ(BulkIn(dev, 8192).size(), 1520u + 8);
}

TEST(AdapterFrames, AnIdleChipAnswersEmptyOrStaysSilent) {
  AdapterUsbDevice dev;
  UsbResult r;
  // By default an empty batch is an Ok transfer of zero bytes; the Silent answer NAKs and
  // schedules nothing.
  EXPECT_TRUE(BulkIn(dev, 8192, &r).empty());
  EXPECT_EQ(r, UsbResult::Ok);
  dev.Frames().SetIdleAnswer(AdapterFrames::IdleAnswer::Silent);
  BulkIn(dev, 8192, &r);
  EXPECT_EQ(r, UsbResult::Nak);
  EXPECT_EQ(dev.NextEventNs(), model::UsbDevice::kNoEvent);
}

using adapter_test::kMs;
using adapter_test::ManualClock;

// The bulk-in idle timer: NAKs from the first unanswered IN token until the timer runs out, then one
// empty transfer; the next token starts it again; a frame ends the wait at once and stops the timer.
TEST(AdapterFrames, TheIdleTimerEndsANakedWaitWithAnEmptyTransfer) {
  ManualClock clock;
  clock.Advance(5000 * kMs);
  AdapterUsbDevice dev;
  // The chip reads time from this clock, so the timer moves only when the test advances it.
  dev.Chip().AttachClock(&clock);
  SetRxControl(dev, 0x0288);
  dev.Frames().SetIdleAnswer(AdapterFrames::IdleAnswer::EmptyAfterTimer, 100 * kMs);
  UsbResult r;
  EXPECT_EQ(dev.NextEventNs(), model::UsbDevice::kNoEvent) << "no timer before the first token";
  BulkIn(dev, 8192, &r);
  EXPECT_EQ(r, UsbResult::Nak);
  EXPECT_EQ(dev.NextEventNs(), clock.NowNs() + 100 * kMs) << "the host is told when to ask again";
  clock.Advance(99 * kMs);
  // At 99 ms the deadline from the first token still stands, and this token does not move it.
  BulkIn(dev, 8192, &r);
  EXPECT_EQ(r, UsbResult::Nak);
  clock.Advance(1 * kMs);
  EXPECT_EQ(dev.NextEventNs(), model::UsbDevice::kNoEvent) << "a timer that has run out is no coming event";
  // At exactly 100 ms the timer has run out, so this token gets the empty transfer.
  EXPECT_TRUE(BulkIn(dev, 8192, &r).empty());
  EXPECT_EQ(r, UsbResult::Ok);

  // Started again by the next token; a frame during the wait is sent at once and stops the timer.
  BulkIn(dev, 8192, &r);
  EXPECT_EQ(r, UsbResult::Nak);
  clock.Advance(40 * kMs);
  ASSERT_TRUE(dev.FrameIn(FrameTo(kStation)));
  // One 60-byte frame gives a 64-byte packet plus a descriptor and the trailer.
  EXPECT_EQ(BulkIn(dev, 8192, &r).size(), 64u + 8);
  EXPECT_EQ(r, UsbResult::Ok);
  EXPECT_EQ(dev.NextEventNs(), model::UsbDevice::kNoEvent);
  // 80 ms after the batch is 120 ms after the token that started the stopped timer, so the NAK
  // shows a fresh timer.
  clock.Advance(80 * kMs);
  BulkIn(dev, 8192, &r);
  EXPECT_EQ(r, UsbResult::Nak) << "the wait after a sent batch has a whole timer of its own";
  EXPECT_EQ(dev.NextEventNs(), clock.NowNs() + 100 * kMs);
}

// A long-running emulator bounds what the model records; counts stay whole and the writes since the
// last reset still start at the reset.
TEST(AdapterFrames, BoundedRecordingsKeepTheNewestAndWholeCounts) {
  AdapterUsbDevice dev;
  // The assertions below only bound the kept records at 8, not at the limit of 4.
  dev.SetRecordLimit(4);
  SetRxControl(dev, 0x0288);
  for (uint8_t i = 0; i < 50; i++) {
    Bytes transfer = Header(60);
    // The 60-byte frame after the header is all byte i, so the last one sent is Bytes(60, 49).
    transfer.resize(68, i);
    BulkOut(dev, transfer);
    dev.FrameIn(Bytes(60, 0xFF));
    BulkIn(dev, 8192);
    // The value alternates between 0x0288 and 0x0289, so each pass makes a new MAC write.
    SetRxControl(dev, static_cast<uint16_t>(0x0288 + (i & 1)));
    if (i == 45) {
      // The write at i = 45 comes before this reset, so only the writes at i = 46..49 follow it,
      // which makes 4.
      dev.Chip().Command(0xFF);  // the chip's reset
    }
  }
  EXPECT_LE(dev.Frames().Sent().size(), 8u);
  EXPECT_EQ(dev.Frames().Sent().back(), Bytes(60, 49));
  EXPECT_EQ(dev.Frames().FramesSent(), 50u);
  EXPECT_LE(dev.Frames().Batches().size(), 8u);
  EXPECT_LE(dev.Chip().MacWrites().size(), 8u);
  EXPECT_EQ(dev.Chip().WritesSinceReset().size(), 4u) << "the writes after the reset at i = 45";
}

TEST(AdapterFrames, ThePeerAnswersArpAndEchoAndLearnsTheAsker) {
  AdapterUsbDevice dev;
  SetRxControl(dev, 0x0288);
  model::EthernetPeer peer({0x02, 0xEE, 0, 0, 0, 1}, {10, 0, 0, 1});
  peer.Attach(dev);
  const model::Ipv4Address ours = {10, 0, 0, 2};

  // An ARP request from the adapter's side, sent through the bulk-out endpoint.
  EthernetFrame request = model::EthernetPeer::Arp(1, kAll, kStation, ours, {}, peer.Ip());
  request.resize(60, 0);
  Bytes transfer = Header(60);
  transfer.insert(transfer.end(), request.begin(), request.end());
  BulkOut(dev, transfer);
  // The peer learns the asker's address from the request itself.
  EXPECT_EQ(peer.ArpLookup(ours), kStation);
  ASSERT_EQ(dev.Frames().FramesWaiting(), 1u) << "the reply is addressed to the station";

  // An echo request: the reply carries the same identifier, sequence and payload.
  EthernetFrame ping = model::EthernetPeer::IcmpEcho(8, peer.Mac(), kStation, ours, peer.Ip(), 0x1234, 7, {1, 2, 3});
  ping.resize(60, 0);
  transfer = Header(60);
  transfer.insert(transfer.end(), ping.begin(), ping.end());
  BulkOut(dev, transfer);
  EXPECT_EQ(peer.EchoRepliesSent(), 1u);
  EXPECT_EQ(dev.Frames().FramesWaiting(), 2u);

  // A corrupted echo request is noted and not answered.
  transfer[8 + 14 + 20 + 2] ^= 0xFF;
  BulkOut(dev, transfer);
  EXPECT_EQ(peer.EchoRepliesSent(), 1u);
  EXPECT_EQ(peer.Malformed().size(), 1u);
}

}  // namespace
