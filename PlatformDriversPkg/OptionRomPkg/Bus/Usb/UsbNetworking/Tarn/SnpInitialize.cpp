/** @file
  Simple Network Initialize, Reset and Shutdown: bringing the adapter up
  and down. All three go through Reset, which resets the chip, programs the
  receive filters from the mode and restarts auto-negotiation; Initialize
  then waits, bounded, for the link.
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
  Waits, bounded, for the auto-negotiation that a reset restarted: reads
  the link every USB_NIC_LINK_WAIT_STEP_US until it is seen up, a read
  fails, or USB_NIC_LINK_WAIT_STEPS steps have passed (no cable). The link
  and MediaPresent then say what was seen; GetStatus goes on following it.

  @param[in,out] Device  The record.
**/
STATIC
VOID
WaitForLink (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  UINTN       Step;
  EFI_STATUS  Status;

  for (Step = 0; ; Step++) {
    Status = RefreshLink (Device, TRUE);
    if (EFI_ERROR (Status) || LinkSeenUp (Device) || (Step == USB_NIC_LINK_WAIT_STEPS)) {
      return;
    }

    gBS->Stall (USB_NIC_LINK_WAIT_STEP_US);
  }
}

/**
  Initializes the interface (Started to Initialized) by resetting the
  adapter; the interface stays Started when that fails. On success it waits,
  bounded, for the link (WaitForLink), so that the interface can send at
  once and MediaPresent tells whether a cable is connected, as callers
  that detect media read it right after Initialize. A link that is not up
  by then (no cable, or a link read that failed) is no failure of
  Initialize: MediaPresent is FALSE and GetStatus follows the link.

  Without the wait a network stack could never bring the link up: one that
  finds MediaPresent FALSE shuts the interface down and initializes it
  again to read MediaPresent afresh, and each such reset restarts the
  negotiation, which a stack asking again sooner than a negotiation takes
  keeps from ever completing.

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
    } else {
      WaitForLink (USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This));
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
