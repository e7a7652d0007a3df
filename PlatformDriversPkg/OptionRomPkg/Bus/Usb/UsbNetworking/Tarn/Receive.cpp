/** @file
  Simple Network Receive: frames arrive from the adapter in batches of up to
  8192 bytes, one bulk-in read sequence per batch, and are handed out one
  per call.

  A batch as the adapter sends it (little-endian):
    packet area      packets one after another from offset 0, each one the
                     marker 0xEEEE and the frame, the next one starting at
                     the packet's length rounded up to a multiple of 8
    descriptor table at HdrOff: 4 bytes per packet, bits 0-12 of the
                     UINT16 at byte 2 giving the packet's length
    fill             4 bytes when the packet count is even
    trailer          UINT16 packet count, UINT16 HdrOff (the last 4 bytes)

  Malformed packets: the descriptors are trusted for positions only as far
  as they keep inside the packet area. A packet that lies inside it but
  fails the length or marker test is passed over as if delivered, so the
  packets after it stay deliverable. A packet that would reach past the
  packet area (or is too short to hold its marker) ends the batch: every
  later position would be built on it.

  An idle adapter: the firmware's network stack polls Receive (every 10 ms
  from a timer, or in a loop while it waits for an answer), and a bulk-in
  read of an adapter that has nothing may last until the host's time-out or
  until the adapter's own idle timer ends it, at the stack's raised TPL. So
  the read that opens a batch gets a short time-out, and after a read that
  found the adapter idle (an empty transfer or that time-out) the following
  Receive calls answer EFI_NOT_READY without touching the adapter: 1 call
  after the first such read, then 2, 4, ... up to USB_NIC_RX_MAX_BACK_OFF,
  until a batch brings packets or a frame is sent.
**/

#include "Tarn.h"

/**
  Tells whether T bytes make the whole batch their trailer describes.

  @param[in] Total   Bytes received so far (at least the trailer's size).
  @param[in] Count   Packet count from the trailer.
  @param[in] HdrOff  Descriptor-table offset from the trailer.

  @return TRUE when the descriptor table, the fill and the trailer end
          exactly at Total.
**/
STATIC
BOOLEAN
IsBatchComplete (
  IN UINTN   Total,
  IN UINT16  Count,
  IN UINT16  HdrOff
  )
{
  UINTN  TableAndTrailer;

  TableAndTrailer = ((UINTN)Count * 4 + 11) & ~(UINTN)7;
  return (BOOLEAN)(Total == (UINTN)HdrOff + TableAndTrailer);
}

/**
  Notes a batch read that found the adapter idle and sets the number of
  Receive calls that answer without reading: twice as many as after the
  previous idle read in a row, at most USB_NIC_RX_MAX_BACK_OFF.

  @param[in,out] Device  The record.
**/
STATIC
VOID
NoteIdleRead (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  UINTN  Calls;

  Calls                  = (UINTN)1 << Device->RxIdleReads;
  Device->RxBackOffCalls = (UINT8)Calls;
  if (Calls < USB_NIC_RX_MAX_BACK_OFF) {
    Device->RxIdleReads++;
  }
}

VOID
EndRxBackOff (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  Device->RxIdleReads    = 0;
  Device->RxBackOffCalls = 0;
}

