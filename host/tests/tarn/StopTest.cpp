// Stop: with the children, without children, with a listed handle that is no child of the driver,
// and with a child whose interfaces cannot be removed.
#include <algorithm>
#include <cstring>

#include "TarnFixture.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/UsbIo.h"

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

// Stop without children tells its own children from adapters by the record under the driver's GUID: a
// handle carrying another driver's Simple Network is not taken for one of them.
TEST_F(TarnTest, StopWithoutChildrenLeavesAnotherDriversSimpleNetworkAlone) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  EFI_HANDLE child = Bind();
  ASSERT_NE(child, nullptr);
  // Another driver's instance, laid out so that mistaking it for a record reads zeros, not garbage.
  static USB_NIC_DEVICE lookalike;
  ZeroMem(&lookalike, sizeof lookalike);
  EFI_HANDLE foreign = nullptr;
  ASSERT_EQ(Vp().Handles().InstallProtocolInterface(&foreign, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    &lookalike.SimpleNetwork),
            EFI_SUCCESS);
  const PoolLevel bound = Pool(Vp());
  const auto opens = HoldingOpens();

  EXPECT_EQ(vp::StatusName(Binding()->Stop(Binding(), foreign, 0, nullptr)), vp::StatusName(EFI_SUCCESS));
  EXPECT_EQ(Vp().Handles().Interface(foreign, gEfiSimpleNetworkProtocolGuid), &lookalike.SimpleNetwork);
  EXPECT_EQ(Pool(Vp()), bound);
  EXPECT_EQ(HoldingOpens(), opens) << "the real adapter was touched";
  EXPECT_EQ(Children(), std::vector<EFI_HANDLE>{child});

  // Nor is a handle whose interface under the driver's GUID lacks the record's signature.
  EFI_HANDLE unsigned_ = nullptr;
  ASSERT_EQ(Vp().Handles().InstallProtocolInterface(&unsigned_, &kDriverGuid, EFI_NATIVE_INTERFACE, &lookalike),
            EFI_SUCCESS);
  EXPECT_EQ(vp::StatusName(Binding()->Stop(Binding(), unsigned_, 0, nullptr)), vp::StatusName(EFI_SUCCESS));
  EXPECT_EQ(Vp().Handles().Interface(unsigned_, kDriverGuid), &lookalike);
  EXPECT_EQ(Pool(Vp()), bound);
  EXPECT_EQ(HoldingOpens(), opens);
  EXPECT_EQ(Vp().Handles().UninstallProtocolInterface(unsigned_, &kDriverGuid, &lookalike), EFI_SUCCESS);

  // The driver's own child is still recognised and taken down whole.
  EXPECT_EQ(Binding()->Stop(Binding(), child, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
  EXPECT_EQ(Vp().Handles().UninstallProtocolInterface(foreign, &gEfiSimpleNetworkProtocolGuid, &lookalike.SimpleNetwork),
            EFI_SUCCESS);
}

// A network driver above the child: it holds the child's Simple Network by driver and lets go when the
// firmware asks it to stop, unless told to refuse.
struct Consumer {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  bool RefuseStop = false;
  std::vector<EFI_HANDLE> Held;

  static Consumer *Self(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<Consumer *>(This); }
  static EFI_STATUS Open(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
    VOID *snp = nullptr;
    return gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &snp, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    EFI_STATUS status = Open(This, Controller);
    if (!EFI_ERROR(status)) {
      gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
    }
    return status;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    EFI_STATUS status = Open(This, Controller);
    if (!EFI_ERROR(status)) {
      Self(This)->Held.push_back(Controller);
    }
    return status;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
    if (Self(This)->RefuseStop) {
      return EFI_DEVICE_ERROR;
    }
    auto &held = Self(This)->Held;
    held.erase(std::remove(held.begin(), held.end(), Controller), held.end());
    return gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
  }
};

TEST_F(TarnTest, DisconnectUnderANetworkDriverHoldingTheChild) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  Load();
  mUsb = &Plug(mAdapter);
  const EFI_HANDLE usb = mUsb->Handle();
  const PoolLevel idle = Pool(Vp());
  Consumer consumer;
  consumer.Binding = {Consumer::Supported, Consumer::Start, Consumer::Stop, 0x10, nullptr, nullptr};
  EFI_HANDLE consumerHandle = nullptr;
  ASSERT_EQ(Vp().Handles().InstallProtocolInterface(&consumerHandle, &gEfiDriverBindingProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &consumer.Binding),
            EFI_SUCCESS);
  consumer.Binding.ImageHandle = consumer.Binding.DriverBindingHandle = consumerHandle;
  auto connectBoth = [&] {
    ASSERT_EQ(vp::StatusName(Vp().ConnectController(usb)), vp::StatusName(EFI_SUCCESS));
    ASSERT_EQ(Children().size(), 1u);
    ASSERT_EQ(vp::StatusName(Vp().ConnectController(Children()[0])), vp::StatusName(EFI_SUCCESS));
    ASSERT_EQ(consumer.Held, Children());
  };
  auto expectAllReleased = [&] {
    EXPECT_TRUE(Children().empty());
    EXPECT_TRUE(consumer.Held.empty());
    EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
    EXPECT_EQ(Pool(Vp()), idle) << Describe(Pool(Vp()));
  };

  // Disconnect, reconnect, disconnect again: the network driver is stopped first each time.
  connectBoth();
  EXPECT_EQ(vp::StatusName(Vp().DisconnectController(usb)), vp::StatusName(EFI_SUCCESS));
  expectAllReleased();
  connectBoth();
  EXPECT_EQ(vp::StatusName(Vp().DisconnectController(usb)), vp::StatusName(EFI_SUCCESS));
  expectAllReleased();

  // A network driver that will not let go keeps the child alive, and with it the adapter held.
  connectBoth();
  const EFI_HANDLE child = Children()[0];
  consumer.RefuseStop = true;
  EXPECT_TRUE(EFI_ERROR(Vp().DisconnectController(usb)));
  EXPECT_EQ(Children(), std::vector<EFI_HANDLE>{child});
  EXPECT_EQ(consumer.Held, std::vector<EFI_HANDLE>{child});
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_DRIVER, usb), 1u)
      << "the adapter was released under a live child";
  EXPECT_EQ(CountOpens(Vp(), usb, gEfiUsbIoProtocolGuid, mImage, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, child), 1u);
  // Once it lets go, the same disconnect takes everything down, and the adapter binds again.
  consumer.RefuseStop = false;
  EXPECT_EQ(vp::StatusName(Vp().DisconnectController(usb)), vp::StatusName(EFI_SUCCESS));
  expectAllReleased();
  connectBoth();
  EXPECT_EQ(vp::StatusName(Vp().DisconnectController(usb)), vp::StatusName(EFI_SUCCESS));
  expectAllReleased();
  EXPECT_EQ(Vp().Handles().UninstallProtocolInterface(consumerHandle, &gEfiDriverBindingProtocolGuid,
                                                      &consumer.Binding),
            EFI_SUCCESS);
}

}  // namespace
}  // namespace tarn
