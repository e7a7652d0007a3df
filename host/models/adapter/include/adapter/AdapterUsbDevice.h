// The adapter as a USB device: its descriptors, the standard requests a host controller's enumeration
// sends, and the chip's vendor requests on the default pipe, decoded into calls on AdapterChip:
//   0xC0/0x40 0x01  MAC register file   wValue register, wIndex = wLength = byte count
//   0xC0/0x40 0x02  PHY registers       wValue PHY id, wIndex register, wLength 2 (little-endian value)
//   0x40      0x91  vendor command      wValue command, no data stage
// A malformed vendor request is answered with STALL and noted in Violations(). Planted faults and the
// control transfer log are test aids kept outside the chip (UsbTestAids, TestAdapter). Bulk endpoints: IN 0x82 and OUT 0x03 carry frames (AdapterFrames); interrupt IN 0x81 is described
// but NAKs every poll.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapter/AdapterChip.h"
#include "adapter/AdapterFrames.h"
#include "model/Usb.h"

namespace model {

class AdapterUsbDevice : public UsbDevice, public EthernetStation {
 public:
  // The chip family's USB identity: its maker's vendor ID and the two products built on the chip.
  static constexpr uint16_t kVendorId = 0xF4A1;
  static constexpr uint16_t kProductId = 0x0A10;
  static constexpr uint16_t kProductId2 = 0x0A11;

  static constexpr uint8_t kVendorRequestType = 0x40;  // vendor, device, host to device
  static constexpr uint8_t kMacRequest = 0x01;
  static constexpr uint8_t kPhyRequest = 0x02;
  static constexpr uint8_t kCommandRequest = 0x91;
  static constexpr uint8_t kBulkInEndpoint = 0x82;
  static constexpr uint8_t kBulkOutEndpoint = 0x03;
  static constexpr uint8_t kInterruptEndpoint = 0x81;

  explicit AdapterUsbDevice(uint16_t ProductId = kProductId, uint16_t VendorId = kVendorId,
                            const std::array<uint8_t, 6> &StationAddress = AdapterChip::kDefaultStationAddress);

  // model::UsbDevice
  std::vector<uint8_t> DeviceDescriptor() const override;
  std::vector<uint8_t> ConfigurationDescriptor() const override;
  UsbResult Control(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) override;
  UsbResult Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) override;
  UsbResult Interrupt(uint8_t Endpoint, uint8_t *Data, size_t &Length) override;
  // High speed: a USB 3 chip on the USB 2 lines of its port (bcdUSB 2.10, 512-byte bulk packets).
  UsbSpeed Speed() const override { return UsbSpeed::High; }
  // Leaves the configured state; the chip's registers keep their values (only its reset command clears them).
  void BusReset() override;
  // EthernetStation: a frame from the wire, through the chip's receive filter.
  bool FrameIn(const EthernetFrame &Frame) override { return mFrames.FromWire(mChip, Frame); }
  // A frame that arrives from the wire at AtNs on the chip's clock (through the filter then). Frames due
  // are taken before every transfer the host makes.
  void ScheduleFrame(uint64_t AtNs, const EthernetFrame &Frame);
  uint64_t NextEventNs() const override;

  AdapterChip &Chip() { return mChip; }
  const AdapterChip &Chip() const { return mChip; }
  // The bulk endpoints' frame engine and the wire behind it.
  AdapterFrames &Frames() { return mFrames; }
  const AdapterFrames &Frames() const { return mFrames; }

  // Bounds what the device records (the chip's register writes and commands, the frames sent and
  // batches assembled, the malformed requests) to about the newest Limit entries each (0 = all, the
  // default). For a long-running emulator; counts (FramesSent, BulkInReads, ViolationCount, ...) stay whole.
  void SetRecordLimit(size_t Limit) {
    mRecordLimit = Limit;
    mChip.SetRecordLimit(Limit);
    mFrames.SetRecordLimit(Limit);
  }
  // Malformed requests seen (each answered with STALL), one line each (the newest, under a record
  // limit), and how many there were in all.
  const std::vector<std::string> &Violations() const { return mViolations; }
  uint64_t ViolationCount() const { return mViolationCount; }
  uint8_t Configuration() const { return mConfiguration; }

 private:
  UsbResult Standard(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length);
  UsbResult Vendor(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length);
  UsbResult Violation(const UsbSetupPacket &Setup, const char *What);

  void TakeDueFrames();

  uint16_t mVendorId;
  uint16_t mProductId;
  std::multimap<uint64_t, EthernetFrame> mScheduled;
  AdapterChip mChip;
  AdapterFrames mFrames;
  uint8_t mConfiguration = 0;
  size_t mRecordLimit = 0;
  std::vector<std::string> mViolations;
  uint64_t mViolationCount = 0;
};

}  // namespace model
