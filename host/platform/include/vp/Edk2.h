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
#if __has_include(<Protocol/PlatformI2c.h>)
#include <Protocol/PlatformI2c.h>
#endif
}

#ifndef PLATFORM_I2C_PROTOCOL_GUID
// The platform I2C protocol as the drivers call it (slots 3 and 5), for builds without the package.
#define PLATFORM_I2C_PROTOCOL_GUID \
  { 0x5beccc5a, 0x19c9, 0x42eb, { 0x8e, 0x44, 0x9c, 0xb3, 0x97, 0x74, 0x85, 0xe8 } }
typedef struct _PLATFORM_I2C_PROTOCOL PLATFORM_I2C_PROTOCOL;
typedef VOID(EFIAPI *PLATFORM_I2C_UNUSED_FUNCTION)(VOID);
typedef EFI_STATUS(EFIAPI *PLATFORM_I2C_CONFIGURE)(IN PLATFORM_I2C_PROTOCOL *This, IN UINTN Value);
typedef EFI_STATUS(EFIAPI *PLATFORM_I2C_TRANSFER)(IN PLATFORM_I2C_PROTOCOL *This, IN UINTN SlaveAddress,
                                                  IN OUT UINTN *WriteLength, IN VOID *WriteBuffer,
                                                  IN OUT UINTN *ReadLength, OUT VOID *ReadBuffer,
                                                  IN UINTN ReadFlag);
struct _PLATFORM_I2C_PROTOCOL {
  PLATFORM_I2C_UNUSED_FUNCTION Reserved1;
  PLATFORM_I2C_UNUSED_FUNCTION Reserved2;
  PLATFORM_I2C_CONFIGURE Configure;
  PLATFORM_I2C_UNUSED_FUNCTION Reserved4;
  PLATFORM_I2C_TRANSFER Transfer;
};
#endif
