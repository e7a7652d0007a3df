/** @file
  Simple Network Start and Stop: the interface between Stopped and Started.
**/

#include "Tarn.h"

/**
  Starts the interface: rebuilds the mode (filter setting unicast only, no
  multicast list), reads the permanent address from the adapter and makes
  it the current address.

  @param[in] This  The instance.

  @retval EFI_SUCCESS            Started.
  @retval EFI_INVALID_PARAMETER  This or its Mode is NULL.
  @retval EFI_ALREADY_STARTED    The interface is not Stopped.
  @return The station-address read failure; the interface is Started
          anyway.
**/
EFI_STATUS
EFIAPI
SnpStart (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This
  )
{
  EFI_SIMPLE_NETWORK_MODE  *Mode;
  EFI_TPL                  OldTpl;
  EFI_STATUS               Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsStopped);
  if (!EFI_ERROR (Status)) {
    Mode = This->Mode;
    ZeroMem (Mode, sizeof (*Mode));
    InitializeMode (Mode, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST);
    Mode->State = EfiSimpleNetworkStarted;
    Status      = ReadStationAddress (USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This), Mode->PermanentAddress.Addr);
    CopyMem (&Mode->CurrentAddress, &Mode->PermanentAddress, sizeof (Mode->CurrentAddress));
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  Stops the interface (Started to Stopped). No adapter access.

  @param[in] This  The instance.

  @retval EFI_SUCCESS            Stopped.
  @retval EFI_INVALID_PARAMETER  This or its Mode is NULL.
  @retval EFI_NOT_STARTED        The interface is not Started.
**/
EFI_STATUS
EFIAPI
SnpStop (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsStarted);
  if (!EFI_ERROR (Status)) {
    This->Mode->State = EfiSimpleNetworkStopped;
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}
