// The adapter model on its own (vendor request decoding, malformed requests, descriptors, bounded lists),
// and behind the test aids (planted faults, control log).
#include <gtest/gtest.h>

#include "ManualClock.h"
#include "adapter/TestAdapter.h"

using model::AdapterPhy;
using model::AdapterUsbDevice;
using model::TestAdapter;
using model::UsbResult;
using model::UsbSetupPacket;

namespace {

// Result code of one control transfer plus its data-stage bytes, cut to the length the device
// reported back.
struct Transfer {
  UsbResult Result;
  std::vector<uint8_t> Data;
};

// Sends one control transfer and collects what came back. Bit 7 of Type picks the direction. An IN
// transfer asks for InLength bytes into a buffer pre-filled with 0xA5. An OUT transfer sends Out
// and takes wLength from its size. Dev.Control may shorten length in place, so a planted ShortData
// fault of 4 on a 6-byte read yields 4 bytes here.
Transfer Control(model::UsbDevice &Dev, uint8_t Type, uint8_t Request, uint16_t Value, uint16_t Index,
                 std::vector<uint8_t> Out = {}, uint16_t InLength = 0) {
  const bool in = (Type & 0x80) != 0;
  UsbSetupPacket setup{Type, Request, Value, Index, static_cast<uint16_t>(in ? InLength : Out.size())};
  // The 0xA5 filler keeps an unwritten byte from passing for a zero the device returned.
  std::vector<uint8_t> data = in ? std::vector<uint8_t>(InLength, 0xA5) : Out;
  size_t length = data.size();
  UsbResult r = Dev.Control(setup, data.data(), length);
  data.resize(length);
  return {r, data};
}

// Request 0x01 reaches the MAC register file. wValue names the first register and wIndex the byte
// count, which must equal wLength. 16-bit registers travel low byte first, so writing {0x88, 0x02}
// to 0x0B gives 0x0288.
TEST(AdapterModel, MacRegisterFileReadsAndWrites) {
  TestAdapter dev;
  Transfer t = Control(dev, 0xC0, 0x01, 0x10, 6, {}, 6);
  ASSERT_EQ(t.Result, UsbResult::Ok);
  EXPECT_EQ(t.Data, std::vector<uint8_t>(model::AdapterChip::kDefaultStationAddress.begin(),
                                         model::AdapterChip::kDefaultStationAddress.end()));

  ASSERT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02}).Result, UsbResult::Ok);
  EXPECT_EQ(dev.Chip().Mac16(0x0B), 0x0288);
  EXPECT_EQ(Control(dev, 0xC0, 0x01, 0x0B, 2, {}, 2).Data, (std::vector<uint8_t>{0x88, 0x02}));
  EXPECT_TRUE(dev.Violations().empty());
  // All three vendor requests are logged, reads included. Entry 1 is the write, whose setup bytes
  // are bmRequestType, bRequest, then wValue, wIndex and wLength, each low byte first.
  ASSERT_EQ(dev.VendorLog().size(), 3u);
  EXPECT_EQ(dev.VendorLog()[1].SetupBytes(), (std::array<uint8_t, 8>{0x40, 0x01, 0x0B, 0, 2, 0, 2, 0}));
}

// Request 0x02 reaches a PHY register: wValue is the PHY id, wIndex the register number, and the
// two data bytes hold the value low byte first. Here the PHY sits at id 3; at 1000 Mbit/s full
// duplex its register 17 reads 0xAC00, while id 1 reads 0xFFFF.
TEST(AdapterModel, PhyIsReachedThroughItsIdOnly) {
  AdapterUsbDevice dev;
  dev.Chip().Phy().SetLink(true, AdapterPhy::Speed::Mbps1000, true);
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 17, {}, 2).Data, (std::vector<uint8_t>{0x00, 0xAC}));
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 1, {}, 2).Data[0] & 0x24, 0x24);  // link, auto-negotiation done
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 1, 17, {}, 2).Data, (std::vector<uint8_t>{0xFF, 0xFF}));

  ASSERT_EQ(Control(dev, 0x40, 0x02, 3, 0, {0x40, 0x13}).Result, UsbResult::Ok);
  // Writes() logs the value as written, so 0x1340 appears here even though register 0 then reads
  // 0x1140.
  ASSERT_EQ(dev.Chip().Phy().Writes().size(), 1u);
  EXPECT_EQ(dev.Chip().Phy().Writes()[0], (std::pair<uint8_t, uint16_t>{0, 0x1340}));
  EXPECT_EQ(dev.Chip().Phy().Read(0), 0x1140);  // restart bit reads back clear
  Control(dev, 0x40, 0x02, 5, 0, {0x00, 0x80});  // no PHY at id 5: lost
  EXPECT_EQ(dev.Chip().Phy().Writes().size(), 1u);

  dev.Chip().Phy().SetLink(false);
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 17, {}, 2).Data, (std::vector<uint8_t>{0, 0}));
}

