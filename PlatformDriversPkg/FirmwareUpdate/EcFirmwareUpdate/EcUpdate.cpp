/** @file
  Members of EC_FIRMWARE_UPDATE_PROTOCOL.

  Only NoOperation is in place; the flash sequences are not implemented yet
  and report EFI_UNSUPPORTED without touching the EC or the console.
**/

#include "EcFirmwareUpdate.h"

/**
  Compares the EC's flash identification with the flash descriptor.

  @param[in] This  Not read.

  @retval EFI_UNSUPPORTED  Not implemented yet.
**/
EFI_STATUS
EFIAPI
EcUpdaterCheckFlashId (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Erases the EC flash: flash commands, enter flash mode, erase, leave.

  @param[in] This  Not read.

  @retval EFI_UNSUPPORTED  Not implemented yet.
**/
EFI_STATUS
EFIAPI
EcUpdaterEraseFlash (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Programs the EC flash from the image: flash commands, enter flash mode,
  program, leave.

  @param[in] This  Not read.

  @retval EFI_UNSUPPORTED  Not implemented yet.
**/
EFI_STATUS
EFIAPI
EcUpdaterProgramFlash (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Does nothing.

  @param[in] This  Not read.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
EcUpdaterNoOperation (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_SUCCESS;
}

/**
  The interactive update with the status box.

  @param[in] This  Not read.

  @retval EFI_UNSUPPORTED  Not implemented yet.
**/
EFI_STATUS
EFIAPI
UpdateEcFirmware (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_UNSUPPORTED;
}
