/** @file
  Declarations shared by the source files of the USB Ethernet driver: the
  per-adapter device record, the adapter's register map and request
  encodings, and the operations each source file provides.
**/

#ifndef TARN_H_
#define TARN_H_

extern "C" {
#include <Uefi.h>
#include <Protocol/ComponentName.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleNetwork.h>
#include <Protocol/UsbIo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiLib.h>
}

#include "UsbIds.h"

//
// Adapter requests on the default control pipe.
//
#define USB_NIC_REQUEST_TYPE_READ   0xC0  ///< vendor, device, device to host
#define USB_NIC_REQUEST_TYPE_WRITE  0x40  ///< vendor, device, host to device
#define USB_NIC_REQUEST_MAC         0x01  ///< MAC register: wValue register, wIndex = wLength = byte count
#define USB_NIC_REQUEST_PHY         0x02  ///< PHY register: wValue PHY id, wIndex register, 2 bytes
#define USB_NIC_REQUEST_COMMAND     0x91  ///< vendor command: wValue command, no data stage
#define USB_NIC_CONTROL_TIMEOUT     1000  ///< milliseconds

#define USB_NIC_PHY_ID              3
#define USB_NIC_COMMAND_RESET       0xFF

//
// MAC registers (byte count in the comment).
//
#define USB_NIC_MAC_RX_CONTROL       0x0B ///< 2: receive control
#define USB_NIC_MAC_NODE_ID          0x10 ///< 6: station address, first byte first
#define USB_NIC_MAC_MULTICAST_ARRAY  0x16 ///< 8: multicast hash table, byte 0 first
#define USB_NIC_MAC_MEDIUM_MODE      0x22 ///< 2: medium mode
#define USB_NIC_MAC_REG_26           0x26 ///< 2: written by reset and before each receive batch
#define USB_NIC_MAC_REG_2E           0x2E ///< 1: reset sequence
#define USB_NIC_MAC_REG_2F           0x2F ///< 1: reset sequence
#define USB_NIC_MAC_REG_30           0x30 ///< 1: reset sequence
#define USB_NIC_MAC_REG_31           0x31 ///< 1: reset sequence
#define USB_NIC_MAC_REG_32           0x32 ///< 1: reset sequence
#define USB_NIC_MAC_REG_33           0x33 ///< 1: reset sequence

#define USB_NIC_NODE_ID_LENGTH          6
#define USB_NIC_MULTICAST_ARRAY_LENGTH  8

//
// Values of the chip's reset sequence (ResetAdapter) and of the receive path.
//
#define USB_NIC_REG_26_RESET_LOW     0x0000
#define USB_NIC_REG_26_RESET_HIGH    0x0020
#define USB_NIC_REG_26_RX_BATCH      0x0030
#define USB_NIC_REG_33_VALUE         0x03
#define USB_NIC_REG_2E_VALUE         0x07
#define USB_NIC_REG_2F_VALUE         0x01
#define USB_NIC_REG_30_VALUE         0x01
#define USB_NIC_REG_31_VALUE         0x05
#define USB_NIC_REG_32_VALUE         0x01
#define USB_NIC_RESET_STALL_1_US     10000
#define USB_NIC_RESET_STALL_2_US     200000
#define USB_NIC_RESET_STALL_3_US     100000

//
// MediumMode values: a base, plus full duplex, 100 Mbit/s and 1000 Mbit/s
// bits. The gigabit bits differ between the link-up write and the write
// that accompanies a receive-control update.
//
#define USB_NIC_MEDIUM_BASE              0x0104
#define USB_NIC_MEDIUM_FULL_DUPLEX       0x0032
#define USB_NIC_MEDIUM_100MBPS           0x0200
#define USB_NIC_MEDIUM_1000MBPS          0x0001
#define USB_NIC_MEDIUM_1000MBPS_RX       0x0009

//
// RxControl values: the base and one bit per Simple Network filter.
//
#define USB_NIC_RX_CONTROL_BASE               0x0280
#define USB_NIC_RX_CONTROL_MULTICAST          0x0010
#define USB_NIC_RX_CONTROL_PROMISC_MULTICAST  0x0002
#define USB_NIC_RX_CONTROL_BROADCAST          0x0008
#define USB_NIC_RX_CONTROL_PROMISCUOUS        0x0001

//
// PHY registers (IEEE 802.3 clause 22 numbering).
//
#define USB_NIC_PHY_CONTROL          0
#define USB_NIC_PHY_STATUS           1
#define USB_NIC_PHY_SPECIFIC_STATUS  17