// Request 0x91 is a chip command carried in wValue, with wIndex and wLength zero; 0xFF counts in
// ResetCommands.
TEST(AdapterModel, VendorCommandHasNoDataStage) {
  AdapterUsbDevice dev;
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Ok);
  EXPECT_EQ(dev.Chip().ResetCommands(), 1u);
  EXPECT_TRUE(dev.Violations().empty());
}

// Each case uses a fresh device and must stall, leave exactly one violation, send no reset command
// and keep the node ID. The cases are: wIndex 4 against wLength 6; four bytes from 0xFE running
// past the register file; a PHY transfer of 4 bytes; PHY register 32; a command with a data byte;
// a command sent IN; request 0x05; and an interface recipient in 0xC1.
TEST(AdapterModel, MalformedVendorRequestsStallAndAreNoted) {
  struct Case {
    const char *What;
    uint8_t Type, Request;
    uint16_t Value, Index;
    std::vector<uint8_t> Out;
    uint16_t InLength;
  };
  const Case cases[] = {
      {"byte count differs", 0xC0, 0x01, 0x10, 4, {}, 6},
      {"past the register file", 0xC0, 0x01, 0xFE, 4, {}, 4},
      {"PHY length not 2", 0xC0, 0x02, 3, 1, {}, 4},
      {"PHY register out of range", 0x40, 0x02, 3, 32, {0, 0}, 0},
      {"command with data", 0x40, 0x91, 0xFF, 1, {1}, 0},
      {"command as IN", 0xC0, 0x91, 0xFF, 0, {}, 0},
      {"unknown request", 0x40, 0x05, 0, 0, {}, 0},
      {"interface recipient", 0xC1, 0x01, 0x10, 6, {}, 6},
  };
  for (const Case &c : cases) {
    AdapterUsbDevice dev;
    auto before = dev.Chip().NodeId();
    EXPECT_EQ(Control(dev, c.Type, c.Request, c.Value, c.Index, c.Out, c.InLength).Result, UsbResult::Stall)
        << c.What;
    EXPECT_EQ(dev.Violations().size(), 1u) << c.What;
    EXPECT_EQ(dev.Chip().ResetCommands(), 0u) << c.What;
    EXPECT_EQ(dev.Chip().NodeId(), before) << c.What;
  }
}

