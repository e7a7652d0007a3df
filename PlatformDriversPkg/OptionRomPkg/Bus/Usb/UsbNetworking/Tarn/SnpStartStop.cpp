/** @file
  Simple Network Start and Stop: the interface between Stopped and Started.
**/

#include "Tarn.h"

/**
  Starts the interface: rebuilds the mode (filter setting unicast only, no
  multicast list, MediaPresent as the link was last seen) with the
  permanent address read when the adapter was bound, and reads the
  adapter's station address as the current address.

  @param[in] This  The instance.

  @retval EFI_SUCCESS            Started.
  @retval EFI_INVALID_PARAMETER  This or its Mode is NULL.
  @retval EFI_ALREADY_STARTED    The interface is not Stopped.
  @return The station-address read failure; the interface is Started
          anyway, with the permanent address as the current one.
**/
EFI_STATUS
EFIAPI
SnpStart (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This
  )
{
  USB_NIC_DEVICE           *Device;
  EFI_SIMPLE_NETWORK_MODE  *Mode;
  EFI_TPL                  OldTpl;
  EFI_STATUS               Status;
  UINT8                    Station[USB_NIC_HW_ADDRESS_SIZE];

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsStopped);
  if (!EFI_ERROR (Status)) {
    Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This);
    Mode   = This->Mode;
    ZeroMem (Mode, sizeof (*Mode));
    InitializeMode (Mode, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST);
    Mode->State        = EfiSimpleNetworkStarted;
    Mode->MediaPresent = LinkSeenUp (Device);
    CopyMem (&Mode->PermanentAddress, &Device->FactoryAddress, sizeof (Mode->PermanentAddress));
    CopyMem (&Mode->CurrentAddress, &Mode->PermanentAddress, sizeof (Mode->CurrentAddress));
    //
    // The adapter keeps an address set through StationAddress across a
    // stop; the current address is what it holds now.
    //
    Status = ReadStationAddress (Device, Station);
    if (!EFI_ERROR (Status)) {
      CopyMem (&Mode->CurrentAddress, Station, sizeof (Station));
    }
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
