// EFI_USB_IO_PROTOCOL on a device model: forwarding, result mapping, endpoint checks, the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "vp/CallLog.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/PlatformTest.h"
#include "vp/UsbIo.h"

namespace {

// A device with one bulk IN (0x82), one bulk OUT (0x03) and one interrupt IN (0x81) endpoint that
// answers each transfer with the next scripted result.
class ScriptedDevice : public model::UsbDevice {
 public:
  // One scripted reply: the result to return, plus IN data that is copied up to the caller's
  // length.
  struct Answer {
    model::UsbResult Result;
    std::vector<uint8_t> Data;  // IN data to deliver
  };
  // HandleCarriesUsbIoAndAUsbDevicePath expects IdVendor 0x1234 and IdProduct 0x5678 from these
  // bytes.
  std::vector<uint8_t> DeviceDescriptor() const override {
    return {18, 1, 0x00, 0x03, 0xFF, 0xFF, 0, 9, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
  }
  // The tests expect endpoint index 1 to be 0x82 and index 3 to be absent.
  std::vector<uint8_t> ConfigurationDescriptor() const override {
    return {9, 2, 39, 0, 1, 1, 0, 0x80, 50,
            9, 4, 0, 0, 3, 0xFF, 0xFF, 0, 0,
            7, 5, 0x81, 3, 8, 0, 11,
            7, 5, 0x82, 2, 0x00, 0x02, 0,
            7, 5, 0x03, 2, 0x00, 0x02, 0};
  }
  // Every setup packet is logged, including the SET_CONFIG sent during enumeration, so Controls[0]
  // shows the configuration being selected.
  model::UsbResult Control(const model::UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) override {
    Controls.push_back(Setup);
    if (Setup.Request == 0x06 && (Setup.Value >> 8) == 3) {  // strings
      // Index 0 of a string request answers with the language list and any other index with "ABC"
      // for any language, so the EFI_NOT_FOUND for 0x0407 does not come from this device.
      if ((Setup.Value & 0xFF) == 0) {
        const uint8_t languages[] = {4, 3, 0x09, 0x04};
        // Clamped to the caller's buffer, so a short request gets a prefix.
        Length = std::min<size_t>(Length, sizeof(languages));
        std::memcpy(Data, languages, Length);
        return model::UsbResult::Ok;
      }
      const uint8_t name[] = {8, 3, 'A', 0, 'B', 0, 'C', 0};
      Length = std::min<size_t>(Length, sizeof(name));
      std::memcpy(Data, name, Length);
      return model::UsbResult::Ok;
    }
    // All other control requests consume the script.
    return Next(Data, Length);
  }
  model::UsbResult Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) override {
    Endpoints.push_back(Endpoint);
    return Next(Data, Length);
  }
  model::UsbResult Interrupt(uint8_t Endpoint, uint8_t *Data, size_t &Length) override {
    Interrupts.push_back(Endpoint);
    return Next(Data, Length);
  }
  // With an empty script the transfer succeeds with Length unchanged, so an unscripted transfer
  // looks fully done.
  model::UsbResult Next(uint8_t *Data, size_t &Length) {
    if (Script.empty()) {
      return model::UsbResult::Ok;
    }
    Answer answer = Script.front();
    Script.pop_front();
    if (!answer.Data.empty()) {
      // A longer reply is truncated; a shorter one lowers Length, which is how a short read arises
      // (2 bytes into 4, or 3 into 64).
      Length = std::min(Length, answer.Data.size());
      std::memcpy(Data, answer.Data.data(), Length);
    }
    return answer.Result;
  }
  std::deque<Answer> Script;
  std::vector<model::UsbSetupPacket> Controls;
  // Bulk endpoints the device was called with, in order.
  std::vector<uint8_t> Endpoints;
  // Interrupt endpoints the device was called with, kept apart so the tests can tell the two kinds
  // apart.
  std::vector<uint8_t> Interrupts;
};

class UsbIoTest : public vp::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    vp::UsbOptions options;
    options.Name = "nic";
    options.Port = 2;
    // Enumeration selects the configuration before the test starts; port 2 appears in the device
    // path as USB(0x2,0x0).
    options.Enumerate = true;
    usb = &Vp().AddUsbDevice(device, options);
    io = static_cast<EFI_USB_IO_PROTOCOL *>(Vp().Handles().Interface(usb->Handle(), gEfiUsbIoProtocolGuid));
  }
  ScriptedDevice device;
  vp::UsbIoDevice *usb = nullptr;
  EFI_USB_IO_PROTOCOL *io = nullptr;
};

