/** @file
  Receive filters: the receive-control register built from the Simple
  Network filter setting, and the multicast hash table.
**/

#include "Tarn.h"

UINT32
MulticastCrc (
  IN CONST UINT8  *MacAddress
  )
{
  UINT32  Crc;
  UINT8   Byte;
  UINTN   Index;
  UINTN   Bit;

  Crc = 0xFFFFFFFF;
  for (Index = 0; Index < USB_NIC_HW_ADDRESS_SIZE; Index++) {
    Byte = MacAddress[Index];
    for (Bit = 0; Bit < 8; Bit++) {
      if (((Crc >> 31) ^ Byte) & 1) {
        Crc = (Crc << 1) ^ USB_NIC_CRC_POLYNOMIAL;
      } else {
        Crc <<= 1;
      }

      Byte >>= 1;
    }
  }

  return Crc;
}

VOID
AddMulticastHash (
  IN OUT USB_NIC_DEVICE  *Device,
  IN CONST UINT8         *MacAddress
  )
{
  UINT32  HashIndex;

  HashIndex                           = MulticastCrc (MacAddress) >> USB_NIC_HASH_INDEX_SHIFT;
  Device->MulticastHash[HashIndex / 8] = (UINT8)(Device->MulticastHash[HashIndex / 8] | (1 << (HashIndex % 8)));
}

VOID
ClearMulticastHash (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  ZeroMem (Device->MulticastHash, sizeof (Device->MulticastHash));
}

/**
  Brings MediumMode in line with the link before the receive control is
  written: when the chip's value differs from the cached one, writes the
  value for the link flags and caches it on success.

  @param[in,out] Device  The record.

  @return EFI_SUCCESS when the chip's value matches the cache, else the
          status of the last transfer made.
**/
STATIC
EFI_STATUS
RefreshMediumMode (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  UINT16      Current;
  EFI_STATUS  Status;

  Status = ReadMacRegister (USB_NIC_MAC_MEDIUM_MODE, 2, Device, &Current);
  if (EFI_ERROR (Status) || (Current == Device->CurrentMediumMode)) {
    return Status;
  }

  return WriteMediumMode (Device, TRUE);
}

EFI_STATUS
WriteRxControl (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     UINT32          FilterSetting
  )
{
  UINT16      RxControl;
  EFI_STATUS  Status;
  EFI_STATUS  StepStatus;

  //
  // Every step is made whatever the earlier ones gave; the first failure
  // is the one reported, so that no failed step passes for success.
  //
  Status = EFI_SUCCESS;
  if (FilterSetting != 0) {
    Status = RefreshMediumMode (Device);
  }

  RxControl = USB_NIC_RX_CONTROL_BASE;
  if ((FilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0) {
    RxControl  |= USB_NIC_RX_CONTROL_MULTICAST;
    StepStatus  = WriteMacRegister (
                    USB_NIC_MAC_MULTICAST_ARRAY,
                    USB_NIC_MULTICAST_ARRAY_LENGTH,
                    Device,
                    Device->MulticastHash
                    );
    if (!EFI_ERROR (Status)) {
      Status = StepStatus;
    }
  }

  if ((FilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
    RxControl |= USB_NIC_RX_CONTROL_PROMISC_MULTICAST;
  }

  if ((FilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0) {
    RxControl |= USB_NIC_RX_CONTROL_BROADCAST;
  }

  if ((FilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) != 0) {
    RxControl |= USB_NIC_RX_CONTROL_PROMISCUOUS;
  }

  if (RxControl != Device->CurrentRxControl) {
    StepStatus = WriteMacValue (Device, USB_NIC_MAC_RX_CONTROL, 2, RxControl);
    if (!EFI_ERROR (StepStatus)) {
      Device->CurrentRxControl = RxControl;
    } else if (!EFI_ERROR (Status)) {
      Status = StepStatus;
    }
  }

  return Status;
}

EFI_STATUS
UpdateRxFilter (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *SimpleNetwork
  )
{
  USB_NIC_DEVICE           *Device;
  EFI_SIMPLE_NETWORK_MODE  *Mode;
  UINTN                    Index;

  Device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK (SimpleNetwork);
  Mode   = SimpleNetwork->Mode;
  ClearMulticastHash (Device);
  if ((Mode->ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0) {
    for (Index = 0; Index < Mode->MCastFilterCount; Index++) {
      AddMulticastHash (Device, Mode->MCastFilter[Index].Addr);
    }
  }

  return WriteRxControl (Device, Mode->ReceiveFilterSetting);
}
