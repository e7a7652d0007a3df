// The EDK2 headers the virtual platform's API uses, included with C linkage. Include this (or any vp
// header) before other EDK2 headers in C++ test code; MdePkg headers carry no extern "C" guards.
#pragma once

#include <cstddef>
#include <cstdint>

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
#include <Protocol/PlatformI2c.h>
}

