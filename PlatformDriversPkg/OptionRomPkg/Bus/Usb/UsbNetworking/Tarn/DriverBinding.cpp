/** @file
  Image entry, driver binding (Supported, Start, Stop) and Unload of the USB
  Ethernet driver.
**/

#include "Tarn.h"

/**
  Tests whether a controller is one of the adapters this driver serves.

  @param[in] This                 The driver binding.
  @param[in] ControllerHandle     The controller to test.
  @param[in] RemainingDevicePath  Not used.

  @retval EFI_SUCCESS      The USB device is one of the adapter family.
  @retval EFI_UNSUPPORTED  Another device, or its descriptor could not be read.
  @return The OpenProtocol status when USB I/O cannot be opened by driver.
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
  EFI_USB_IO_PROTOCOL        *UsbIo;
  EFI_USB_DEVICE_DESCRIPTOR  Descriptor;
  EFI_STATUS                 Status;

  Status = gBS->OpenProtocol (
                  ControllerHandle,
                  &gEfiUsbIoProtocolGuid,
                  (VOID **)&UsbIo,
                  This->DriverBindingHandle,
                  ControllerHandle,
                  EFI_OPEN_PROTOCOL_BY_DRIVER
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = UsbIo->UsbGetDeviceDescriptor (UsbIo, &Descriptor);
  if (!EFI_ERROR (Status) &&
      (Descriptor.IdVendor == USB_NIC_VENDOR_ID) &&
      ((Descriptor.IdProduct == USB_NIC_PRODUCT_ID) || (Descriptor.IdProduct == USB_NIC_PRODUCT_ID_2)))
  {
    Status = EFI_SUCCESS;
  } else {
    Status = EFI_UNSUPPORTED;
  }

  gBS->CloseProtocol (ControllerHandle, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return Status;
}

/**
  Closes the device path and USB I/O that the driver opened on an adapter.

  @param[in] This              The driver binding.
  @param[in] ControllerHandle  The adapter's handle.
**/
STATIC
VOID
CloseParentProtocols (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle
  )
{
  gBS->CloseProtocol (ControllerHandle, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  gBS->CloseProtocol (ControllerHandle, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, ControllerHandle);
}

/**
  Starts the driver on an adapter: creates its device record and the child
  handle with the Simple Network protocol and the MAC device path.

  @param[in] This                 The driver binding.
  @param[in] ControllerHandle     The adapter's USB I/O handle.
  @param[in] RemainingDevicePath  Not used.

  @retval EFI_SUCCESS           The child exists.
  @retval EFI_OUT_OF_RESOURCES  The child's device path could not be built.
  @return The failing boot-service or station-address read status; nothing
          is left allocated, installed or opened.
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
  USB_NIC_DEVICE            *Device;
  EFI_DEVICE_PATH_PROTOCOL  *ParentPath;
  EFI_STATUS                Status;
  BOOLEAN                   ChildRemains;

  Status = gBS->AllocatePool (EfiRuntimeServicesData, sizeof (USB_NIC_DEVICE), (VOID **)&Device);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (Device, sizeof (USB_NIC_DEVICE));
  Device->Signature        = USB_NIC_DEVICE_SIGNATURE;
  Device->ControllerHandle = ControllerHandle;

  Status = gBS->OpenProtocol (
                  ControllerHandle,
                  &gEfiUsbIoProtocolGuid,
                  (VOID **)&Device->UsbIo,
                  This->DriverBindingHandle,
                  ControllerHandle,
                  EFI_OPEN_PROTOCOL_BY_DRIVER
                  );
  if (EFI_ERROR (Status)) {
    gBS->FreePool (Device);
    return Status;
  }

  ChildRemains = FALSE;
  Status       = InitializeDevice (Device);
  if (EFI_ERROR (Status)) {
    goto CloseUsbIo;
  }

  Status = gBS->OpenProtocol (
                  ControllerHandle,
                  &gEfiDevicePathProtocolGuid,
                  (VOID **)&ParentPath,
                  This->DriverBindingHandle,
                  ControllerHandle,
                  EFI_OPEN_PROTOCOL_BY_DRIVER
                  );
  if (EFI_ERROR (Status)) {
    goto CloseUsbIo;
  }

  Device->DevicePath = BuildChildDevicePath (Device, ParentPath);
  if (Device->DevicePath == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CloseDevicePath;
  }

  Status = InstallChild (Device);
  if (EFI_ERROR (Status)) {
    goto CloseDevicePath;
  }

  Status = OpenUsbIoByChild (This, ControllerHandle, Device);
  if (!EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  //
  // A child that cannot be uninstalled still points at the record: keep it.
  //
  ChildRemains = EFI_ERROR (UninstallChild (Device->ChildHandle, Device));

CloseDevicePath:
  gBS->CloseProtocol (ControllerHandle, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, ControllerHandle);
CloseUsbIo:
  gBS->CloseProtocol (ControllerHandle, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  if (!ChildRemains) {
    FreeDevice (Device);
  }

  return Status;
}

/**
  Finds the record behind a handle's Simple Network protocol.

  @param[in]  This        The driver binding.
  @param[in]  Handle      The handle that may carry the protocol.
  @param[in]  Controller  The controller named in the open.
  @param[out] Device      Receives the record.

  @return The OpenProtocol (GET_PROTOCOL) status.
**/
STATIC
EFI_STATUS
DeviceFromHandle (
  IN  EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN  EFI_HANDLE                   Handle,
  IN  EFI_HANDLE                   Controller,
  OUT USB_NIC_DEVICE               **Device
  )
{
  EFI_SIMPLE_NETWORK_PROTOCOL  *SimpleNetwork;
  EFI_STATUS                   Status;

  Status = gBS->OpenProtocol (
                  Handle,
                  &gEfiSimpleNetworkProtocolGuid,
                  (VOID **)&SimpleNetwork,
                  This->DriverBindingHandle,
                  Controller,
                  EFI_OPEN_PROTOCOL_GET_PROTOCOL
                  );
  if (!EFI_ERROR (Status)) {
    *Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (SimpleNetwork);
  }

  return Status;
}

/**
  Finds the record of one of the driver's own child handles: the interface
  under the driver's GUID, which only this driver installs, carrying the
  record's signature.

  @param[in]  This    The driver binding.
  @param[in]  Handle  The handle that may be a child of this driver.
  @param[out] Device  Receives the record.

  @retval EFI_SUCCESS      Handle is one of the driver's children.
  @retval EFI_UNSUPPORTED  The interface does not carry a record.
  @return The OpenProtocol (GET_PROTOCOL) status.
**/
STATIC
EFI_STATUS
OwnRecordFromHandle (
  IN  EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN  EFI_HANDLE                   Handle,
  OUT USB_NIC_DEVICE               **Device
  )
{
  USB_NIC_DEVICE  *Record;
  EFI_STATUS      Status;

  Status = gBS->OpenProtocol (
                  Handle,
                  &gEfiCallerIdGuid,
                  (VOID **)&Record,
                  This->DriverBindingHandle,
                  Handle,
                  EFI_OPEN_PROTOCOL_GET_PROTOCOL
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Record == NULL) || (Record->Signature != USB_NIC_DEVICE_SIGNATURE)) {
    return EFI_UNSUPPORTED;
  }

  *Device = Record;
  return EFI_SUCCESS;
}