//
// PHY control values written to restart auto-negotiation, by link speed;
// full duplex adds USB_NIC_PHY_CONTROL_FULL_DUPLEX.
//
#define USB_NIC_PHY_CONTROL_10MBPS       0x1200  ///< auto-negotiation enable and restart
#define USB_NIC_PHY_CONTROL_100MBPS      0x3200  ///< the same with speed select 100
#define USB_NIC_PHY_CONTROL_1000MBPS     0x1240  ///< the same with speed select 1000
#define USB_NIC_PHY_CONTROL_FULL_DUPLEX  0x0100

//
// PHY status bits.
//
#define USB_NIC_PHY_STATUS_AUTONEG_COMPLETE  BIT5   ///< register 1
#define USB_NIC_PHY_SPECIFIC_LINK            BIT10  ///< register 17
#define USB_NIC_PHY_SPECIFIC_FULL_DUPLEX     BIT13  ///< register 17
#define USB_NIC_PHY_SPECIFIC_SPEED_SHIFT     14     ///< register 17, bits 15-14
#define USB_NIC_PHY_SPEED_1000MBPS           2
#define USB_NIC_PHY_SPEED_100MBPS            1

//
// Multicast hash: CRC-32 polynomial and the index taken from its top bits.
//
#define USB_NIC_CRC_POLYNOMIAL       0x04C11DB7
#define USB_NIC_HASH_INDEX_SHIFT     26

//
// Simple Network mode values of the adapter.
//
#define USB_NIC_HW_ADDRESS_SIZE          6
#define USB_NIC_MEDIA_HEADER_SIZE        14
#define USB_NIC_MAX_PACKET_SIZE          1500
#define USB_NIC_NV_RAM_SIZE              512
#define USB_NIC_NV_RAM_ACCESS_SIZE       2
#define USB_NIC_MAX_MCAST_FILTER_COUNT   8
#define USB_NIC_IF_TYPE_ETHERNET         1
#define USB_NIC_RECEIVE_FILTER_MASK      (EFI_SIMPLE_NETWORK_RECEIVE_UNICAST |   \
                                          EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST | \
                                          EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | \
                                          EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS | \
                                          EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST)

//
// Device record buffers.
//
#define USB_NIC_BULK_IN_BUFFER_SIZE  8192
#define USB_NIC_FRAME_BUFFER_SIZE    2056  ///< 8-byte transmit header plus 2048 frame bytes

//
// Frame transfer on the bulk pipes.
//
#define USB_NIC_BULK_OUT_ENDPOINT     0x03
#define USB_NIC_BULK_IN_ENDPOINT      0x82
#define USB_NIC_TX_HEADER_SIZE        8           ///< UINT32 frame length, UINT32 0
#define USB_NIC_TX_MAX_FRAME_SIZE     (USB_NIC_FRAME_BUFFER_SIZE - USB_NIC_TX_HEADER_SIZE)
#define USB_NIC_MIN_FRAME_SIZE        60          ///< shortest Ethernet frame (without FCS)
#define USB_NIC_MAX_FRAME_SIZE        1514        ///< longest deliverable received frame
#define USB_NIC_TX_TIMEOUT            1000        ///< milliseconds, per bulk-out transfer (a frame needs far less; a hung adapter must not hold the firmware)
#define USB_NIC_TX_RECYCLE_SLOTS      32          ///< sent buffers kept until GetStatus hands them back
#define USB_NIC_RX_TIMEOUT            2000        ///< milliseconds, per bulk-in read that continues a batch
#define USB_NIC_RX_FIRST_TIMEOUT      10          ///< milliseconds, the bulk-in read that opens a batch
#define USB_NIC_RX_MAX_BACK_OFF       64          ///< most Receive calls answered without a read after an idle one (a power of 2)
#define USB_NIC_RX_PACKET_MARKER      0xEEEE      ///< first two bytes of every received packet
#define USB_NIC_RX_LENGTH_MASK        0x1FFF      ///< descriptor bits giving the packet length
#define USB_NIC_RX_TRAILER_SIZE       4           ///< UINT16 packet count, UINT16 descriptor offset
#define USB_NIC_BULK_PACKET_SIZE      512         ///< a read that ends off this size ended the transfer

///
/// While the link has not been seen up, Transmit and Receive read it from
/// the PHY on one call in this many (GetStatus on every call), so that a
/// caller polling with the cable out does not make PHY traffic each time.
///
#define USB_NIC_LINK_POLL_CALLS  10

