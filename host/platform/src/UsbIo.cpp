// EFI_USB_IO_PROTOCOL on a model::UsbDevice, mapping results as the firmware's USB stack does.
#include "vp/UsbIo.h"

#include "vp/Events.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"

#include <array>
#include <cstring>

#include "Internal.h"

namespace vp {

namespace {

// Endpoint transfer-type codes as carried in the low two bits of an endpoint descriptor's
// bmAttributes. BulkTransfer compares against them to tell a bulk endpoint (2) from an interrupt
// endpoint (3).
constexpr uint8_t kEndpointBulk = 2;
constexpr uint8_t kEndpointInterrupt = 3;

// Finds the UsbIoDevice whose protocol table is This by searching the platform's USB devices one
// by one. With no current platform it returns null without failing the test. A pointer that
// matches no device fails the test and also yields null. Callers then return
// EFI_INVALID_PARAMETER, or the call's own status when it is blocked.
UsbIoDevice *DeviceOf(EFI_USB_IO_PROTOCOL *This, ServiceCall &Call) {
  if (Platform::CurrentOrNull() == nullptr) {
    return nullptr;
  }
  for (UsbIoDevice *device : Call.P().UsbDevices()) {
    if (device->Protocol() == This) {
      return device;
    }
  }
  VP_FAIL() << "EFI_USB_IO_PROTOCOL member called with This = " << This
                << ", which is no USB I/O of the current platform";
  return nullptr;
}

// Entry point behind the protocol's UsbControlTransfer slot. A blocked call never reaches the
// model: it still adds one transfer record, with UsbStatus EFI_USB_ERR_SYSTEM and the call's
// status. Otherwise UsbIoDevice::ControlTransfer does the work and writes the record itself.
EFI_STATUS EFIAPI UsbControlTransfer(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *Request,
                                     EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID *Data, UINTN DataLength,
                                     UINT32 *Status) {
  ServiceCall call("UsbControlTransfer", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  if (call.Blocked()) {
    UsbTransfer &record = device->Record("UsbControlTransfer");
    if (Request != nullptr) record.Setup = *Request;
    record.Direction = Direction;
    record.TimeoutMs = Timeout;
    record.Requested = DataLength;
    record.Status = call.Status();
    record.UsbStatus = EFI_USB_ERR_SYSTEM;
    record.Faulted = call.Faulted();
    if (Status != nullptr) *Status = EFI_USB_ERR_SYSTEM;
    return call.Status();
  }
  return call.Done(device->ControlTransfer(Request, Direction, Timeout, Data, DataLength, Status));
}

// Shared body of the bulk and synchronous interrupt entry points. Type selects which endpoint kind
// must match and which model method is called. Like the control path, each call adds exactly one
// record, whether it is blocked or not.
EFI_STATUS BulkLike(const char *Member, EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *DataLength,
                    UINTN Timeout, UINT32 *Status, UINT8 Type) {
  ServiceCall call(Member, ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  if (call.Blocked()) {
    UsbTransfer &record = device->Record(Member);
    record.Endpoint = Endpoint;
    record.TimeoutMs = Timeout;
    record.Requested = DataLength ? *DataLength : 0;
    record.Status = call.Status();
    record.UsbStatus = EFI_USB_ERR_SYSTEM;
    record.Faulted = call.Faulted();
    if (Status != nullptr) *Status = EFI_USB_ERR_SYSTEM;
    // A blocked call clears the caller's length only when the call is also faulted. Otherwise the
    // length the caller passed in stays as it was.
    if (DataLength != nullptr && call.Faulted()) *DataLength = 0;
    return call.Status();
  }
  return call.Done(device->BulkTransfer(Member, Endpoint, Data, DataLength, Timeout, Status, Type));
}

EFI_STATUS EFIAPI UsbBulkTransfer(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data, UINTN *DataLength,
                                  UINTN Timeout, UINT32 *Status) {
  return BulkLike("UsbBulkTransfer", This, DeviceEndpoint, Data, DataLength, Timeout, Status, kEndpointBulk);
}

EFI_STATUS EFIAPI UsbSyncInterruptTransfer(EFI_USB_IO_PROTOCOL *This, UINT8 DeviceEndpoint, VOID *Data,
                                           UINTN *DataLength, UINTN Timeout, UINT32 *Status) {
  return BulkLike("UsbSyncInterruptTransfer", This, DeviceEndpoint, Data, DataLength, Timeout, Status,
                  kEndpointInterrupt);
}

// Asynchronous interrupt transfers are not modelled. Unless the call is blocked, it fails the test
// and returns EFI_UNSUPPORTED.
EFI_STATUS EFIAPI UsbAsyncInterruptTransfer(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN,
                                            EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  ServiceCall call("UsbAsyncInterruptTransfer", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  VP_FAIL() << "UsbAsyncInterruptTransfer is not modelled by the virtual platform";
  return call.Done(EFI_UNSUPPORTED);
}

// Isochronous transfers return EFI_UNSUPPORTED without failing the test and without recording
// anything.
EFI_STATUS EFIAPI UsbIsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *) {
  ServiceCall call("UsbIsochronousTransfer", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI UsbAsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN,
                                              EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  ServiceCall call("UsbAsyncIsochronousTransfer", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(EFI_UNSUPPORTED);
}

// Each descriptor getter adds its record before checking for a blocked call, so blocked and real
// calls leave the same trail. The record's Status is the getter's result.
EFI_STATUS EFIAPI UsbGetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  ServiceCall call("UsbGetDeviceDescriptor", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  UsbTransfer &record = device->Record("UsbGetDeviceDescriptor");
  if (call.Blocked()) {
    record.Status = call.Status();
    record.Faulted = call.Faulted();
    return call.Status();
  }
  record.Status = device->GetDeviceDescriptor(Descriptor);
  return call.Done(record.Status);
}

EFI_STATUS EFIAPI UsbGetConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *Descriptor) {
  ServiceCall call("UsbGetConfigDescriptor", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  UsbTransfer &record = device->Record("UsbGetConfigDescriptor");
  if (call.Blocked()) {
    record.Status = call.Status();
    record.Faulted = call.Faulted();
    return call.Status();
  }
  record.Status = device->GetConfigDescriptor(Descriptor);
  return call.Done(record.Status);
}

EFI_STATUS EFIAPI UsbGetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  ServiceCall call("UsbGetInterfaceDescriptor", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  UsbTransfer &record = device->Record("UsbGetInterfaceDescriptor");
  if (call.Blocked()) {
    record.Status = call.Status();
    record.Faulted = call.Faulted();
    return call.Status();
  }
  record.Status = device->GetInterfaceDescriptor(Descriptor);
  return call.Done(record.Status);
}

EFI_STATUS EFIAPI UsbGetEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index,
                                           EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  ServiceCall call("UsbGetEndpointDescriptor", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  UsbTransfer &record = device->Record("UsbGetEndpointDescriptor");
  // Index is stored in the record's Endpoint field, so a test can see which endpoint descriptor
  // was asked for.
  record.Endpoint = Index;
  if (call.Blocked()) {
    record.Status = call.Status();
    record.Faulted = call.Faulted();
    return call.Status();
  }
  record.Status = device->GetEndpointDescriptor(Index, Descriptor);
  return call.Done(record.Status);
}

// No record is made here. A record appears only once the call reaches
// UsbIoDevice::GetStringDescriptor, so a blocked call leaves no trace.
EFI_STATUS EFIAPI UsbGetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId,
                                         CHAR16 **String) {
  ServiceCall call("UsbGetStringDescriptor", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  if (call.Blocked()) return call.Status();
  return call.Done(device->GetStringDescriptor(LangId, StringId, String));
}

// Neither path adds a transfer record.
EFI_STATUS EFIAPI UsbGetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIdTable, UINT16 *TableSize) {
  ServiceCall call("UsbGetSupportedLanguages", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  if (call.Blocked()) return call.Status();
  return call.Done(device->GetSupportedLanguages(LangIdTable, TableSize));
}

EFI_STATUS EFIAPI UsbPortReset(EFI_USB_IO_PROTOCOL *This) {
  ServiceCall call("UsbPortReset", ServiceKind::Boot);
  UsbIoDevice *device = DeviceOf(This, call);
  if (device == nullptr) return call.Blocked() ? call.Status() : call.Done(EFI_INVALID_PARAMETER);
  UsbTransfer &record = device->Record("UsbPortReset");
  if (call.Blocked()) {
    record.Status = call.Status();
    record.Faulted = call.Faulted();
    return call.Status();
  }
  record.Status = device->PortReset();
  return call.Done(record.Status);
}

}  // namespace

// Packs the recorded setup request into the 8-byte wire form via model::SetupBytes and returns it
// as a vector, for comparison in tests.
std::vector<uint8_t> UsbTransfer::SetupBytes() const {
  const std::array<uint8_t, 8> bytes =
      model::SetupBytes({Setup.RequestType, Setup.Request, Setup.Value, Setup.Index, Setup.Length});
  return {bytes.begin(), bytes.end()};
}

// The protocol table must be filled in and the descriptors read before the protocols are
// installed. The descriptor getters serve only cached copies.
UsbIoDevice::UsbIoDevice(Platform &Owner, model::UsbDevice &Device, const UsbOptions &Options)
    : mOwner(Owner), mDevice(Device), mOptions(Options) {
  mProtocol.UsbControlTransfer = UsbControlTransfer;
  mProtocol.UsbBulkTransfer = UsbBulkTransfer;
  mProtocol.UsbAsyncInterruptTransfer = UsbAsyncInterruptTransfer;
  mProtocol.UsbSyncInterruptTransfer = UsbSyncInterruptTransfer;
  mProtocol.UsbIsochronousTransfer = UsbIsochronousTransfer;
  mProtocol.UsbAsyncIsochronousTransfer = UsbAsyncIsochronousTransfer;
  mProtocol.UsbGetDeviceDescriptor = UsbGetDeviceDescriptor;
  mProtocol.UsbGetConfigDescriptor = UsbGetConfigDescriptor;
  mProtocol.UsbGetInterfaceDescriptor = UsbGetInterfaceDescriptor;
  mProtocol.UsbGetEndpointDescriptor = UsbGetEndpointDescriptor;
  mProtocol.UsbGetStringDescriptor = UsbGetStringDescriptor;
  mProtocol.UsbGetSupportedLanguages = UsbGetSupportedLanguages;
  mProtocol.UsbPortReset = UsbPortReset;

  // PciRoot(0x0)/Pci(0x14,0x0)/USB(Port,Interface)
  mPath = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
           HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 0x14,
           MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 0, Options.Port, Options.InterfaceNumber,
           END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

  // Caches the descriptors and, when enumeration is enabled, configures the device before any
  // driver can open the protocol.
  ReadDescriptors();
  mOwner.Handles().InstallProtocolInterface(&mHandle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                            mPath.data());
  mOwner.Handles().InstallProtocolInterface(&mHandle, &gEfiUsbIoProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol);
  // The handle name is "usb:" followed by the configured name, so a model named kbd gives
  // "usb:kbd".
  mOwner.Handles().SetName(mHandle, "usb:" + Options.Name);
}

UsbIoDevice::~UsbIoDevice() = default;

// Copies the device and configuration descriptors from the model and picks out the configured
// interface and its endpoints. With Enumerate set, it also selects the configuration and reads the
// language table. A device descriptor shorter than EFI_USB_DEVICE_DESCRIPTOR fails the test and is
// zero-padded, so GetDeviceDescriptor can always copy the full structure.
void UsbIoDevice::ReadDescriptors() {
  mDeviceDescriptor = mDevice.DeviceDescriptor();
  if (mDeviceDescriptor.size() < sizeof(EFI_USB_DEVICE_DESCRIPTOR)) {
    VP_FAIL() << "USB model '" << mOptions.Name << "' gives a device descriptor of " << mDeviceDescriptor.size()
                  << " bytes";
    mDeviceDescriptor.resize(sizeof(EFI_USB_DEVICE_DESCRIPTOR), 0);
  }
  mConfig = mDevice.ConfigurationDescriptor();
  // The interface descriptor (alternate setting 0) and the endpoints that follow it.
  bool inInterface = false;
  // Walks the descriptors by their bLength byte. A length below 2 ends the walk, because a length
  // of 0 would never advance. A descriptor that runs past the end of the buffer also stops the
  // walk.
  for (size_t at = 0; at + 2 <= mConfig.size() && mConfig[at] >= 2; at += mConfig[at]) {
    const uint8_t length = mConfig[at];
    const uint8_t type = mConfig[at + 1];
    if (at + length > mConfig.size()) {
      break;
    }
    if (type == USB_DESC_TYPE_INTERFACE && length >= 9) {
      // Only the first interface descriptor with bInterfaceNumber equal to InterfaceNumber and
      // alternate setting 0 is taken. Any later interface descriptor clears inInterface, so only
      // the endpoints that directly follow the chosen one are collected.
      inInterface = mInterface.empty() && mConfig[at + 2] == mOptions.InterfaceNumber && mConfig[at + 3] == 0;
      if (inInterface) {
        mInterface.assign(mConfig.begin() + at, mConfig.begin() + at + 9);
      }
    } else if (type == USB_DESC_TYPE_ENDPOINT && length >= 7 && inInterface) {
      // Each endpoint is kept as its first 7 bytes. Byte 2 is the endpoint address and byte 3 is
      // bmAttributes, which BulkTransfer checks.
      mEndpoints.emplace_back(mConfig.begin() + at, mConfig.begin() + at + 7);
    }
  }
  if (mOptions.Enumerate && mConfig.size() >= 9) {
    // SET_CONFIGURATION with wValue taken from byte 5, the configuration's bConfigurationValue.
    // The model's result is ignored.
    model::UsbSetupPacket setup = {0x00, USB_REQ_SET_CONFIG, mConfig[5], 0, 0};
    size_t length = 0;
    mDevice.Control(setup, nullptr, length);
    // Supported languages (string descriptor 0), when the device has strings.
    uint8_t buffer[255] = {};
    // GET_DESCRIPTOR for string index 0 (descriptor type in the high byte of wValue) asks for the
    // language table, with up to 255 bytes.
    model::UsbSetupPacket languages = {0x80, USB_REQ_GET_DESCRIPTOR, USB_DESC_TYPE_STRING << 8, 0, sizeof(buffer)};
    length = sizeof(buffer);
    if (mDevice.Control(languages, buffer, length) == model::UsbResult::Ok && length >= 4) {
      // The table is read as little-endian 16-bit IDs after the 2-byte header, bounded by both the
      // returned length and bLength. Example: bytes {4, 3, 0x09, 0x04} give one entry, 0x0409.
      // Without enumeration mLanguages stays empty, so every GetStringDescriptor call returns
      // EFI_NOT_FOUND.
      for (size_t i = 2; i + 1 < length && i + 1 < buffer[0]; i += 2) {
        mLanguages.push_back(static_cast<uint16_t>(buffer[i] | (buffer[i + 1] << 8)));
      }
    }
  }
}

// Appends a zeroed record stamped with the member name and the virtual time, and returns a
// reference to it. The caller fills in the remaining fields.
UsbTransfer &UsbIoDevice::Record(const char *Member) {
  UsbTransfer record = {};
  record.Member = Member;
  record.TimeNs = mOwner.NowNs();
  mTransfers.push_back(record);
  return mTransfers.back();
}

// Returns copies of the records for one member, in the order they were made.
std::vector<UsbTransfer> UsbIoDevice::TransfersOf(const std::string &Member) const {
  std::vector<UsbTransfer> transfers;
  for (const auto &transfer : mTransfers) {
    if (transfer.Member == Member) {
      transfers.push_back(transfer);
    }
  }
  return transfers;
}

// Fails the test when a member is called above TPL_CALLBACK. The false result does not stop the
// transfer in the callers here.
bool UsbIoDevice::CheckTpl(const char *Member) {
  const EFI_TPL tpl = mOwner.Events().CurrentTpl();
  if (tpl > TPL_CALLBACK) {
    VP_FAIL() << Member << " called at TPL " << tpl
                  << ": USB I/O runs at TPL_CALLBACK and may not be called above it";
    return false;
  }
  return true;
}

// Turns a model result into the EFI status and the USB status word, advancing the virtual clock as
// the transfer would take. Ok costs TransferNs. Stall and babble cost no time. Timeout and NAK
// cost the whole time-out: 50 ms advances 50,000,000 ns. A value outside the enum maps to
// EFI_USB_ERR_SYSTEM and EFI_DEVICE_ERROR.
EFI_STATUS UsbIoDevice::MapResult(model::UsbResult Result, uint64_t TimeoutMs, UINT32 *Status) {
  switch (Result) {
    case model::UsbResult::Ok:
      mOwner.AdvanceClock(mOptions.TransferNs);
      *Status = EFI_USB_NOERROR;
      return EFI_SUCCESS;
    case model::UsbResult::Stall:
      *Status = EFI_USB_ERR_STALL;
      return EFI_DEVICE_ERROR;
    case model::UsbResult::Babble:
      *Status = EFI_USB_ERR_BABBLE;
      return EFI_DEVICE_ERROR;
    case model::UsbResult::Timeout:
    case model::UsbResult::Nak:  // the host controller retries the NAKed transfer until its time-out
      mOwner.AdvanceClock(TimeoutMs * 1000000ull);
      *Status = EFI_USB_ERR_TIMEOUT;
      return EFI_TIMEOUT;
  }
  *Status = EFI_USB_ERR_SYSTEM;
  return EFI_DEVICE_ERROR;
}

// Performs a control transfer against the model, recording setup, direction, data and outcome.
// With no data stage, Data must be null and the length zero. With a data stage, both must be
// given.
EFI_STATUS UsbIoDevice::ControlTransfer(EFI_USB_DEVICE_REQUEST *Request, EFI_USB_DATA_DIRECTION Direction,
                                        UINT32 Timeout, void *Data, UINTN DataLength, UINT32 *Status) {
  UsbTransfer &record = Record("UsbControlTransfer");
  record.Direction = Direction;
  record.TimeoutMs = Timeout;
  record.Requested = DataLength;
  if (Request != nullptr) {
    record.Setup = *Request;
  }
  CheckTpl("UsbControlTransfer");
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (Status == nullptr || Request == nullptr || Direction > EfiUsbNoData ||
      (Direction == EfiUsbNoData && (Data != nullptr || DataLength != 0)) ||
      (Direction != EfiUsbNoData && (Data == nullptr || DataLength == 0))) {
    record.Status = status;
    return status;
  }
  // A mismatch only fails the test. The transfer still goes ahead, moving DataLength bytes.
  if (Direction != EfiUsbNoData && Request->Length != DataLength) {
    VP_FAIL() << "UsbControlTransfer: request wLength " << Request->Length << " differs from DataLength "
                  << DataLength;
  }
  model::UsbSetupPacket setup = {Request->RequestType, Request->Request, Request->Value, Request->Index,
                                 Request->Length};
  // The buffer covers the larger of wLength and DataLength. Example: wLength 18 with DataLength 8
  // gives 18 bytes, while the model is told 8.
  std::vector<uint8_t> buffer(std::max<size_t>(Request->Length, DataLength), 0);
  if (Direction == EfiUsbDataOut) {
    std::memcpy(buffer.data(), Data, DataLength);
    record.Data.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(DataLength));
  }
  size_t length = Direction == EfiUsbNoData ? 0 : DataLength;
  const model::UsbResult result = mDevice.Control(setup, buffer.empty() ? nullptr : buffer.data(), length);
  status = MapResult(result, Timeout, Status);
  if (Direction == EfiUsbDataIn) {
    const size_t delivered = std::min<size_t>(length, DataLength);
    // Data that came in is copied out on success and also on a time-out, clamped to DataLength.
    // Stall or babble leaves the caller's buffer untouched.
    if (result == model::UsbResult::Ok || result == model::UsbResult::Timeout) {
      std::memcpy(Data, buffer.data(), delivered);
      record.Data.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(delivered));
    }
  }
  // The bus driver insists that a data stage moved exactly the bytes asked for.
  if (!EFI_ERROR(status) && Direction != EfiUsbNoData && length != DataLength) {
    status = EFI_DEVICE_ERROR;
  }
  record.Status = status;
  record.UsbStatus = *Status;
  return status;
}

// Runs a bulk or synchronous interrupt transfer on one endpoint and writes the moved byte count
// back to *DataLength.
EFI_STATUS UsbIoDevice::BulkTransfer(const char *Member, UINT8 Endpoint, void *Data, UINTN *DataLength,
                                     UINTN Timeout, UINT32 *Status, UINT8 Type) {
  UsbTransfer &record = Record(Member);
  record.Endpoint = Endpoint;
  record.TimeoutMs = Timeout;
  record.Requested = DataLength ? *DataLength : 0;
  CheckTpl(Member);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  // Endpoint number 1-15 and no reserved bits: 0x81 passes, while 0x00 and 0x91 fail.
  if ((Endpoint & 0x0F) == 0 || (Endpoint & 0x70) != 0 || Status == nullptr) {
    record.Status = status;
    return status;
  }
  bool known = false;
  for (const auto &endpoint : mEndpoints) {
    // The address must match a collected endpoint descriptor whose transfer type equals Type. A
    // bulk call to an interrupt endpoint therefore returns EFI_INVALID_PARAMETER.
    if (endpoint[2] == Endpoint && (endpoint[3] & 0x03) == Type) {
      known = true;
    }
  }
  if (!known || Data == nullptr || DataLength == nullptr || *DataLength == 0) {
    record.Status = status;
    return status;
  }
  const bool in = (Endpoint & 0x80) != 0;
  std::vector<uint8_t> buffer(*DataLength, 0);
  if (!in) {
    std::memcpy(buffer.data(), Data, *DataLength);
    record.Data = buffer;
  }
  size_t length = *DataLength;
  // The lambda resets length before every attempt, because the model overwrites it with the count
  // it moved.
  auto transfer = [&] {
    length = *DataLength;
    return Type == kEndpointInterrupt ? mDevice.Interrupt(Endpoint, buffer.data(), length)
                                      : mDevice.Bulk(Endpoint, buffer.data(), length);
  };
  model::UsbResult result = transfer();
  uint64_t waitMs = Timeout;
  // Example: a 100 ms time-out at 0 ns with a device event at 30 ms advances the clock to 30 ms
  // and retries. If the retry succeeds, MapResult then adds TransferNs.
  if (result == model::UsbResult::Nak) {
    // The host controller keeps asking: the transfer completes when the device next changes by itself
    // within the time-out, or ends with the time-out.
    const uint64_t deadline = mOwner.NowNs() + static_cast<uint64_t>(Timeout) * 1000000ull;
    for (uint64_t next = mDevice.NextEventNs(); result == model::UsbResult::Nak && next <= deadline;
         next = mDevice.NextEventNs()) {
      const uint64_t now = mOwner.NowNs();
      mOwner.AdvanceClock(next > now ? next - now : 0);
      result = transfer();
      // When the retry still NAKs and the device's next event has not moved past the one just
      // reached, the loop stops rather than retrying at the same time forever.
      if (result == model::UsbResult::Nak && mDevice.NextEventNs() <= next) {
        break;  // a device whose next event does not move on: stop asking
      }
    }
    if (result == model::UsbResult::Nak) {
      const uint64_t now = mOwner.NowNs();
      // A transfer still NAKed at this point has used up its time-out, so the clock moves to the
      // deadline.
      mOwner.AdvanceClock(deadline > now ? deadline - now : 0);
    }
    // Any wait has already been charged to the clock here, so MapResult must not add the time-out
    // again.
    waitMs = 0;
  }
  status = MapResult(result, waitMs, Status);
  // Clamps the model's reported count to the request, so the copy never exceeds the caller's
  // buffer.
  length = std::min<size_t>(length, *DataLength);
  if (in) {
    std::memcpy(Data, buffer.data(), length);
    record.Data.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(length));
  } else {
    // For OUT transfers, the record keeps only the bytes the model accepted.
    record.Data.resize(length);
  }
  *DataLength = length;
  record.Status = status;
  record.UsbStatus = *Status;
  return status;
}

// Copies the cached device descriptor, which ReadDescriptors has padded to full size.
EFI_STATUS UsbIoDevice::GetDeviceDescriptor(EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Descriptor, mDeviceDescriptor.data(), sizeof(*Descriptor));
  return EFI_SUCCESS;
}

EFI_STATUS UsbIoDevice::GetConfigDescriptor(EFI_USB_CONFIG_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Returns EFI_NOT_FOUND when the model gave fewer bytes than the configuration header.
  if (mConfig.size() < sizeof(*Descriptor)) {
    return EFI_NOT_FOUND;
  }
  std::memcpy(Descriptor, mConfig.data(), sizeof(*Descriptor));
  return EFI_SUCCESS;
}

EFI_STATUS UsbIoDevice::GetInterfaceDescriptor(EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Empty when no interface matched InterfaceNumber at alternate setting 0.
  if (mInterface.size() < sizeof(*Descriptor)) {
    return EFI_NOT_FOUND;
  }
  std::memcpy(Descriptor, mInterface.data(), sizeof(*Descriptor));
  return EFI_SUCCESS;
}

EFI_STATUS UsbIoDevice::GetEndpointDescriptor(UINT8 Index, EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  // Index is a position in the collected endpoint list, not an endpoint address. 16 or more is
  // invalid, and anything past the list returns EFI_NOT_FOUND.
  if (Descriptor == nullptr || Index >= 16) {
    return EFI_INVALID_PARAMETER;
  }
  if (Index >= mEndpoints.size()) {
    return EFI_NOT_FOUND;
  }
  std::memcpy(Descriptor, mEndpoints[Index].data(), sizeof(*Descriptor));
  return EFI_SUCCESS;
}

// Fetches a string descriptor from the model and returns its text in a new pool buffer. The record
// starts as EFI_NOT_FOUND, so each early return below leaves that status.
EFI_STATUS UsbIoDevice::GetStringDescriptor(UINT16 LangId, UINT8 StringId, CHAR16 **String) {
  UsbTransfer &record = Record("UsbGetStringDescriptor");
  record.Setup = {0x80, USB_REQ_GET_DESCRIPTOR, static_cast<UINT16>((USB_DESC_TYPE_STRING << 8) | StringId), LangId,
                  255};
  record.Direction = EfiUsbDataIn;
  record.Status = EFI_NOT_FOUND;
  if (String == nullptr) {
    record.Status = EFI_INVALID_PARAMETER;
    return record.Status;
  }
  bool supported = false;
  for (uint16_t language : mLanguages) {
    supported = supported || language == LangId;
  }
  // The language must appear in the enumerated table, and string index 0 is the language table
  // itself, not text.
  if (!supported || StringId == 0) {
    return record.Status;
  }
  uint8_t buffer[255] = {};
  size_t length = sizeof(buffer);
  model::UsbSetupPacket setup = {0x80, USB_REQ_GET_DESCRIPTOR, record.Setup.Value, LangId, 255};
  // bLength of 2 or less means no text, and that case returns EFI_NOT_FOUND.
  if (mDevice.Control(setup, buffer, length) != model::UsbResult::Ok || length < 2 || buffer[0] <= 2) {
    return record.Status;
  }
  const size_t bytes = std::min<size_t>(buffer[0], length);
  record.Data.assign(buffer, buffer + bytes);
  void *text = nullptr;
  if (EFI_ERROR(mOwner.Memory().AllocatePool(EfiBootServicesData, bytes, &text))) {
    record.Status = EFI_OUT_OF_RESOURCES;
    return record.Status;
  }
  // The pool gets bLength bytes and only bLength minus 2 are copied into it. The last two bytes
  // stay zero as the CHAR16 terminator. Example: bLength 10 gives 4 characters and a terminating
  // null.
  std::memset(text, 0, bytes);
  std::memcpy(text, buffer + 2, bytes - 2);
  *String = static_cast<CHAR16 *>(text);
  record.Status = EFI_SUCCESS;
  return EFI_SUCCESS;
}

// Hands out the cached language table and its size in bytes: two IDs give a size of 4. An empty
// table gives a null pointer and a size of 0.
EFI_STATUS UsbIoDevice::GetSupportedLanguages(UINT16 **LangIdTable, UINT16 *TableSize) {
  if (LangIdTable == nullptr || TableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *LangIdTable = mLanguages.empty() ? nullptr : mLanguages.data();
  *TableSize = static_cast<UINT16>(mLanguages.size() * sizeof(uint16_t));
  return EFI_SUCCESS;
}

// Re-sends SET_CONFIGURATION with the configuration's value and always reports success, whatever
// the model returns.
EFI_STATUS UsbIoDevice::PortReset() {
  if (mConfig.size() >= 9) {
    model::UsbSetupPacket setup = {0x00, USB_REQ_SET_CONFIG, mConfig[5], 0, 0};
    size_t length = 0;
    mDevice.Control(setup, nullptr, length);
  }
  return EFI_SUCCESS;
}

// Removes both interfaces from the handle, passing the same pointers that the constructor
// installed.
EFI_STATUS UsbIoDevice::Unplug() {
  return mOwner.Handles().UninstallMultipleProtocolInterfaces(
      mHandle, {{&gEfiUsbIoProtocolGuid, &mProtocol}, {&gEfiDevicePathProtocolGuid, mPath.data()}});
}

}  // namespace vp