// FailControl takes the fault, then a pattern of bmRequestType, bRequest, wValue and wIndex in
// which -1 matches anything. It then takes how many matching transfers to let pass first and how
// many to fail. A fail count of 0 keeps failing until ClearFaults, as below.
TEST(AdapterModel, PlantedFaultsHitTheChosenTransfersOnly) {
  TestAdapter dev;
  // The second write of MAC register 0x0B stalls, once; other requests pass.
  dev.FailControl({model::UsbFaultKind::Stall}, {0x40, 0x01, 0x0B, -1}, 1, 1);
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x80, 0x02}).Result, UsbResult::Ok);
  // Register 0x26 does not match the pattern, so this write neither counts as a passed match nor
  // takes the fault.
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x26, 2, {0x30, 0x00}).Result, UsbResult::Ok);
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02}).Result, UsbResult::Stall);
  EXPECT_EQ(dev.Chip().Mac16(0x0B), 0x0280);  // the stalled write never reached the chip
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02}).Result, UsbResult::Ok);
  EXPECT_EQ(dev.Chip().Mac16(0x0B), 0x0288);

  // Timeouts on every command until cleared.
  dev.FailControl({model::UsbFaultKind::Timeout}, {-1, 0x91, -1, -1}, 0, 0);
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Timeout);
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Timeout);
  // Neither timed-out command reached the chip, so no reset was counted.
  EXPECT_EQ(dev.Chip().ResetCommands(), 0u);
  dev.ClearFaults();
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Ok);

  // Short data: an IN stage delivers fewer bytes, an OUT stage applies only what arrived.
  dev.FailControl({model::UsbFaultKind::ShortData, 4});
  Transfer t = Control(dev, 0xC0, 0x01, 0x10, 6, {}, 6);
  EXPECT_EQ(t.Result, UsbResult::Ok);
  EXPECT_EQ(t.Data.size(), 4u);
  dev.FailControl({model::UsbFaultKind::ShortData, 1});
  Control(dev, 0x40, 0x01, 0x22, 2, {0x37, 0x01});
  // Only the first byte, 0x37, arrived, so the low byte changes and the high byte keeps the
  // power-on medium mode's.
  EXPECT_EQ(dev.Chip().Mac16(0x22), (model::AdapterChip::kPowerOnMediumMode & 0xFF00) | 0x37);

  // Five transfers carry the Faulted mark: one stall, two timeouts and two short data stages, even
  // though the short ones returned Ok.
  int faulted = 0;
  for (const auto &r : dev.ControlLog()) faulted += r.Faulted;
  EXPECT_EQ(faulted, 5);
}

// Both product IDs must show in an 18-byte device descriptor with bLength 18, idVendor at offsets
// 8-9 and idProduct at 10-11, low byte first. The configuration descriptor's wTotalLength at
// offsets 2-3 must equal its size.
TEST(AdapterModel, DescriptorsCarryTheFamilyIdentifiers) {
  for (uint16_t product : {AdapterUsbDevice::kProductId, AdapterUsbDevice::kProductId2}) {
    TestAdapter dev(product);
    auto d = dev.DeviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[8] | d[9] << 8, AdapterUsbDevice::kVendorId);
    EXPECT_EQ(d[10] | d[11] << 8, product);
    auto c = dev.ConfigurationDescriptor();
    EXPECT_EQ(c.size(), static_cast<size_t>(c[2] | c[3] << 8));
    // Enumeration reads the same descriptors through GET_DESCRIPTOR.
    EXPECT_EQ(Control(dev, 0x80, 6, 0x0100, 0, {}, 18).Data, d);
    // wValue 0x0200 selects the configuration descriptor; a 9-byte read returns only its first
    // nine bytes.
    EXPECT_EQ(Control(dev, 0x80, 6, 0x0200, 0, {}, 9).Data, std::vector<uint8_t>(c.begin(), c.begin() + 9));
    // SET_CONFIGURATION to 1 is a standard request, so it stays out of the vendor log, like both
    // GET_DESCRIPTORs.
    EXPECT_EQ(Control(dev, 0x00, 9, 1, 0).Result, UsbResult::Ok);
    EXPECT_EQ(dev.Configuration(), 1);
    EXPECT_TRUE(dev.VendorLog().empty());
  }
}

using adapter_test::kMs;
using adapter_test::ManualClock;

