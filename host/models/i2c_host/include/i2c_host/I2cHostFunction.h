// The PCI function of the I2C host controller: its configuration space (two 4 KiB memory BARs) and the
// address decode that places the controller's register window at BAR0 while memory space is on. The
// decode follows the function's own registers, so a function the platform set up and then hid from
// configuration access (reads all ones, writes dropped) keeps decoding where it was put.
//
// I2cHostDecoder is the memory-bus side of that decode: attached over a stretch of the address space, it
// hands the accesses that fall into the decoded window to the controller and answers the others as
// nothing would (all ones), listing them.
#pragma once
#include <cstdint>
#include <vector>

#include "i2c_host/I2cHostController.h"
#include "model/Bus.h"
#include "model/Pci.h"

namespace model {

class I2cHostFunction : public PciConfigFunction {
 public:
  static constexpr uint16_t kVendorId = 0x1D5A;
  static constexpr uint16_t kDeviceId = 0x0C61;
  static constexpr uint32_t kBarSize = 0x1000;
  static constexpr uint32_t kCommandMemorySpace = 0x02;
  static constexpr uint32_t kCommandBusMaster = 0x04;

  struct ConfigAccess {
    uint16_t Offset;
    unsigned Width;
    uint32_t Value;
  };

  I2cHostFunction();

  // Firmware set-up, bypassing the write masks: BAR0, BAR1 and the memory-space bit.
  void Setup(uint32_t Bar0, uint32_t Bar1, bool MemorySpace);

  // Memory space on and BAR0 not 0; the window then starts at DecodeBase.
  bool Decoding() const { return (Command() & kCommandMemorySpace) != 0 && DecodeBase() != 0; }
  uint32_t DecodeBase() const { return Peek(0x10, 4) & ~(kBarSize - 1); }
  uint32_t Command() const { return Peek(0x04, 2); }
  uint32_t Bar(unsigned Index) const { return Peek(static_cast<uint16_t>(0x10 + 4 * Index), 4); }

  // Configuration writes that reached the function (hidden or not), in order.
  const std::vector<ConfigAccess> &ConfigWrites() const { return mWrites; }

  void ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) override;

 private:
  std::vector<ConfigAccess> mWrites;
};

class I2cHostDecoder : public MmioDevice {
 public:
  // Covers the addresses from RegionBase on (the owner attaches it there with the region's size).
  I2cHostDecoder(const I2cHostFunction &Function, I2cHostController &Controller, uint64_t RegionBase)
      : mFunction(Function), mController(Controller), mRegionBase(RegionBase) {}

  uint64_t MmioRead(uint64_t Offset, unsigned Width) override;
  void MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) override;

  // Absolute addresses of the accesses that fell outside the decoded window.
  const std::vector<uint64_t> &Stray() const { return mStray; }

 private:
  bool Decodes(uint64_t Address) const;

  const I2cHostFunction &mFunction;
  I2cHostController &mController;
  uint64_t mRegionBase;
  std::vector<uint64_t> mStray;
};

}  // namespace model
