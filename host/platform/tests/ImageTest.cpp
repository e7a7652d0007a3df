// Image start through the module's real entry glue, the revision gate, removal on failure, unload.
#include <gtest/gtest.h>

#include "TestDriver.h"
#include "vp/CallLog.h"
#include "vp/Events.h"
#include "vp/HandleDatabase.h"
#include "vp/PlatformTest.h"

extern "C" {
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

namespace {

class ImageTest : public vp::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Runs after the platform is set up and before any module starts, so each test begins with the
    // test driver reset.
    ResetTestDriver();
  }
};

TEST_F(ImageTest, StartRunsConstructorsAndEntryAndLeavesTheImageResident) {
  // StartModule goes through the module's entry glue, so library constructors run before the
  // driver's entry.
  const vp::ImageResult image = StartModule({"test-driver"});
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  ASSERT_NE(image.Handle, nullptr);
  // The library constructors saw the platform's tables.
  EXPECT_EQ(gImageHandle, image.Handle);
  EXPECT_EQ(gST, Vp().SystemTable());
  EXPECT_EQ(gBS, Vp().BootServices());
  EXPECT_EQ(gRT, Vp().RuntimeServices());
  EXPECT_EQ(gDS, Vp().DxeServices());
  EXPECT_EQ(Vp().Handles().Interface(image.Handle, gEfiDriverBindingProtocolGuid), &gTestDriverBinding);
  EXPECT_EQ(gTestDriverBinding.DriverBindingHandle, image.Handle);
  EFI_LOADED_IMAGE_PROTOCOL *loaded = Vp().LoadedImage(image.Handle);
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->Unload, nullptr);  // the entry glue registered the module's unload
  // UefiRuntimeLib's constructor created its two events.
  EXPECT_EQ(Vp().Events().OpenEvents().size(), 2u);
}

TEST_F(ImageTest, OldSystemTableRevisionIsRefusedBeforeAnyConstructor) {
  // Lowering the revision below what the glue accepts makes the start fail at the gate.
  Vp().SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  const size_t handles = Vp().Handles().Count();
  const vp::ImageResult image = StartModule();
  EXPECT_EQ(image.Status, EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(image.Handle, nullptr);
  // No handle was added for the refused image.
  EXPECT_EQ(Vp().Handles().Count(), handles);
  EXPECT_TRUE(Vp().Calls().All().empty());  // not a single service call
}

TEST_F(ImageTest, FailingEntryRunsDestructorsAndRemovesTheImage) {
  // The driver entry returns this status, and the start reports it with a null handle.
  gTestEntryStatus = EFI_OUT_OF_RESOURCES;
  const size_t handles = Vp().Handles().Count();
  const vp::ImageResult image = StartModule();
  EXPECT_EQ(image.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(image.Handle, nullptr);
  EXPECT_EQ(Vp().Handles().Count(), handles);
  // UefiRuntimeLib's destructor closed the events its constructor created.
  EXPECT_TRUE(Vp().Events().OpenEvents().empty());
  // Two CloseEvent calls, one for each event the constructor created.
  EXPECT_EQ(Vp().Calls().Count("CloseEvent"), 2u);
}

TEST_F(ImageTest, UnloadCallsTheModuleUnloadAndRemovesTheImage) {
  const vp::ImageResult image = StartModule();
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  // UnloadImage calls the Unload that the entry glue registered, then removes the image's handle.
  EXPECT_EQ(Vp().UnloadImage(image.Handle), EFI_SUCCESS);
  EXPECT_FALSE(Vp().Handles().IsHandle(image.Handle));
  EXPECT_TRUE(Vp().Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
  EXPECT_TRUE(Vp().Events().OpenEvents().empty());  // destructors ran after a successful unload
}

// Installs no Unload function, so UnloadImage refuses this image and leaves its handle in place.
EFI_STATUS EFIAPI PlainEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

TEST_F(ImageTest, UnloadWithoutUnloadFunctionIsUnsupported) {
  const vp::ImageResult image = Vp().StartImage(PlainEntry, {"plain"});
  ASSERT_EQ(image.Status, EFI_SUCCESS);
  EXPECT_EQ(Vp().UnloadImage(image.Handle), EFI_UNSUPPORTED);
  EXPECT_TRUE(Vp().Handles().IsHandle(image.Handle));
}

int gJunk = 0;
EFI_STATUS EFIAPI LeavesJunk(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System) {
  // Starting from the image's own handle makes the install add to that handle instead of creating
  // a new one.
  EFI_HANDLE handle = Image;
  System->BootServices->InstallProtocolInterface(&handle, &gTestChildProtocolGuid, EFI_NATIVE_INTERFACE, &gJunk);
  return EFI_ABORTED;
}

TEST_F(ImageTest, FailingEntryLeavesWhatItInstalledOnItsHandle) {
  // The protocol on gJunk is left installed on purpose, so the leak check is skipped.
  SkipLeakCheck("what the failed entry leaves installed is what the test shows");
  const vp::ImageResult image = Vp().StartImage(LeavesJunk, {"junk"});
  EXPECT_EQ(image.Status, EFI_ABORTED);
  // The firmware only removes its own LoadedImage; what the entry installed stays.
  ASSERT_NE(image.Handle, nullptr);
  // The firmware removed LoadedImage, yet the handle lives on because the entry's protocol is
  // still installed on it.
  EXPECT_FALSE(Vp().Handles().Has(image.Handle, gEfiLoadedImageProtocolGuid));
  EXPECT_TRUE(Vp().Handles().Has(image.Handle, gTestChildProtocolGuid));
}

}  // namespace
