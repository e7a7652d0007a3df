// Supported and Start through the platform's ConnectController and DisconnectController, and the
// record, child and device path Start leaves.
#include <cstring>

#include "TarnFixture.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

using model::AdapterUsbDevice;

// Each case plugs a fresh adapter and leaves it bound when supported, so counts accumulate: the
// number of adapters bound so far sets the expected children and opens.
TEST_F(TarnTest, SupportedAcceptsExactlyTheFamilysTwoProducts) {
  struct Case {
    uint16_t Vendor, Product;
    bool Supported;
  };
  // The rejected cases sit one below and one above the accepted products, zero each field in turn,
  // and swap vendor and product. Only the vendor paired with one of the two product ids passes.
  const Case cases[] = {
      {USB_NIC_VENDOR_ID, USB_NIC_PRODUCT_ID, true},
      {USB_NIC_VENDOR_ID, USB_NIC_PRODUCT_ID_2, true},
      {USB_NIC_VENDOR_ID, USB_NIC_PRODUCT_ID_2 + 1, false},
      {USB_NIC_VENDOR_ID, USB_NIC_PRODUCT_ID - 1, false},
      {USB_NIC_VENDOR_ID, 0x0000, false},
      {USB_NIC_VENDOR_ID + 1, USB_NIC_PRODUCT_ID, false},
      {0x0000, USB_NIC_PRODUCT_ID_2, false},
      {USB_NIC_PRODUCT_ID, USB_NIC_VENDOR_ID, false},
  };
  Load();
  uint8_t port = 1;
  size_t bound = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "vendor 0x" << c.Vendor << " product 0x" << c.Product);
    // Ports count up from 1, so earlier adapters stay plugged and, if supported, stay bound while
    // later cases run.
    vp::UsbIoDevice &usb = Plug(NewAdapter(c.Product, c.Vendor), port++);

    // Supported is called directly through the binding with no remaining device path.
    EXPECT_EQ(Binding()->Supported(Binding(), usb.Handle(), nullptr), c.Supported ? EFI_SUCCESS : EFI_UNSUPPORTED);
    // Each bound adapter holds three opens, as the child test below shows, so any surplus here is
    // an open Supported failed to close. Example: after the two supported cases, bound is 2 and
    // six opens are expected.
    EXPECT_TRUE(DriverOpens().size() == bound * 3) << "USB I/O left open by Supported";

    // ConnectController reports EFI_NOT_FOUND when no driver started on the handle.
    EXPECT_EQ(Vp().ConnectController(usb.Handle()), c.Supported ? EFI_SUCCESS : EFI_NOT_FOUND);
    // The bool adds as 0 or 1.
    bound += c.Supported;
    EXPECT_EQ(Children().size(), bound);
    // Only a supported adapter ends with this image holding its USB I/O by driver, and it holds it
    // exactly once.
    EXPECT_EQ(CountOpens(Vp(), usb.Handle(), gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER),
              c.Supported ? 1u : 0u);
  }
}

// The adapter carries its own maker's identity; the driver's list must name both of its products.
TEST_F(TarnTest, TheDriversListHoldsTheAdapterFamilysOwnIdentity) {
  Load();
  for (uint16_t product : {AdapterUsbDevice::kProductId, AdapterUsbDevice::kProductId2}) {
    SCOPED_TRACE(product);
    // The port is taken from the low four bits of the product id.
    vp::UsbIoDevice &usb = Plug(NewAdapter(product, AdapterUsbDevice::kVendorId), static_cast<uint8_t>(product & 0x0F));
    // Comparing status names makes a failure print the name rather than a raw number.
    EXPECT_EQ(vp::StatusName(Binding()->Supported(Binding(), usb.Handle(), nullptr)), vp::StatusName(EFI_SUCCESS));
  }
}

