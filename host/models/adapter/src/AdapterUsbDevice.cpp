// The adapter's USB side: descriptors, standard requests, vendor request decoding.
#include "adapter/AdapterUsbDevice.h"

#include <algorithm>
#include <cstdio>

#include "model/Recording.h"

namespace model {

namespace {
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kRecipientMask = 0x1F;

// Standard requests.
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;

constexpr uint16_t kBulkMaxPacket = 512;

// Copies at most wLength bytes. A host asking for 8 bytes of the 18-byte device descriptor gets
// just those 8.
UsbResult Deliver(const std::vector<uint8_t> &Bytes, uint8_t *Data, size_t &Length, uint16_t Asked) {
  size_t n = std::min<size_t>(Bytes.size(), Asked);
  std::copy(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(n), Data);
  Length = n;
  return UsbResult::Ok;
}
}  // namespace

AdapterUsbDevice::AdapterUsbDevice(uint16_t ProductId, uint16_t VendorId,
                                   const std::array<uint8_t, 6> &StationAddress)
    : mVendorId(VendorId), mProductId(ProductId), mChip(StationAddress) {}

std::vector<uint8_t> AdapterUsbDevice::DeviceDescriptor() const {
  return {18,   0x01,                                 // bLength, DEVICE
          0x10, 0x02,                                 // bcdUSB 2.10 (a USB 3 device on a high-speed port)
          0xFF, 0xFF, 0x00,                           // vendor-specific class
          64,                                         // bMaxPacketSize0
          static_cast<uint8_t>(mVendorId), static_cast<uint8_t>(mVendorId >> 8),
          static_cast<uint8_t>(mProductId), static_cast<uint8_t>(mProductId >> 8),
          0x00, 0x01,                                 // bcdDevice 1.00
          0,    0,    0,                              // no strings
          1};                                         // one configuration
}

std::vector<uint8_t> AdapterUsbDevice::ConfigurationDescriptor() const {
  const uint8_t lo = kBulkMaxPacket & 0xFF;
  const uint8_t hi = kBulkMaxPacket >> 8;
  // wTotalLength 39 is the sum 9+9+7+7+7. 250 is bMaxPower in 2 mA units.
  return {9,  0x02, 39, 0, 1, 1, 0, 0xA0, 250,           // one interface, bus powered, remote wake-up
          9,  0x04, 0,  0, 3, 0xFF, 0xFF, 0, 0,           // interface 0: three endpoints, vendor class
          7,  0x05, kInterruptEndpoint, 0x03, 8, 0, 11,   // interrupt IN, 8 bytes, every 2^10 microframes
          7,  0x05, kBulkInEndpoint, 0x02, lo, hi, 0,     // bulk IN
          7,  0x05, kBulkOutEndpoint, 0x02, lo, hi, 0};   // bulk OUT
}

UsbResult AdapterUsbDevice::Control(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) {
  const bool in = (Setup.RequestType & kDirectionIn) != 0;
  // The data stage as the device sees it: an OUT stage that came short hands over fewer bytes.
  const size_t stage = in ? Setup.Length : std::min<size_t>(Setup.Length, Length);
  // The buffer is sized by wLength, so IN handlers may fill up to wLength. Bytes of a short OUT
  // stage that never arrived stay zero.
  std::vector<uint8_t> buffer(Setup.Length, 0);
  if (!in && Data != nullptr) {
    std::copy(Data, Data + stage, buffer.begin());
  }
  // Standard handlers see wLength cut to the bytes that arrived. Vendor handlers get the original
  // packet.
  UsbSetupPacket seen = Setup;
  if (!in) {
    seen.Length = static_cast<uint16_t>(stage);
  }

  size_t moved = stage;  // IN: room offered; OUT: bytes that arrived
  UsbResult result;
  if ((Setup.RequestType & kTypeMask) == kTypeStandard) {
    result = Standard(seen, buffer.data(), moved);
  } else if ((Setup.RequestType & kTypeMask) == kTypeVendor) {
    // A vendor request whose OUT stage came short is decoded as sent; the chip applies what arrived.
    result = Vendor(Setup, buffer.data(), moved);
  } else {
    result = Violation(Setup, "class request");
  }

  // On failure nothing moves, and no IN data is copied to the caller.
  if (result != UsbResult::Ok) {
    moved = 0;
  }
  if (in && Data != nullptr) {
    std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(moved), Data);
  }
  Length = moved;
  return result;
}

UsbResult AdapterUsbDevice::Standard(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) {
  const uint8_t recipient = Setup.RequestType & kRecipientMask;
  switch (Setup.Request) {
    case kGetDescriptor:
      // wValue's high byte is the descriptor type: 1 device, 2 configuration, 3 string. String
      // index 0 is the language list.
      switch (Setup.Value >> 8) {
        case 1:
          return Deliver(DeviceDescriptor(), Data, Length, Setup.Length);
        case 2:
          return Deliver(ConfigurationDescriptor(), Data, Length, Setup.Length);
        case 3:
          if ((Setup.Value & 0xFF) == 0) {
            return Deliver({4, 0x03, 0x09, 0x04}, Data, Length, Setup.Length);  // English (US)
          }
          return UsbResult::Stall;
        default:
          return UsbResult::Stall;  // no qualifier, BOS or other descriptors
      }
    case kGetStatus:
      // Two zero bytes are returned for every recipient.
      return Deliver({0, 0}, Data, Length, Setup.Length);
    case kGetConfiguration:
      return Deliver({mConfiguration}, Data, Length, Setup.Length);
    case kGetInterface:
      return Deliver({0}, Data, Length, Setup.Length);
    case kSetConfiguration:
      // Values above 1 or a non-device recipient stall. Value 0 unconfigures the device.
      if ((Setup.Value & 0xFF) > 1 || recipient != 0) {
        return UsbResult::Stall;
      }
      mConfiguration = static_cast<uint8_t>(Setup.Value);
      Length = 0;
      return UsbResult::Ok;
    case kSetAddress:
    case kSetInterface:
    case kClearFeature:
    case kSetFeature:
      // Accepted and acknowledged with no effect on state.
      Length = 0;
      return UsbResult::Ok;
    default:
      return UsbResult::Stall;
  }
}

