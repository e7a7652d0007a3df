/** @file
  Simple Network StationAddress: the adapter's current MAC address.
**/

#include "Tarn.h"

/**
  Sets the current address to a new one or back to the permanent one and
  writes it to the adapter.

  @param[in] This   The instance.
  @param[in] Reset  TRUE to go back to the permanent address.
  @param[in] New    The new address when Reset is FALSE.

  @retval EFI_SUCCESS            Done.
  @retval EFI_INVALID_PARAMETER  This or Mode NULL, or no address given.
  @retval EFI_NOT_STARTED        The interface is Stopped.
  @retval EFI_DEVICE_ERROR       The interface is Started, not Initialized.
  @return The write failure; the mode keeps the new address.
**/
EFI_STATUS
EFIAPI
SnpStationAddress (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      Reset,
  IN EFI_MAC_ADDRESS              *New OPTIONAL
  )
{
  EFI_SIMPLE_NETWORK_MODE  *Mode;
  EFI_TPL                  OldTpl;
  EFI_STATUS               Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  if ((This == NULL) || (This->Mode == NULL) || (!Reset && (New == NULL))) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = SnpCheckState (This, SnpNeedsRunning);
  }

  if (!EFI_ERROR (Status)) {
    Mode = This->Mode;
    CopyMem (&Mode->CurrentAddress, Reset ? &Mode->PermanentAddress : New, sizeof (Mode->CurrentAddress));
    Status = WriteStationAddress (USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (This), Mode->CurrentAddress.Addr);
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}