///
/// Once the link has been seen up, GetStatus reads it again on one call in
/// this many (one PHY read while it stays as it was), so that a lost link is
/// noticed while callers that recycle transmit buffers stay cheap.
///
#define USB_NIC_LINK_WATCH_CALLS  4

///
/// Initialize waits for auto-negotiation, which its reset restarted, to bring
/// the link up: it reads the link every USB_NIC_LINK_WAIT_STEP_US for at most
/// USB_NIC_LINK_WAIT_STEPS steps (3 s, longer than a gigabit negotiation
/// usually takes), so that the interface it leaves can send at once and its
/// MediaPresent tells whether a cable is connected.
///
#define USB_NIC_LINK_WAIT_STEP_US  50000
#define USB_NIC_LINK_WAIT_STEPS    60

///
/// *HeaderSize value that claims the receive path for tagged callers only.
/// Neither 0 nor the media header size, which ordinary callers leave there.
///
#define RX_EXCLUSIVE_TAG  ((UINTN)0x54584E52)

#define USB_NIC_DEVICE_SIGNATURE  SIGNATURE_32 ('K', 'E', 'L', 'P')

///
/// One bound adapter. Allocated by UsbNicStart, released by UsbNicStop.
///
typedef struct {
  UINT32                         Signature;
  EFI_HANDLE                     ChildHandle;       ///< carries the three child interfaces
  EFI_USB_IO_PROTOCOL            *UsbIo;            ///< the adapter's USB I/O, opened by driver
  EFI_SIMPLE_NETWORK_PROTOCOL    SimpleNetwork;     ///< the published instance
  EFI_SIMPLE_NETWORK_MODE        SimpleNetworkMode; ///< SimpleNetwork.Mode points here
  UINT16                         PhyId;             ///< always USB_NIC_PHY_ID
  BOOLEAN                        Link100Mbps;
  BOOLEAN                        Link1000Mbps;
  BOOLEAN                        AutoNegComplete;
  BOOLEAN                        FullDuplex;
  BOOLEAN                        LinkUp;
  VOID                           *ReservedBuffer1;  ///< 2056 bytes, unused
  VOID                           *ReservedBuffer2;  ///< 2056 bytes, unused
  UINT8                          *BulkInBuffer;     ///< receive batch
  UINT16                         RxPacketsLeft;
  UINT8                          *RxHeaderCursor;
  UINT8                          *RxDataCursor;
  UINT8                          *TxBuffer;         ///< transmit header and frame
  UINT8                          MulticastHash[USB_NIC_MULTICAST_ARRAY_LENGTH];
  UINT16                         CurrentMediumMode; ///< last value written to MediumMode
  UINT16                         CurrentRxControl;  ///< last value written to RxControl
  VOID                           *TxDone[USB_NIC_TX_RECYCLE_SLOTS]; ///< sent buffers, oldest at TxDoneFirst
  UINT8                          TxDoneFirst;       ///< slot of the oldest buffer not yet handed back
  UINT8                          TxDoneCount;       ///< buffers not yet handed back by GetStatus
  EFI_DEVICE_PATH_PROTOCOL       *DevicePath;       ///< the child's path: parent path plus MAC node
  BOOLEAN                        RxExclusiveMode;
  EFI_HANDLE                     ControllerHandle;  ///< the adapter's USB I/O handle (parent of ChildHandle)
  UINT8                          *RxPacketAreaEnd;  ///< BulkInBuffer + HdrOff of the current batch
  EFI_MAC_ADDRESS                FactoryAddress;    ///< station address read when the adapter was bound
  UINT8                          LinkPollCountdown; ///< Transmit/Receive calls left before the next link read
  UINT8                          LinkWatchCountdown; ///< GetStatus calls left before the link, seen up, is read again
  UINT8                          RxIdleReads;       ///< batch reads in a row that found the adapter idle
  UINT8                          RxBackOffCalls;    ///< Receive calls left to answer without reading
} USB_NIC_DEVICE;

#define USB_NIC_DEVICE_FROM_SIMPLE_NETWORK(a) \
  CR (a, USB_NIC_DEVICE, SimpleNetwork, USB_NIC_DEVICE_SIGNATURE)

extern EFI_DRIVER_BINDING_PROTOCOL   gUsbNicDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL   gUsbNicComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL  gUsbNicComponentName2;

//
// DriverBinding.cpp
//

