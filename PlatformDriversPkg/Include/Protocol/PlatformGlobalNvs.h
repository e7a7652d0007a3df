/** @file
  Platform global NVS protocol: gives access to the platform's global NVS
  area, the memory block that firmware and ACPI code share for platform data
  such as the base addresses of hidden on-chip controllers.

  The layout of the area belongs to the platform; only the pointer to it is
  defined here.
**/

#ifndef PLATFORM_GLOBAL_NVS_PROTOCOL_H_
#define PLATFORM_GLOBAL_NVS_PROTOCOL_H_

#define PLATFORM_GLOBAL_NVS_PROTOCOL_GUID \
  { 0x074e1e48, 0x8132, 0x47a1, { 0x8c, 0x2c, 0x3f, 0x14, 0xad, 0x9a, 0x66, 0xdc } }

typedef struct {
  ///
  /// The platform's global NVS area.
  ///
  VOID    *Area;
} PLATFORM_GLOBAL_NVS_PROTOCOL;

extern EFI_GUID  gPlatformGlobalNvsProtocolGuid;

#endif
