/** @file
  The child handle of an adapter instance: its device path, its three
  interfaces, its open of the adapter's USB I/O and its teardown.
**/

#include "Tarn.h"

// Builds the child's device path by appending one MAC-address messaging node to the adapter's
// path. The node carries the current station address and interface type. The returned path is a
// new allocation that the record keeps in DevicePath and FreeDevice releases. NULL from the append
// makes UsbNicStart fail with EFI_OUT_OF_RESOURCES.
EFI_DEVICE_PATH_PROTOCOL *
BuildChildDevicePath (
  IN USB_NIC_DEVICE            *Device,
  IN EFI_DEVICE_PATH_PROTOCOL  *ParentPath
  )
{
  MAC_ADDR_DEVICE_PATH  MacNode;

  // Zeroing first leaves the node's address bytes beyond USB_NIC_HW_ADDRESS_SIZE at zero, since
  // the copy below fills only the hardware-address bytes.
  ZeroMem (&MacNode, sizeof (MacNode));
  MacNode.Header.Type    = MESSAGING_DEVICE_PATH;
  MacNode.Header.SubType = MSG_MAC_ADDR_DP;
  SetDevicePathNodeLength (&MacNode.Header, sizeof (MacNode));
  CopyMem (&MacNode.MacAddress, &Device->SimpleNetworkMode.CurrentAddress, USB_NIC_HW_ADDRESS_SIZE);
  MacNode.IfType = Device->SimpleNetworkMode.IfType;
  return AppendDevicePathNode (ParentPath, &MacNode.Header);
}

EFI_STATUS
InstallChild (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  // A NULL handle makes the install create a new handle. The record installed under
  // gEfiCallerIdGuid is what Stop and the controller-name lookup use to recognise this driver's
  // own children.
  Device->ChildHandle = NULL;
  return gBS->InstallMultipleProtocolInterfaces (
                &Device->ChildHandle,
                &gEfiCallerIdGuid,
                Device,
                &gEfiSimpleNetworkProtocolGuid,
                &Device->SimpleNetwork,
                &gEfiDevicePathProtocolGuid,
                Device->DevicePath,
                NULL
                );
}

EFI_STATUS
UninstallChild (
  IN EFI_HANDLE      ChildHandle,
  IN USB_NIC_DEVICE  *Device
  )
{
  return gBS->UninstallMultipleProtocolInterfaces (
                ChildHandle,
                &gEfiCallerIdGuid,
                Device,
                &gEfiSimpleNetworkProtocolGuid,
                &Device->SimpleNetwork,
                &gEfiDevicePathProtocolGuid,
                Device->DevicePath,
                NULL
                );
}

// Opening by child controller ties the child to the adapter's USB I/O, so the firmware lists it as
// a child when stopping the adapter.
EFI_STATUS
OpenUsbIoByChild (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN USB_NIC_DEVICE               *Device
  )
{
  return gBS->OpenProtocol (
                ControllerHandle,
                &gEfiUsbIoProtocolGuid,
                (VOID **)&Device->UsbIo,
                This->DriverBindingHandle,
                Device->ChildHandle,
                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER
                );
}

EFI_STATUS
DestroyChild (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_HANDLE                   ChildHandle,
  IN USB_NIC_DEVICE               *Device
  )
{
  EFI_STATUS  Status;

  // The child's open is dropped before its interfaces are removed.
  gBS->CloseProtocol (ControllerHandle, &gEfiUsbIoProtocolGuid, This->DriverBindingHandle, ChildHandle);
  Status = UninstallChild (ChildHandle, Device);
  if (EFI_ERROR (Status)) {
    // When the uninstall fails the child still exists and points at the record. The open is
    // restored so the adapter stays held for it, and the record is not freed.
    OpenUsbIoByChild (This, ControllerHandle, Device);
    return Status;
  }

  // Freed only once no interface on the child refers to the record.
  FreeDevice (Device);
  return EFI_SUCCESS;
}