/**
  Image entry: sets the image's Unload and installs the driver binding and
  the component names on the image handle.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @return The status of the protocol installation.
**/
extern "C"
EFI_STATUS
EFIAPI
UsbNicEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Unloads the image: stops every adapter instance and, when all stopped,
  removes the driver binding and the component names and runs the library
  destructors.

  @param[in] ImageHandle  This image's handle.

  @return EFI_SUCCESS, or the first failing stop, handle search,
          allocation or protocol removal status (the driver then stays
          loaded and its library destructors do not run).
**/
EFI_STATUS
EFIAPI
UsbNicUnload (
  IN EFI_HANDLE  ImageHandle
  );

//
// Device.cpp
//

/**
  Fills a zeroed device record with its initial values, reads the station
  address and allocates the record's buffers.

  @param[in,out] Device  The record; its UsbIo is open.

  @retval EFI_SUCCESS  The record is ready.
  @return The station-address read or AllocatePool failure; no buffer is
          left allocated.
**/
EFI_STATUS
InitializeDevice (
  IN OUT USB_NIC_DEVICE  *Device
  );

/**
  Fills a Simple Network mode with the adapter's fixed values: state
  Stopped, sizes, filter mask and counts, broadcast address, interface type
  and flags. The addresses other than the broadcast address are left as
  they are.

  @param[out] Mode           The mode to fill.
  @param[in]  FilterSetting  The receive filter setting to start with.
**/
VOID
InitializeMode (
  OUT EFI_SIMPLE_NETWORK_MODE  *Mode,
  IN  UINT32                   FilterSetting
  );

/**
  Frees the record's buffers and device path (those not NULL) and then the
  record itself.

  @param[in] Device  The record to release.
**/
VOID
FreeDevice (
  IN USB_NIC_DEVICE  *Device
  );

//
// Child.cpp
//

/**
  Builds the child's device path: the parent's path plus a MAC address node
  carrying the current station address.

  @param[in] Device      The record (mode filled).
  @param[in] ParentPath  The adapter's device path.

  @return The new path (EfiBootServicesData pool), or NULL when out of pool.
**/
EFI_DEVICE_PATH_PROTOCOL *
BuildChildDevicePath (
  IN USB_NIC_DEVICE            *Device,
  IN EFI_DEVICE_PATH_PROTOCOL  *ParentPath
  );

/**
  Installs the three child interfaces on a new handle.

  @param[in,out] Device  The record; ChildHandle receives the new handle.

  @return The status of InstallMultipleProtocolInterfaces.
**/
EFI_STATUS
InstallChild (
  IN OUT USB_NIC_DEVICE  *Device
  );

/**
  Removes the three child interfaces from a handle.

  @param[in] ChildHandle  The child.
  @param[in] Device       The record whose interfaces the child carries.

  @return The status of UninstallMultipleProtocolInterfaces.
**/
EFI_STATUS
UninstallChild (
  IN EFI_HANDLE      ChildHandle,
  IN USB_NIC_DEVICE  *Device
  );

/**
  Opens the adapter's USB I/O on behalf of the child, recording the
  parent-child relation.

  @param[in] This              The driver binding.
  @param[in] ControllerHandle  The adapter's handle.
  @param[in] Device            The record; its UsbIo receives the interface.

  @return The OpenProtocol status.
**/
EFI_STATUS
OpenUsbIoByChild (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN USB_NIC_DEVICE               *Device
  );

/**
  Tears one child down: ends its open of the adapter's USB I/O, removes its
  interfaces and releases the record. A child whose interfaces cannot be
  removed is left as it was.

  @param[in] This              The driver binding.
  @param[in] ControllerHandle  The adapter's handle.
  @param[in] ChildHandle       The child.
  @param[in] Device            The child's record.

  @retval EFI_SUCCESS  The child is gone and the record released.
  @return The uninstall failure.
**/
EFI_STATUS
DestroyChild (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   ControllerHandle,
  IN EFI_HANDLE                   ChildHandle,
  IN USB_NIC_DEVICE               *Device
  );

//
// ComponentName.cpp
//

/**
  Returns the driver's name in the requested language.

  @param[in]  This        The component-name instance called.
  @param[in]  Language    The requested language.
  @param[out] DriverName  Receives the name.

  @retval EFI_SUCCESS            The name was returned.
  @retval EFI_INVALID_PARAMETER  Language or DriverName is NULL.
  @retval EFI_UNSUPPORTED        The language is not supported by This.
**/
EFI_STATUS
EFIAPI
UsbNicGetDriverName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **DriverName
  );