TEST_F(UsbIoTest, HandleCarriesUsbIoAndAUsbDevicePath) {
  ASSERT_NE(io, nullptr);
  auto *path = static_cast<uint8_t *>(Vp().Handles().Interface(usb->Handle(), gEfiDevicePathProtocolGuid));
  ASSERT_NE(path, nullptr);
  // PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)
  EXPECT_EQ(std::vector<uint8_t>(path + 18, path + 28),
            (std::vector<uint8_t>{3, 5, 6, 0, 2, 0, 0x7F, 0xFF, 4, 0}));
  // Enumeration selected the configuration.
  ASSERT_FALSE(device.Controls.empty());
  EXPECT_EQ(device.Controls[0].Request, USB_REQ_SET_CONFIG);
  EFI_USB_DEVICE_DESCRIPTOR descriptor;
  ASSERT_EQ(io->UsbGetDeviceDescriptor(io, &descriptor), EFI_SUCCESS);
  EXPECT_EQ(descriptor.IdVendor, 0x1234);
  EXPECT_EQ(descriptor.IdProduct, 0x5678);
  EFI_USB_ENDPOINT_DESCRIPTOR endpoint;
  ASSERT_EQ(io->UsbGetEndpointDescriptor(io, 1, &endpoint), EFI_SUCCESS);
  EXPECT_EQ(endpoint.EndpointAddress, 0x82);
  // Index 3 is past the last of the three endpoints.
  EXPECT_EQ(io->UsbGetEndpointDescriptor(io, 3, &endpoint), EFI_NOT_FOUND);
  CHAR16 *name = nullptr;
  ASSERT_EQ(io->UsbGetStringDescriptor(io, 0x0409, 2, &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(name)), u"ABC");
  // The string was allocated from boot-services pool, so the caller frees it.
  Vp().BootServices()->FreePool(name);
  EXPECT_EQ(io->UsbGetStringDescriptor(io, 0x0407, 2, &name), EFI_NOT_FOUND);
}

struct MappingCase {
  const char *Name;
  model::UsbResult Result;
  EFI_STATUS Status;
  UINT32 UsbStatus;
  // 500000000 for a timeout or NAK, which wait out the whole 500 ms; 0 otherwise.
  uint64_t TimeNs;  // clock advance for a 500 ms timeout
};

class UsbMapping : public UsbIoTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(UsbMapping, ControlAndBulkResultsMapLikeTheFirmwareUsbStack) {
  const MappingCase &c = GetParam();
  EFI_USB_DEVICE_REQUEST request = {0xC0, 0x01, 0x0010, 0x0002, 2};
  uint8_t data[2] = {};
  // Starting at 0xFFFF proves that the call wrote usbStatus.
  UINT32 usbStatus = 0xFFFF;
  // Exactly 2 bytes for the 2-byte request, so an Ok reply is not a short read.
  device.Script.push_back({c.Result, {0xAB, 0xCD}});
  const uint64_t before = Vp().NowNs();
  EXPECT_EQ(io->UsbControlTransfer(io, &request, EfiUsbDataIn, 500, data, sizeof(data), &usbStatus), c.Status);
  EXPECT_EQ(usbStatus, c.UsbStatus);
  EXPECT_EQ(Vp().NowNs() - before, c.TimeNs);

  // A 3-byte reply into 64 bytes is a short bulk read, which still succeeds when the result is Ok.
  device.Script.push_back({c.Result, {1, 2, 3}});
  uint8_t frame[64];
  UINTN length = sizeof(frame);
  usbStatus = 0xFFFF;
  EXPECT_EQ(io->UsbBulkTransfer(io, 0x82, frame, &length, 500, &usbStatus), c.Status);
  EXPECT_EQ(usbStatus, c.UsbStatus);

  const auto &transfers = usb->Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  // The 8-byte setup is little-endian: value 0x0010 becomes 0x10,0x00 and index 0x0002 and length
  // 2 become 0x02,0x00 each.
  EXPECT_EQ(transfers[0].SetupBytes(), (std::vector<uint8_t>{0xC0, 0x01, 0x10, 0x00, 0x02, 0x00, 0x02, 0x00}));
  EXPECT_EQ(transfers[0].Direction, EfiUsbDataIn);
  EXPECT_EQ(transfers[0].TimeoutMs, 500u);
  EXPECT_EQ(transfers[0].Status, c.Status);
  EXPECT_EQ(transfers[1].Endpoint, 0x82);
  // Requested is the caller's 64, not the bytes delivered.
  EXPECT_EQ(transfers[1].Requested, 64u);
}

INSTANTIATE_TEST_SUITE_P(Results, UsbMapping,
                         ::testing::Values(MappingCase{"Ok", model::UsbResult::Ok, EFI_SUCCESS, EFI_USB_NOERROR, 0},
                                           MappingCase{"Stall", model::UsbResult::Stall, EFI_DEVICE_ERROR,
                                                       EFI_USB_ERR_STALL, 0},
                                           MappingCase{"Babble", model::UsbResult::Babble, EFI_DEVICE_ERROR,
                                                       EFI_USB_ERR_BABBLE, 0},
                                           MappingCase{"Timeout", model::UsbResult::Timeout, EFI_TIMEOUT,
                                                       EFI_USB_ERR_TIMEOUT, 500000000},
                                           MappingCase{"Nak", model::UsbResult::Nak, EFI_TIMEOUT,
                                                       EFI_USB_ERR_TIMEOUT, 500000000}),
                         [](const ::testing::TestParamInfo<MappingCase> &Info) { return Info.param.Name; });

