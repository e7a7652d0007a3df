// The headers nearly every host test source includes, compiled once per build (as a precompiled
// header) for all the test executables: the standard library parts the tests use, GoogleTest, the
// EDK2 headers the virtual platform carries, and what a module's AutoGen.h declares (PCD values, the
// caller id), since test sources are compiled without the module's forced AutoGen.h.
// The project's own headers (the virtual platform, the models, the fixtures) stay out: every source
// includes those it uses, so that editing one rebuilds only its users.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

extern "C" {
#include <PiDxe.h>
#include <Pi/PiSmmCis.h>
#include <Pi/PiHob.h>
#include <Guid/DxeServices.h>
#include <Guid/EventGroup.h>
#include <Guid/HobList.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/UsbIo.h>

#include <Library/PcdLib.h>
#include "HostPcd.h"
extern GUID gEfiCallerIdGuid;
extern CHAR8 *gEfiCallerBaseName;
}
