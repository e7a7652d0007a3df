// The adapter operations behind the Simple Network members, called on a record whose USB I/O is the
// platform's handle for the adapter model: their exact register traffic, the caches that skip repeated
// writes, the link flags read from the PHY, and the multicast hash.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TarnFixture.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"

namespace tarn {
namespace {

using model::UsbFaultKind;
using model::AdapterPhy;
using Lines = std::vector<std::string>;

// Fixture that loads the driver, plugs the adapter model and builds a USB_NIC_DEVICE record by
// hand. Each operation can then be called directly and its vendor requests read back through
// Traffic. The record starts with PhyId 3, where the model's PHY answers, and flags for 1000
// Mbit/s full duplex.
class TarnAdapterOps : public TarnTest {
 protected:
  void SetUp() override {
    TarnTest::SetUp();
    Load();  // the driver's library constructors give it the boot services
    mUsb = &Plug(mAdapter);
    // Every cache starts at 0, and some tests compare the whole record with memcmp.
    ZeroMem(&mDevice, sizeof mDevice);
    mDevice.Signature = USB_NIC_DEVICE_SIGNATURE;
    mDevice.UsbIo = mUsb->Protocol();
    mDevice.PhyId = 3;
    mDevice.Link1000Mbps = TRUE;
    mDevice.FullDuplex = TRUE;
  }
  // The vendor requests the adapter saw since the last call, one readable line each:
  //   "CMD FF", "MAC 26 <- 20 00", "MAC 22 -> 36 02", "PHY 0 <- 1340", "PHY 17 -> AC00"; a request the
  //   adapter refused ends in " !".
  Lines Traffic() {
    Lines out;
    // mSeen marks the first log entry not yet returned, so each call gives only the requests made
    // since the last one.
    const auto log = mAdapter.VendorLog();
    for (size_t i = mSeen; i < log.size(); i++) {
      const auto &r = log[i];
      char line[96];
      const bool in = (r.Setup.RequestType & 0x80) != 0;
      const bool refused = r.Result != model::UsbResult::Ok;
      // Request 0x91 is a command and shows wValue. 0x02 is a PHY access showing the register from
      // wIndex and, when answered with two bytes, the value low byte first. Anything else prints
      // as a MAC access by register and raw bytes.
      if (r.Setup.Request == 0x91) {
        std::snprintf(line, sizeof line, "CMD %02X", r.Setup.Value);
      } else if (r.Setup.Request == 0x02) {
        int n = std::snprintf(line, sizeof line, "PHY %u %s", r.Setup.Index, in ? "->" : "<-");
        if (!refused && r.Data.size() == 2) std::snprintf(line + n, sizeof line - n, " %04X", r.Data[0] | r.Data[1] << 8);
      } else {
        int n = std::snprintf(line, sizeof line, "MAC %02X %s", r.Setup.Value, in ? "->" : "<-");
        for (uint8_t b : r.Data) n += std::snprintf(line + n, sizeof line - n, " %02X", b);
      }
      out.push_back(std::string(line) + (refused ? " !" : ""));
    }
    mSeen = log.size();
    return out;
  }
  // Fails the Nth (1-based) vendor request from now on with a stall.
  void FailVendorRequest(unsigned N) { mAdapter.FailControl({UsbFaultKind::Stall}, {}, N - 1, 1); }
  // Sets the speed and duplex flags that the PHY-control and medium-mode writes are chosen from.
  void SetFlags(bool G, bool M, bool F) {
    mDevice.Link1000Mbps = G;
    mDevice.Link100Mbps = M;
    mDevice.FullDuplex = F;
  }

