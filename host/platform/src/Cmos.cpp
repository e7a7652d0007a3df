// CMOS RAM behind ports 0x70-0x73.
#include "vp/Cmos.h"

namespace vp {

Cmos::Cmos() = default;

uint32_t Cmos::PortRead(uint16_t Port, unsigned) {
  // Ports 0x70/0x71 serve bank 0 and 0x72/0x73 serve bank 1. The even port is the index register
  // and the odd port is the data register. While the second bank is disabled, bank-1 reads return
  // 0xFF.
  const unsigned bank = (Port >= 0x72) ? 1 : 0;
  if (bank == 1 && !mSecondBank) {
    return 0xFF;
  }
  if ((Port & 1) == 0) {
    return mIndex[bank];
  }
  // Bit 7 of the index is dropped, so each bank has 128 cells; index 0x8E reads cell 0x0E.
  const uint8_t index = mIndex[bank] & 0x7F;
  const uint8_t value = mRam[bank][index];
  // The value is captured and the count raised before hooks are checked. A hook with N=3 therefore
  // leaves the third read unchanged, and the fourth read sees the new value.
  const uint64_t reads = ++mReads[bank][index];
  auto range = mHooks.equal_range(bank * 128 + index);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.AfterReads == reads) {
      mRam[bank][index] = it->second.Value;
    }
  }
  return value;
}

void Cmos::PortWrite(uint16_t Port, unsigned, uint32_t Value) {
  const unsigned bank = (Port >= 0x72) ? 1 : 0;
  if (bank == 1 && !mSecondBank) {
    return;
  }
  if ((Port & 1) == 0) {
    mIndex[bank] = static_cast<uint8_t>(Value);
    return;
  }
  const uint8_t index = mIndex[bank] & 0x7F;
  mRam[bank][index] = static_cast<uint8_t>(Value);
  mWrites[bank][index]++;
}

void Cmos::Set(unsigned Bank, uint8_t Index, uint8_t Value) { mRam[Bank & 1][Index & 0x7F] = Value; }

uint8_t Cmos::Get(unsigned Bank, uint8_t Index) const { return mRam[Bank & 1][Index & 0x7F]; }

uint64_t Cmos::Reads(unsigned Bank, uint8_t Index) const { return mReads[Bank & 1][Index & 0x7F]; }

uint64_t Cmos::Writes(unsigned Bank, uint8_t Index) const { return mWrites[Bank & 1][Index & 0x7F]; }

void Cmos::ChangeAfterReads(unsigned Bank, uint8_t Index, uint64_t N, uint8_t Value) {
  mHooks.insert({(Bank & 1) * 128 + (Index & 0x7F), {N, Value}});
}

}  // namespace vp
