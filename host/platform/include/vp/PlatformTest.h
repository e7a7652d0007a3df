// GoogleTest fixture: a fresh Platform per test, current for the test's duration.
//
//   class TarnTest : public vp::PlatformTest {};
//   TEST_F(TarnTest, Loads) {
//     ExpectNoLeaksAtTearDown({EfiRuntimeServicesData});
//     ASSERT_EQ(StartModule().Status, EFI_SUCCESS);
//     ...
//   }
//
// TearDown checks for leaks (unless the test already failed or called SkipLeakCheck with its reason):
// the blocks of the types given to ExpectNoLeaksAtTearDown, then what the drivers hold (CheckDriverLeaks).
// It appends the simulated firmware time to $VP_FIRMWARE_TIME_FILE when set.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "vp/Leaks.h"
#include "vp/PlatformCore.h"

namespace vp {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Platform &Vp() { return *mPlatform; }
  // Starts the module linked into the test executable (Platform::StartModule).
  ImageResult StartModule(const ImageOptions &Options = {}) { return mPlatform->StartModule(Options); }
  // At TearDown, no pool or page block of these types (every type when empty) may be live.
  void ExpectNoLeaksAtTearDown(std::initializer_list<EFI_MEMORY_TYPE> Types = {});
  // At TearDown, no SMRAM pool block may be live.
  void ExpectNoSmramLeaksAtTearDown() { mCheckSmram = true; }
  // Turns the default check at TearDown off for this test; Reason (required) says why and is recorded
  // with the test's result.
  void SkipLeakCheck(const std::string &Reason);
  // Everything the drivers hold now is theirs for as long as they stay loaded (for example the copies of
  // the memory maps that an SMM library takes at the end of DXE); the check at TearDown still fails for
  // what they acquire after this call. Reason (required) says why.
  void AllowHeldForLife(const std::string &Reason);
  // The boot phase's last events as the SMM core passes them on to SMM drivers: the end of DXE (MdePkg's
  // SmmMemLib then copies the memory maps into SMRAM, kept for SMM's life: AllowHeldForLife), and SMM
  // locked.
  void SignalSmmEndOfDxe();
  void SignalSmmReadyToLock();
  // The default check, also callable from a test: unloads every module image that is still loaded and has
  // an Unload function (fault rules cleared first; not after ExitBootServices), then fails the test for
  // everything the drivers hold (Platform::DriverHoldings) that they did not hold before the first module
  // start, allowing what a module's entry acquired while that module stays loaded. Returns TRUE when
  // nothing was left.
  bool CheckDriverLeaks();

  std::unique_ptr<Platform> mPlatform;

 private:
  bool mCheckLeaks = false;
  std::vector<EFI_MEMORY_TYPE> mLeakTypes;
  bool mCheckSmram = false;
  std::string mSkipLeakReason;
  std::unique_ptr<Holdings> mHeldForLife;
};

}  // namespace vp