/**
  Stops the driver on an adapter or on some of its children.

  With children listed, each child is torn down and its record released.
  Without children, ControllerHandle is either the adapter, whose device
  path and USB I/O are then closed, or one of the driver's child handles
  (how Unload stops an instance), which is then torn down completely and the
  adapter released.

  @param[in] This               The driver binding.
  @param[in] ControllerHandle   The adapter, or a child when no children
                                are listed.
  @param[in] NumberOfChildren   Number of handles in ChildHandleBuffer.
  @param[in] ChildHandleBuffer  The children to stop.

  @retval EFI_SUCCESS       Stopped.
  @retval EFI_DEVICE_ERROR  A listed child carries no Simple Network, or its
                            interfaces could not be removed (it stays, and
                            so the adapter stays held for it).
  @return The uninstall failure of a child handle stopped without children.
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
  USB_NIC_DEVICE  *Device;
  EFI_HANDLE      Parent;
  EFI_STATUS      Status;
  BOOLEAN         AllStopped;
  UINTN           Index;

  if (NumberOfChildren == 0) {
    //
    // A handle of the driver's own children carries its record; any other
    // handle (whatever protocols it has) is an adapter.
    //
    if (EFI_ERROR (OwnRecordFromHandle (This, ControllerHandle, &Device))) {
      CloseParentProtocols (This, ControllerHandle);
      return EFI_SUCCESS;
    }

    Parent = Device->ControllerHandle;
    Status = DestroyChild (This, Parent, ControllerHandle, Device);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    CloseParentProtocols (This, Parent);
    return EFI_SUCCESS;
  }

  AllStopped = TRUE;
  for (Index = 0; Index < NumberOfChildren; Index++) {
    if (EFI_ERROR (DeviceFromHandle (This, ChildHandleBuffer[Index], ControllerHandle, &Device))) {
      AllStopped = FALSE;
      continue;
    }

    //
    // A child that stays must keep its parent held: the firmware releases
    // the adapter only after a Stop that reports every child gone.
    //
    if (EFI_ERROR (DestroyChild (This, ControllerHandle, ChildHandleBuffer[Index], Device))) {
      AllStopped = FALSE;
    }
  }

  return AllStopped ? EFI_SUCCESS : EFI_DEVICE_ERROR;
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
  Stops every adapter instance: each handle carrying the driver's record
  goes through Stop without children.

  @return EFI_SUCCESS (also when no adapter is bound), or the first failing
          handle search, allocation or Stop status.
**/
STATIC
EFI_STATUS
StopAllInstances (
  VOID
  )
{
  EFI_HANDLE  *Handles;
  UINTN       BufferSize;
  UINTN       Index;
  EFI_STATUS  Status;

  Handles    = NULL;
  BufferSize = 0;
  Status     = gBS->LocateHandle (ByProtocol, &gEfiCallerIdGuid, NULL, &BufferSize, NULL);
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }

  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  Status = gBS->AllocatePool (EfiRuntimeServicesData, BufferSize, (VOID **)&Handles);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->LocateHandle (ByProtocol, &gEfiCallerIdGuid, NULL, &BufferSize, Handles);
  if (!EFI_ERROR (Status)) {
    for (Index = 0; Index < BufferSize / sizeof (EFI_HANDLE); Index++) {
      Status = UsbNicStop (&gUsbNicDriverBinding, Handles[Index], 0, NULL);
      if (EFI_ERROR (Status)) {
        break;
      }
    }
  }

  gBS->FreePool (Handles);
  return Status;
}

EFI_STATUS
EFIAPI
UsbNicUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  EFI_STATUS  Status;

  Status = StopAllInstances ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->UninstallMultipleProtocolInterfaces (
                  ImageHandle,
                  &gEfiDriverBindingProtocolGuid,
                  &gUsbNicDriverBinding,
                  &gEfiComponentNameProtocolGuid,
                  &gUsbNicComponentName,
                  &gEfiComponentName2ProtocolGuid,
                  &gUsbNicComponentName2,
                  NULL
                  );
  if (EFI_ERROR (Status)) {
    //
    // The binding is still installed: the image must stay loaded, with its
    // libraries, for the firmware to go on calling it.
    //
    return Status;
  }

  //
  // The image goes away: its libraries' events (the runtime library's
  // exit-boot-services and virtual-address notifications) must go with it,
  // or the firmware would later call into freed code.
  //
  ProcessLibraryDestructorList (ImageHandle, gST);
  return EFI_SUCCESS;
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
