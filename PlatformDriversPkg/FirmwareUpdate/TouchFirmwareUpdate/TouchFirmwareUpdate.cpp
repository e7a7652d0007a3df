/** @file
  Entry point of the touch firmware updater.

  Placeholder: installs TOUCH_FIRMWARE_UPDATE_PROTOCOL whose member reports
  EFI_UNSUPPORTED.
**/

#include "../UpdateScreen/UpdateScreen.h"

extern "C" {
#include <Protocol/TouchFirmwareUpdate.h>
}

/**
  Update member; not implemented yet.

  @return EFI_UNSUPPORTED.
**/
STATIC
EFI_STATUS
EFIAPI
UpdateTouchFirmware (
  IN TOUCH_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Image entry: installs the updater's protocol on the image handle.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @return The status of the allocation or of the installation.
**/
extern "C"
EFI_STATUS
EFIAPI
TouchFirmwareUpdateEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  TOUCH_FIRMWARE_UPDATE_PROTOCOL  *Interface;
  EFI_STATUS                      Status;

  Status = gBS->AllocatePool (EfiBootServicesData, sizeof (*Interface), (VOID **)&Interface);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Interface->UpdateTouchFirmware = UpdateTouchFirmware;
  return gBS->InstallProtocolInterface (
                &ImageHandle,
                &gTouchFirmwareUpdateProtocolGuid,
                EFI_NATIVE_INTERFACE,
                Interface
                );
}