// The third constructor argument sets the station address. Four MAC writes follow (receive control
// 0x0B, medium mode 0x22, the 8-byte multicast array at 0x16, the node ID at 0x10) plus one PHY
// write, which MacWrites does not count. The reset command restores receive control, medium mode,
// the multicast array and PHY register 4. It keeps the last node ID written and empties
// WritesSinceReset.
TEST(AdapterModel, PowerOnValuesAndTheSoftResetKeepTheNodeId) {
  const std::array<uint8_t, 6> address = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
  AdapterUsbDevice dev(AdapterUsbDevice::kProductId, AdapterUsbDevice::kVendorId, address);
  model::AdapterChip &chip = dev.Chip();
  EXPECT_EQ(chip.RxControl(), model::AdapterChip::kPowerOnRxControl);
  EXPECT_EQ(chip.MediumMode(), model::AdapterChip::kPowerOnMediumMode);
  EXPECT_NE(chip.RxControl(), 0);
  EXPECT_NE(chip.MediumMode(), 0);
  EXPECT_EQ(chip.Phy().Read(0), 0x1140);
  EXPECT_NE(chip.Phy().Read(2), 0);
  EXPECT_EQ(chip.Phy().Read(1) & 0x0024, 0) << "no link before any negotiation";

  Control(dev, 0x40, 0x01, 0x0B, 2, {0x9B, 0x02});
  Control(dev, 0x40, 0x01, 0x22, 2, {0x37, 0x01});
  Control(dev, 0x40, 0x01, 0x16, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  Control(dev, 0x40, 0x01, 0x10, 6, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
  Control(dev, 0x40, 0x02, 3, 4, {0x61, 0x00});
  EXPECT_EQ(chip.MacWrites().size(), 4u);
  ASSERT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Ok);
  EXPECT_EQ(chip.RxControl(), model::AdapterChip::kPowerOnRxControl);
  EXPECT_EQ(chip.MediumMode(), model::AdapterChip::kPowerOnMediumMode);
  EXPECT_EQ(chip.MulticastArray(), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(chip.NodeId(), (std::array<uint8_t, 6>{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE})) << "the node ID survives";
  EXPECT_EQ(chip.Phy().Read(4), 0x01E1) << "the PHY is reset with the chip";
  EXPECT_TRUE(chip.WritesSinceReset().empty());
  Control(dev, 0x40, 0x01, 0x2E, 1, {0x07});
  ASSERT_EQ(chip.WritesSinceReset().size(), 1u);
  EXPECT_EQ(chip.WritesSinceReset()[0].Register, 0x2E);
  // Other commands are noted and change nothing.
  Control(dev, 0x40, 0x91, 0x12, 0);
  EXPECT_EQ(chip.ResetCommands(), 1u);
  // Commands keeps every command byte in order, reset or not.
  EXPECT_EQ(chip.Commands(), (std::vector<uint8_t>{0xFF, 0x12}));
}

// Clearing register 0x26 holds the PHY in reset, so PHY reads give 0xFFFF. Setting 0x0020 powers
// it, but it answers only once kPhyWakeNs has passed on the attached clock. One nanosecond early a
// read still gives 0xFFFF, and a write counts as lost and starts no negotiation.
TEST(AdapterModel, ThePhyWakesUpLateAfterItsPowerComesBack) {
  ManualClock clock;
  AdapterUsbDevice dev;
  dev.Chip().AttachClock(&clock);
  Control(dev, 0x40, 0x01, 0x26, 2, {0x00, 0x00});  // PHY held in reset
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 2, {}, 2).Data, (std::vector<uint8_t>{0xFF, 0xFF}));
  Control(dev, 0x40, 0x01, 0x26, 2, {0x20, 0x00});  // powered again
  clock.Advance(model::AdapterPhy::kPhyWakeNs - 1);
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 2, {}, 2).Data, (std::vector<uint8_t>{0xFF, 0xFF}));
  Control(dev, 0x40, 0x02, 3, 0, {0x40, 0x13});  // lost: still waking
  EXPECT_EQ(dev.Chip().Phy().LostWrites(), 1u);
  EXPECT_EQ(dev.Chip().Phy().Negotiations(), 0u);
  // At exactly kPhyWakeNs the PHY answers, and the same restart write now starts a negotiation.
  clock.Advance(1);
  EXPECT_NE(Control(dev, 0xC0, 0x02, 3, 2, {}, 2).Data, (std::vector<uint8_t>{0xFF, 0xFF}));
  Control(dev, 0x40, 0x02, 3, 0, {0x40, 0x13});
  EXPECT_EQ(dev.Chip().Phy().Negotiations(), 1u);
  // Bit 5 staying set (as the receive path writes it) does not reset the PHY.
  Control(dev, 0x40, 0x01, 0x26, 2, {0x30, 0x00});
  EXPECT_TRUE(dev.Chip().Phy().Responding());
}

