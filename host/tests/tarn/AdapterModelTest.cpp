// The adapter model on its own: vendor request decoding, malformed requests, planted faults, descriptors.
#include <gtest/gtest.h>

#include "adapter/AdapterUsbDevice.h"

using model::AdapterPhy;
using model::AdapterUsbDevice;
using model::UsbResult;
using model::UsbSetupPacket;

namespace {

struct Transfer {
  UsbResult Result;
  std::vector<uint8_t> Data;
};

Transfer Control(AdapterUsbDevice &Dev, uint8_t Type, uint8_t Request, uint16_t Value, uint16_t Index,
                 std::vector<uint8_t> Out = {}, uint16_t InLength = 0) {
  const bool in = (Type & 0x80) != 0;
  UsbSetupPacket setup{Type, Request, Value, Index, static_cast<uint16_t>(in ? InLength : Out.size())};
  std::vector<uint8_t> data = in ? std::vector<uint8_t>(InLength, 0xA5) : Out;
  size_t length = data.size();
  UsbResult r = Dev.Control(setup, data.data(), length);
  data.resize(length);
  return {r, data};
}

TEST(AdapterModel, MacRegisterFileReadsAndWrites) {
  AdapterUsbDevice dev;
  Transfer t = Control(dev, 0xC0, 0x01, 0x10, 6, {}, 6);
  ASSERT_EQ(t.Result, UsbResult::Ok);
  EXPECT_EQ(t.Data, std::vector<uint8_t>(model::AdapterChip::kDefaultStationAddress.begin(),
                                         model::AdapterChip::kDefaultStationAddress.end()));

  ASSERT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02}).Result, UsbResult::Ok);
  EXPECT_EQ(dev.Chip().Mac16(0x0B), 0x0288);
  EXPECT_EQ(Control(dev, 0xC0, 0x01, 0x0B, 2, {}, 2).Data, (std::vector<uint8_t>{0x88, 0x02}));
  EXPECT_TRUE(dev.Violations().empty());
  ASSERT_EQ(dev.VendorLog().size(), 3u);
  EXPECT_EQ(dev.VendorLog()[1].SetupBytes(), (std::array<uint8_t, 8>{0x40, 0x01, 0x0B, 0, 2, 0, 2, 0}));
}

TEST(AdapterModel, PhyIsReachedThroughItsIdOnly) {
  AdapterUsbDevice dev;
  dev.Chip().Phy().SetLink(true, AdapterPhy::Speed::Mbps1000, true);
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 17, {}, 2).Data, (std::vector<uint8_t>{0x00, 0xAC}));
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 1, {}, 2).Data[0] & 0x24, 0x24);  // link, auto-negotiation done
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 1, 17, {}, 2).Data, (std::vector<uint8_t>{0xFF, 0xFF}));

  ASSERT_EQ(Control(dev, 0x40, 0x02, 3, 0, {0x40, 0x13}).Result, UsbResult::Ok);
  ASSERT_EQ(dev.Chip().Phy().Writes().size(), 1u);
  EXPECT_EQ(dev.Chip().Phy().Writes()[0], (std::pair<uint8_t, uint16_t>{0, 0x1340}));
  EXPECT_EQ(dev.Chip().Phy().Read(0), 0x1140);  // restart bit reads back clear
  Control(dev, 0x40, 0x02, 5, 0, {0x00, 0x80});  // no PHY at id 5: lost
  EXPECT_EQ(dev.Chip().Phy().Writes().size(), 1u);

  dev.Chip().Phy().SetLink(false);
  EXPECT_EQ(Control(dev, 0xC0, 0x02, 3, 17, {}, 2).Data, (std::vector<uint8_t>{0, 0}));
}

TEST(AdapterModel, VendorCommandHasNoDataStage) {
  AdapterUsbDevice dev;
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Ok);
  EXPECT_EQ(dev.Chip().ResetCommands(), 1u);
  EXPECT_TRUE(dev.Violations().empty());
}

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

TEST(AdapterModel, PlantedFaultsHitTheChosenTransfersOnly) {
  AdapterUsbDevice dev;
  // The second write of MAC register 0x0B stalls, once; other requests pass.
  dev.FailControl({model::AdapterFaultKind::Stall}, {0x40, 0x01, 0x0B, -1}, 1, 1);
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x80, 0x02}).Result, UsbResult::Ok);
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x26, 2, {0x30, 0x00}).Result, UsbResult::Ok);
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02}).Result, UsbResult::Stall);
  EXPECT_EQ(dev.Chip().Mac16(0x0B), 0x0280);  // the stalled write never reached the chip
  EXPECT_EQ(Control(dev, 0x40, 0x01, 0x0B, 2, {0x88, 0x02}).Result, UsbResult::Ok);
  EXPECT_EQ(dev.Chip().Mac16(0x0B), 0x0288);

  // Timeouts on every command until cleared.
  dev.FailControl({model::AdapterFaultKind::Timeout}, {-1, 0x91, -1, -1}, 0, 0);
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Timeout);
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Timeout);
  EXPECT_EQ(dev.Chip().ResetCommands(), 0u);
  dev.ClearFaults();
  EXPECT_EQ(Control(dev, 0x40, 0x91, 0xFF, 0).Result, UsbResult::Ok);

  // Short data: an IN stage delivers fewer bytes, an OUT stage applies only what arrived.
  dev.FailControl({model::AdapterFaultKind::ShortData, 4});
  Transfer t = Control(dev, 0xC0, 0x01, 0x10, 6, {}, 6);
  EXPECT_EQ(t.Result, UsbResult::Ok);
  EXPECT_EQ(t.Data.size(), 4u);
  dev.FailControl({model::AdapterFaultKind::ShortData, 1});
  Control(dev, 0x40, 0x01, 0x22, 2, {0x37, 0x01});
  EXPECT_EQ(dev.Chip().Mac16(0x22), (model::AdapterChip::kPowerOnMediumMode & 0xFF00) | 0x37);

  int faulted = 0;
  for (const auto &r : dev.ControlLog()) faulted += r.Faulted;
  EXPECT_EQ(faulted, 5);
}

TEST(AdapterModel, DescriptorsCarryTheFamilyIdentifiers) {
  for (uint16_t product : {AdapterUsbDevice::kProductId, AdapterUsbDevice::kProductId2}) {
    AdapterUsbDevice dev(product);
    auto d = dev.DeviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[8] | d[9] << 8, AdapterUsbDevice::kVendorId);
    EXPECT_EQ(d[10] | d[11] << 8, product);
    auto c = dev.ConfigurationDescriptor();
    EXPECT_EQ(c.size(), static_cast<size_t>(c[2] | c[3] << 8));
    // Enumeration reads the same descriptors through GET_DESCRIPTOR.
    EXPECT_EQ(Control(dev, 0x80, 6, 0x0100, 0, {}, 18).Data, d);
    EXPECT_EQ(Control(dev, 0x80, 6, 0x0200, 0, {}, 9).Data, std::vector<uint8_t>(c.begin(), c.begin() + 9));
    EXPECT_EQ(Control(dev, 0x00, 9, 1, 0).Result, UsbResult::Ok);
    EXPECT_EQ(dev.Configuration(), 1);
    EXPECT_TRUE(dev.VendorLog().empty());
  }
}

}  // namespace