  USB_NIC_DEVICE mDevice;
  // Vendor-log entries Traffic has already returned.
  size_t mSeen = 0;
};

// Nine transfers: the reset command, then register 0x26 cleared and set to 0x0020 (PHY held in
// reset, then powered), then one-byte writes to 0x33 and 0x2E to 0x32. These eight MAC writes are
// what WritesSinceReset holds afterwards.
const Lines kResetTraffic = {"CMD FF",          "MAC 26 <- 00 00", "MAC 26 <- 20 00", "MAC 33 <- 03",
                             "MAC 2E <- 07",    "MAC 2F <- 01",    "MAC 30 <- 01",    "MAC 31 <- 05",
                             "MAC 32 <- 01"};

// Three pauses of 10 ms, 200 ms and 100 ms go through the platform's stall service, and the PHY
// must answer afterwards, so they cover its wake time. The record is compared byte for byte with a
// copy, CurrentRxControl excepted: medium mode and the link flags stay cached across the reset.
TEST_F(TarnAdapterOps, ResetAdapterSendsTheChipsSequenceWithItsPausesAndForgetsOnlyTheReceiveControl) {
  mDevice.CurrentMediumMode = 0x0137;
  mDevice.CurrentRxControl = 0x0288;
  mDevice.LinkUp = mDevice.AutoNegComplete = TRUE;
  USB_NIC_DEVICE before = mDevice;
  ASSERT_EQ(ResetAdapter(&mDevice), EFI_SUCCESS);
  EXPECT_EQ(Traffic(), kResetTraffic);
  EXPECT_EQ(Vp().StallsUs(), (std::vector<uint64_t>{10000, 200000, 100000}));
  // The chip's reset put its receive control back to the power-on value: the cache no longer holds.
  EXPECT_EQ(mAdapter.Chip().RxControl(), model::AdapterChip::kPowerOnRxControl);
  EXPECT_EQ(mDevice.CurrentRxControl, 0);
  before.CurrentRxControl = 0;
  EXPECT_EQ(std::memcmp(&before, &mDevice, sizeof mDevice), 0) << "a reset changed another field of the record";
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), 1u);
  EXPECT_EQ(mAdapter.Chip().WritesSinceReset().size(), 8u);
  EXPECT_TRUE(mAdapter.Chip().Phy().Responding()) << "the PHY was not given time to wake up";
}

// The table is indexed by the failing transfer and capped at index 4. It places the pauses after
// transfers 2, 3 and 4: a failing transfer 3 follows one pause, a failing transfer 5 or later all
// three.
TEST_F(TarnAdapterOps, ResetAdapterStopsAtTheFirstFailingTransfer) {
  // Pauses made before the failing transfer, by its position in the sequence.
  const std::vector<uint64_t> stalls[] = {{}, {}, {10000}, {10000, 200000}, {10000, 200000, 100000}};
  for (unsigned failing = 1; failing <= kResetTraffic.size(); failing++) {
    SCOPED_TRACE("transfer " + std::to_string(failing) + " fails");
    const size_t stallsBefore = Vp().StallsUs().size();
    FailVendorRequest(failing);
    mDevice.CurrentRxControl = 0x0288;
    EXPECT_EQ(vp::StatusName(ResetAdapter(&mDevice)), vp::StatusName(EFI_DEVICE_ERROR));
    // Only a failing first transfer, the reset command itself, keeps the cache. Once the command
    // went through, the chip's receive control is back at power-on.
    EXPECT_EQ(mDevice.CurrentRxControl, failing == 1 ? 0x0288 : 0) << "the cache goes with the chip's reset only";
    Lines expected(kResetTraffic.begin(), kResetTraffic.begin() + failing);
    // A refused write is logged without its data, so the expected line is cut after the arrow. The
    // command line has no arrow and is set whole.
    expected.back() = expected.back().substr(0, expected.back().find("<-") + 2) + " !";
    if (failing == 1) expected.back() = "CMD FF !";
    EXPECT_EQ(Traffic(), expected);
    const auto all = Vp().StallsUs();
    EXPECT_EQ(std::vector<uint64_t>(all.begin() + static_cast<std::ptrdiff_t>(stallsBefore), all.end()),
              stalls[std::min<size_t>(failing - 1, 4)]);
  }
}