/**
  Returns the controller's name in the requested language, for an adapter
  this driver manages or for one of its children.

  @param[in]  This              The component-name instance called.
  @param[in]  ControllerHandle  The adapter's USB I/O handle.
  @param[in]  ChildHandle       NULL for the adapter, else its child.
  @param[in]  Language          The requested language.
  @param[out] ControllerName    Receives the name.

  @retval EFI_SUCCESS            The name was returned.
  @retval EFI_INVALID_PARAMETER  ControllerHandle, Language or
                                 ControllerName is NULL.
  @retval EFI_UNSUPPORTED        The driver does not manage the controller,
                                 ChildHandle is not its child, or the
                                 language is not supported by This.
**/
EFI_STATUS
EFIAPI
UsbNicGetControllerName (
  IN  EFI_COMPONENT_NAME_PROTOCOL  *This,
  IN  EFI_HANDLE                   ControllerHandle,
  IN  EFI_HANDLE                   ChildHandle,
  IN  CHAR8                        *Language,
  OUT CHAR16                       **ControllerName
  );

//
// Adapter.cpp: register access over vendor control transfers.
//

/**
  Performs one control transfer on the adapter's default pipe, 1000 ms
  timeout, with the data direction taken from the setup packet.

  @param[in]     Device   The record whose UsbIo is used.
  @param[in]     Request  The setup packet.
  @param[in,out] Buffer   Request->Length bytes of data stage (NULL when 0).

  @retval EFI_SUCCESS       The transfer completed without a bus error.
  @retval EFI_DEVICE_ERROR  A timeout, or a call that succeeded with an error
                            in the transfer status word.
  @return Any other failure of the call unchanged.
**/
EFI_STATUS
UsbVendorRequest (
  IN     USB_NIC_DEVICE          *Device,
  IN     EFI_USB_DEVICE_REQUEST  *Request,
  IN OUT VOID                    *Buffer
  );

/**
  Reads Length bytes of MAC registers from Register on.

  @param[in]  Register  First MAC register.
  @param[in]  Length    Byte count.
  @param[in]  Device    The record.
  @param[out] Buffer    Receives Length bytes.

  @return The status of UsbVendorRequest.
**/
EFI_STATUS
ReadMacRegister (
  IN  UINT8           Register,
  IN  UINT8           Length,
  IN  USB_NIC_DEVICE  *Device,
  OUT VOID            *Buffer
  );

/**
  Writes Length bytes of MAC registers from Register on.

  @param[in] Register  First MAC register.
  @param[in] Length    Byte count.
  @param[in] Device    The record.
  @param[in] Buffer    Length bytes to write.

  @return The status of UsbVendorRequest.
**/
EFI_STATUS
WriteMacRegister (
  IN UINT8           Register,
  IN UINT8           Length,
  IN USB_NIC_DEVICE  *Device,
  IN VOID            *Buffer
  );

/**
  Writes one MAC register of 1 or 2 bytes from a value.

  @param[in] Device    The record.
  @param[in] Register  MAC register.
  @param[in] Length    1 or 2.
  @param[in] Value     The value, sent low byte first.

  @return The status of WriteMacRegister.
**/
EFI_STATUS
WriteMacValue (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           Register,
  IN UINT8           Length,
  IN UINT16          Value
  );

/**
  Reads a 16-bit PHY register of the record's PHY.

  @param[in]  Device    The record.
  @param[in]  Register  PHY register number.
  @param[out] Buffer    Receives the value.

  @return The status of UsbVendorRequest.
**/
EFI_STATUS
ReadPhyRegister (
  IN  USB_NIC_DEVICE  *Device,
  IN  UINT8           Register,
  OUT UINT16          *Buffer
  );

/**
  Writes a 16-bit PHY register of the record's PHY.

  @param[in] Device    The record.
  @param[in] Register  PHY register number.
  @param[in] Value     The value, sent low byte first.

  @return The status of UsbVendorRequest.
**/
EFI_STATUS
WritePhyRegister (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           Register,
  IN UINT16          Value
  );

/**
  Sends a vendor command (request 0x91) with no data stage.

  @param[in] Device  The record.
  @param[in] Value   The command value.

  @return The status of UsbVendorRequest.
**/
EFI_STATUS
SendVendorCommand (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           Value
  );

/**
  Reads the 6-byte station address from the NodeId register.

  @param[in]  Device  The record.
  @param[out] Buffer  Receives 6 bytes.

  @return The status of ReadMacRegister.
**/
EFI_STATUS
ReadStationAddress (
  IN  USB_NIC_DEVICE  *Device,
  OUT UINT8           *Buffer
  );

