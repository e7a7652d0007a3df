/** @file
  The application a network boot brings: prints

    NetworkBootApp: booted from <device path of the device it was loaded from>

  on the console and shuts the machine down. Booted by PXE through the
  Ethernet driver, that device is the driver's child (a MAC node under the
  adapter's USB node, then the IPv4 node of the PXE driver).
**/

#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

/**
  Entry point: prints the line and shuts the machine down.

  @param[in] ImageHandle  This image.
  @param[in] SystemTable  The system table.

  @return Only when the shutdown fails: EFI_DEVICE_ERROR.
**/
EFI_STATUS
EFIAPI
NetworkBootAppMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                 Status;
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  CHAR16                     *From;

  From   = NULL;
  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (!EFI_ERROR (Status)) {
    From = ConvertDevicePathToText (DevicePathFromHandle (LoadedImage->DeviceHandle), FALSE, FALSE);
  }

  Print (L"NetworkBootApp: booted from %s\n", (From != NULL) ? From : L"(unknown device)");
  if (From != NULL) {
    FreePool (From);
  }

  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return EFI_DEVICE_ERROR;
}
