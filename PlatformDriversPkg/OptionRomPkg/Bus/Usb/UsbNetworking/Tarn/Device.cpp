/** @file
  The per-adapter device record: initial values, buffers and release.
**/

#include "Tarn.h"

/**
  Fills the Simple Network instance and its mode with their initial values.

  @param[in,out] Device  The zeroed record.
**/
STATIC
VOID
InitializeSimpleNetwork (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  EFI_SIMPLE_NETWORK_PROTOCOL  *Snp;

  Snp                 = &Device->SimpleNetwork;
  Snp->Revision       = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  Snp->Start          = SnpStart;
  Snp->Stop           = SnpStop;
  Snp->Initialize     = SnpInitialize;
  Snp->Reset          = SnpReset;
  Snp->Shutdown       = SnpShutdown;
  Snp->ReceiveFilters = SnpReceiveFilters;
  Snp->StationAddress = SnpStationAddress;
  Snp->Statistics     = SnpStatistics;
  Snp->MCastIpToMac   = SnpMCastIpToMac;
  Snp->NvData         = SnpNvData;
  Snp->GetStatus      = SnpGetStatus;
  Snp->Transmit       = SnpTransmit;
  Snp->Receive        = SnpReceive;
  Snp->WaitForPacket  = NULL;
  // Mode points into the record, so link and filter updates made on the record are what Simple
  // Network callers read.
  Snp->Mode           = &Device->SimpleNetworkMode;

  // The record starts with unicast and broadcast reception enabled.
  InitializeMode (&Device->SimpleNetworkMode, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST);
}

// Sets the mode to the Stopped state with the adapter's fixed limits, no multicast filters and no
// media. It leaves the current and permanent addresses as they were.
VOID
InitializeMode (
  OUT EFI_SIMPLE_NETWORK_MODE  *Mode,
  IN  UINT32                   FilterSetting
  )
{
  Mode->State                 = EfiSimpleNetworkStopped;
  Mode->HwAddressSize         = USB_NIC_HW_ADDRESS_SIZE;
  Mode->MediaHeaderSize       = USB_NIC_MEDIA_HEADER_SIZE;
  Mode->MaxPacketSize         = USB_NIC_MAX_PACKET_SIZE;
  Mode->NvRamSize             = USB_NIC_NV_RAM_SIZE;
  Mode->NvRamAccessSize       = USB_NIC_NV_RAM_ACCESS_SIZE;
  Mode->ReceiveFilterMask     = USB_NIC_RECEIVE_FILTER_MASK;
  Mode->ReceiveFilterSetting  = FilterSetting;
  Mode->MaxMCastFilterCount   = USB_NIC_MAX_MCAST_FILTER_COUNT;
  Mode->MCastFilterCount      = 0;
  // Only the hardware-address bytes are set to all ones; the rest of the broadcast address keeps
  // its earlier contents.
  SetMem (&Mode->BroadcastAddress, USB_NIC_HW_ADDRESS_SIZE, 0xFF);
  Mode->IfType                = USB_NIC_IF_TYPE_ETHERNET;
  Mode->MacAddressChangeable  = TRUE;
  Mode->MultipleTxSupported   = FALSE;
  Mode->MediaPresentSupported = TRUE;
  Mode->MediaPresent          = FALSE;
}

/**
  Frees a buffer when it was obtained.

  @param[in] Buffer  The buffer, or NULL.
**/
STATIC
VOID
FreeIfAllocated (
  IN VOID  *Buffer
  )
{
  // Lets release paths pass buffers that were never obtained. UsbNicStart zeroes the record, so
  // such pointers are NULL.
  if (Buffer != NULL) {
    gBS->FreePool (Buffer);
  }
}

// Needs a zeroed record whose UsbIo is already open, since the station address is read from the
// adapter. The link fields start at 1000 Mbps full duplex, which RestartAutoNegotiation uses to
// pick the PHY control value before any link read.
EFI_STATUS
InitializeDevice (
  IN OUT USB_NIC_DEVICE  *Device
  )
{
  EFI_STATUS  Status;

  InitializeSimpleNetwork (Device);
  Device->PhyId           = USB_NIC_PHY_ID;
  Device->Link100Mbps     = FALSE;
  Device->Link1000Mbps    = TRUE;
  Device->AutoNegComplete = FALSE;
  Device->FullDuplex      = TRUE;
  Device->LinkUp          = FALSE;
  Device->RxExclusiveMode = FALSE;

  // A failed read returns before any buffer is allocated.
  Status = ReadStationAddress (Device, Device->SimpleNetworkMode.PermanentAddress.Addr);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // FactoryAddress keeps the whole permanent address, while CurrentAddress receives only its
  // hardware-address bytes.
  CopyMem (&Device->FactoryAddress, &Device->SimpleNetworkMode.PermanentAddress, sizeof (Device->FactoryAddress));
  CopyMem (&Device->SimpleNetworkMode.CurrentAddress, &Device->SimpleNetworkMode.PermanentAddress, USB_NIC_HW_ADDRESS_SIZE);

  // The four buffers are allocated in order, each only while every earlier allocation has
  // succeeded.
  Status = gBS->AllocatePool (EfiRuntimeServicesData, USB_NIC_BULK_IN_BUFFER_SIZE, (VOID **)&Device->BulkInBuffer);
  if (!EFI_ERROR (Status)) {
    Status = gBS->AllocatePool (EfiRuntimeServicesData, USB_NIC_FRAME_BUFFER_SIZE, &Device->ReservedBuffer1);
  }

  if (!EFI_ERROR (Status)) {
    Status = gBS->AllocatePool (EfiRuntimeServicesData, USB_NIC_FRAME_BUFFER_SIZE, (VOID **)&Device->TxBuffer);
  }

  if (!EFI_ERROR (Status)) {
    Status = gBS->AllocatePool (EfiRuntimeServicesData, USB_NIC_FRAME_BUFFER_SIZE, &Device->ReservedBuffer2);
  }

  // ReservedBuffer2 is the last allocation, so on any failure it was never obtained. The freed
  // pointers are reset to NULL because UsbNicStart calls FreeDevice after this failure, and stale
  // pointers would be freed twice.
  if (EFI_ERROR (Status)) {
    FreeIfAllocated (Device->ReservedBuffer1);
    FreeIfAllocated (Device->TxBuffer);
    FreeIfAllocated (Device->BulkInBuffer);
    Device->ReservedBuffer1 = NULL;
    Device->TxBuffer        = NULL;
    Device->BulkInBuffer    = NULL;
    return Status;
  }

  return EFI_SUCCESS;
}

// Frees every buffer, the child path and then the record itself. Callers must first remove any
// interface that still points into the record.
VOID
FreeDevice (
  IN USB_NIC_DEVICE  *Device
  )
{
  FreeIfAllocated (Device->BulkInBuffer);
  FreeIfAllocated (Device->ReservedBuffer1);
  FreeIfAllocated (Device->ReservedBuffer2);
  FreeIfAllocated (Device->TxBuffer);
  FreeIfAllocated (Device->DevicePath);
  gBS->FreePool (Device);
}
