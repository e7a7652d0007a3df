/** @file
  Image entry, driver binding and Unload of the USB Ethernet driver.

  Placeholder binding: the driver installs itself and unloads cleanly but
  supports no controller yet.
**/

#include "Tarn.h"

/**
  Tests whether the driver supports a controller.

  @return EFI_UNSUPPORTED: no controller is supported yet.
**/
STATIC
EFI_STATUS
EFIAPI
UsbNicSupported (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Starts the driver on a controller.

  @return EFI_UNSUPPORTED: no controller is supported yet.
**/
STATIC
EFI_STATUS
EFIAPI
UsbNicStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  return EFI_UNSUPPORTED;
}

/**
  Stops the driver on a controller.

  @return EFI_SUCCESS: nothing is ever started.
**/
STATIC
EFI_STATUS
EFIAPI
UsbNicStop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN UINTN                        NumberOfChildren,
  IN EFI_HANDLE                   *ChildHandleBuffer
  )
{
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL  gUsbNicDriverBinding = {
  UsbNicSupported,
  UsbNicStart,
  UsbNicStop,
  0x0A,
  NULL,
  NULL
};

/**
  Unloads the image: removes the driver binding and the component names.

  @param[in] ImageHandle  This image's handle.

  @retval EFI_SUCCESS  The protocols were removed.
**/
STATIC
EFI_STATUS
EFIAPI
UsbNicUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  return gBS->UninstallMultipleProtocolInterfaces (
                ImageHandle,
                &gEfiDriverBindingProtocolGuid,
                &gUsbNicDriverBinding,
                &gEfiComponentNameProtocolGuid,
                &gUsbNicComponentName,
                &gEfiComponentName2ProtocolGuid,
                &gUsbNicComponentName2,
                NULL
                );
}

extern "C"
EFI_STATUS
EFIAPI
UsbNicEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  EFI_STATUS                 Status;

  Status = gBS->HandleProtocol (gImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (!EFI_ERROR (Status)) {
    LoadedImage->Unload = UsbNicUnload;
  }

  return EfiLibInstallDriverBindingComponentName2 (
           ImageHandle,
           SystemTable,
           &gUsbNicDriverBinding,
           ImageHandle,
           &gUsbNicComponentName,
           &gUsbNicComponentName2
           );
}
