/** @file
  The touch firmware update sequence.

  Not implemented yet: the member reports EFI_UNSUPPORTED and touches nothing.
**/

#include "TouchFirmwareUpdate.h"

/**
  Checks the touch controller's firmware and reprograms it when it is older
  than the image in flash.

  @param[in] This  Not read.

  @retval EFI_UNSUPPORTED  The update sequence is not there yet.
**/
EFI_STATUS
EFIAPI
UpdateTouchFirmware (
  IN TOUCH_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_UNSUPPORTED;
}
