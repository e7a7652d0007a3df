// Bus-side interfaces of devices that sit on the processor's I/O port space or on its memory bus.
// Widths are in bytes (1, 2, 4 or 8); offsets are relative to the start of the region the device was
// attached at.
#pragma once
#include <cstdint>

namespace model {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint32_t PortRead(uint16_t Port, unsigned Width) = 0;
  virtual void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t Offset, unsigned Width) = 0;
  virtual void MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) = 0;
};

}  // namespace model