/**
  Writes the 6-byte station address to the NodeId register.

  @param[in] Device  The record.
  @param[in] Buffer  6 bytes.

  @return The status of WriteMacRegister.
**/
EFI_STATUS
WriteStationAddress (
  IN USB_NIC_DEVICE  *Device,
  IN UINT8           *Buffer
  );

/**
  Stands for every access to the adapter's non-volatile memory, which this
  driver cannot reach. Makes no transfer; the arguments are not used.

  @param[in] Device     The record.
  @param[in] WordIndex  Index of the 16-bit word concerned.
  @param[in] Buffer     Caller's data for that word.

  @retval EFI_UNSUPPORTED  Always.
**/
EFI_STATUS
UnsupportedNvRamOperation (
  IN USB_NIC_DEVICE  *Device,
  IN UINTN           WordIndex,
  IN VOID            *Buffer
  );

//
// AdapterSetup.cpp: bring-up and link.
//

/**
  Resets and configures the adapter: the reset command, then the chip's
  register sequence with its pauses. Stops at the first failing transfer.
  Once the reset command is taken, the cached receive control is forgotten
  (the chip's reset cleared the register); no other record field is read
  or changed.

  @param[in] Device  The record.

  @return The first failing transfer's status, else that of the last write.
**/
EFI_STATUS
ResetAdapter (
  IN USB_NIC_DEVICE  *Device
  );

/**
  Restarts auto-negotiation: writes the PHY control register with the speed
  and duplex of the record's link flags.

  @param[in] Device  The record.

  @return The status of the PHY write.
**/
EFI_STATUS
RestartAutoNegotiation (
  IN USB_NIC_DEVICE  *Device
  );

/**
  Refreshes AutoNegComplete and LinkUp from the PHY and, when both are set,
  the speed and duplex flags. AutoNegComplete is set only once the speed
  and duplex have been read with it.

  @param[in,out] Device  The record.

  @return EFI_SUCCESS, or the first failing PHY read: LinkUp and
          AutoNegComplete are then FALSE, and the speed and duplex flags
          keep their values.
**/
EFI_STATUS
ReadLinkStatus (
  IN OUT USB_NIC_DEVICE  *Device
  );

/**
  Writes MediumMode for the record's link flags and caches the value when
  the write succeeds.

  @param[in,out] Device  The record.

  @return The status of the write.
**/
EFI_STATUS
ApplyMediumMode (
  IN OUT USB_NIC_DEVICE  *Device
  );

/**
  Tells whether the link has been seen up: LinkUp and AutoNegComplete both
  set (the medium mode then matches the link).

  @param[in] Device  The record.

  @return TRUE when frames may be sent and received.
**/
BOOLEAN
LinkSeenUp (
  IN USB_NIC_DEVICE  *Device
  );

/**
  Follows the link and keeps the mode's MediaPresent equal to whether it is
  seen up. While the link has not been seen up, reads it from the PHY
  (ReadLinkStatus) and, on the read that finds it up and negotiated,
  programs the medium mode (ApplyMediumMode); a failed medium-mode write
  leaves the link not yet seen, so that a later call tries again. Once the
  link has been seen up, GetStatus calls read the PHY's link, speed and
  duplex on one call in USB_NIC_LINK_WATCH_CALLS: a link that went down, or
  came back at another speed or duplex, counts as not seen and is read
  again at once (the medium mode follows the new speed). Transmit and
  Receive never read a link that has been seen up.

  @param[in,out] Device     The record.
  @param[in]     ForStatus  TRUE for GetStatus (and Initialize): reads on
                            every call while the link is not seen up.
                            FALSE for Transmit and Receive: reads on one
                            call in USB_NIC_LINK_POLL_CALLS while it is not
                            seen up (the others make no transfer).

  @retval EFI_SUCCESS  The link was read, or nothing needed reading.
  @return The failing PHY read or medium-mode write; the link then counts
          as not seen.
**/
EFI_STATUS
RefreshLink (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     BOOLEAN         ForStatus
  );

/**
  Forgets what was seen of the link, as when auto-negotiation restarts: the
  link counts as not yet seen (MediaPresent FALSE) and the next Transmit or
  Receive reads it.

  @param[in,out] Device  The record.
**/
VOID
ForgetLink (
  IN OUT USB_NIC_DEVICE  *Device
  );

