/** @file
  Declarations shared by the source files of the USB Ethernet driver.
**/

#ifndef TARN_H_
#define TARN_H_

extern "C" {
#include <Uefi.h>
#include <Protocol/ComponentName.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
}

extern EFI_DRIVER_BINDING_PROTOCOL   gUsbNicDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL   gUsbNicComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL  gUsbNicComponentName2;

/**
  Image entry: installs the driver binding and the component names on the
  image handle and sets the image's Unload.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @return The status of the protocol installation.
**/
extern "C"
EFI_STATUS
EFIAPI
UsbNicEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Returns the driver's name in the requested language.

  @param[in]  This        The component-name instance called.
  @param[in]  Language    The requested language.
  @param[out] DriverName  Receives the name.

  @retval EFI_SUCCESS            The name was returned.
  @retval EFI_INVALID_PARAMETER  Language or DriverName is NULL.
  @retval EFI_UNSUPPORTED        The language is not supported by This.
**/
EFI_STATUS
EFIAPI
UsbNicGetDriverName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **DriverName
  );

/**
  Returns the controller's name.

  @param[in]  This              The component-name instance called.
  @param[in]  ControllerHandle  The controller (not examined).
  @param[in]  ChildHandle       The child (not examined).
  @param[in]  Language          The requested language (not examined).
  @param[out] ControllerName    Receives the name.

  @retval EFI_SUCCESS            The name was returned.
  @retval EFI_INVALID_PARAMETER  ControllerName is NULL.
**/
EFI_STATUS
EFIAPI
UsbNicGetControllerName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  EFI_HANDLE                   ControllerHandle,
  IN  EFI_HANDLE                   ChildHandle,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **ControllerName
  );

#endif
