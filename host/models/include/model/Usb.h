// A USB device as its host controller sees it: descriptors, control transfers on the default pipe and
// bulk transfers on numbered endpoints. Results are those of the bus, not of a firmware API; the
// virtual platform's EFI_USB_IO_PROTOCOL and the usbredir emulator translate them.
#pragma once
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

enum class UsbResult {
  Ok,       // completed; for IN transfers the length says how many bytes came
  Stall,    // the endpoint answered STALL
  Timeout,  // the device did not answer within the transfer's timeout
  Babble,   // the device sent more than was asked for
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // The 18-byte device descriptor.
  virtual std::vector<uint8_t> DeviceDescriptor() const = 0;
  // The full configuration descriptor (configuration, interfaces, endpoints).
  virtual std::vector<uint8_t> ConfigurationDescriptor() const = 0;
  // A control transfer. Data holds Setup.Length bytes; for IN requests Length returns the bytes
  // delivered, for OUT requests the bytes accepted.
  virtual UsbResult Control(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) = 0;
  // A bulk transfer on Endpoint (bit 7 set = IN). Length: in = buffer size, out = bytes moved.
  virtual UsbResult Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) = 0;
};

}  // namespace model