/**
  The MediumMode value for the record's link flags.

  @param[in] Device      The record.
  @param[in] ForRxUpdate TRUE for the value written with a receive-control
                         update, FALSE for the value written at link-up.

  @return The register value.
**/
UINT16
MediumModeValue (
  IN USB_NIC_DEVICE  *Device,
  IN BOOLEAN         ForRxUpdate
  );

/**
  Writes MediumMode for the record's link flags (MediumModeValue) and
  caches the value when the write succeeds.

  @param[in,out] Device       The record.
  @param[in]     ForRxUpdate  As for MediumModeValue.

  @return The status of the write.
**/
EFI_STATUS
WriteMediumMode (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     BOOLEAN         ForRxUpdate
  );

//
// RxFilter.cpp: receive filters and the multicast hash.
//

/**
  Reprograms the adapter's receive filters from the mode: rebuilds the
  multicast hash from the mode's list (when multicast reception is on) and
  writes the receive control.

  @param[in] SimpleNetwork  The instance whose record and mode are used.

  @return The status of WriteRxControl.
**/
EFI_STATUS
UpdateRxFilter (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *SimpleNetwork
  );

/**
  Programs the receive control for a filter setting: refreshes MediumMode
  when the chip's value differs from the cache (non-zero settings only),
  writes the multicast hash when multicast reception is on, and writes
  RxControl when it differs from the cache. A failing step does not stop
  the later ones.

  @param[in,out] Device         The record.
  @param[in]     FilterSetting  Simple Network receive filter bits.

  @return The status of the first failing transfer, EFI_SUCCESS when every
          transfer made (or none) succeeded.
**/
EFI_STATUS
WriteRxControl (
  IN OUT USB_NIC_DEVICE  *Device,
  IN     UINT32          FilterSetting
  );

/**
  The chip's multicast CRC of a MAC address: CRC-32, polynomial 0x04C11DB7,
  register preset to all ones, bits fed least significant first, no final
  inversion or reflection.

  @param[in] MacAddress  6 bytes.

  @return The CRC.
**/
UINT32
MulticastCrc (
  IN CONST UINT8  *MacAddress
  );

/**
  Sets a MAC address's bit (the CRC's top 6 bits) in the record's multicast
  hash.

  @param[in,out] Device      The record.
  @param[in]     MacAddress  6 bytes.
**/
VOID
AddMulticastHash (
  IN OUT USB_NIC_DEVICE  *Device,
  IN CONST UINT8         *MacAddress
  );

/**
  Clears the record's multicast hash.

  @param[in,out] Device  The record.
**/
VOID
ClearMulticastHash (
  IN OUT USB_NIC_DEVICE  *Device
  );

//
// SnpFrame.cpp: what every Simple Network member does first.
//

///
/// The interface state a member needs, and so the status it gives in the
/// other states.
///
typedef enum {
  SnpNeedsStopped,      ///< EFI_ALREADY_STARTED otherwise
  SnpNeedsStarted,      ///< EFI_NOT_STARTED otherwise
  SnpNeedsInitialized,  ///< EFI_NOT_STARTED otherwise
  SnpNeedsRunning       ///< Initialized; EFI_DEVICE_ERROR when Started, EFI_NOT_STARTED when Stopped
} SNP_STATE_NEED;

/**
  Checks a member's This and the interface state. The caller has raised
  the TPL already.

  @param[in] This  The instance the member was called on.
  @param[in] Need  The state the member needs.

  @retval EFI_SUCCESS            The member may go on.
  @retval EFI_INVALID_PARAMETER  This or its Mode is NULL.
  @return The member's status for the state it found.
**/
EFI_STATUS
SnpCheckState (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN SNP_STATE_NEED               Need
  );

//
// The Simple Network members, one source file per concern (Snp*.cpp).
//

/** Simple Network Start member. @return The member's status. **/
EFI_STATUS EFIAPI SnpStart (IN EFI_SIMPLE_NETWORK_PROTOCOL *This);

/** Simple Network Stop member. @return The member's status. **/
EFI_STATUS EFIAPI SnpStop (IN EFI_SIMPLE_NETWORK_PROTOCOL *This);

/** Simple Network Initialize member. @return The member's status. **/
EFI_STATUS EFIAPI SnpInitialize (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINTN                        ExtraRxBufferSize OPTIONAL,
  IN UINTN                        ExtraTxBufferSize OPTIONAL
  );

/** Simple Network Reset member. @return The member's status. **/
EFI_STATUS EFIAPI SnpReset (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN ExtendedVerification);

