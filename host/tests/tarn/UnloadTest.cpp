// Unload through the platform's UnloadImage: every instance stopped, the binding and both names
// removed, the adapters free for any driver, and failures that keep the driver in place.
#include "TarnFixture.h"
#include "vp/Events.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

// True when the image handle still exists and carries at least one of the binding and the two
// component-name protocols. The IsHandle check comes first, so a handle removed by a successful
// unload counts as having none.
bool HasDriverProtocols(vp::Platform &P, EFI_HANDLE Image) {
  return P.Handles().IsHandle(Image) && (P.Handles().Has(Image, gEfiDriverBindingProtocolGuid) ||
                                         P.Handles().Has(Image, gEfiComponentNameProtocolGuid) ||
                                         P.Handles().Has(Image, gEfiComponentName2ProtocolGuid));
}

// True only when all three driver protocols are still on the image. A failed unload must leave the
// driver whole, not partly uninstalled, and this checks for that.
bool HasAllDriverProtocols(vp::Platform &P, EFI_HANDLE Image) {
  return P.Handles().IsHandle(Image) && P.Handles().Has(Image, gEfiDriverBindingProtocolGuid) &&
         P.Handles().Has(Image, gEfiComponentNameProtocolGuid) && P.Handles().Has(Image, gEfiComponentName2ProtocolGuid);
}

TEST_F(TarnTest, UnloadStopsEveryInstanceAndFreesTheAdapters) {
  // The leak check at teardown covers the two pool types the driver allocates from.
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  vp::UsbIoDevice &first = Plug(mAdapter, 1);
  vp::UsbIoDevice &second = Plug(NewAdapter(USB_NIC_PRODUCT_ID_2), 2);
  // Pool and open events are taken before Load. After the unload they must come back to exactly
  // these values, which covers the driver's own allocations and both children's records.
  const PoolLevel idle = Pool(Vp());
  const size_t events = Vp().Events().OpenEvents().size();
  Load();
  ASSERT_EQ(Vp().ConnectController(first.Handle()), EFI_SUCCESS);
  ASSERT_EQ(Vp().ConnectController(second.Handle()), EFI_SUCCESS);
  // One child per adapter. The second adapter carries the second product id, so both ids are bound
  // at once.
  ASSERT_EQ(Children().size(), 2u);

  // One UnloadImage call must stop both children before it removes the driver's protocols.
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(Vp().Handles().HandlesWith(gEfiSimpleNetworkProtocolGuid).empty());
  EXPECT_FALSE(HasDriverProtocols(Vp(), mImage));
  EXPECT_TRUE(Vp().Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
  EXPECT_TRUE(Vp().Handles().HandlesWith(gEfiComponentNameProtocolGuid).empty());
  EXPECT_TRUE(Vp().Handles().HandlesWith(gEfiComponentName2ProtocolGuid).empty());
  EXPECT_EQ(Pool(Vp()), idle) << Describe(Pool(Vp())) << " live, " << Describe(idle) << " before";
  // Neither adapter is still opened by the unloaded driver (by driver or on behalf of a child)...
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
  // ...so another driver can take them,
  EFI_HANDLE other = OtherDriver();
  // A BY_DRIVER open by another agent only succeeds if no driver still holds the USB I/O by
  // driver. It is closed at once so the later Load can bind this adapter again.
  void *usbIo = nullptr;
  EXPECT_EQ(Vp().Handles().OpenProtocol(first.Handle(), &gEfiUsbIoProtocolGuid, &usbIo, other, first.Handle(),
                                        EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(Vp().Handles().CloseProtocol(first.Handle(), &gEfiUsbIoProtocolGuid, other, first.Handle()), EFI_SUCCESS);
  // ...and the image's library events went with it: nothing calls into it at ExitBootServices.
  EXPECT_EQ(Vp().Events().OpenEvents().size(), events);

  // A new load binds both again.
  Load();
  // Reloading proves the unload left nothing behind that blocks binding, and a second unload must
  // again return the pool to its idle level.
  EXPECT_EQ(Vp().ConnectController(first.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Vp().ConnectController(second.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Children().size(), 2u);
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
  EXPECT_EQ(Pool(Vp()), idle);
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
}

TEST_F(TarnTest, UnloadWithNoAdapterBoundRemovesTheProtocols) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  Load();
  ASSERT_TRUE(HasAllDriverProtocols(Vp(), mImage));
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
  EXPECT_FALSE(HasDriverProtocols(Vp(), mImage));
}

// The disconnect has already stopped the only child, so the unload has no instance left to stop
// and must still remove the protocols.
TEST_F(TarnTest, UnloadAfterDisconnectFindsNothingToStop) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  ASSERT_NE(Bind(), nullptr);
  EXPECT_EQ(Vp().DisconnectController(mUsb->Handle()), EFI_SUCCESS);
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
  EXPECT_FALSE(HasDriverProtocols(Vp(), mImage));
  EXPECT_TRUE(DriverOpens().empty());
}

TEST_F(TarnTest, AFailingUnloadKeepsTheDriverInstalled) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  struct Case {
    const char *Service;
    // FailNth takes an absolute call number, so Nth is added to the calls made so far. For
    // example, with LocateHandle already called 5 times, Nth 2 arms call 7, the second one inside
    // this unload.
    uint64_t Nth;  // which call from the start of the Unload
    EFI_STATUS Status;
  };
  const Case cases[] = {
      {"LocateHandle", 1, EFI_DEVICE_ERROR},
      {"AllocatePool", 1, EFI_OUT_OF_RESOURCES},
      {"LocateHandle", 2, EFI_INVALID_PARAMETER},
      {"UninstallMultipleProtocolInterfaces", 1, EFI_ACCESS_DENIED},
  };
  Load();
  vp::UsbIoDevice &usb = Plug(mAdapter);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.Service) + " #" + std::to_string(c.Nth));
    // Each case ends with a disconnect, so the loop reconnects first and every case starts from
    // one bound child.
    ASSERT_EQ(Vp().ConnectController(usb.Handle()), EFI_SUCCESS);
    const PoolLevel bound = Pool(Vp());
    const auto opens = HoldingOpens();
    Vp().Faults().FailNth(c.Service, Vp().Faults().Count(c.Service) + c.Nth, c.Status);

    // The statuses are compared by name so that a mismatch prints readable values. The unload must
    // return the failed service's status unchanged.
    EXPECT_EQ(vp::StatusName(Vp().UnloadImage(mImage)), vp::StatusName(c.Status));
    EXPECT_TRUE(HasAllDriverProtocols(Vp(), mImage));
    EXPECT_EQ(Children().size(), 1u);
    // Nothing is released partway: the pool and the holding opens match their levels before the
    // unload.
    EXPECT_EQ(Pool(Vp()), bound);
    EXPECT_EQ(HoldingOpens(), opens);
    // Clearing the faults ensures no armed fault is left for the disconnect that follows.
    Vp().Faults().Clear();
    EXPECT_EQ(Vp().DisconnectController(usb.Handle()), EFI_SUCCESS);
    EXPECT_TRUE(DriverOpens().empty());
  }
  // With no fault armed and no child bound, the final unload succeeds and leaves nothing for the
  // leak check.
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
}

