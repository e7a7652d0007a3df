/** @file
  Simple Network Initialize, Reset and Shutdown: bringing the adapter up
  and down. All three go through Reset, which resets the chip, programs the
  receive filters from the mode and restarts auto-negotiation.
**/

#include "Tarn.h"

/**
  Resets and reprograms the adapter: chip reset, receive filters from the
  mode's setting and multicast list, auto-negotiation restart, stopping at
  the first failure. The link counts as not yet seen afterwards; the speed
  and duplex last read stay for the restart.

  @param[in] This                  The instance.
  @param[in] ExtendedVerification  Not used.

  @retval EFI_SUCCESS            Done.
  @retval EFI_INVALID_PARAMETER  This or its Mode is NULL.
  @retval EFI_NOT_STARTED        The interface is not Initialized.
  @return The first failing adapter operation's status.
**/
EFI_STATUS
EFIAPI
SnpReset (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      ExtendedVerification
  )
{
  USB_NIC_DEVICE  *Device;
  EFI_TPL         OldTpl;
  EFI_STATUS      Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsInitialized);
  if (!EFI_ERROR (Status)) {
    Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This);
    //
    // The chip's reset takes the link down and auto-negotiation starts
    // again: what was seen of the link no longer holds.
    //
    ForgetLink (Device);
    Status = ResetAdapter (Device);
    if (!EFI_ERROR (Status)) {
      Status = UpdateRxFilter (This);
    }

    if (!EFI_ERROR (Status)) {
      Status = RestartAutoNegotiation (Device);
    }
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  Initializes the interface (Started to Initialized) by resetting the
  adapter; the interface stays Started when that fails.

  @param[in] This               The instance.
  @param[in] ExtraRxBufferSize  Must be 0.
  @param[in] ExtraTxBufferSize  Must be 0.

  @retval EFI_SUCCESS            Initialized.
  @retval EFI_INVALID_PARAMETER  This or its Mode is NULL.
  @retval EFI_NOT_STARTED        The interface is not Started.
  @retval EFI_UNSUPPORTED        Extra buffer space was asked for.
  @return The failure of the reset.
**/
EFI_STATUS
EFIAPI
SnpInitialize (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINTN                        ExtraRxBufferSize OPTIONAL,
  IN UINTN                        ExtraTxBufferSize OPTIONAL
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsStarted);
  if (!EFI_ERROR (Status) && ((ExtraRxBufferSize != 0) || (ExtraTxBufferSize != 0))) {
    Status = EFI_UNSUPPORTED;
  }

  if (!EFI_ERROR (Status)) {
    This->Mode->State = EfiSimpleNetworkInitialized;
    Status            = SnpReset (This, FALSE);
    if (EFI_ERROR (Status)) {
      This->Mode->State = EfiSimpleNetworkStarted;
    }
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  Shuts the interface down (Initialized to Started): resets the adapter
  with an empty filter setting while the mode keeps the caller's setting,
  which the next Initialize programs again.

  @param[in] This  The instance.

  @retval EFI_SUCCESS            Started.
  @retval EFI_INVALID_PARAMETER  This or its Mode is NULL.
  @retval EFI_NOT_STARTED        The interface is not Initialized.
  @retval EFI_DEVICE_ERROR       The reset failed so; the interface is
                                 Stopped.
  @return Another failure of the reset; the interface stays Initialized.
**/
EFI_STATUS
EFIAPI
SnpShutdown (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This
  )
{
  UINT32      FilterSetting;
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsInitialized);
  if (!EFI_ERROR (Status)) {
    FilterSetting                     = This->Mode->ReceiveFilterSetting;
    This->Mode->ReceiveFilterSetting = 0;
    Status                            = SnpReset (This, FALSE);
    This->Mode->ReceiveFilterSetting = FilterSetting;
    if (!EFI_ERROR (Status)) {
      This->Mode->State = EfiSimpleNetworkStarted;
    } else if (Status == EFI_DEVICE_ERROR) {
      This->Mode->State = EfiSimpleNetworkStopped;
    }
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}