/** Simple Network Shutdown member. @return The member's status. **/
EFI_STATUS EFIAPI SnpShutdown (IN EFI_SIMPLE_NETWORK_PROTOCOL *This);

/** Simple Network ReceiveFilters member. @return The member's status. **/
EFI_STATUS EFIAPI SnpReceiveFilters (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINT32                       Enable,
  IN UINT32                       Disable,
  IN BOOLEAN                      ResetMCastFilter,
  IN UINTN                        MCastFilterCnt OPTIONAL,
  IN EFI_MAC_ADDRESS              *MCastFilter OPTIONAL
  );

/** Simple Network StationAddress member. @return The member's status. **/
EFI_STATUS EFIAPI SnpStationAddress (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      Reset,
  IN EFI_MAC_ADDRESS              *New OPTIONAL
  );

/** Simple Network Statistics member. @return The member's status. **/
EFI_STATUS EFIAPI SnpStatistics (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      Reset,
  IN OUT UINTN                    *StatisticsSize OPTIONAL,
  OUT EFI_NETWORK_STATISTICS      *StatisticsTable OPTIONAL
  );

/** Simple Network MCastIpToMac member. @return The member's status. **/
EFI_STATUS EFIAPI SnpMCastIpToMac (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      IPv6,
  IN EFI_IP_ADDRESS               *IP,
  OUT EFI_MAC_ADDRESS             *MAC
  );

/** Simple Network NvData member. @return The member's status. **/
EFI_STATUS EFIAPI SnpNvData (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      ReadWrite,
  IN UINTN                        Offset,
  IN UINTN                        BufferSize,
  IN OUT VOID                     *Buffer
  );

/** Simple Network GetStatus member. @return The member's status. **/
EFI_STATUS EFIAPI SnpGetStatus (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  OUT UINT32                      *InterruptStatus OPTIONAL,
  OUT VOID                        **TxBuf OPTIONAL
  );

//
// Transmit.cpp and Receive.cpp: the frame members.
//

/**
  Reads one receive batch into BulkInBuffer: announces the batch to the
  adapter, then reads bulk-in until the batch's trailer says it is whole.
  On success the batch's packet count and cursors are set.

  The read that opens the batch waits only USB_NIC_RX_FIRST_TIMEOUT: an
  adapter with nothing to send either answers an empty transfer or lets
  that read time out, and both count as an idle adapter (the Receive calls
  that follow back off). Reads that continue a batch wait
  USB_NIC_RX_TIMEOUT.

  @param[in,out] Device  The record.

  @retval EFI_SUCCESS    A whole batch is in BulkInBuffer (it may hold no packet).
  @retval EFI_NOT_READY  A read failed, came back empty, timed out, or ended
                         without a whole batch; nothing of it is kept.
  @return The failure of the register write that announces the batch.
**/
EFI_STATUS
ReadRxBatch (
  IN OUT USB_NIC_DEVICE  *Device
  );

/**
  Hands back the oldest sent buffer not yet handed back, if any.

  @param[in,out] Device  The record.
  @param[out]    Buffer  Receives the buffer; not written when none waits.

  @return TRUE when a buffer was handed back.
**/
BOOLEAN
TakeSentBuffer (
  IN OUT USB_NIC_DEVICE  *Device,
  OUT    VOID            **Buffer
  );

/**
  Ends the receive back-off: the next Receive that needs a batch reads one
  at once. Called when a frame has left, as an answer may follow.

  @param[in,out] Device  The record.
**/
VOID
EndRxBackOff (
  IN OUT USB_NIC_DEVICE  *Device
  );

/** Simple Network Transmit member. @return The member's status. **/
EFI_STATUS EFIAPI SnpTransmit (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINTN                        HeaderSize,
  IN UINTN                        BufferSize,
  IN VOID                         *Buffer,
  IN EFI_MAC_ADDRESS              *SrcAddr OPTIONAL,
  IN EFI_MAC_ADDRESS              *DestAddr OPTIONAL,
  IN UINT16                       *Protocol OPTIONAL
  );

/** Simple Network Receive member. @return The member's status. **/
EFI_STATUS EFIAPI SnpReceive (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  OUT UINTN                       *HeaderSize OPTIONAL,
  IN OUT UINTN                    *BufferSize,
  OUT VOID                        *Buffer,
  OUT EFI_MAC_ADDRESS             *SrcAddr OPTIONAL,
  OUT EFI_MAC_ADDRESS             *DestAddr OPTIONAL,
  OUT UINT16                      *Protocol OPTIONAL
  );

#endif
