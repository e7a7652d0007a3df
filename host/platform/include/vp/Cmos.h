// CMOS RAM with its two banks: index port 0x70 / data port 0x71 (bank 0, indexes 0-127; bit 7 of the
// value written to 0x70 is the NMI-disable bit, kept as written and read back from 0x70) and index
// port 0x72 / data port 0x73 (bank 1, indexes 0-127 of the upper 128 bytes). Bytes start at 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <model/Bus.h>

namespace vp {

class Cmos : public model::PortDevice {
 public:
  Cmos();
  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  // Test side (no port traffic): preset or read a byte of a bank (0 or 1).
  void Set(unsigned Bank, uint8_t Index, uint8_t Value);
  uint8_t Get(unsigned Bank, uint8_t Index) const;
  // Reads of a byte through the data port so far.
  uint64_t Reads(unsigned Bank, uint8_t Index) const;
  uint64_t Writes(unsigned Bank, uint8_t Index) const;
  // After the Nth read (1-based) of the byte through the data port, the byte becomes Value (the Nth
  // read still returns the old value).
  void ChangeAfterReads(unsigned Bank, uint8_t Index, uint64_t N, uint8_t Value);
  // The last value written to port 0x70 (index and NMI bit), and whether NMI is disabled by it.
  uint8_t IndexRegister() const { return mIndex[0]; }
  bool NmiDisabled() const { return (mIndex[0] & 0x80) != 0; }
  uint8_t IndexRegister2() const { return mIndex[1]; }
  // Without the second bank, ports 0x72/0x73 read 0xFF and ignore writes (as some chipsets do).
  void SetSecondBankPresent(bool Present) { mSecondBank = Present; }

 private:
  struct Hook {
    uint64_t AfterReads;
    uint8_t Value;
  };
  uint8_t mRam[2][128] = {};
  uint8_t mIndex[2] = {0, 0};
  uint64_t mReads[2][128] = {};
  uint64_t mWrites[2][128] = {};
  std::multimap<unsigned, Hook> mHooks;  // key: bank * 128 + index
  bool mSecondBank = true;
};

}  // namespace vp