// For one combination of the three flags, holds three values. PhyControl is what
// RestartAutoNegotiation writes to PHY register 0. LinkMedium is what ApplyMediumMode writes.
// RxMedium is what WriteRxControl writes once its read-back differs from the cache.
struct LinkFlags {
  bool Gigabit, Fast, Full;
  uint16_t PhyControl;   // RestartAutoNegotiation
  uint16_t LinkMedium;   // ApplyMediumMode
  uint16_t RxMedium;     // WriteRxControl
};
// Only the gigabit rows give WriteRxControl a medium mode different from ApplyMediumMode's, by
// 0x0008. Full duplex adds 0x0100 to the PHY value at every speed.
const LinkFlags kLinkTable[] = {
    {true, false, true, 0x1340, 0x0137, 0x013F},  {true, false, false, 0x1240, 0x0105, 0x010D},
    {false, true, true, 0x3300, 0x0336, 0x0336},  {false, true, false, 0x3200, 0x0304, 0x0304},
    {false, false, true, 0x1300, 0x0136, 0x0136}, {false, false, false, 0x1200, 0x0104, 0x0104},
    // Both speed flags: gigabit wins.
    {true, true, true, 0x1340, 0x0137, 0x013F},
};

// Four hex digits, as Traffic prints a PHY value.
std::string Hex(unsigned V) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", V);
  return b;
}
// Two bytes, low first, as Traffic prints a 16-bit MAC write: 0x0137 gives 37 01.
std::string Bytes16(unsigned V) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X %02X", V & 0xFF, V >> 8);
  return b;
}

// ApplyMediumMode writes because the cache of 0 differs from the wanted value, then caches it. The
// cache is then set to 0x0001, unlike the chip, so WriteRxControl reads register 0x22, finds the
// mismatch and writes the row's RxMedium. The receive-control cache 0x0280 already matches
// unicast, so no 0x0B write shows.
TEST_F(TarnAdapterOps, SpeedAndDuplexChooseThePhyControlAndBothMediumModes) {
  for (const LinkFlags &f : kLinkTable) {
    SCOPED_TRACE(std::string(f.Gigabit ? "1000 " : "") + (f.Fast ? "100 " : "") + (f.Full ? "full" : "half"));
    SetFlags(f.Gigabit, f.Fast, f.Full);
    ASSERT_EQ(RestartAutoNegotiation(&mDevice), EFI_SUCCESS);
    EXPECT_EQ(Traffic(), Lines{"PHY 0 <- " + Hex(f.PhyControl)});

    mDevice.CurrentMediumMode = 0;
    ASSERT_EQ(ApplyMediumMode(&mDevice), EFI_SUCCESS);
    EXPECT_EQ(Traffic(), Lines{"MAC 22 <- " + Bytes16(f.LinkMedium)});
    EXPECT_EQ(mDevice.CurrentMediumMode, f.LinkMedium);
    EXPECT_EQ(mAdapter.Chip().MediumMode(), f.LinkMedium);

    // The chip's value differs from the cache: a receive-control update rewrites it with its own value.
    mDevice.CurrentMediumMode = 0x0001;
    mDevice.CurrentRxControl = 0x0280;
    ASSERT_EQ(WriteRxControl(&mDevice, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST), EFI_SUCCESS);
    EXPECT_EQ(Traffic(), (Lines{"MAC 22 -> " + Bytes16(f.LinkMedium), "MAC 22 <- " + Bytes16(f.RxMedium)}));
    EXPECT_EQ(mDevice.CurrentMediumMode, f.RxMedium);
  }
}

// A stall becomes EFI_DEVICE_ERROR, and so does a model timeout. A status from the platform's
// UsbControlTransfer itself, EFI_NO_RESPONSE here, is returned as is. No failed write changes the
// medium-mode cache.
TEST_F(TarnAdapterOps, FailedWritesAreNotCachedAndReportedAsTheBusGivesThem) {
  mDevice.CurrentMediumMode = 0x0104;
  FailVendorRequest(1);
  EXPECT_EQ(ApplyMediumMode(&mDevice), EFI_DEVICE_ERROR);
  EXPECT_EQ(mDevice.CurrentMediumMode, 0x0104);
  FailVendorRequest(1);
  EXPECT_EQ(RestartAutoNegotiation(&mDevice), EFI_DEVICE_ERROR);
  EXPECT_EQ(Traffic(), (Lines{"MAC 22 <- !", "PHY 0 <- !"}));
  // Failing call number count plus one fails the very next UsbControlTransfer call, before the
  // request reaches the adapter.
  Vp().Faults().FailNth("UsbControlTransfer", Vp().Faults().Count("UsbControlTransfer") + 1, EFI_NO_RESPONSE);
  EXPECT_EQ(ApplyMediumMode(&mDevice), EFI_NO_RESPONSE);
  EXPECT_EQ(mDevice.CurrentMediumMode, 0x0104);
  mAdapter.FailControl({UsbFaultKind::Timeout});
  EXPECT_EQ(RestartAutoNegotiation(&mDevice), EFI_DEVICE_ERROR);
}