TEST_F(TarnTest, SupportedRefusesAnUnreadableDescriptorAndClosesUsbIo) {
  Load();
  vp::UsbIoDevice &usb = Plug(mAdapter);
  // Count gives the calls made so far. Failing call Count+1 therefore hits only the descriptor
  // read inside this one Supported.
  Vp().Faults().FailNth("UsbGetDeviceDescriptor", Vp().Faults().Count("UsbGetDeviceDescriptor") + 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Binding()->Supported(Binding(), usb.Handle(), nullptr), EFI_UNSUPPORTED);
  // No open is left, so Supported closed USB I/O on its failure path.
  EXPECT_TRUE(DriverOpens().empty());
  EXPECT_EQ(Vp().ConnectController(usb.Handle()), EFI_SUCCESS);  // the fault was for one call only
}

TEST_F(TarnTest, UsbIoOpenedByADriverGivesTheOpenStatusUnchanged) {
  // At teardown both pool types must be back at their starting level, which depends on the unbind
  // and the close at the end of this test.
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  Load();
  // Another driver owns the first adapter.
  vp::UsbIoDevice &usb = Plug(mAdapter);
  EFI_HANDLE other = OtherDriver();
  void *interface = nullptr;
  // Another agent's open by driver makes this driver's own open by driver fail with
  // EFI_ACCESS_DENIED, and Supported and Start return that status unchanged.
  ASSERT_EQ(Vp().Handles().OpenProtocol(usb.Handle(), &gEfiUsbIoProtocolGuid, &interface, other, usb.Handle(),
                                        EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // The level is taken after the foreign open, so anything Start allocates and keeps on its
  // refused path shows up.
  const PoolLevel before = Pool(Vp());
  EXPECT_EQ(Binding()->Supported(Binding(), usb.Handle(), nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Binding()->Start(Binding(), usb.Handle(), nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Pool(Vp()), before);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(DriverOpens().empty());

  // This driver owns the second one already.
  vp::UsbIoDevice &second = Plug(NewAdapter(USB_NIC_PRODUCT_ID_2), 2);
  ASSERT_EQ(Vp().ConnectController(second.Handle()), EFI_SUCCESS);
  // The pool level and opens of the bound state, kept to show that a repeated Start changes
  // neither.
  const PoolLevel bound = Pool(Vp());
  const auto opens = DriverOpens();
  // The adapter is already open by this same driver, so the open yields EFI_ALREADY_STARTED, again
  // passed through.
  EXPECT_EQ(Binding()->Supported(Binding(), second.Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Binding()->Start(Binding(), second.Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Pool(Vp()), bound);
  EXPECT_EQ(Children().size(), 1u);
  EXPECT_EQ(DriverOpens(), opens);

  // Unbind and release the foreign open so the teardown leak check sees idle pools.
  EXPECT_EQ(Vp().DisconnectController(second.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Vp().Handles().CloseProtocol(usb.Handle(), &gEfiUsbIoProtocolGuid, other, usb.Handle()), EFI_SUCCESS);
}

TEST_F(TarnTest, StartBuildsTheRecordWithItsInitialValues) {
  const std::array<uint8_t, 6> address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The model is replaced before Bind so that Start reads this address and the second product id.
  mAdapter.Model() = AdapterUsbDevice(USB_NIC_PRODUCT_ID_2, USB_NIC_VENDOR_ID, address);
  EFI_HANDLE child = Bind();
  ASSERT_NE(child, nullptr);
  USB_NIC_DEVICE *dev = Record(child);
  ASSERT_NE(dev, nullptr);

  // The record is a single runtime-services-data block sized exactly to USB_NIC_DEVICE.
  const vp::Allocation *block = Vp().Memory().Find(dev);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Type, EfiRuntimeServicesData);
  EXPECT_EQ(block->Size, sizeof(USB_NIC_DEVICE));
  EXPECT_EQ(dev->Signature, SIGNATURE_32('K', 'E', 'L', 'P'));
  // Comparing the raw bytes ties SIGNATURE_32 to the four characters in the order they lie in
  // memory.
  EXPECT_EQ(std::memcmp(&dev->Signature, "KELP", 4), 0);
  EXPECT_EQ(dev->ChildHandle, child);
  EXPECT_EQ(dev->UsbIo, mUsb->Protocol());
  // PHY and link flags start at these fixed values before any link state is read.
  EXPECT_EQ(dev->PhyId, 3);
  EXPECT_FALSE(dev->Link100Mbps);
  EXPECT_TRUE(dev->Link1000Mbps);
  EXPECT_FALSE(dev->AutoNegComplete);
  EXPECT_TRUE(dev->FullDuplex);
  EXPECT_FALSE(dev->LinkUp);
  EXPECT_FALSE(dev->RxExclusiveMode);
  // Receive cursors and counters start empty, so no batch is in progress.
  EXPECT_EQ(dev->RxPacketsLeft, 0);
  EXPECT_EQ(dev->RxHeaderCursor, nullptr);
  EXPECT_EQ(dev->RxDataCursor, nullptr);
  EXPECT_EQ(dev->TxDoneCount, 0);
  EXPECT_EQ(dev->CurrentMediumMode, 0);
  EXPECT_EQ(dev->CurrentRxControl, 0);
  EXPECT_EQ(std::vector<uint8_t>(dev->MulticastHash, dev->MulticastHash + 8), std::vector<uint8_t>(8, 0));

  struct Buffer {
    const char *Name;
    void *Pointer;
    size_t Size;
  };
  // Each buffer is a separate runtime-services-data allocation of the listed size.
  for (const Buffer &b : {Buffer{"BulkInBuffer", dev->BulkInBuffer, 8192}, Buffer{"TxBuffer", dev->TxBuffer, 2056},
                          Buffer{"ReservedBuffer1", dev->ReservedBuffer1, 2056},
                          Buffer{"ReservedBuffer2", dev->ReservedBuffer2, 2056}}) {
    const vp::Allocation *a = Vp().Memory().Find(b.Pointer);
    ASSERT_NE(a, nullptr) << b.Name;
    EXPECT_EQ(a->Type, EfiRuntimeServicesData) << b.Name;
    EXPECT_EQ(a->Size, b.Size) << b.Name;
  }
  // Unlike the record and its buffers, the device path is boot-services data.
  const vp::Allocation *path = Vp().Memory().Find(dev->DevicePath);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->Type, EfiBootServicesData);

  // The Simple Network instance and its mode.
  const EFI_SIMPLE_NETWORK_PROTOCOL &snp = dev->SimpleNetwork;
  EXPECT_EQ(snp.Revision, 0x10000u);
  // Mode points into the record itself, so it is freed along with the record.
  EXPECT_EQ(snp.Mode, &dev->SimpleNetworkMode);
  // No event is created for WaitForPacket.
  EXPECT_EQ(snp.WaitForPacket, nullptr);
  // Each member points at the driver's own Snp function.
  EXPECT_EQ(snp.Start, &SnpStart);
  EXPECT_EQ(snp.Stop, &SnpStop);
  EXPECT_EQ(snp.Initialize, &SnpInitialize);
  EXPECT_EQ(snp.Reset, &SnpReset);
  EXPECT_EQ(snp.Shutdown, &SnpShutdown);
  EXPECT_EQ(snp.ReceiveFilters, &SnpReceiveFilters);
  EXPECT_EQ(snp.StationAddress, &SnpStationAddress);
  EXPECT_EQ(snp.Statistics, &SnpStatistics);
  EXPECT_EQ(snp.MCastIpToMac, &SnpMCastIpToMac);
  EXPECT_EQ(snp.NvData, &SnpNvData);
  EXPECT_EQ(snp.GetStatus, &SnpGetStatus);
  EXPECT_EQ(snp.Transmit, &SnpTransmit);
  EXPECT_EQ(snp.Receive, &SnpReceive);

  const EFI_SIMPLE_NETWORK_MODE &mode = dev->SimpleNetworkMode;
  EXPECT_EQ(mode.State, EfiSimpleNetworkStopped);
  // Sizes follow Ethernet: 6-byte addresses, a 14-byte media header and a 1500-byte payload limit.
  EXPECT_EQ(mode.HwAddressSize, 6u);
  EXPECT_EQ(mode.MediaHeaderSize, 14u);
  EXPECT_EQ(mode.MaxPacketSize, 1500u);
  EXPECT_EQ(mode.NvRamSize, 512u);
  EXPECT_EQ(mode.NvRamAccessSize, 2u);
  EXPECT_EQ(mode.ReceiveFilterMask, 0x1Fu);
  EXPECT_EQ(mode.ReceiveFilterSetting, 5u);
  EXPECT_EQ(mode.MaxMCastFilterCount, 8u);
  EXPECT_EQ(mode.MCastFilterCount, 0u);
  EXPECT_EQ(mode.IfType, 1);
  EXPECT_TRUE(mode.MacAddressChangeable);
  EXPECT_FALSE(mode.MultipleTxSupported);
  EXPECT_TRUE(mode.MediaPresentSupported);
  EXPECT_FALSE(mode.MediaPresent) << "no link seen yet";
  // Address fields are 32 bytes. Only the first six carry the station address, and the rest must
  // be zero.
  std::vector<uint8_t> expected(32, 0);
  std::copy(address.begin(), address.end(), expected.begin());
  EXPECT_EQ(std::vector<uint8_t>(mode.PermanentAddress.Addr, mode.PermanentAddress.Addr + 32), expected);
  EXPECT_EQ(std::vector<uint8_t>(mode.CurrentAddress.Addr, mode.CurrentAddress.Addr + 32), expected);
  std::vector<uint8_t> broadcast(32, 0);
  // Broadcast is six 0xFF bytes followed by zeros.
  std::fill(broadcast.begin(), broadcast.begin() + 6, 0xFF);
  EXPECT_EQ(std::vector<uint8_t>(mode.BroadcastAddress.Addr, mode.BroadcastAddress.Addr + 32), broadcast);
  // Only the first multicast filter slot is checked here, and it is empty.
  EXPECT_EQ(std::vector<uint8_t>(mode.MCastFilter[0].Addr, mode.MCastFilter[0].Addr + 32), std::vector<uint8_t>(32, 0));

  // Binding touches no register but the station address.
  const auto requests = mAdapter.VendorLog();
  // Exactly one vendor request reached the adapter during binding, compared as its raw eight setup
  // bytes.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].SetupBytes(), (std::array<uint8_t, 8>{0xC0, 0x01, 0x10, 0x00, 0x06, 0x00, 0x06, 0x00}));
  // The model recorded no chip reset and no protocol violation.
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), 0u);
  EXPECT_TRUE(mAdapter.Violations().empty());
}

TEST_F(TarnTest, StartPublishesTheChildWithItsThreeInterfacesAndTheMacPath) {
  EFI_HANDLE child = Bind();
  ASSERT_NE(child, nullptr);
  USB_NIC_DEVICE *dev = Record(child);
  ASSERT_NE(dev, nullptr);

  // The child carries three protocols, two of which are matched to members of the record.
  std::vector<EFI_GUID> protocols = Vp().Handles().Protocols(child);
  EXPECT_EQ(protocols.size(), 3u);
  EXPECT_EQ(Vp().Handles().Interface(child, gEfiSimpleNetworkProtocolGuid), &dev->SimpleNetwork);
  EXPECT_EQ(Vp().Handles().Interface(child, gEfiDevicePathProtocolGuid), dev->DevicePath);

  // Parent path, then the 37-byte MAC node, then the end node.
  const uint8_t *parent = reinterpret_cast<const uint8_t *>(mUsb->DevicePath());
  // GetDevicePathSize counts the 4-byte end node, so dropping the last four bytes keeps only the
  // parent's nodes.
  const size_t parentSize = GetDevicePathSize(mUsb->DevicePath());
  std::vector<uint8_t> expected(parent, parent + parentSize - 4);
  // The node length of 37 is 4 header bytes plus a 32-byte address field (6 address bytes and 26
  // zeros) plus 1 IfType byte.
  const uint8_t header[] = {0x03, 0x0B, 37, 0};
  expected.insert(expected.end(), header, header + 4);
  // This is the model chip's default station address, since no address was set before Bind.
  const auto &address = model::AdapterChip::kDefaultStationAddress;
  expected.insert(expected.end(), address.begin(), address.end());
  expected.insert(expected.end(), 26, 0);
  expected.push_back(1);  // IfType
  const uint8_t end[] = {0x7F, 0xFF, 0x04, 0x00};
  expected.insert(expected.end(), end, end + 4);
  const size_t childSize = GetDevicePathSize(dev->DevicePath);
  const uint8_t *path = reinterpret_cast<const uint8_t *>(dev->DevicePath);
  EXPECT_EQ(std::vector<uint8_t>(path, path + childSize), expected);

  // The parent's USB I/O and device path by driver, and USB I/O again on behalf of the child.
  const EFI_HANDLE usb = mUsb->Handle();
  // The trailing argument names the controller handle the open was made for.
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER, usb), 1u);
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiDevicePathProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER, usb), 1u);
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, child), 1u);
  // These three are every open this image holds.
  EXPECT_EQ(DriverOpens().size(), 3u) << testing::PrintToString(DriverOpens());
  // The child is the USB handle's only child, recorded through the open by child controller.
  EXPECT_EQ(Vp().Handles().Children(usb), std::vector<EFI_HANDLE>{child});
}