EFI_STATUS
ReadRxBatch (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  EFI_STATUS  Status;
  UINT16      Value;
  UINTN       Total;
  UINTN       Remaining;
  UINTN       Length;
  UINT32      TransferResult;
  UINT16      Count;
  UINT16      HdrOff;
  UINT8       *Trailer;

  Total     = 0;
  Remaining = USB_NIC_BULK_IN_BUFFER_SIZE;

  Value  = USB_NIC_REG_26_RX_BATCH;
  Status = WriteMacRegister (USB_NIC_MAC_REG_26, sizeof (Value), Device, &Value);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for ( ; ; ) {
    Length         = Remaining;
    TransferResult = EFI_USB_NOERROR;
    Status         = Device->UsbIo->UsbBulkTransfer (
                                      Device->UsbIo,
                                      USB_NIC_BULK_IN_ENDPOINT,
                                      Device->BulkInBuffer + Total,
                                      &Length,
                                      (Total == 0) ? USB_NIC_RX_FIRST_TIMEOUT : USB_NIC_RX_TIMEOUT,
                                      &TransferResult
                                      );
    //
    // The opening read timing out, or answering empty: the adapter has
    // nothing to send.
    //
    if ((Total == 0) &&
        ((Status == EFI_TIMEOUT) || (!EFI_ERROR (Status) && (TransferResult == EFI_USB_NOERROR) && (Length == 0))))
    {
      NoteIdleRead (Device);
      return EFI_NOT_READY;
    }

    if (EFI_ERROR (Status) || (TransferResult != EFI_USB_NOERROR)) {
      return EFI_NOT_READY;
    }

    //
    // An empty read in the middle of a batch ends it unfinished. More than
    // was asked for cannot be trusted to lie inside the buffer.
    //
    if ((Length == 0) || (Length > Remaining)) {
      return EFI_NOT_READY;
    }

    Total     += Length;
    Remaining -= Length;

    if (Total >= USB_NIC_RX_TRAILER_SIZE * 2) {
      Trailer = Device->BulkInBuffer + Total - USB_NIC_RX_TRAILER_SIZE;
      Count   = ReadUnaligned16 ((UINT16 *)Trailer);
      HdrOff  = ReadUnaligned16 ((UINT16 *)(Trailer + 2));
      if (IsBatchComplete (Total, Count, HdrOff)) {
        Device->RxPacketsLeft   = Count;
        Device->RxDataCursor    = Device->BulkInBuffer;
        Device->RxHeaderCursor  = Device->BulkInBuffer + HdrOff;
        Device->RxPacketAreaEnd = Device->BulkInBuffer + HdrOff;
        //
        // A stale trailer must never complete a later batch.
        //
        ZeroMem (Trailer, USB_NIC_RX_TRAILER_SIZE);
        return EFI_SUCCESS;
      }
    }

    //
    // A read that ended off a whole bulk packet ended the transfer; a full
    // buffer leaves nowhere to read to. Either way the batch is incomplete.
    //
    if (((Total % USB_NIC_BULK_PACKET_SIZE) != 0) || (Remaining == 0)) {
      return EFI_NOT_READY;
    }
  }
}

/**
  Moves the batch cursors past the current packet.

  @param[in,out] Device         The record.
  @param[in]     RoundedLength  The packet's length rounded up to a multiple of 8.
**/
STATIC
VOID
AdvanceRxCursors (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     UINTN           RoundedLength
  )
{
  Device->RxHeaderCursor += 4;
  Device->RxPacketsLeft--;
  Device->RxDataCursor += RoundedLength;
}

/**
  Hands out the current packet of the batch when it is sound.

  @retval EFI_SUCCESS           The frame was copied and the cursors advanced.
  @retval EFI_BUFFER_TOO_SMALL  *BufferSize is below the frame length; the
                                packet stays current.
  @retval EFI_NOT_READY         The packet is malformed: passed over (or the
                                batch dropped when it reaches past the
                                packet area).
**/
STATIC
EFI_STATUS
DeliverPacket (
  IN OUT USB_NIC_DEVICE   *Device,
  OUT    UINTN            *HeaderSize,
  IN OUT UINTN            *BufferSize,
  OUT    VOID             *Buffer,
  OUT    EFI_MAC_ADDRESS  *SrcAddr,
  OUT    EFI_MAC_ADDRESS  *DestAddr,
  OUT    UINT16           *Protocol
  )
{
  UINTN  Offset;
  UINTN  PacketLength;
  UINTN  RoundedLength;
  UINTN  FrameLength;
  UINT8  *Frame;

  Offset        = (UINTN)(Device->RxDataCursor - Device->BulkInBuffer);
  PacketLength  = ReadUnaligned16 ((UINT16 *)(Device->RxHeaderCursor + 2)) & USB_NIC_RX_LENGTH_MASK;
  RoundedLength = (PacketLength + 7) & ~(UINTN)7;

  if ((PacketLength < sizeof (UINT16)) ||
      (Offset + RoundedLength > (UINTN)(Device->RxPacketAreaEnd - Device->BulkInBuffer)))
  {
    Device->RxPacketsLeft = 0;
    return EFI_NOT_READY;
  }

  FrameLength = PacketLength - sizeof (UINT16);
  if ((FrameLength < USB_NIC_MIN_FRAME_SIZE) || (FrameLength > USB_NIC_MAX_FRAME_SIZE) ||
      (ReadUnaligned16 ((UINT16 *)Device->RxDataCursor) != USB_NIC_RX_PACKET_MARKER))
  {
    AdvanceRxCursors (Device, RoundedLength);
    return EFI_NOT_READY;
  }

  if (*BufferSize < FrameLength) {
    return EFI_BUFFER_TOO_SMALL;
  }

  Frame       = Device->RxDataCursor + sizeof (UINT16);
  *BufferSize = FrameLength;
  CopyMem (Buffer, Frame, FrameLength);

  if ((HeaderSize != NULL) && (*HeaderSize != RX_EXCLUSIVE_TAG)) {
    *HeaderSize = USB_NIC_MEDIA_HEADER_SIZE;
  }

  if (DestAddr != NULL) {
    CopyMem (DestAddr, Frame, USB_NIC_HW_ADDRESS_SIZE);
  }

  if (SrcAddr != NULL) {
    CopyMem (SrcAddr, Frame + USB_NIC_HW_ADDRESS_SIZE, USB_NIC_HW_ADDRESS_SIZE);
  }

  if (Protocol != NULL) {
    *Protocol = (UINT16)((Frame[12] << 8) | Frame[13]);
  }

  AdvanceRxCursors (Device, RoundedLength);
  return EFI_SUCCESS;
}

