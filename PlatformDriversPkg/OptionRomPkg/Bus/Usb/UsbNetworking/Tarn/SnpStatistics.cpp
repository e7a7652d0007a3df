/** @file
  Simple Network Statistics and NvData: the driver keeps no counters, and
  the adapter's non-volatile memory is not reachable through it.
**/

#include "Tarn.h"

/**
  Answers a statistics request: no counters are kept, so there is no
  table to give and none is written.

  @param[in]     This             The instance.
  @param[in]     Reset            Not used.
  @param[in,out] StatisticsSize   The caller's table size, or NULL.
  @param[out]    StatisticsTable  Not written.

  @retval EFI_UNSUPPORTED        No statistics are kept.
  @retval EFI_BUFFER_TOO_SMALL   *StatisticsSize is 0 (left 0).
  @retval EFI_INVALID_PARAMETER  This or Mode NULL.
  @retval EFI_NOT_STARTED        The interface is Stopped.
  @retval EFI_DEVICE_ERROR       The interface is Started, not Initialized.
**/
EFI_STATUS
EFIAPI
SnpStatistics (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      Reset,
  IN OUT UINTN                    *StatisticsSize OPTIONAL,
  OUT EFI_NETWORK_STATISTICS      *StatisticsTable OPTIONAL
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsRunning);
  if (!EFI_ERROR (Status)) {
    if ((StatisticsSize != NULL) && (*StatisticsSize == 0)) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else {
      Status = EFI_UNSUPPORTED;
    }
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  Checks an NV RAM request against the mode's size and access width.

  @return EFI_SUCCESS when the request is well formed, else
          EFI_INVALID_PARAMETER.
**/
STATIC
EFI_STATUS
CheckNvRequest (
  IN EFI_SIMPLE_NETWORK_MODE  *Mode,
  IN BOOLEAN                  ReadWrite,
  IN UINTN                    Offset,
  IN UINTN                    BufferSize,
  IN VOID                     *Buffer
  )
{
  if ((Offset != 0) && (((Offset % Mode->NvRamAccessSize) != 0) || (Offset >= Mode->NvRamSize))) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // Offset is at most NvRamSize here, so the room left cannot wrap.
  //
  if (((BufferSize % Mode->NvRamAccessSize) != 0) || (BufferSize > Mode->NvRamSize - Offset) || (Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (ReadWrite && (BufferSize == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

/**
  Reads or writes the adapter's NV RAM: well-formed requests are refused,
  as that memory is not reachable through this driver. No state test; no
  adapter access; the caller's buffer is neither read nor written.

  @param[in]     This        The instance.
  @param[in]     ReadWrite   TRUE to read, FALSE to write.
  @param[in]     Offset      Byte offset.
  @param[in]     BufferSize  Bytes.
  @param[in,out] Buffer      The caller's data.

  @retval EFI_INVALID_PARAMETER  This or Mode NULL, or a malformed request.
  @retval EFI_UNSUPPORTED        Every well-formed request.
**/
EFI_STATUS
EFIAPI
SnpNvData (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      ReadWrite,
  IN UINTN                        Offset,
  IN UINTN                        BufferSize,
  IN OUT VOID                     *Buffer
  )
{
  USB_NIC_DEVICE  *Device;
  EFI_TPL         OldTpl;
  EFI_STATUS      Status;
  UINTN           Index;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  if ((This == NULL) || (This->Mode == NULL)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = CheckNvRequest (This->Mode, ReadWrite, Offset, BufferSize, Buffer);
  }

  if (!EFI_ERROR (Status)) {
    Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This);
    if (ReadWrite) {
      for (Index = 0; Index < BufferSize / USB_NIC_NV_RAM_ACCESS_SIZE; Index++) {
        Status = UnsupportedNvRamOperation (
                   Device,
                   Offset / USB_NIC_NV_RAM_ACCESS_SIZE + Index,
                   (UINT8 *)Buffer + USB_NIC_NV_RAM_ACCESS_SIZE * Index
                   );
      }
    } else {
      Status = UnsupportedNvRamOperation (Device, Offset / USB_NIC_NV_RAM_ACCESS_SIZE, Buffer);
    }
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}