TEST_F(TarnTest, BindUnbindCyclesLeaveNothingBehind) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  Load();
  vp::UsbIoDevice &first = Plug(mAdapter, 1);
  // Its address ends in 2, which identifies its record in the check below.
  vp::UsbIoDevice &second = Plug(NewAdapter(USB_NIC_PRODUCT_ID_2, USB_NIC_VENDOR_ID, {0x02, 0, 0, 0, 0, 2}), 2);
  // The idle level is taken after plugging and before any bind, then compared at the end of each
  // round.
  const PoolLevel idle = Pool(Vp());

  // A second round shows that binding again works after a full unbind.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Vp().ConnectController(first.Handle()), EFI_SUCCESS);
    ASSERT_EQ(Vp().ConnectController(second.Handle()), EFI_SUCCESS);
    ASSERT_EQ(Children().size(), 2u);
    // Children()[1] is taken as the second adapter's child, which the address byte check confirms.
    EXPECT_NE(Record(Children()[0]), Record(Children()[1]));
    EXPECT_EQ(Record(Children()[1])->SimpleNetworkMode.CurrentAddress.Addr[5], 2);

    // Unbinding one adapter leaves the other as it was.
    EFI_HANDLE kept = Children()[1];
    EXPECT_EQ(Vp().DisconnectController(first.Handle()), EFI_SUCCESS);
    EXPECT_EQ(Children(), std::vector<EFI_HANDLE>{kept});
    // Only the kept adapter's three opens remain.
    EXPECT_EQ(OpensBy(Vp(), mImage).size(), 3u);
    EXPECT_EQ(Vp().DisconnectController(second.Handle()), EFI_SUCCESS);

    EXPECT_TRUE(Children().empty());
    EXPECT_TRUE(Vp().Handles().HandlesWith(gEfiSimpleNetworkProtocolGuid).empty());
    EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
    // Both unbinds together free every allocation the two binds made.
    EXPECT_EQ(Pool(Vp()), idle) << Describe(Pool(Vp())) << " live, " << Describe(idle) << " before";
  }
}

}  // namespace
}  // namespace tarn
