/** @file
  Entry point of the touch firmware updater: finds the I2C bus of the touch
  controller and publishes TOUCH_FIRMWARE_UPDATE_PROTOCOL on the image handle.
  The update runs only when a platform component calls the protocol.
**/

#include "TouchFirmwareUpdate.h"

/**
  Image entry: finds the platform I2C service of the touch controller's bus
  and installs the updater's protocol on the image handle.

  Without that bus the driver shows POST code 0x22 for a second and does not
  stay loaded.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  The protocol is installed.
  @return              The status of the I2C lookup, of the allocation or of
                       the installation that failed; nothing is installed.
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

  Status = LocatePlatformI2c (TOUCH_I2C_HANDLE_INDEX);
  if (EFI_ERROR (Status)) {
    PostCheckpoint (TOUCH_POST_NO_I2C);
    gBS->Stall (TOUCH_NO_I2C_PAUSE_US);
    return Status;
  }

  Status = gBS->AllocatePool (EfiBootServicesData, sizeof (TOUCH_FIRMWARE_UPDATE_PROTOCOL), (VOID **)&Interface);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Interface->UpdateTouchFirmware = UpdateTouchFirmware;
  Status                         = gBS->InstallProtocolInterface (
                                          &ImageHandle,
                                          &gTouchFirmwareUpdateProtocolGuid,
                                          EFI_NATIVE_INTERFACE,
                                          Interface
                                          );
  if (EFI_ERROR (Status)) {
    gBS->FreePool (Interface);
  }

  return Status;
}
