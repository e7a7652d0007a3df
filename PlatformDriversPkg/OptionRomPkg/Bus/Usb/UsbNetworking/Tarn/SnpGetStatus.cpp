/** @file
  Simple Network GetStatus: hands back transmitted buffers and follows the
  link, which the mode's MediaPresent reports.
**/

#include "Tarn.h"

/**
  Reports the interface's status: hands back the oldest transmitted buffer
  not yet handed back (even when the state test fails), and follows the
  link (RefreshLink): read on every call while it has not been seen up,
  with the medium mode programmed on the call that first sees it so, and
  checked on one call in USB_NIC_LINK_WATCH_CALLS once seen up. MediaPresent
  tells afterwards whether the link is up. No interrupt status is ever
  reported.

  @param[in]  This             The instance.
  @param[out] InterruptStatus  Receives 0, when not NULL.
  @param[out] TxBuf            Receives a transmitted buffer, oldest first,
                               or NULL when none is waiting.

  @retval EFI_SUCCESS            Done.
  @retval EFI_INVALID_PARAMETER  This or Mode NULL, or both outputs NULL.
  @retval EFI_NOT_STARTED        The interface is Stopped.
  @retval EFI_DEVICE_ERROR       The interface is Started, not Initialized.
  @return The failure of the link read or of the medium-mode write.
**/
EFI_STATUS
EFIAPI
SnpGetStatus (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  OUT UINT32                      *InterruptStatus OPTIONAL,
  OUT VOID                        **TxBuf OPTIONAL
  )
{
  USB_NIC_DEVICE  *Device;
  EFI_TPL         OldTpl;
  EFI_STATUS      Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsRunning);
  if (Status != EFI_INVALID_PARAMETER) {
    Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This);
    if ((TxBuf != NULL) && !TakeSentBuffer (Device, TxBuf)) {
      *TxBuf = NULL;
    }

    if (!EFI_ERROR (Status) && (InterruptStatus == NULL) && (TxBuf == NULL)) {
      gBS->RestoreTPL (OldTpl);
      return EFI_INVALID_PARAMETER;
    }

    if (!EFI_ERROR (Status)) {
      Status = RefreshLink (Device, TRUE);
    }
  }

  if (InterruptStatus != NULL) {
    *InterruptStatus = 0;
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}
