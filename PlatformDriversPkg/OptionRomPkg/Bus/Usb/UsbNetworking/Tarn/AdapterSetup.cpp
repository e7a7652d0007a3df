/** @file
  Adapter bring-up and link: the chip's reset sequence, auto-negotiation,
  the negotiated link as the PHY reports it, and the MAC's medium mode.
**/

#include "Tarn.h"

EFI_STATUS
ResetAdapter (
  IN USB_NIC_DEVICE  *Device
  )
{
  EFI_STATUS  Status;

  Status = SendVendorCommand (Device, USB_NIC_COMMAND_RESET);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // The chip's reset returns its receive control to the power-on value,
  // which the driver never reads back: forget the cached value so that the
  // next receive-filter update writes the register again. (MediumMode is
  // read before it is compared, so its cache needs no such care.)
  //
  Device->CurrentRxControl = 0;

  Status = WriteMacValue (Device, USB_NIC_MAC_REG_26, 2, USB_NIC_REG_26_RESET_LOW);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gBS->Stall (USB_NIC_RESET_STALL_1_US);
  Status = WriteMacValue (Device, USB_NIC_MAC_REG_26, 2, USB_NIC_REG_26_RESET_HIGH);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gBS->Stall (USB_NIC_RESET_STALL_2_US);
  Status = WriteMacValue (Device, USB_NIC_MAC_REG_33, 1, USB_NIC_REG_33_VALUE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gBS->Stall (USB_NIC_RESET_STALL_3_US);
  Status = WriteMacValue (Device, USB_NIC_MAC_REG_2E, 1, USB_NIC_REG_2E_VALUE);
  if (!EFI_ERROR (Status)) {
    Status = WriteMacValue (Device, USB_NIC_MAC_REG_2F, 1, USB_NIC_REG_2F_VALUE);
  }

  if (!EFI_ERROR (Status)) {
    Status = WriteMacValue (Device, USB_NIC_MAC_REG_30, 1, USB_NIC_REG_30_VALUE);
  }

  if (!EFI_ERROR (Status)) {
    Status = WriteMacValue (Device, USB_NIC_MAC_REG_31, 1, USB_NIC_REG_31_VALUE);
  }

  if (!EFI_ERROR (Status)) {
    Status = WriteMacValue (Device, USB_NIC_MAC_REG_32, 1, USB_NIC_REG_32_VALUE);
  }

  return Status;
}

EFI_STATUS
RestartAutoNegotiation (
  IN USB_NIC_DEVICE  *Device
  )
{
  UINT16  Control;

  Control = USB_NIC_PHY_CONTROL_10MBPS;
  if (Device->Link1000Mbps) {
    Control = USB_NIC_PHY_CONTROL_1000MBPS;
  } else if (Device->Link100Mbps) {
    Control = USB_NIC_PHY_CONTROL_100MBPS;
  }

  if (Device->FullDuplex) {
    Control |= USB_NIC_PHY_CONTROL_FULL_DUPLEX;
  }

  return WritePhyRegister (Device, USB_NIC_PHY_CONTROL, Control);
}

EFI_STATUS
ReadLinkStatus (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  UINT16      Value;
  UINTN       Speed;
  EFI_STATUS  Status;

  //
  // A read that fails leaves the link unknown, which counts as down: the
  // link is up only as far as this call saw it so.
  //
  Device->AutoNegComplete = FALSE;
  Status                  = ReadPhyRegister (Device, USB_NIC_PHY_SPECIFIC_STATUS, &Value);
  if (EFI_ERROR (Status)) {
    Device->LinkUp = FALSE;
    return Status;
  }

  Device->LinkUp = (BOOLEAN)((Value & USB_NIC_PHY_SPECIFIC_LINK) != 0);
  if (!Device->LinkUp) {
    return EFI_SUCCESS;
  }

  Status = ReadPhyRegister (Device, USB_NIC_PHY_STATUS, &Value);
  if (EFI_ERROR (Status)) {
    Device->LinkUp = FALSE;
    return Status;
  }

  if ((Value & USB_NIC_PHY_STATUS_AUTONEG_COMPLETE) == 0) {
    return EFI_SUCCESS;
  }

  //
  // The speed and duplex are read again now that negotiation is complete;
  // only with them is the negotiation taken as complete.
  //
  Status = ReadPhyRegister (Device, USB_NIC_PHY_SPECIFIC_STATUS, &Value);
  if (EFI_ERROR (Status)) {
    Device->LinkUp = FALSE;
    return Status;
  }

  Speed                   = (UINTN)(Value >> USB_NIC_PHY_SPECIFIC_SPEED_SHIFT);
  Device->Link1000Mbps    = (BOOLEAN)(Speed == USB_NIC_PHY_SPEED_1000MBPS);
  Device->Link100Mbps     = (BOOLEAN)(Speed == USB_NIC_PHY_SPEED_100MBPS);
  Device->FullDuplex      = (BOOLEAN)((Value & USB_NIC_PHY_SPECIFIC_FULL_DUPLEX) != 0);
  Device->AutoNegComplete = TRUE;
  return EFI_SUCCESS;
}

UINT16
MediumModeValue (
  IN USB_NIC_DEVICE  *Device,
  IN BOOLEAN         ForRxUpdate
  )
{
  UINT16  Value;

  Value = USB_NIC_MEDIUM_BASE;
  if (Device->FullDuplex) {
    Value |= USB_NIC_MEDIUM_FULL_DUPLEX;
  }

  if (Device->Link1000Mbps) {
    Value |= ForRxUpdate ? USB_NIC_MEDIUM_1000MBPS_RX : USB_NIC_MEDIUM_1000MBPS;
  } else if (Device->Link100Mbps) {
    Value |= USB_NIC_MEDIUM_100MBPS;
  }

  return Value;
}

EFI_STATUS
WriteMediumMode (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     BOOLEAN         ForRxUpdate
  )
{
  UINT16      Value;
  EFI_STATUS  Status;

  Value  = MediumModeValue (Device, ForRxUpdate);
  Status = WriteMacValue (Device, USB_NIC_MAC_MEDIUM_MODE, 2, Value);
  if (!EFI_ERROR (Status)) {
    Device->CurrentMediumMode = Value;
  }

  return Status;
}

EFI_STATUS
ApplyMediumMode (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  return WriteMediumMode (Device, FALSE);
}

BOOLEAN
LinkSeenUp (
  IN USB_NIC_DEVICE  *Device
  )
{
  return (BOOLEAN)(Device->LinkUp && Device->AutoNegComplete);
}

/**
  Reads the link while it has not been seen up: on every call for
  GetStatus, on one call in USB_NIC_LINK_POLL_CALLS for Transmit and
  Receive; programs the medium mode on the read that sees it up.

  @param[in,out] Device     The record.
  @param[in]     ForStatus  As for RefreshLink.

  @return As for RefreshLink.
**/
STATIC
EFI_STATUS
FollowLink (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     BOOLEAN         ForStatus
  )
{
  EFI_STATUS  Status;

  if (!ForStatus && (Device->LinkPollCountdown != 0)) {
    Device->LinkPollCountdown--;
    return EFI_SUCCESS;
  }

  Device->LinkPollCountdown = USB_NIC_LINK_POLL_CALLS - 1;
  Status                    = ReadLinkStatus (Device);
  if (!LinkSeenUp (Device)) {
    return Status;
  }

  //
  // The countdown runs only while the link is down: once seen up, a link
  // that counts as not seen again is read on the next call.
  //
  Device->LinkPollCountdown  = 0;
  Device->LinkWatchCountdown = USB_NIC_LINK_WATCH_CALLS - 1;
  Status                     = ApplyMediumMode (Device);
  if (EFI_ERROR (Status)) {
    //
    // The MAC still runs the old medium mode: the link is not usable until
    // the write goes through, which the next call tries again.
    //
    Device->AutoNegComplete = FALSE;
  }

  return Status;
}

/**
  Tells whether a PHY-specific status value shows the link up at the speed
  and duplex the record holds.

  @param[in] Device  The record.
  @param[in] Value   PHY register 17.

  @return TRUE when nothing changed since the link was seen up.
**/
STATIC
BOOLEAN
LinkUnchanged (
  IN USB_NIC_DEVICE  *Device,
  IN UINT16          Value
  )
{
  UINTN  Speed;

  Speed = (UINTN)(Value >> USB_NIC_PHY_SPECIFIC_SPEED_SHIFT);
  return (BOOLEAN)(((Value & USB_NIC_PHY_SPECIFIC_LINK) != 0) &&
                   (Device->Link1000Mbps == (Speed == USB_NIC_PHY_SPEED_1000MBPS)) &&
                   (Device->Link100Mbps == (Speed == USB_NIC_PHY_SPEED_100MBPS)) &&
                   (Device->FullDuplex == ((Value & USB_NIC_PHY_SPECIFIC_FULL_DUPLEX) != 0)));
}

/**
  Checks, on one GetStatus call in USB_NIC_LINK_WATCH_CALLS, that a link
  seen up is still up at the same speed and duplex (one PHY read). When it
  is not, the link counts as not seen and is read whole at once, which
  programs the medium mode if it is up again.

  @param[in,out] Device  The record; the link is seen up.

  @return As for RefreshLink.
**/
STATIC
EFI_STATUS
WatchLink (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  UINT16      Value;
  EFI_STATUS  Status;

  if (Device->LinkWatchCountdown != 0) {
    Device->LinkWatchCountdown--;
    return EFI_SUCCESS;
  }

  Device->LinkWatchCountdown = USB_NIC_LINK_WATCH_CALLS - 1;
  Status                     = ReadPhyRegister (Device, USB_NIC_PHY_SPECIFIC_STATUS, &Value);
  if (!EFI_ERROR (Status) && LinkUnchanged (Device, Value)) {
    return EFI_SUCCESS;
  }

  ForgetLink (Device);
  if (EFI_ERROR (Status)) {
    //
    // The link counts as up only as far as a read saw it so.
    //
    return Status;
  }

  return FollowLink (Device, TRUE);
}

EFI_STATUS
RefreshLink (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     BOOLEAN         ForStatus
  )
{
  EFI_STATUS  Status;

  if (!LinkSeenUp (Device)) {
    Status = FollowLink (Device, ForStatus);
  } else if (ForStatus) {
    Status = WatchLink (Device);
  } else {
    Status = EFI_SUCCESS;
  }

  Device->SimpleNetworkMode.MediaPresent = LinkSeenUp (Device);
  return Status;
}

VOID
ForgetLink (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  Device->LinkUp                         = FALSE;
  Device->AutoNegComplete                = FALSE;
  Device->LinkPollCountdown              = 0;
  Device->SimpleNetworkMode.MediaPresent = FALSE;
}
