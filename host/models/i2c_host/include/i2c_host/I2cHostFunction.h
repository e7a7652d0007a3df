// The PCI function of the I2C host controller: its configuration space (two 4 KiB memory BARs) and the
// address decode that places the controller's register window at BAR0 while memory space is on. The
// decode follows the function's own registers, so a function the platform set up and then hid from
// configuration access (reads all ones, writes dropped) keeps decoding where it was put.
//
// Whoever owns the memory bus (the virtual platform, an emulator) moves the controller's window when
// told through OnDecodeChange. Configuration writes are logged.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "model/Pci.h"

namespace model {

class I2cHostFunction : public PciConfigFunction {
 public:
  static constexpr uint16_t kVendorId = 0x1D5A;
  static constexpr uint16_t kDeviceId = 0x0C61;
  static constexpr uint32_t kBarSize = 0x1000;
  static constexpr uint32_t kCommandMemorySpace = 0x02;
  static constexpr uint32_t kCommandBusMaster = 0x04;

  // Decoding: memory space on and BAR0 not 0; Base: BAR0's address.
  using DecodeHandler = std::function<void(bool Decoding, uint32_t Base)>;

  struct ConfigAccess {
    uint16_t Offset;
    unsigned Width;
    uint32_t Value;
  };

  I2cHostFunction();

  void OnDecodeChange(DecodeHandler Handler);

  // Firmware set-up, bypassing the write masks: BAR0, BAR1 and the memory-space bit.
  void Setup(uint32_t Bar0, uint32_t Bar1, bool MemorySpace);

  bool Decoding() const { return mDecoding; }
  uint32_t DecodeBase() const { return mBase; }
  uint32_t Command() const { return Peek(0x04, 4) & 0xFFFF; }
  uint32_t Bar(unsigned Index) const { return Peek(static_cast<uint16_t>(0x10 + 4 * Index), 4); }

  // Configuration writes that reached the function (hidden or not), in order.
  const std::vector<ConfigAccess> &ConfigWrites() const { return mWrites; }

  void ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) override;

 private:
  void Update();

  DecodeHandler mHandler;
  bool mDecoding = false;
  uint32_t mBase = 0;
  std::vector<ConfigAccess> mWrites;
};

}  // namespace model