TEST_F(TarnTest, AnUnloadWhoseBindingCannotBeRemovedFailsAndKeepsTheImageWhole) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  const size_t idleEvents = Vp().Events().OpenEvents().size();
  Load();
  const size_t loadedEvents = Vp().Events().OpenEvents().size();
  ASSERT_GT(loadedEvents, idleEvents) << "the runtime library registers its events at load";
  // No adapter is bound here, so the first uninstall this unload makes is the one for the image's
  // own protocols.
  Vp().Faults().FailNth("UninstallMultipleProtocolInterfaces",
                        Vp().Faults().Count("UninstallMultipleProtocolInterfaces") + 1, EFI_ACCESS_DENIED);

  EXPECT_EQ(vp::StatusName(Vp().UnloadImage(mImage)), vp::StatusName(EFI_ACCESS_DENIED));
  EXPECT_TRUE(HasAllDriverProtocols(Vp(), mImage));
  EXPECT_EQ(Vp().Events().OpenEvents().size(), loadedEvents) << "the library destructors ran for a loaded image";
  // Still a working driver.
  vp::UsbIoDevice &usb = Plug(mAdapter);
  EXPECT_EQ(Vp().ConnectController(usb.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Children().size(), 1u);

  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
  EXPECT_FALSE(HasDriverProtocols(Vp(), mImage));
  // Only a successful unload releases the library events, bringing the count back to its level
  // before load.
  EXPECT_EQ(Vp().Events().OpenEvents().size(), idleEvents);
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
}

TEST_F(TarnTest, UnloadStopsAtTheFirstInstanceThatCannotBeStopped) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  Load();
  vp::UsbIoDevice &first = Plug(mAdapter, 1);
  vp::UsbIoDevice &second = Plug(NewAdapter(), 2);
  ASSERT_EQ(Vp().ConnectController(first.Handle()), EFI_SUCCESS);
  ASSERT_EQ(Vp().ConnectController(second.Handle()), EFI_SUCCESS);
  const std::vector<EFI_HANDLE> children = Children();
  // The first child's interfaces cannot be removed: the second one is not even tried.
  Vp().Faults().FailNth("UninstallMultipleProtocolInterfaces", Vp().Faults().Count("UninstallMultipleProtocolInterfaces") + 1,
                        EFI_ACCESS_DENIED);
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_ACCESS_DENIED);
  // The same child handles remain, in the same order, so the failure left both instances in place.
  EXPECT_EQ(Children(), children);
  EXPECT_TRUE(HasAllDriverProtocols(Vp(), mImage));
  // The next attempt takes both down.
  EXPECT_EQ(Vp().UnloadImage(mImage), EFI_SUCCESS);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(DriverOpens().empty()) << testing::PrintToString(DriverOpens());
}

}  // namespace
}  // namespace tarn