// ReadLinkStatus reads register 17 and stops there when it shows no link. With link it reads
// register 1, and only when that shows negotiation complete does it read register 17 again and
// take speed and duplex from it. Otherwise the flags keep the starting 1000 full. The last two
// calls show the record choosing the next medium mode and PHY control.
TEST_F(TarnAdapterOps, ReadLinkStatusReadsThePhyOnlyAsFarAsTheLinkGoes) {
  struct Case {
    const char *What;
    bool Up;
    AdapterPhy::Speed Speed;
    bool Full, AutoNeg;
    Lines Traffic;
    bool LinkUp, AutoNegComplete, Gigabit, Fast, FullDuplex;  // the record afterwards
    uint16_t Medium, Control;  // what ApplyMediumMode and RestartAutoNegotiation then write
  };
  // The record starts each case with the initial flags (1000, full) and the link seen up.
  const Case cases[] = {
      {"no link", false, AdapterPhy::Speed::Mbps1000, true, false, {"PHY 17 -> 0000"},
       false, false, true, false, true, 0x0137, 0x1340},
      {"link, negotiation not complete", true, AdapterPhy::Speed::Mbps100, false, false,
       {"PHY 17 -> 0400", "PHY 1 -> 796D"}, true, false, true, false, true, 0x0137, 0x1340},
      {"1000 full", true, AdapterPhy::Speed::Mbps1000, true, true,
       {"PHY 17 -> AC00", "PHY 1 -> 796D", "PHY 17 -> AC00"}, true, true, true, false, true, 0x0137, 0x1340},
      {"100 half", true, AdapterPhy::Speed::Mbps100, false, true,
       {"PHY 17 -> 4C00", "PHY 1 -> 796D", "PHY 17 -> 4C00"}, true, true, false, true, false, 0x0304, 0x3200},
      {"10 full", true, AdapterPhy::Speed::Mbps10, true, true,
       {"PHY 17 -> 2C00", "PHY 1 -> 796D", "PHY 17 -> 2C00"}, true, true, false, false, true, 0x0136, 0x1300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    SetFlags(true, false, true);
    mDevice.LinkUp = mDevice.AutoNegComplete = TRUE;
    mAdapter.Chip().Phy().SetLink(c.Up, c.Speed, c.Full, c.AutoNeg);
    // Register 1 as the model reports it: 0x796D with link and negotiation done, 0x794D with link
    // only. Only the cases with link read it.
    UINT16 expectedStatus = c.Up ? (c.AutoNeg ? 0x796D : 0x794D) : 0x7949;
    Lines expected = c.Traffic;
    if (expected.size() > 1) expected[1] = "PHY 1 -> " + Hex(expectedStatus);
    ASSERT_EQ(ReadLinkStatus(&mDevice), EFI_SUCCESS);
    EXPECT_EQ(Traffic(), expected);
    EXPECT_EQ(!!mDevice.LinkUp, c.LinkUp);
    EXPECT_EQ(!!mDevice.AutoNegComplete, c.AutoNegComplete);
    EXPECT_EQ(!!mDevice.Link1000Mbps, c.Gigabit);
    EXPECT_EQ(!!mDevice.Link100Mbps, c.Fast);
    EXPECT_EQ(!!mDevice.FullDuplex, c.FullDuplex);
    ASSERT_EQ(ApplyMediumMode(&mDevice), EFI_SUCCESS);
    ASSERT_EQ(RestartAutoNegotiation(&mDevice), EFI_SUCCESS);
    EXPECT_EQ(Traffic(), (Lines{"MAC 22 <- " + Bytes16(c.Medium), "PHY 0 <- " + Hex(c.Control)}));
  }
}

// Whichever PHY read fails, the link does not count as up (not on the third read's stale speed either),
// and the speed and duplex keep the values of the last complete read.
TEST_F(TarnAdapterOps, AFailingPhyReadLeavesTheLinkDownWithTheSpeedOfTheLastCompleteRead) {
  // A completed third read would set 100 half. Failing any of the three reads must instead leave
  // 1000 full and the link down.
  mAdapter.Chip().Phy().SetLink(true, AdapterPhy::Speed::Mbps100, false, true);
  for (unsigned failing = 1; failing <= 3; failing++) {
    SCOPED_TRACE("read " + std::to_string(failing) + " fails");
    SetFlags(true, false, true);
    mDevice.LinkUp = TRUE;
    mDevice.AutoNegComplete = TRUE;
    FailVendorRequest(failing);
    EXPECT_EQ(ReadLinkStatus(&mDevice), EFI_DEVICE_ERROR);
    // The failed read is the last one made: ReadLinkStatus stops at the first failure.
    EXPECT_EQ(Traffic().size(), failing);
    EXPECT_FALSE(mDevice.AutoNegComplete);
    EXPECT_FALSE(mDevice.LinkUp);
    EXPECT_FALSE(LinkSeenUp(&mDevice));
    EXPECT_TRUE(mDevice.Link1000Mbps && !mDevice.Link100Mbps && mDevice.FullDuplex) << "speed changed";
  }
}

// Each step calls WriteRxControl on the same record, so the caches carry over. Medium mode is read
// back whenever any filter bit is set, and rewritten when the read differs from the cache. Receive
// control is written only when it differs from its cache. The hash goes out on every call with the
// multicast bit and is never cached. The first failure is returned, yet later writes still go out.
TEST_F(TarnAdapterOps, WriteRxControlProgramsTheFiltersAndSkipsWhatTheCachesHold) {
  const UINT8 group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // hash index 31
  AddMulticastHash(&mDevice, group);
  struct Step {
    const char *What;
    UINT32 Setting;
    int ChipMedium;       // >= 0: the chip's MediumMode is set to this first
    unsigned FailNth;     // 0: no fault; else this vendor request of the step stalls
    std::function<void()> Before;
    Lines Traffic;
    EFI_STATUS Status;
    uint16_t CachedMedium, CachedRx;
  };
  auto fast = [&] { SetFlags(false, true, true); };  // from then on the link is 100 full: medium 0x0336
  const Step steps[] = {
      {"first, default setting: medium from power-on, then receive control", 5, -1, 0, nullptr,
       {"MAC 22 -> 36 02", "MAC 22 <- 3F 01", "MAC 0B <- 88 02"}, EFI_SUCCESS, 0x013F, 0x0288},
      {"the same again: nothing written", 5, -1, 0, nullptr, {"MAC 22 -> 3F 01"}, EFI_SUCCESS, 0x013F, 0x0288},
      {"no filters: no medium read", 0, -1, 0, nullptr, {"MAC 0B <- 80 02"}, EFI_SUCCESS, 0x013F, 0x0280},
      {"every filter: hash and all bits", 0x1F, -1, 0, nullptr,
       {"MAC 22 -> 3F 01", "MAC 16 <- 00 00 00 80 00 00 00 00", "MAC 0B <- 9B 02"}, EFI_SUCCESS, 0x013F, 0x029B},
      {"promiscuous and promiscuous multicast", 0x18, -1, 0, nullptr, {"MAC 22 -> 3F 01", "MAC 0B <- 83 02"},
       EFI_SUCCESS, 0x013F, 0x0283},
      {"chip medium reads 0 against a cache of 0x013F: rewritten", 0x01, 0, 0, nullptr,
       {"MAC 22 -> 00 00", "MAC 22 <- 3F 01", "MAC 0B <- 80 02"}, EFI_SUCCESS, 0x013F, 0x0280},
      {"failed medium read: no medium write, later steps go on, the read's failure is the result", 0x04, 0x0104,
       1, nullptr, {"MAC 22 -> !", "MAC 0B <- 88 02"}, EFI_DEVICE_ERROR, 0x013F, 0x0288},
      {"failed medium write: not cached, and reported", 0x04, -1, 2, fast,
       {"MAC 22 -> 04 01", "MAC 22 <- !"}, EFI_DEVICE_ERROR, 0x013F, 0x0288},
      {"so the next call writes it again", 0x04, -1, 0, nullptr, {"MAC 22 -> 04 01", "MAC 22 <- 36 03"},
       EFI_SUCCESS, 0x0336, 0x0288},
      {"failed receive-control write: not cached", 0x01, -1, 2, nullptr, {"MAC 22 -> 36 03", "MAC 0B <- !"},
       EFI_DEVICE_ERROR, 0x0336, 0x0288},
      {"so the next call writes it again", 0x01, -1, 0, nullptr, {"MAC 22 -> 36 03", "MAC 0B <- 80 02"},
       EFI_SUCCESS, 0x0336, 0x0280},
      {"failed hash write, receive control written after it: the hash's failure is the result", 0x12, -1, 2,
       nullptr, {"MAC 22 -> 36 03", "MAC 16 <- !", "MAC 0B <- 92 02"}, EFI_DEVICE_ERROR, 0x0336, 0x0292},
      {"medium read lost on the bus, receive-control write stalled: the first failure is the result", 0x10, -1,
       0,
       [&] {
         // The next UsbControlTransfer call, the medium read, fails on the platform side and never
         // reaches the adapter, so only the stalled 0x0B write is logged.
         Vp().Faults().FailNth("UsbControlTransfer", Vp().Faults().Count("UsbControlTransfer") + 1,
                               EFI_NO_RESPONSE);
         mAdapter.FailControl({UsbFaultKind::Stall}, {0x40, 0x01, 0x0B, -1});
       },
       {"MAC 0B <- !"}, EFI_NO_RESPONSE, 0x0336, 0x0292},
      {"failed hash write with receive control cached: the failure is the result", 0x12, -1, 2, nullptr,
       {"MAC 22 -> 36 03", "MAC 16 <- !"}, EFI_DEVICE_ERROR, 0x0336, 0x0292},
  };
  // An empty hash goes out as eight zero bytes.
  for (const Step &s : steps) {
    SCOPED_TRACE(s.What);
    // Set on the chip directly, this value bypasses USB and stays out of Traffic.
    if (s.ChipMedium >= 0) {
      const uint8_t v[2] = {static_cast<uint8_t>(s.ChipMedium), static_cast<uint8_t>(s.ChipMedium >> 8)};
      mAdapter.Chip().WriteMac(0x22, v, 2);
    }
    if (s.Before) s.Before();
    // Planted last, the stall counts vendor requests from this step's first one.
    if (s.FailNth != 0) FailVendorRequest(s.FailNth);
    EXPECT_EQ(vp::StatusName(WriteRxControl(&mDevice, s.Setting)), vp::StatusName(s.Status));
    EXPECT_EQ(Traffic(), s.Traffic);
    EXPECT_EQ(mDevice.CurrentMediumMode, s.CachedMedium);
    EXPECT_EQ(mDevice.CurrentRxControl, s.CachedRx);
  }
  // With the hash and the receive-control cache cleared, a multicast-only setting writes the hash
  // right after the medium read.
  ClearMulticastHash(&mDevice);
  mDevice.CurrentRxControl = 0;
  ASSERT_EQ(WriteRxControl(&mDevice, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().MulticastArray(), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(Traffic().at(1), "MAC 16 <- 00 00 00 00 00 00 00 00");
}

// The Ethernet CRC as its standard reflected form computes it, for comparison.
uint32_t ReflectedCrc(const uint8_t *Data, size_t Length) {
  // Starts from all ones and shifts the reflected polynomial 0xEDB88320 out low bit first, with a
  // final inversion.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < Length; i++) {
    crc ^= Data[i];
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return ~crc;
}
uint32_t Reverse(uint32_t V) {
  // Mirrors the 32 bits: bit i moves to bit 31 - i.
  uint32_t r = 0;
  for (int i = 0; i < 32; i++) r |= ((V >> i) & 1u) << (31 - i);
  return r;
}

// MulticastCrc must equal the standard CRC with its final inversion undone and its bits mirrored.
// A hash index sets one bit of the eight-byte hash: byte index / 8, bit index % 8. So 31 sets 0x80
// in byte 3 and 62 sets 0x40 in byte 7.
TEST_F(TarnAdapterOps, MulticastCrcAndHashIndex) {
  struct Vector {
    std::array<uint8_t, 6> Address;
    uint32_t Crc;  // 0: not given, compared with the standard CRC only
    unsigned Index;
  };
  const Vector vectors[] = {
      {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 0x7FA32D9B, 31},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 63},
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 0, 62},
  };
  for (const Vector &v : vectors) {
    const uint32_t crc = MulticastCrc(v.Address.data());
    if (v.Crc != 0) EXPECT_EQ(crc, v.Crc);
    // No final inversion and no reflection: the standard CRC, inverted back and bit-reversed.
    EXPECT_EQ(crc, Reverse(~ReflectedCrc(v.Address.data(), 6)));
    // Cleared first so that each address's bit is checked alone.
    ClearMulticastHash(&mDevice);
    AddMulticastHash(&mDevice, v.Address.data());
    std::array<uint8_t, 8> expected{};
    expected[v.Index / 8] = static_cast<uint8_t>(1u << (v.Index % 8));
    EXPECT_EQ(std::memcmp(mDevice.MulticastHash, expected.data(), 8), 0) << "index " << v.Index;
  }
  // Many addresses against the standard CRC.
  uint8_t address[6] = {0x01, 0, 0, 0, 0, 0};
  // Bytes 3 to 5 vary with i; byte 0 stays 0x01, a group address.
  for (unsigned i = 0; i < 512; i++) {
    address[3] = static_cast<uint8_t>(i * 37);
    address[4] = static_cast<uint8_t>(i >> 3);
    address[5] = static_cast<uint8_t>(i * 151);
    ASSERT_EQ(MulticastCrc(address), Reverse(~ReflectedCrc(address, 6))) << i;
  }
}

// UpdateRxFilter is called through the protocol member of the record, and Mode must point at the
// record's own mode because the record was zeroed. Only the first MCastFilterCount entries are
// hashed, and the stale bit must vanish, so the hash is rebuilt from zero. Indexes 31 and 63 give
// 0x80 in bytes 3 and 7.
TEST_F(TarnAdapterOps, UpdateRxFilterRebuildsTheHashFromTheModesListWhenMulticastIsOn) {
  EFI_SIMPLE_NETWORK_MODE &mode = mDevice.SimpleNetworkMode;
  mDevice.SimpleNetwork.Mode = &mode;
  const uint8_t list[3][6] = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                              {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};
  for (int i = 0; i < 3; i++) std::memcpy(mode.MCastFilter[i].Addr, list[i], 6);
  mode.MCastFilterCount = 2;  // the third entry is stored but not in the list
  mDevice.MulticastHash[5] = 0x10;  // stale bit from an earlier list
  mode.ReceiveFilterSetting = EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  ASSERT_EQ(UpdateRxFilter(&mDevice.SimpleNetwork), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().MulticastArray(), (std::array<uint8_t, 8>{0, 0, 0, 0x80, 0, 0, 0, 0x80}));
  // Multicast alone gives receive control 0x0290.
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0290);
  // Multicast off: the hash is cleared and not sent.
  mode.ReceiveFilterSetting = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
  // Discards the traffic so far, so the next check sees only this call.
  Traffic();
  ASSERT_EQ(UpdateRxFilter(&mDevice.SimpleNetwork), EFI_SUCCESS);
  // Without multicast only the medium read and receive control 0x0280 go out. The hash is cleared
  // in the record but not written.
  EXPECT_EQ(Traffic(), (Lines{"MAC 22 -> 3F 01", "MAC 0B <- 80 02"}));
  EXPECT_EQ(std::memcmp(mDevice.MulticastHash, std::array<uint8_t, 8>{}.data(), 8), 0);
}

}  // namespace
}  // namespace tarn