// The partner offers 100 Mbit/s half duplex and needs 800 ms of clock time, counted from the
// restart write.
TEST(AdapterModel, AutoNegotiationOnTheClockWithAPartnerThatComesAndGoes) {
  ManualClock clock;
  AdapterUsbDevice dev;
  AdapterPhy &phy = dev.Chip().Phy();
  dev.Chip().AttachClock(&clock);
  AdapterPhy::LinkPartner partner;
  partner.LinkSpeed = AdapterPhy::Speed::Mbps100;
  partner.FullDuplex = false;
  partner.NegotiationNs = 800 * kMs;
  phy.SetPartner(partner);
  auto reg = [&](uint8_t r) { return static_cast<uint16_t>(phy.Read(r)); };
  clock.Advance(5000 * kMs);
  EXPECT_FALSE(phy.LinkUp()) << "negotiation starts only with the restart bit";
  phy.Write(0, 0x0200);  // restart without enable: nothing
  clock.Advance(1000 * kMs);
  EXPECT_FALSE(phy.LinkUp());
  // 0x1340 carries the restart bit 0x0200 together with the enable bit that 0x0200 alone lacked,
  // so the 800 ms start here.
  phy.Write(0, 0x1340);
  EXPECT_EQ(reg(0), 0x1140) << "restart reads back clear";
  clock.Advance(799 * kMs);
  // Just short of the 800 ms, register 17 and the link bits of register 1 are still clear.
  EXPECT_EQ(reg(17), 0);
  EXPECT_EQ(reg(1) & 0x0024, 0);
  clock.Advance(1 * kMs);
  EXPECT_EQ(reg(17), 0x4C00) << "100 Mbit/s, half duplex, resolved, link";
  EXPECT_EQ(reg(1) & 0x0024, 0x0024);
  // Cable pulled: down at once; plugged back: renegotiated by the PHY itself.
  partner.Present = false;
  phy.SetPartner(partner);
  EXPECT_EQ(reg(17), 0);
  clock.Advance(10000 * kMs);
  EXPECT_FALSE(phy.LinkUp());
  partner.Present = true;
  partner.LinkSpeed = AdapterPhy::Speed::Mbps1000;
  partner.FullDuplex = true;
  phy.SetPartner(partner);
  // The new partner still needs its full 800 ms; the second negotiation counted below came without
  // any restart write.
  EXPECT_FALSE(phy.LinkUp());
  clock.Advance(800 * kMs);
  EXPECT_EQ(reg(17), 0xAC00);
  EXPECT_EQ(phy.Negotiations(), 2u);
  // Negotiation switched off: no link.
  phy.Write(0, 0x0140);
  EXPECT_FALSE(phy.LinkUp());
}

}  // namespace

// A long run (the emulator's case): nothing the model or the aids keep grows without bound. Lines and
// logs keep the newest entries under the record limit while their counts stay whole, the receive FIFO
// holds at most its depth and counts what it drops, and faults with a count leave the list once spent.
TEST(AdapterModel, ALongRunKeepsEveryListBounded) {
  TestAdapter dev;
  // The record limit bounds every list checked below; the checks accept anything from the limit up
  // to twice it.
  dev.SetRecordLimit(4);
  Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02});  // receiver on: unicast, broadcast
  constexpr unsigned kRounds = 200;
  for (unsigned i = 0; i < kRounds; i++) {
    Control(dev, 0x40, 0x55, 0, 0);                      // unknown vendor request: a violation
    Control(dev, 0x40, 0x91, static_cast<uint16_t>(i & 0x7F), 0);  // a command
    uint8_t runt[4] = {1, 2, 3, 4};                      // shorter than the transmit header: refused
    size_t length = sizeof runt;
    dev.Bulk(AdapterUsbDevice::kBulkOutEndpoint, runt, length);
    dev.FrameIn(std::vector<uint8_t>(60, 0xFF));         // nobody reads the bulk-in endpoint
    // Planted anew each round, this stall takes the next 0x77 request before the model sees it.
    dev.FailControl({model::UsbFaultKind::Stall}, {-1, 0x77, -1, -1});
    Control(dev, 0x40, 0x77, 0, 0);                      // spends the fault
  }
  const auto &chip = dev.Chip();
  const auto &frames = dev.Frames();
  struct Kept {
    const char *What;
    size_t Size;
  };
  for (const Kept &k : {Kept{"violations", dev.Violations().size()}, Kept{"transmit refusals", frames.Refusals().size()},
                        Kept{"commands", chip.Commands().size()}, Kept{"control log", dev.ControlLog().size()}}) {
    EXPECT_LE(k.Size, 8u) << k.What;
    EXPECT_GE(k.Size, 4u) << k.What << ": the newest are kept";
  }
  // A violation line gives bmRequestType and bRequest, then wValue, wIndex and wLength as four hex
  // digits each, then the reason.
  EXPECT_EQ(dev.Violations().back(), "40 55 wValue 0000 wIndex 0000 wLength 0000: unknown vendor request");
  EXPECT_EQ(dev.Model().ViolationCount(), kRounds) << "the faulted requests never reached the chip";
  EXPECT_EQ(frames.RefusalCount(), kRounds);
  // The last command was (200 - 1) & 0x7F = 71.
  EXPECT_EQ(chip.Commands().back(), (kRounds - 1) & 0x7F);
  // Each round adds one 60-byte frame and none is read, so the FIFO stays at kFifoFrames and every
  // later frame counts as an overrun.
  EXPECT_EQ(frames.FramesWaiting(), model::AdapterFrames::kFifoFrames);
  EXPECT_EQ(frames.Overruns(), kRounds - model::AdapterFrames::kFifoFrames);
  // Every planted fault was spent and left the list.
  EXPECT_EQ(dev.PlantedFaults(), 0u);
}

