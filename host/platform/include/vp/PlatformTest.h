// GoogleTest fixture: a fresh Platform per test, current for the test's duration.
//
//   class TarnTest : public vp::PlatformTest {};
//   TEST_F(TarnTest, Loads) {
//     ExpectNoLeaksAtTearDown({EfiRuntimeServicesData});
//     ASSERT_EQ(StartModule().Status, EFI_SUCCESS);
//     ...
//   }
//
// TearDown checks the leak expectations (unless the test already failed) and appends the simulated
// firmware time to $VP_FIRMWARE_TIME_FILE when set.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "vp/Platform.h"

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

  std::unique_ptr<Platform> mPlatform;

 private:
  bool mCheckLeaks = false;
  std::vector<EFI_MEMORY_TYPE> mLeakTypes;
  bool mCheckSmram = false;
};

}  // namespace vp
