/** @file
  Entry point of the EC firmware updater: binds the EC's I2C bus and publishes
  EC_FIRMWARE_UPDATE_PROTOCOL on the image handle. Updates run only when a
  platform component calls the protocol.
**/

#include "EcFirmwareUpdate.h"

CONST EC_FLASH_DESCRIPTOR  mBuiltInEcFlashDescriptor = {
  { 0xEF, 0x11 },
  { 0xEF, 0x40, 0x12 },
  { 0x90, 0xD8, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00 },
  { 0x06, 0x06 }
};

CONST EC_FLASH_DESCRIPTOR  *mEcFlashDescriptor;

/**
  Image entry: finds the platform I2C service of the EC's bus, configures it
  and installs the updater's protocol on the image handle. Draws nothing and
  waits for nothing.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  The protocol is installed.
  @return              The status of the I2C lookup, of the allocation or of
                       the installation that failed; nothing is installed.
**/
extern "C"
EFI_STATUS
EFIAPI
EcFirmwareUpdateEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EC_FIRMWARE_UPDATE_PROTOCOL  *Interface;
  EFI_STATUS                   Status;

  Status = LocatePlatformI2c (EC_I2C_HANDLE_INDEX);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mEcFlashDescriptor = &mBuiltInEcFlashDescriptor;
  mI2c->Configure (mI2c, EC_I2C_CONFIGURATION);

  Status = gBS->AllocatePool (EfiBootServicesData, sizeof (EC_FIRMWARE_UPDATE_PROTOCOL), (VOID **)&Interface);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Interface->CheckFlashId     = EcUpdaterCheckFlashId;
  Interface->EraseFlash       = EcUpdaterEraseFlash;
  Interface->ProgramFlash     = EcUpdaterProgramFlash;
  Interface->NoOperation      = EcUpdaterNoOperation;
  Interface->UpdateEcFirmware = UpdateEcFirmware;
  Status                      = gBS->InstallProtocolInterface (
                                       &ImageHandle,
                                       &gEcFirmwareUpdateProtocolGuid,
                                       EFI_NATIVE_INTERFACE,
                                       Interface
                                       );
  if (EFI_ERROR (Status)) {
    gBS->FreePool (Interface);
  }

  return Status;
}