// Batch damage is a test aid in front of the chip: it hits the next batch that leaves whole, never a
// batch the chip splits across transfers, and never a queued answer.
TEST(AdapterModel, BatchDamageHitsOnlyAWholeBatchAndQueuedAnswersComeFirst) {
  TestAdapter dev;
  // Receive control 0x0288, so the frame below, addressed to the station, is taken in.
  Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02});
  // A 1000-byte frame whose first six bytes, the destination, are the station address.
  const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> f(1000, 0x5A);
    std::copy(model::AdapterChip::kDefaultStationAddress.begin(), model::AdapterChip::kDefaultStationAddress.end(),
              f.begin());
    return f;
  }();
  // The batch the chip sends for this frame alone, undamaged.
  const std::vector<uint8_t> clean = model::AdapterFrames::BuildBatch({frame});
  // Reads bulk-in into Room bytes, expects Ok and trims to what arrived.
  auto read = [&dev](size_t Room) {
    std::vector<uint8_t> data(Room);
    size_t length = Room;
    EXPECT_EQ(dev.Bulk(AdapterUsbDevice::kBulkInEndpoint, data.data(), length), UsbResult::Ok);
    data.resize(length);
    return data;
  };
  dev.FaultNextBatch({model::BatchFaultKind::BadMarker, 0});
  dev.QueueBulkIn({1, 2, 3});
  // A transfer limit of 512 splits the chip's batch over the two reads below, so the planted fault
  // must pass it by.
  dev.Frames().SetTransferLimit(512);
  ASSERT_TRUE(dev.FrameIn(frame));
  EXPECT_EQ(read(8192), (std::vector<uint8_t>{1, 2, 3})) << "the queued answer comes before the chip's batch";
  std::vector<uint8_t> split = read(8192);
  const std::vector<uint8_t> rest = read(8192);
  split.insert(split.end(), rest.begin(), rest.end());
  EXPECT_EQ(split, clean) << "a split batch is left whole";
  // With limit 0 the batch leaves in one transfer, so this one takes the BadMarker fault.
  dev.Frames().SetTransferLimit(0);
  ASSERT_TRUE(dev.FrameIn(frame));
  std::vector<uint8_t> damaged = read(8192);
  ASSERT_EQ(damaged.size(), clean.size());
  // BadMarker sets byte 1 of the batch to 0xEF and leaves every other byte.
  EXPECT_EQ(damaged[1], 0xEF);
  damaged[1] = clean[1];
  EXPECT_EQ(damaged, clean) << "only the marker is damaged";
  ASSERT_TRUE(dev.FrameIn(frame));
  EXPECT_EQ(read(8192), clean) << "the fault is spent";
  // A queued answer larger than the host's buffer is babble, not an overrun of the buffer.
  dev.QueueBulkIn(std::vector<uint8_t>(9, 0x11));
  uint8_t small[8] = {};
  size_t length = sizeof small;
  EXPECT_EQ(dev.Bulk(AdapterUsbDevice::kBulkInEndpoint, small, length), UsbResult::Babble);
  // The answer is refused whole: the reported length is 0.
  EXPECT_EQ(length, 0u);
}
