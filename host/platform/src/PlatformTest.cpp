// The GoogleTest fixture.
#include "vp/PlatformTest.h"

namespace vp {

void PlatformTest::SetUp() { mPlatform = std::make_unique<Platform>(); }

void PlatformTest::TearDown() {
  if (mPlatform == nullptr) {
    return;
  }
  if (!HasFailure()) {
    if (mCheckLeaks) {
      if (mLeakTypes.empty()) {
        mPlatform->Memory().ExpectNoLeaks();
      }
      for (EFI_MEMORY_TYPE type : mLeakTypes) {
        mPlatform->Memory().ExpectNoLeaks({type});
      }
    }
    if (mCheckSmram) {
      mPlatform->Smm().Pool().ExpectNoLeaks();
    }
  }
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  mPlatform->AppendFirmwareTime(info ? std::string(info->test_suite_name()) + "." + info->name() : "test");
  mPlatform.reset();
}

void PlatformTest::ExpectNoLeaksAtTearDown(std::initializer_list<EFI_MEMORY_TYPE> Types) {
  mCheckLeaks = true;
  mLeakTypes.insert(mLeakTypes.end(), Types.begin(), Types.end());
}

}  // namespace vp
