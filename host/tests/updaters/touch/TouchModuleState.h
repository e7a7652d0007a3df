// The touch updater's module state as a fresh load has it (all zero), for code that starts the updater
// more than once in one process: tests, the fuzz target.
#pragma once

#include "TouchFirmwareUpdate.h"

namespace touch_test {

inline void ForgetModuleState() {
  mHidDescriptor = {};
  mDeviceControlFunction = {};
  mFlashFunction = {};
  mFlashLayout = {};
  mImageLayout = {};
  mConfigId = 0;
  mBootloaderId[0] = mBootloaderId[1] = 0;
  mSilentWaits = 0;
  mWaitAllowanceMs = 0;
  mWaitSpentMs = 0;
  mTransferErrors = 0;
  mUpdateFailed = FALSE;
}

}  // namespace touch_test
