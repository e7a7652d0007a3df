/** @file
  Load-time lookup of the platform I2C service, common to both updaters.
**/

#include "UpdateScreen.h"

PLATFORM_I2C_PROTOCOL  *mI2c;

/**
  Finds the platform I2C service and keeps its interface in mI2c.

  The platform installs one instance of the service per I2C bus; which handle
  leads to the updater's device is the platform's layout, given by
  HandleIndex. A platform with fewer instances than that has no bus for the
  device.

  @param[in] HandleIndex  Which of the handles carrying the service leads to
                          this updater's device.

  @retval EFI_SUCCESS    mI2c is set.
  @retval EFI_NOT_FOUND  Fewer than HandleIndex + 1 handles carry the service.
  @return                The status of LocateHandleBuffer or HandleProtocol
                         when it failed.
**/
EFI_STATUS
LocatePlatformI2c (
  IN UINTN  HandleIndex
  )
{
  EFI_HANDLE  *HandleBuffer;
  UINTN       HandleCount;
  EFI_STATUS  Status;

  Status = gBS->LocateHandleBuffer (ByProtocol, &gPlatformI2cProtocolGuid, NULL, &HandleCount, &HandleBuffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (HandleIndex < HandleCount) {
    Status = gBS->HandleProtocol (HandleBuffer[HandleIndex], &gPlatformI2cProtocolGuid, (VOID **)&mI2c);
  } else {
    Status = EFI_NOT_FOUND;
  }

  gBS->FreePool (HandleBuffer);
  if (EFI_ERROR (Status)) {
    mI2c = NULL;
  }

  return Status;
}
