// A PCI function as configuration-space accesses see it, and a simple function model with config
// registers, BARs and a "hidden" switch (a hidden function reads all ones and ignores writes, as a
// function switched off or hidden by the chipset does). Offsets are within the function's 4 KiB
// configuration space; widths are 1, 2 or 4 bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace model {

class PciFunction {
 public:
  virtual ~PciFunction() = default;
  virtual uint32_t ConfigRead(uint16_t Offset, unsigned Width) = 0;
  virtual void ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) = 0;
};

// Config registers backed by 4 KiB with a per-byte write mask. By default only the command register
// (0x04-0x05), the cache line/latency bytes (0x0C-0x0D), the interrupt line (0x3C) and the BARs that
// were declared are writable; the status register's upper byte is write-one-to-clear is NOT modelled.
class PciConfigFunction : public PciFunction {
 public:
  PciConfigFunction(uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode = 0, uint8_t HeaderType = 0) {
    std::memset(mConfig, 0, sizeof(mConfig));
    std::memset(mWritable, 0, sizeof(mWritable));
    Poke(0x00, 2, VendorId);
    Poke(0x02, 2, DeviceId);
    Poke(0x08, 4, ClassCode << 8);
    Poke(0x0E, 1, HeaderType);
    SetWritable(0x04, 2, 0x0547);
    SetWritable(0x0C, 2, 0xFFFF);
    SetWritable(0x3C, 1, 0xFF);
  }

  // Declares BAR Index (0-5) as a 32-bit memory BAR of Size bytes (a power of two, at least 16):
  // software sizes it by writing all ones and reading back ~(Size-1) with the type bits.
  void SetMemoryBar(unsigned Index, uint32_t Size, uint32_t Address = 0) {
    const uint16_t offset = static_cast<uint16_t>(0x10 + Index * 4);
    SetWritable(offset, 4, ~(Size - 1));
    Poke(offset, 4, Address & ~(Size - 1));
  }
  // Makes the function invisible (reads all ones, writes ignored) or visible again.
  void SetHidden(bool Hidden) { mHidden = Hidden; }
  bool Hidden() const { return mHidden; }

  // Direct access for tests and for models built on this one (no write mask, no hiding).
  uint32_t Peek(uint16_t Offset, unsigned Width) const {
    uint32_t value = 0;
    for (unsigned i = 0; i < Width; i++) {
      value |= static_cast<uint32_t>(mConfig[(Offset + i) & 0xFFF]) << (8 * i);
    }
    return value;
  }
  void Poke(uint16_t Offset, unsigned Width, uint32_t Value) {
    for (unsigned i = 0; i < Width; i++) {
      mConfig[(Offset + i) & 0xFFF] = static_cast<uint8_t>(Value >> (8 * i));
    }
  }
  // Sets which bits of a register software may change.
  void SetWritable(uint16_t Offset, unsigned Width, uint32_t Mask) {
    for (unsigned i = 0; i < Width; i++) {
      mWritable[(Offset + i) & 0xFFF] = static_cast<uint8_t>(Mask >> (8 * i));
    }
  }
  uint64_t Reads() const { return mReads; }
  uint64_t Writes() const { return mWrites; }

  uint32_t ConfigRead(uint16_t Offset, unsigned Width) override {
    mReads++;
    if (mHidden) {
      return Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
    }
    return Peek(Offset, Width);
  }
  void ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) override {
    mWrites++;
    if (mHidden) {
      return;
    }
    for (unsigned i = 0; i < Width; i++) {
      const uint16_t at = (Offset + i) & 0xFFF;
      const uint8_t mask = mWritable[at];
      mConfig[at] = static_cast<uint8_t>((mConfig[at] & ~mask) | ((Value >> (8 * i)) & mask));
    }
  }

 private:
  uint8_t mConfig[4096];
  uint8_t mWritable[4096];
  bool mHidden = false;
  uint64_t mReads = 0;
  uint64_t mWrites = 0;
};

}  // namespace model
