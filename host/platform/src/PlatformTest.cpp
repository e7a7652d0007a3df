// The GoogleTest fixture.
#include "vp/PlatformTest.h"

#include "vp/Platform.h"

extern "C" {
#include <Protocol/SmmEndOfDxe.h>
#include <Protocol/SmmReadyToLock.h>
}

namespace vp {

// Each test gets its own Platform here, and TearDown resets it, so nothing the drivers did carries
// over into the next test.
void PlatformTest::SetUp() { mPlatform = std::make_unique<Platform>(); }

void PlatformTest::TearDown() {
  // A null platform means SetUp never completed, so there is nothing to check or time.
  if (mPlatform == nullptr) {
    return;
  }
  // The leak checks run only while the test has no failure yet, so a test that already failed and
  // stopped early does not also report what its early exit left behind.
  if (!HasFailure()) {
    if (mCheckLeaks) {
      // If ExpectNoLeaksAtTearDown was called only with empty lists, the no-argument check runs
      // once. Otherwise there is one check per collected type, and a type requested twice is
      // checked twice.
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
    // The driver-holdings check is skipped only after SkipLeakCheck has stored a non-empty reason.
    if (mSkipLeakReason.empty()) {
      CheckDriverLeaks();
    }
  }
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The time is filed under "Suite.Name", or under "test" when no test is running.
  mPlatform->AppendFirmwareTime(info ? std::string(info->test_suite_name()) + "." + info->name() : "test");
  mPlatform.reset();
}

// An empty reason is rejected as a test failure and leaves mSkipLeakReason empty, so the driver
// check still runs at tear-down.
void PlatformTest::SkipLeakCheck(const std::string &Reason) {
  if (Reason.empty()) {
    ADD_FAILURE() << "SkipLeakCheck needs the reason why the test cannot be checked";
    return;
  }
  mSkipLeakReason = Reason;
  RecordProperty("leak_check_skipped", Reason);
}

void PlatformTest::AllowHeldForLife(const std::string &Reason) {
  if (Reason.empty()) {
    ADD_FAILURE() << "AllowHeldForLife needs the reason why what the drivers hold now stays held";
    return;
  }
  // This snapshot of what the drivers hold now replaces any earlier one. CheckDriverLeaks excuses
  // these holdings only when some module stays loaded.
  mHeldForLife = std::make_unique<Holdings>(mPlatform->DriverHoldings());
  RecordProperty("held_for_life", Reason);
}

void PlatformTest::SignalSmmEndOfDxe() {
  // Only the address of this marker is used, as a non-null interface pointer that outlives every
  // Platform.
  static int marker;
  mPlatform->Smm().InstallProtocol(gEfiSmmEndOfDxeProtocolGuid, &marker);
  AllowHeldForLife("SmmMemLib keeps its copies of the memory maps in SMRAM for as long as SMM lives");
}

void PlatformTest::SignalSmmReadyToLock() {
  static int marker;
  mPlatform->Smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid, &marker);
}

bool PlatformTest::CheckDriverLeaks() {
  Platform &p = *mPlatform;
  p.Faults().Clear();
  bool stayLoaded = false;
  for (EFI_HANDLE image : p.ModuleImages()) {
    EFI_LOADED_IMAGE_PROTOCOL *info = p.LoadedImage(image);
    if (info == nullptr) {
      continue;  // unloaded
    }
    // A module with no Unload function, or any module once boot services have exited, stays
    // loaded. stayLoaded then adds the after-entry and held-for-life baselines below.
    if (info->Unload == nullptr || p.BootServicesExited()) {
      stayLoaded = true;
      continue;
    }
    const EFI_STATUS status = p.UnloadImage(image);
    if (EFI_ERROR(status)) {
      ADD_FAILURE() << "leak check: the module refused to unload at tear-down (" << StatusName(status)
                    << "); end the test in a state it can unload from, or SkipLeakCheck with the reason";
      // The first refusal ends the check, so modules later in the list are not unloaded.
      return false;
    }
  }
  const Holdings empty;
  // These are the baselines given to Unreleased. The first is what was held before the module ran,
  // or an empty set if that was not recorded. The other two apply only if a module stayed loaded
  // and are nullptr otherwise.
  const std::vector<std::string> left =
      Unreleased(p.DriverHoldings(), {p.BeforeModule() ? p.BeforeModule() : &empty,
                                      stayLoaded ? p.AfterEntry() : nullptr,
                                      stayLoaded ? mHeldForLife.get() : nullptr});
  if (left.empty()) {
    return true;
  }
  std::string text;
  for (const std::string &item : left) {
    text += "\n  " + item;
  }
  ADD_FAILURE() << "leak check: " << left.size() << " resource(s) the drivers acquired are still held at tear-down"
                << (stayLoaded ? " (beyond what the module's entry acquired)" : "") << ":" << text;
  return false;
}

void PlatformTest::ExpectNoLeaksAtTearDown(std::initializer_list<EFI_MEMORY_TYPE> Types) {
  mCheckLeaks = true;
  // Types accumulate across calls. An empty list still turns the memory check on.
  mLeakTypes.insert(mLeakTypes.end(), Types.begin(), Types.end());
}

}  // namespace vp
