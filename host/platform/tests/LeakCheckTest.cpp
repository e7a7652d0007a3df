// The default leak check at tear-down: what it reports a driver left behind, and what it lets stay.
#include <gtest/gtest.h>

#include <functional>

#include "TestDriver.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/PlatformTest.h"

namespace {

// A protocol GUID the cases use for interfaces and notifications that the test driver does not
// install.
EFI_GUID gOtherProtocolGuid = {0x3C2F5E11, 0x7A0B, 0x4D8E, {0x91, 0x5C, 0x2E, 0x6A, 0x0D, 0x44, 0x18, 0xB7}};

// CreateEvent with EVT_NOTIFY_SIGNAL requires a notify function, so the cases pass this one, which
// does nothing.
VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

class LeakCheckTest : public vp::PlatformTest {
 protected:
  // The test driver's state is reset before the platform is set up, and gSelf lets the static
  // Check reach this fixture.
  void SetUp() override {
    ResetTestDriver();
    PlatformTest::SetUp();
    gSelf = this;
  }
  // A fresh platform with the test driver loaded and bound to one controller; returns the image.
  EFI_HANDLE Boot() {
    // The old platform is destroyed before the new one is built, so each call starts from an empty
    // platform; the driver state is reset after that.
    mPlatform.reset();
    mPlatform = std::make_unique<vp::Platform>();
    ResetTestDriver();
    // Static so the interface pointer installed on the controller stays valid after Boot returns.
    static int bus;
    mController = nullptr;
    // A null handle makes InstallProtocolInterface create the controller handle, which
    // ConnectController below binds the test driver to.
    Vp().Handles().InstallProtocolInterface(&mController, &gTestBusProtocolGuid, EFI_NATIVE_INTERFACE, &bus);
    const vp::ImageResult image = StartModule();
    EXPECT_EQ(image.Status, EFI_SUCCESS);
    EXPECT_EQ(Vp().ConnectController(mController), EFI_SUCCESS);
    return image.Handle;
  }
  // EXPECT_NONFATAL_FAILURE takes no members: the check through a static.
  static bool Check() { return gSelf->CheckDriverLeaks(); }
  static LeakCheckTest *gSelf;
  EFI_HANDLE mController = nullptr;
};
LeakCheckTest *LeakCheckTest::gSelf = nullptr;

TEST_F(LeakCheckTest, WhatADriverLeavesBehindIsReportedByKind) {
  struct Case {
    const char *What;
    std::function<void(vp::Platform &, EFI_HANDLE Image)> Leave;
    const char *Report;
  };
  // Each case boots a fresh platform, leaves one resource behind, and expects the leak report to
  // contain the given text.
  const Case cases[] = {
      {"pool",
       [](vp::Platform &P, EFI_HANDLE) {
         void *block = nullptr;
         P.BootServices()->AllocatePool(EfiRuntimeServicesData, 24, &block);
       },
       "EfiRuntimeServicesData pool block of 24 bytes"},
      {"pages",
       [](vp::Platform &P, EFI_HANDLE) {
         EFI_PHYSICAL_ADDRESS pages = 0;
         // Two pages of 4096 bytes, reported as 8192 bytes.
         P.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages);
       },
       "EfiBootServicesData pages of 8192 bytes"},
      {"event",
       [](vp::Platform &P, EFI_HANDLE) {
         EFI_EVENT event = nullptr;
         // EVT_NOTIFY_SIGNAL is 0x200, the type the report shows.
         P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &event);
       },
       "open event (type 0x200"},
      {"protocol notification",
       [](vp::Platform &P, EFI_HANDLE) {
         EFI_EVENT event = nullptr;
         void *registration = nullptr;
         P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &event);
         // The event stays open as well; the case matches only the text for the notification
         // registration.
         P.BootServices()->RegisterProtocolNotify(&gOtherProtocolGuid, event, &registration);
       },
       "protocol notification for"},
      {"installed interface",
       [](vp::Platform &P, EFI_HANDLE) {
         static int interface;
         EFI_HANDLE handle = nullptr;
         P.BootServices()->InstallProtocolInterface(&handle, &gOtherProtocolGuid, EFI_NATIVE_INTERFACE, &interface);
       },
       "installed on"},
      {"open that Unload left",
       [](vp::Platform &P, EFI_HANDLE Image) {
         static int interface;
         EFI_HANDLE handle = nullptr;
         // The interface goes into the handle database directly and only the open below uses the
         // image as agent, so the report names the BY_DRIVER open still held once the check has
         // unloaded the driver.
         P.Handles().InstallProtocolInterface(&handle, &gOtherProtocolGuid, EFI_NATIVE_INTERFACE, &interface);
         void *got = nullptr;
         P.BootServices()->OpenProtocol(handle, &gOtherProtocolGuid, &got, Image, handle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
       },
       "left by Unload"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    const EFI_HANDLE image = Boot();
    c.Leave(Vp(), image);
    // Check must fail non-fatally with a message containing c.Report; a passing check fails the
    // test.
    EXPECT_NONFATAL_FAILURE(Check(), c.Report);
  }
  // Every leak was already reported inside EXPECT_NONFATAL_FAILURE, so tear-down skips its own
  // check.
  SkipLeakCheck("every case's leak was checked above");
}

TEST_F(LeakCheckTest, ABoundDriverThatUnloadsCleanlyAndWhatWasThereBeforeItPass) {
  // The platform's own block from before the module started stays; the bound driver is unloaded by the
  // check and takes its child, opens and binding with it.
  mPlatform.reset();
  mPlatform = std::make_unique<vp::Platform>();
  void *before = nullptr;
  ASSERT_EQ(Vp().BootServices()->AllocatePool(EfiBootServicesData, 16, &before), EFI_SUCCESS);
  ResetTestDriver();
  static int bus;
  EFI_HANDLE controller = nullptr;
  Vp().Handles().InstallProtocolInterface(&controller, &gTestBusProtocolGuid, EFI_NATIVE_INTERFACE, &bus);
  const vp::ImageResult image = StartModule();
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  // The driver made at least one child handle, which the check must remove.
  ASSERT_FALSE(Vp().Handles().HandlesWith(gTestChildProtocolGuid).empty());
  // CheckDriverLeaks unloads the driver and returns true when nothing of it is left.
  EXPECT_TRUE(CheckDriverLeaks());
  EXPECT_EQ(Vp().LoadedImage(image.Handle), nullptr);
  EXPECT_TRUE(Vp().Handles().HandlesWith(gTestChildProtocolGuid).empty());
  // The block allocated before StartModule is still live after the check.
  EXPECT_TRUE(Vp().Memory().IsLive(before));
}

TEST_F(LeakCheckTest, ADriverThatRefusesToUnloadIsReported) {
  Boot();
  // Makes the driver's Unload return EFI_ACCESS_DENIED, which the check reports by status name.
  gTestUnloadStatus = EFI_ACCESS_DENIED;
  EXPECT_NONFATAL_FAILURE(Check(), "refused to unload at tear-down (EFI_ACCESS_DENIED)");
  SkipLeakCheck("the refusal was the point of the test");
}

}  // namespace
