// EFI_USB_IO_PROTOCOL handles backed by model::UsbDevice. Each added device gets a handle with
// EFI_USB_IO_PROTOCOL (interface InterfaceNumber of its first configuration, taken as selected, as
// the firmware's USB bus driver leaves it after enumeration; see UsbOptions::Enumerate) and a device path
// PciRoot(0x0)/Pci(0x14,0x0)/USB(Port,InterfaceNumber).
//
// Results map as the firmware's USB bus and host controller drivers map them:
//   Ok       -> EFI_SUCCESS, EFI_USB_NOERROR; a control IN/OUT transfer that moved fewer bytes than
//               asked gives EFI_DEVICE_ERROR (the bus driver's check)
//   Stall    -> EFI_DEVICE_ERROR, EFI_USB_ERR_STALL
//   Babble   -> EFI_DEVICE_ERROR, EFI_USB_ERR_BABBLE
//   Timeout  -> EFI_TIMEOUT, EFI_USB_ERR_TIMEOUT, after the virtual clock advanced by the timeout
// UsbBulkTransfer checks the endpoint against the interface's bulk endpoints (EFI_INVALID_PARAMETER
// otherwise, like the bus driver). Members run at TPL_CALLBACK, as the bus driver raises to it; a call
// above TPL_CALLBACK fails the test. The descriptor getters answer from the descriptors read at Add.
// Isochronous transfers give EFI_UNSUPPORTED (as the bus driver does); async interrupt transfers fail
// the test (not modelled).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <model/Usb.h>

#include "vp/Edk2.h"

namespace vp {

class Platform;

struct UsbTransfer {
  std::string Member;  // "UsbControlTransfer", "UsbBulkTransfer", "UsbSyncInterruptTransfer",
                       // "UsbGetDeviceDescriptor", ... ("Enumeration" for the platform's own requests)
  EFI_USB_DEVICE_REQUEST Setup;      // control transfers
  EFI_USB_DATA_DIRECTION Direction;  // control transfers
  uint8_t Endpoint;                  // bulk/interrupt transfers (bit 7 = IN)
  uint64_t TimeoutMs;
  size_t Requested;           // data length asked for
  std::vector<uint8_t> Data;  // OUT: bytes sent; IN: bytes received
  EFI_STATUS Status;
  UINT32 UsbStatus;
  uint64_t TimeNs;
  bool Faulted;  // failed by the fault injector (did not reach the device)
  // The 8 setup bytes as they go on the wire.
  std::vector<uint8_t> SetupBytes() const;
};

struct UsbOptions {
  std::string Name = "usb";
  uint8_t Port = 1;             // root port number in the device path
  uint8_t InterfaceNumber = 0;  // interface the UsbIo stands for
  // Enumerate at Add as the firmware's bus driver does: SET_CONFIGURATION (first configuration) and
  // GET_DESCRIPTOR(string 0) for the language table (UsbGetSupportedLanguages and UsbGetStringDescriptor
  // need it). The model sees these requests; Transfers() does not list them. Off by default, so a
  // model's own log holds exactly what the driver sent.
  bool Enumerate = false;
  uint64_t TransferNs = 0;      // virtual time each successful transfer takes
};

class UsbIoDevice {
 public:
  UsbIoDevice(Platform &Owner, model::UsbDevice &Device, const UsbOptions &Options);
  ~UsbIoDevice();
  UsbIoDevice(const UsbIoDevice &) = delete;
  UsbIoDevice &operator=(const UsbIoDevice &) = delete;

  EFI_HANDLE Handle() const { return mHandle; }
  EFI_USB_IO_PROTOCOL *Protocol() { return &mProtocol; }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(mPath.data()); }
  model::UsbDevice &Device() { return mDevice; }
  const UsbOptions &Options() const { return mOptions; }

  // Every member call in order.
  const std::vector<UsbTransfer> &Transfers() const { return mTransfers; }
  // The calls of one member.
  std::vector<UsbTransfer> TransfersOf(const std::string &Member) const;
  void ClearTransfers() { mTransfers.clear(); }

  // Removes the handle (uninstalling its protocols, which asks drivers to stop, as a device unplug
  // does). Returns the uninstall status.
  EFI_STATUS Unplug();

  // ---- Protocol semantics (the EFIAPI members call these) ----
  EFI_STATUS ControlTransfer(EFI_USB_DEVICE_REQUEST *Request, EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout,
                             void *Data, UINTN DataLength, UINT32 *Status);
  EFI_STATUS BulkTransfer(const char *Member, UINT8 Endpoint, void *Data, UINTN *DataLength, UINTN Timeout,
                          UINT32 *Status, UINT8 Type);
  EFI_STATUS GetDeviceDescriptor(EFI_USB_DEVICE_DESCRIPTOR *Descriptor);
  EFI_STATUS GetConfigDescriptor(EFI_USB_CONFIG_DESCRIPTOR *Descriptor);
  EFI_STATUS GetInterfaceDescriptor(EFI_USB_INTERFACE_DESCRIPTOR *Descriptor);
  EFI_STATUS GetEndpointDescriptor(UINT8 Index, EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor);
  EFI_STATUS GetStringDescriptor(UINT16 LangId, UINT8 StringId, CHAR16 **String);
  EFI_STATUS GetSupportedLanguages(UINT16 **LangIdTable, UINT16 *TableSize);
  EFI_STATUS PortReset();
  UsbTransfer &Record(const char *Member);
  bool CheckTpl(const char *Member);

 private:
  void ReadDescriptors();
  EFI_STATUS MapResult(model::UsbResult Result, uint64_t TimeoutMs, UINT32 *Status);

  Platform &mOwner;
  model::UsbDevice &mDevice;
  UsbOptions mOptions;
  EFI_USB_IO_PROTOCOL mProtocol;
  std::vector<uint8_t> mPath;
  EFI_HANDLE mHandle = nullptr;
  std::vector<uint8_t> mDeviceDescriptor;
  std::vector<uint8_t> mConfig;                  // full configuration descriptor
  std::vector<uint8_t> mInterface;               // the interface descriptor (9 bytes)
  std::vector<std::vector<uint8_t>> mEndpoints;  // its endpoint descriptors (7 bytes each)
  std::vector<uint16_t> mLanguages;
  std::vector<UsbTransfer> mTransfers;
};

}  // namespace vp