TEST_F(UsbIoTest, ShortControlReadIsADeviceErrorAndBulkReportsItsLength) {
  // 4 bytes are requested but the device delivers 2, so the control read fails even though the USB
  // status shows no error.
  EFI_USB_DEVICE_REQUEST request = {0xC0, 0x01, 0x0010, 0x0002, 4};
  uint8_t data[4] = {};
  UINT32 usbStatus = 0;
  device.Script.push_back({model::UsbResult::Ok, {0xAB, 0xCD}});
  EXPECT_EQ(io->UsbControlTransfer(io, &request, EfiUsbDataIn, 100, data, sizeof(data), &usbStatus),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(usbStatus, EFI_USB_NOERROR);

  device.Script.push_back({model::UsbResult::Ok, {1, 2, 3}});
  uint8_t frame[64] = {};
  UINTN length = sizeof(frame);
  EXPECT_EQ(io->UsbBulkTransfer(io, 0x82, frame, &length, 100, &usbStatus), EFI_SUCCESS);
  // A bulk read reports the 3 bytes delivered, and the record holds just those.
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(usb->Transfers().back().Data, (std::vector<uint8_t>{1, 2, 3}));

  uint8_t out[] = {9, 8, 7};
  length = sizeof(out);
  EXPECT_EQ(io->UsbBulkTransfer(io, 0x03, out, &length, 100, &usbStatus), EFI_SUCCESS);
  // For OUT, the record holds the bytes the caller sent; the empty script answers Ok.
  EXPECT_EQ(usb->Transfers().back().Data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(device.Endpoints, (std::vector<uint8_t>{0x82, 0x03}));
}

TEST_F(UsbIoTest, BulkOnANonBulkOrUnknownEndpointIsRefusedWithoutReachingTheDevice) {
  uint8_t frame[8];
  UINTN length = sizeof(frame);
  UINT32 usbStatus = 0;
  // 0x81 is the interrupt endpoint and 0x84 is not in the configuration; the null status pointer
  // below is refused the same way.
  EXPECT_EQ(io->UsbBulkTransfer(io, 0x81, frame, &length, 100, &usbStatus), EFI_INVALID_PARAMETER);  // interrupt
  EXPECT_EQ(io->UsbBulkTransfer(io, 0x84, frame, &length, 100, &usbStatus), EFI_INVALID_PARAMETER);  // absent
  EXPECT_EQ(io->UsbBulkTransfer(io, 0x82, frame, &length, 100, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(device.Endpoints.empty());
  // The synchronous interrupt transfer reaches the device's Interrupt, not Bulk.
  EXPECT_EQ(io->UsbSyncInterruptTransfer(io, 0x81, frame, &length, 100, &usbStatus), EFI_SUCCESS);
  EXPECT_TRUE(device.Endpoints.empty()) << "an interrupt endpoint is polled as its own kind";
  EXPECT_EQ(device.Interrupts, (std::vector<uint8_t>{0x81}));
}

TEST_F(UsbIoTest, CallsAboveTplCallbackFailTheTest) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  EFI_USB_DEVICE_REQUEST request = {0x40, 0x02, 0, 0, 0};
  UINT32 usbStatus = 0;
  // The call still runs at TPL_NOTIFY, but the platform reports a nonfatal failure.
  const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_NONFATAL_FAILURE(io->UsbControlTransfer(io, &request, EfiUsbNoData, 100, nullptr, 0, &usbStatus),
                          "USB I/O runs at TPL_CALLBACK");
  bs->RestoreTPL(old);
  bs->RestoreTPL(bs->RaiseTPL(TPL_CALLBACK));
  // The call log keeps the TPL each call was made at.
  EXPECT_EQ(Vp().Calls().Of("UsbControlTransfer").back().Tpl, (EFI_TPL)TPL_NOTIFY);
}

TEST_F(UsbIoTest, AFaultedTransferNeverReachesTheDevice) {
  // Only the second bulk transfer fails.
  Vp().Faults().FailNth("UsbBulkTransfer", 2, EFI_DEVICE_ERROR);
  uint8_t frame[8];
  UINT32 usbStatus = 0;
  for (int i = 0; i < 3; i++) {
    UINTN length = sizeof(frame);
    const EFI_STATUS status = io->UsbBulkTransfer(io, 0x82, frame, &length, 100, &usbStatus);
    EXPECT_EQ(status, i == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS);
  }
  // usbStatus comes from the third call, which succeeded.
  EXPECT_EQ(usbStatus, EFI_USB_NOERROR);
  // The faulted transfer never reached the device, yet it is still recorded.
  EXPECT_EQ(device.Endpoints.size(), 2u);
  ASSERT_EQ(usb->Transfers().size(), 3u);
  EXPECT_TRUE(usb->Transfers()[1].Faulted);
  EXPECT_EQ(usb->Transfers()[1].UsbStatus, EFI_USB_ERR_SYSTEM);
}

}  // namespace
