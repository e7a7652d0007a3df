/** @file
  Simple Network Transmit: one frame per bulk-out transfer, behind the
  adapter's 8-byte transmit header.
**/

#include "Tarn.h"

/**
  Checks the caller's arguments in the order the member documents.

  @retval EFI_SUCCESS            The arguments describe a frame that fits.
  @retval EFI_BUFFER_TOO_SMALL   The buffer cannot hold a media header.
  @retval EFI_INVALID_PARAMETER  Another of them is refused.
**/
STATIC
EFI_STATUS
CheckTransmitArguments (
  IN EFI_SIMPLE_NETWORK_MODE  *Mode,
  IN UINTN                    HeaderSize,
  IN UINTN                    BufferSize,
  IN VOID                     *Buffer,
  IN EFI_MAC_ADDRESS          *DestAddr,
  IN UINT16                   *Protocol
  )
{
  if ((HeaderSize != 0) && (HeaderSize != Mode->MediaHeaderSize)) {
    return EFI_INVALID_PARAMETER;
  }

  if (BufferSize < Mode->MediaHeaderSize) {
    return EFI_BUFFER_TOO_SMALL;
  }

  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if ((HeaderSize != 0) && ((DestAddr == NULL) || (Protocol == NULL))) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The transmit buffer holds 2048 frame bytes; a longer frame is refused
  // before anything is copied.
  //
  if (BufferSize > USB_NIC_TX_MAX_FRAME_SIZE) {
    return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

/**
  Keeps a sent buffer until GetStatus hands it back.

  @param[in,out] Device  The record; it has a free slot.
  @param[in]     Buffer  The caller's buffer.
**/
STATIC
VOID
KeepSentBuffer (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     VOID            *Buffer
  )
{
  Device->TxDone[(Device->TxDoneFirst + Device->TxDoneCount) % USB_NIC_TX_RECYCLE_SLOTS] = Buffer;
  Device->TxDoneCount++;
}

BOOLEAN
TakeSentBuffer (
  IN OUT USB_NIC_DEVICE  *Device,
  OUT    VOID            **Buffer
  )
{
  if (Device->TxDoneCount == 0) {
    return FALSE;
  }

  *Buffer                             = Device->TxDone[Device->TxDoneFirst];
  Device->TxDone[Device->TxDoneFirst] = NULL;
  Device->TxDoneFirst                 = (UINT8)((Device->TxDoneFirst + 1) % USB_NIC_TX_RECYCLE_SLOTS);
  Device->TxDoneCount--;
  return TRUE;
}

/**
  Builds the transfer in TxBuffer: header, the caller's frame, the media
  header from the arguments when asked, the short-frame fill.

  @return The number of bytes to send (header included).
**/
STATIC
UINTN
BuildTransmitBuffer (
  IN USB_NIC_DEVICE   *Device,
  IN UINTN            HeaderSize,
  IN UINTN            BufferSize,
  IN VOID             *Buffer,
  IN EFI_MAC_ADDRESS  *SrcAddr,
  IN EFI_MAC_ADDRESS  *DestAddr,
  IN UINT16           *Protocol
  )
{
  UINT8  *Frame;
  UINTN  Length;

  Frame = Device->TxBuffer + USB_NIC_TX_HEADER_SIZE;
  CopyMem (Frame, Buffer, BufferSize);

  if (HeaderSize != 0) {
    CopyMem (Frame, DestAddr, USB_NIC_HW_ADDRESS_SIZE);
    if (SrcAddr == NULL) {
      SrcAddr = &Device->SimpleNetworkMode.CurrentAddress;
    }

    CopyMem (Frame + USB_NIC_HW_ADDRESS_SIZE, SrcAddr, USB_NIC_HW_ADDRESS_SIZE);
    Frame[12] = (UINT8)(*Protocol >> 8);
    Frame[13] = (UINT8)*Protocol;
  }

  Length = BufferSize;
  if (Length < USB_NIC_MIN_FRAME_SIZE) {
    ZeroMem (Frame + Length, USB_NIC_MIN_FRAME_SIZE - Length);
    Length = USB_NIC_MIN_FRAME_SIZE;
  }

  WriteUnaligned32 ((UINT32 *)Device->TxBuffer, (UINT32)Length);
  WriteUnaligned32 ((UINT32 *)(Device->TxBuffer + 4), 0);
  return Length + USB_NIC_TX_HEADER_SIZE;
}

/**
  Transmit with the TPL already raised.

  @return The member's status.
**/
STATIC
EFI_STATUS
TransmitFrame (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINTN                        HeaderSize,
  IN UINTN                        BufferSize,
  IN VOID                         *Buffer,
  IN EFI_MAC_ADDRESS              *SrcAddr,
  IN EFI_MAC_ADDRESS              *DestAddr,
  IN UINT16                       *Protocol
  )
{
  USB_NIC_DEVICE  *Device;
  EFI_STATUS      Status;
  UINTN           Length;
  UINT32          TransferResult;

  Status = SnpCheckState (This, SnpNeedsRunning);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This);
  RefreshLink (Device, FALSE);
  if (!LinkSeenUp (Device)) {
    return EFI_NOT_READY;
  }

  Status = CheckTransmitArguments (This->Mode, HeaderSize, BufferSize, Buffer, DestAddr, Protocol);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // Every sent buffer waits for GetStatus to hand it back; with no slot
  // left the caller has to recycle before anything more can be sent.
  //
  if (Device->TxDoneCount == USB_NIC_TX_RECYCLE_SLOTS) {
    return EFI_NOT_READY;
  }

  Length         = BuildTransmitBuffer (Device, HeaderSize, BufferSize, Buffer, SrcAddr, DestAddr, Protocol);
  TransferResult = EFI_USB_NOERROR;
  Status         = Device->UsbIo->UsbBulkTransfer (
                                    Device->UsbIo,
                                    USB_NIC_BULK_OUT_ENDPOINT,
                                    Device->TxBuffer,
                                    &Length,
                                    USB_NIC_TX_TIMEOUT,
                                    &TransferResult
                                    );
  if (!EFI_ERROR (Status) && (TransferResult == EFI_USB_NOERROR)) {
    KeepSentBuffer (Device, Buffer);
    //
    // An answer may follow the frame: the next Receive reads at once.
    //
    EndRxBackOff (Device);
    return EFI_SUCCESS;
  }

  //
  // A device error leaves the adapter in an unknown state: reset it so the
  // next frame has a chance. The frame itself is lost either way.
  //
  if (Status == EFI_DEVICE_ERROR) {
    SnpReset (This, FALSE);
  }

  return EFI_NOT_READY;
}

/**
  Sends one frame and waits until it has left.

  @param[in] This        The Simple Network instance.
  @param[in] HeaderSize  0, or the media header size: then the media header
                         of the frame is filled from the next arguments.
  @param[in] BufferSize  Bytes of frame in Buffer (media header included).
  @param[in] Buffer      The frame; it is not modified.
  @param[in] SrcAddr     Source address, or NULL for the current address.
  @param[in] DestAddr    Destination address (needed with a HeaderSize).
  @param[in] Protocol    EtherType in host order (needed with a HeaderSize).

  @retval EFI_SUCCESS            The frame left; Buffer is handed back by GetStatus.
  @retval EFI_NOT_READY          The link is not seen up, every slot for sent
                                 buffers waits for GetStatus, or the
                                 transfer failed (the adapter did not take
                                 the frame within USB_NIC_TX_TIMEOUT included).
  @retval EFI_BUFFER_TOO_SMALL   BufferSize is below the media header size.
  @retval EFI_INVALID_PARAMETER  An argument is refused, or the frame is
                                 longer than 2048 bytes.
  @retval EFI_DEVICE_ERROR       The interface is Started, not Initialized.
  @retval EFI_NOT_STARTED        The interface is Stopped.
**/
EFI_STATUS
EFIAPI
SnpTransmit (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINTN                        HeaderSize,
  IN UINTN                        BufferSize,
  IN VOID                         *Buffer,
  IN EFI_MAC_ADDRESS              *SrcAddr OPTIONAL,
  IN EFI_MAC_ADDRESS              *DestAddr OPTIONAL,
  IN UINT16                       *Protocol OPTIONAL
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = TransmitFrame (This, HeaderSize, BufferSize, Buffer, SrcAddr, DestAddr, Protocol);
  gBS->RestoreTPL (OldTpl);
  return Status;
}