UsbResult AdapterUsbDevice::Vendor(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) {
  const bool in = (Setup.RequestType & kDirectionIn) != 0;
  if ((Setup.RequestType & kRecipientMask) != 0) {
    return Violation(Setup, "vendor request not addressed to the device");
  }
  switch (Setup.Request) {
    case kMacRequest: {
      if (Setup.Value >= AdapterChip::kMacRegisterCount) {
        return Violation(Setup, "MAC register out of range");
      }
      // wIndex must repeat wLength, and a zero-length access is refused.
      if (Setup.Index != Setup.Length || Setup.Length == 0) {
        return Violation(Setup, "MAC byte count differs between wIndex and wLength");
      }
      // The range must end inside the file, so a 4-byte access starting two registers before the
      // end is refused.
      if (Setup.Value + Setup.Length > AdapterChip::kMacRegisterCount) {
        return Violation(Setup, "MAC access past the register file");
      }
      const uint8_t reg = static_cast<uint8_t>(Setup.Value);
      if (in) {
        mChip.ReadMac(reg, Data, Setup.Length);
      } else {
        // Writes only the bytes that arrived, which may be fewer than wLength.
        mChip.WriteMac(reg, Data, Length);
      }
      return UsbResult::Ok;
    }
    case kPhyRequest: {
      // wValue is the 5-bit PHY address, wIndex the register, and the data is 2 little-endian
      // bytes.
      if (Setup.Value > 31 || Setup.Index >= AdapterPhy::kRegisterCount || Setup.Length != 2) {
        return Violation(Setup, "PHY request with a bad PHY id, register or length");
      }
      const uint8_t reg = static_cast<uint8_t>(Setup.Index);
      if (in) {
        uint16_t v = mChip.ReadPhy(Setup.Value, reg);
        Data[0] = static_cast<uint8_t>(v);
        Data[1] = static_cast<uint8_t>(v >> 8);
      } else if (Length == 2) {
        mChip.WritePhy(Setup.Value, reg, static_cast<uint16_t>(Data[0] | (Data[1] << 8)));
      }
      return UsbResult::Ok;
    }
    case kCommandRequest:
      // The command travels in wValue's low byte, and the request has no data stage.
      if (in || Setup.Length != 0 || Setup.Index != 0 || Setup.Value > 0xFF) {
        return Violation(Setup, "vendor command with a data stage or a bad value");
      }
      mChip.Command(static_cast<uint8_t>(Setup.Value));
      Length = 0;
      return UsbResult::Ok;
    default:
      return Violation(Setup, "unknown vendor request");
  }
}

UsbResult AdapterUsbDevice::Violation(const UsbSetupPacket &Setup, const char *What) {
  char line[160];
  std::snprintf(line, sizeof line, "%02X %02X wValue %04X wIndex %04X wLength %04X: %s", Setup.RequestType,
                Setup.Request, Setup.Value, Setup.Index, Setup.Length, What);
  mViolationCount++;
  Record(mViolations, std::string(line), mRecordLimit);
  return UsbResult::Stall;
}

// Frames are keyed by arrival time, and TakeDueFrames takes the earliest first.
void AdapterUsbDevice::ScheduleFrame(uint64_t AtNs, const EthernetFrame &Frame) { mScheduled.emplace(AtNs, Frame); }

// Frames due at or before now go through the receive filter in time order. Frames the filter or
// the full FIFO refuse are simply erased.
void AdapterUsbDevice::TakeDueFrames() {
  const uint64_t now = mChip.NowNs();
  while (!mScheduled.empty() && mScheduled.begin()->first <= now) {
    mFrames.FromWire(mChip, mScheduled.begin()->second);
    mScheduled.erase(mScheduled.begin());
  }
}

uint64_t AdapterUsbDevice::NextEventNs() const {
  const uint64_t frame = mScheduled.empty() ? kNoEvent : mScheduled.begin()->first;
  // The earliest of the next scheduled frame, the PHY's next change, and the end of the idle
  // timer.
  return std::min({frame, mChip.Phy().NextChangeNs(), mFrames.IdleTimerEndNs(mChip.NowNs())});
}

UsbResult AdapterUsbDevice::Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) {
  // Due frames are taken before every bulk transfer, so a read sees all frames scheduled up to
  // now.
  TakeDueFrames();
  switch (Endpoint) {
    case kBulkOutEndpoint:
      return mFrames.BulkOut(Data, Length);
    case kBulkInEndpoint:
      return mFrames.BulkIn(Data, Length, mChip.NowNs());
    default:
      Length = 0;
      return UsbResult::Stall;
  }
}

UsbResult AdapterUsbDevice::Interrupt(uint8_t Endpoint, uint8_t *Data, size_t &Length) {
  (void)Data;
  Length = 0;
  // The chip has no status to report on its interrupt endpoint: it NAKs every poll.
  return Endpoint == kInterruptEndpoint ? UsbResult::Nak : UsbResult::Stall;
}

// Only the configuration is cleared; the chip's registers and frames are untouched.
void AdapterUsbDevice::BusReset() { mConfiguration = 0; }

}  // namespace model
