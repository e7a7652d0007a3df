/** @file
  Entry point of the test platform's I2C bridge driver: places the test
  images, reaches the host-side bridge and installs the six I2C bus handles.
  It stays resident; it has no unload routine.
**/

#include "I2cBridgeDxe.h"

/**
  Driver entry.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Images placed, bridge reached, handles installed.
  @return              The status of the step that failed; no handle is
                       left installed then.
**/
EFI_STATUS
EFIAPI
I2cBridgeDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  Status = BridgeLinkStart ();
  if (EFI_ERROR (Status)) {
    Print (L"I2cBridgeDxe: no answer from the host-side bridge: %r\n", Status);
    return Status;
  }

  Status = PlaceTestImages (ImageHandle);
  if (EFI_ERROR (Status)) {
    Print (L"I2cBridgeDxe: test images not placed: %r\n", Status);
    return Status;
  }

  Status = InstallI2cBuses ();
  if (EFI_ERROR (Status)) {
    Print (L"I2cBridgeDxe: I2C handles not installed: %r\n", Status);
  }

  return Status;
}
