/** @file
  Entry point of the EC firmware updater.

  Placeholder: installs EC_FIRMWARE_UPDATE_PROTOCOL whose members report
  EFI_UNSUPPORTED.
**/

#include "../UpdateScreen/UpdateScreen.h"

extern "C" {
#include <Protocol/EcFirmwareUpdate.h>
}

/**
  Member of the updater's protocol; not implemented yet.

  @return EFI_UNSUPPORTED.
**/
STATIC
EFI_STATUS
EFIAPI
EcNotImplemented (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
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
EcFirmwareUpdateEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EC_FIRMWARE_UPDATE_PROTOCOL  *Interface;
  EFI_STATUS                   Status;

  Status = gBS->AllocatePool (EfiBootServicesData, sizeof (*Interface), (VOID **)&Interface);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Interface->CheckFlashId     = EcNotImplemented;
  Interface->EraseFlash       = EcNotImplemented;
  Interface->ProgramFlash     = EcNotImplemented;
  Interface->NoOperation      = EcNotImplemented;
  Interface->UpdateEcFirmware = EcNotImplemented;
  return gBS->InstallProtocolInterface (
                &ImageHandle,
                &gEcFirmwareUpdateProtocolGuid,
                EFI_NATIVE_INTERFACE,
                Interface
                );
}
