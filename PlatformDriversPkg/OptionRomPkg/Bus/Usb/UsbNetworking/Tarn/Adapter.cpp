/** @file
  Adapter register access: the vendor control transfers that reach the
  chip's MAC and PHY registers, and the operations built on them.
**/

#include "Tarn.h"

EFI_STATUS
UsbVendorRequest (
  IN     USB_NIC_DEVICE          *Device,
  IN     EFI_USB_DEVICE_REQUEST  *Request,
  IN OUT VOID                    *Buffer
  )
{
  EFI_USB_DATA_DIRECTION  Direction;
  UINT32                  TransferStatus;
  EFI_STATUS              Status;

  if (Request->Length == 0) {
    Direction = EfiUsbNoData;
  } else if ((Request->RequestType & USB_ENDPOINT_DIR_IN) != 0) {
    Direction = EfiUsbDataIn;
  } else {
    Direction = EfiUsbDataOut;
  }

  TransferStatus = 0;
  Status         = Device->UsbIo->UsbControlTransfer (
                                    Device->UsbIo,
                                    Request,
                                    Direction,
                                    USB_NIC_CONTROL_TIMEOUT,
                                    Buffer,
                                    Request->Length,
                                    &TransferStatus
                                    );
  if (!EFI_ERROR (Status)) {
    //
    // A call that completes with an error in the transfer status word did
    // not move the request as asked.
    //
    return (TransferStatus == EFI_USB_NOERROR) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  return (Status == EFI_TIMEOUT) ? EFI_DEVICE_ERROR : Status;
}

/**
  Fills a vendor setup packet and sends it.

  @param[in]     Device       The record.
  @param[in]     RequestType  bmRequestType.
  @param[in]     Request      bRequest.
  @param[in]     Value        wValue.
  @param[in]     Index        wIndex.
  @param[in]     Length       wLength.
  @param[in,out] Buffer       Data stage.

  @return The status of UsbVendorRequest.
**/
STATIC
EFI_STATUS
SendRequest (
  IN     USB_NIC_DEVICE  *Device,
  IN     UINT8           RequestType,
  IN     UINT8           Request,
  IN     UINT16          Value,
  IN     UINT16          Index,
  IN     UINT16          Length,
  IN OUT VOID            *Buffer
  )
{
  EFI_USB_DEVICE_REQUEST  Setup;

  Setup.RequestType = RequestType;
  Setup.Request     = Request;
  Setup.Value       = Value;
  Setup.Index       = Index;
  Setup.Length      = Length;
  return UsbVendorRequest (Device, &Setup, Buffer);
}

EFI_STATUS
ReadMacRegister (
  IN  UINT8           Register,
  IN  UINT8           Length,
  IN  USB_NIC_DEVICE  *Device,
  OUT VOID            *Buffer
  )
{
  return SendRequest (Device, USB_NIC_REQUEST_TYPE_READ, USB_NIC_REQUEST_MAC, Register, Length, Length, Buffer);
}

EFI_STATUS
WriteMacRegister (
  IN UINT8           Register,
  IN UINT8           Length,
  IN USB_NIC_DEVICE  *Device,
  IN VOID            *Buffer
  )
{
  return SendRequest (Device, USB_NIC_REQUEST_TYPE_WRITE, USB_NIC_REQUEST_MAC, Register, Length, Length, Buffer);
}

EFI_STATUS
WriteMacValue (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           Register,
  IN UINT8           Length,
  IN UINT16          Value
  )
{
  UINT8  Bytes[2];

  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  return WriteMacRegister (Register, Length, Device, Bytes);
}

EFI_STATUS
ReadPhyRegister (
  IN  USB_NIC_DEVICE  *Device,
  IN  UINT8           Register,
  OUT UINT16          *Buffer
  )
{
  //
  // The adapter sends the value low byte first, the order of a UINT16 on
  // this processor: the transfer fills the caller's variable directly, and
  // a failed read leaves it with whatever the transfer delivered.
  //
  return SendRequest (
           Device,
           USB_NIC_REQUEST_TYPE_READ,
           USB_NIC_REQUEST_PHY,
           Device->PhyId,
           Register,
           sizeof (*Buffer),
           Buffer
           );
}

EFI_STATUS
WritePhyRegister (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           Register,
  IN UINT16          Value
  )
{
  UINT8  Bytes[2];

  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  return SendRequest (
           Device,
           USB_NIC_REQUEST_TYPE_WRITE,
           USB_NIC_REQUEST_PHY,
           Device->PhyId,
           Register,
           sizeof (Bytes),
           Bytes
           );
}

EFI_STATUS
SendVendorCommand (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           Value
  )
{
  return SendRequest (Device, USB_NIC_REQUEST_TYPE_WRITE, USB_NIC_REQUEST_COMMAND, Value, 0, 0, NULL);
}

EFI_STATUS
ReadStationAddress (
  IN  USB_NIC_DEVICE  *Device,
  OUT UINT8           *Buffer
  )
{
  return ReadMacRegister (USB_NIC_MAC_NODE_ID, USB_NIC_NODE_ID_LENGTH, Device, Buffer);
}

EFI_STATUS
WriteStationAddress (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           *Buffer
  )
{
  return WriteMacRegister (USB_NIC_MAC_NODE_ID, USB_NIC_NODE_ID_LENGTH, Device, Buffer);
}

EFI_STATUS
UnsupportedNvRamOperation (
  IN USB_NIC_DEVICE  *Device,
  IN UINTN           WordIndex,
  IN VOID            *Buffer
  )
{
  return EFI_UNSUPPORTED;
}