/**
  Receive with the TPL already raised.

  @return The member's status.
**/
STATIC
EFI_STATUS
ReceiveFrame (
  IN     EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  OUT    UINTN                        *HeaderSize,
  IN OUT UINTN                        *BufferSize,
  OUT    VOID                         *Buffer,
  OUT    EFI_MAC_ADDRESS              *SrcAddr,
  OUT    EFI_MAC_ADDRESS              *DestAddr,
  OUT    UINT16                       *Protocol
  )
{
  USB_NIC_DEVICE  *Device;
  EFI_STATUS      Status;
  BOOLEAN         Tagged;

  Status = SnpCheckState (This, SnpNeedsRunning);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((BufferSize == NULL) || (Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This);
  RefreshLink (Device, FALSE);
  if (!LinkSeenUp (Device)) {
    return EFI_NOT_READY;
  }

  //
  // The first tagged caller claims the receive path for tagged callers.
  //
  Tagged = (BOOLEAN)((HeaderSize != NULL) && (*HeaderSize == RX_EXCLUSIVE_TAG));
  if (Tagged) {
    Device->RxExclusiveMode = TRUE;
  } else if (Device->RxExclusiveMode) {
    return EFI_NOT_READY;
  }

  if (Device->RxPacketsLeft == 0) {
    if (Device->RxBackOffCalls > 0) {
      Device->RxBackOffCalls--;
      return EFI_NOT_READY;
    }

    Status = ReadRxBatch (Device);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    if (Device->RxPacketsLeft == 0) {
      return EFI_NOT_READY;
    }

    EndRxBackOff (Device);
  }

  return DeliverPacket (Device, HeaderSize, BufferSize, Buffer, SrcAddr, DestAddr, Protocol);
}

/**
  Hands out the next received frame, reading a new batch from the adapter
  when the current one is used up.

  @param[in]     This        The Simple Network instance.
  @param[out]    HeaderSize  Receives the media header size, unless it holds
                             RX_EXCLUSIVE_TAG (which claims the receive path).
  @param[in,out] BufferSize  Size of Buffer; receives the frame length.
  @param[out]    Buffer      Receives the frame, media header first.
  @param[out]    SrcAddr     Receives the source address (optional).
  @param[out]    DestAddr    Receives the destination address (optional).
  @param[out]    Protocol    Receives the EtherType in host order (optional).

  @retval EFI_SUCCESS            A frame was delivered.
  @retval EFI_NOT_READY          No frame now (also: link not seen up, the
                                 path claimed by tagged callers, a packet
                                 passed over).
  @retval EFI_BUFFER_TOO_SMALL   Buffer cannot hold the frame; it stays next.
  @retval EFI_INVALID_PARAMETER  This, Mode, BufferSize or Buffer is NULL.
  @retval EFI_DEVICE_ERROR       The interface is Started, not Initialized.
  @retval EFI_NOT_STARTED        The interface is Stopped.
  @return The failure of the register write that opens a batch.
**/
EFI_STATUS
EFIAPI
SnpReceive (
  IN     EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  OUT    UINTN                        *HeaderSize OPTIONAL,
  IN OUT UINTN                        *BufferSize,
  OUT    VOID                         *Buffer,
  OUT    EFI_MAC_ADDRESS              *SrcAddr OPTIONAL,
  OUT    EFI_MAC_ADDRESS              *DestAddr OPTIONAL,
  OUT    UINT16                       *Protocol OPTIONAL
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = ReceiveFrame (This, HeaderSize, BufferSize, Buffer, SrcAddr, DestAddr, Protocol);
  gBS->RestoreTPL (OldTpl);
  return Status;
}
