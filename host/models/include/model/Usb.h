// A USB device as its host controller sees it: its speed, bus reset, descriptors, control transfers on
// the default pipe, and bulk and interrupt transfers on numbered endpoints. Results are those of the bus,
// not of a firmware API; the virtual platform's EFI_USB_IO_PROTOCOL and the usbredir emulator translate
// them. An IN endpoint with nothing to send answers Nak: the transfer stays with the host controller,
// which asks again (a real controller retries the token; the emulator keeps the request pending and asks
// again when something happened on the device's wire or clock) until data comes or its own time-out.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace model {

struct UsbSetupPacket {
  uint8_t RequestType;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  uint16_t Length;
};

// The 8 setup bytes as they go on the wire (little-endian fields).
inline std::array<uint8_t, 8> SetupBytes(const UsbSetupPacket &Setup) {
  return {Setup.RequestType,
          Setup.Request,
          static_cast<uint8_t>(Setup.Value),
          static_cast<uint8_t>(Setup.Value >> 8),
          static_cast<uint8_t>(Setup.Index),
          static_cast<uint8_t>(Setup.Index >> 8),
          static_cast<uint8_t>(Setup.Length),
          static_cast<uint8_t>(Setup.Length >> 8)};
}

enum class UsbResult {
  Ok,       // completed; for IN transfers the length says how many bytes came
  Stall,    // the endpoint answered STALL
  Timeout,  // the device did not answer within the transfer's timeout
  Nak,      // IN endpoint with nothing to send now: the device NAKs and the host retries later. A host
            // controller keeps the transfer pending until data comes or its own time-out ends it.
  Babble,   // the device sent more than was asked for
};

enum class UsbSpeed { Low, Full, High, Super };

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // The speed the device connects at on its port.
  virtual UsbSpeed Speed() const { return UsbSpeed::High; }
  // A bus reset: the device returns to its default state (unconfigured, address 0).
  virtual void BusReset() {}
  // When, on the device's clock, it next changes by itself (a frame scheduled to arrive, a link coming
  // up): a host controller holding a NAKed transfer asks again then. kNoEvent: nothing scheduled.
  static constexpr uint64_t kNoEvent = UINT64_MAX;
  virtual uint64_t NextEventNs() const { return kNoEvent; }
  // The 18-byte device descriptor.
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  // The full configuration descriptor (configuration, interfaces, endpoints).
  virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;
  // A control transfer. Data holds Setup.Length bytes. For IN requests Length returns the bytes
  // delivered; for OUT requests it gives the bytes of the data stage that arrived (a short stage hands
  // over fewer than wLength) and returns the bytes accepted.
  virtual UsbResult Control(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) = 0;
  // A bulk transfer on Endpoint (bit 7 set = IN). Length: in = buffer size, out = bytes moved.
  virtual UsbResult Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) = 0;
  // One poll of an interrupt endpoint (its own kind: the host polls it on the endpoint's interval). A
  // device without interrupt endpoints stalls.
  virtual UsbResult Interrupt(uint8_t Endpoint, uint8_t *Data, size_t &Length) {
    (void)Endpoint;
    (void)Data;
    Length = 0;
    return UsbResult::Stall;
  }
};

}  // namespace model
