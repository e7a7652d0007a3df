// A plain 4 KiB I2C memory (as a serial EEPROM without write delay): a write starts with a 16-bit
// big-endian address, further bytes are stored from there on; a read returns bytes from the current
// address on. The address wraps at the end. It lets the firmware test check the link itself with long
// writes and reads before any updater runs.
#pragma once

#include <array>
#include <cstdint>

#include <model/I2c.h>

namespace bridge {

class ScratchMemory : public model::I2cTarget {
 public:
  static constexpr uint8_t kAddress = 0x50;
  static constexpr size_t kSize = 4096;

  bool Event(model::I2cEvent Event) override;
  bool Send(uint8_t Byte) override;
  uint8_t Receive() override;

  const std::array<uint8_t, kSize> &Bytes() const { return mBytes; }

 private:
  std::array<uint8_t, kSize> mBytes{};
  uint16_t mPointer = 0;
  unsigned mAddressBytes = 0;  // address bytes received in this write
  uint8_t mAddressHigh = 0;
};

}  // namespace bridge
