// The headers nearly every host test source includes, compiled once per build (as a precompiled
// header) for all the test executables: the standard library parts the tests use, GoogleTest, the
// virtual platform with the EDK2 headers it carries, and what a module's AutoGen.h declares (PCD
// values, the caller id), since test sources are compiled without the module's forced AutoGen.h.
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

#include "vp/Platform.h"
#include "vp/PlatformTest.h"

extern "C" {
#include <Library/PcdLib.h>
#include "HostPcd.h"
extern GUID gEfiCallerIdGuid;
extern CHAR8 *gEfiCallerBaseName;
}
