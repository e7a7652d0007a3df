// Stop: with the children, without children, with a listed handle that is no child of the driver,
// and with a child whose interfaces cannot be removed.
#include <cstring>

#include "TarnFixture.h"

namespace tarn {
namespace {

TEST_F(TarnTest, StopWithTheChildThenWithoutChildrenReleasesEverything) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  Load();
  mUsb = &Plug(mAdapter);
  const PoolLevel idle = Pool(Vp());
  ASSERT_EQ(Vp().ConnectController(mUsb->Handle()), EFI_SUCCESS);
  EFI_HANDLE child = Children().at(0);
  const EFI_HANDLE usb = mUsb->Handle();
  mAdapter.ClearLog();

  EFI_HANDLE children[] = {child};
  EXPECT_EQ(Binding()->Stop(Binding(), usb, 1, children), EFI_SUCCESS);
  EXPECT_FALSE(Vp().Handles().IsHandle(child));
  EXPECT_EQ(Pool(Vp()), idle) << "record, buffers or device path left";
  // The parent stays opened by driver until the call without children.
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER, usb), 1u);
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiDevicePathProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER, usb), 1u);
  EXPECT_EQ(DriverOpens().size(), 2u) << testing::PrintToString(DriverOpens());

  EXPECT_EQ(Binding()->Stop(Binding(), usb, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
  EXPECT_TRUE(mAdapter.VendorLog().empty()) << "Stop wrote to the adapter";

  // Without children and without any of the driver's opens: nothing to do, success.
  EXPECT_EQ(Binding()->Stop(Binding(), usb, 0, nullptr), EFI_SUCCESS);
  vp::UsbIoDevice &stranger = Plug(NewAdapter(0x1234, 0x5678), 2);
  EXPECT_EQ(Binding()->Stop(Binding(), stranger.Handle(), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pool(Vp()), idle);
}

TEST_F(TarnTest, StopWithAListedHandleThatCarriesNoSimpleNetworkReportsADeviceError) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  EFI_HANDLE child = Bind();
  ASSERT_NE(child, nullptr);
  EFI_HANDLE notAChild = OtherDriver();
  const EFI_HANDLE usb = mUsb->Handle();

  EFI_HANDLE children[] = {child, notAChild};
  EXPECT_EQ(Binding()->Stop(Binding(), usb, 2, children), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Vp().Handles().IsHandle(child)) << "the first child was not torn down";
  EXPECT_TRUE(Vp().Handles().IsHandle(notAChild));
  EXPECT_EQ(Vp().Memory().LiveCount(EfiRuntimeServicesData), 0u);

  // The same with the stranger first: the real child after it is still stopped.
  EXPECT_EQ(Binding()->Stop(Binding(), usb, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Vp().ConnectController(usb), EFI_SUCCESS);
  child = Children().at(0);
  EFI_HANDLE reversed[] = {notAChild, child};
  EXPECT_EQ(Binding()->Stop(Binding(), usb, 2, reversed), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(Vp().DisconnectController(usb), EFI_SUCCESS);
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
}

TEST_F(TarnTest, AChildWhoseInterfacesCannotBeRemovedStaysAsItWas) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  EFI_HANDLE child = Bind();
  ASSERT_NE(child, nullptr);
  USB_NIC_DEVICE *dev = Record(child);
  const USB_NIC_DEVICE copy = *dev;
  const EFI_HANDLE usb = mUsb->Handle();
  const PoolLevel bound = Pool(Vp());
  auto failNextUninstall = [&] {
    Vp().Faults().FailNth("UninstallMultipleProtocolInterfaces",
                          Vp().Faults().Count("UninstallMultipleProtocolInterfaces") + 1, EFI_ACCESS_DENIED);
  };
  auto expectChildAsItWas = [&] {
    ASSERT_EQ(Children(), std::vector<EFI_HANDLE>{child});
    EXPECT_EQ(Record(child), dev);
    EXPECT_EQ(std::memcmp(dev, &copy, sizeof copy), 0) << "the record changed";
    EXPECT_EQ(Vp().Handles().Interface(child, gEfiSimpleNetworkProtocolGuid), &dev->SimpleNetwork);
    EXPECT_EQ(Vp().Handles().Interface(child, gEfiDevicePathProtocolGuid), dev->DevicePath);
    EXPECT_EQ(Pool(Vp()), bound);
    EXPECT_EQ(CountOpens(Vp(), usb, gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, child), 1u)
        << "the open on behalf of the child was not restored";
  };

  // Directly: Stop reports the child that stayed, and the parent stays opened by driver.
  const auto opens = HoldingOpens();
  failNextUninstall();
  EFI_HANDLE children[] = {child};
  EXPECT_EQ(vp::StatusName(Binding()->Stop(Binding(), usb, 1, children)), vp::StatusName(EFI_DEVICE_ERROR));
  expectChildAsItWas();
  EXPECT_EQ(HoldingOpens(), opens);

  // Through DisconnectController: the child again stays as it was, and as Stop reported it, the
  // firmware does not go on to release the parent under the live child (the core then reports that it
  // stopped nothing).
  failNextUninstall();
  EXPECT_EQ(vp::StatusName(Vp().DisconnectController(usb)), vp::StatusName(EFI_NOT_FOUND));
  expectChildAsItWas();
  EXPECT_EQ(HoldingOpens(), opens);
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER, usb), 1u);

  // Unload still finds the child by its record and takes it down completely.
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
}

}  // namespace
}  // namespace tarn
