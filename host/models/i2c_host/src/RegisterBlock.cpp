/*
 * Backs a register window with 32-bit words and logs every MMIO access, including rejected ones.
 * An access reaches a byte lane of one word only if it is at most 4 bytes wide, aligned to its
 * width and starts below Size(). Any other access reads as all ones and writes nothing.
 */
#include "i2c_host/RegisterBlock.h"

namespace model {

uint64_t RegisterBlock::MmioRead(uint64_t Offset, unsigned Width) {
  uint32_t offset = static_cast<uint32_t>(Offset);
  uint32_t mask = Width >= 4 ? 0xFFFFFFFFu : (1u << (Width * 8)) - 1;
  uint32_t value = mask;
  if (Offset < Size() && Width <= 4 && (Offset % Width) == 0) {
    value = (mWords[offset / 4] >> ((offset & 3) * 8)) & mask;
  }
  mAccesses.push_back({false, offset, Width, value});
  return value;
}

void RegisterBlock::MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) {
  uint32_t offset = static_cast<uint32_t>(Offset);
  mAccesses.push_back({true, offset, Width, static_cast<uint32_t>(Value)});
  if (Offset >= Size() || Width > 4 || (Offset % Width) != 0) {
    return;
  }
  unsigned shift = (offset & 3) * 8;
  uint32_t mask = (Width >= 4 ? 0xFFFFFFFFu : (1u << (Width * 8)) - 1) << shift;
  uint32_t &word = mWords[offset / 4];
  // Example: a 1-byte write of 0xAB at offset 5 gives shift 8 and mask 0xFF00, so only bits 8-15
  // of word 1 change.
  word = (word & ~mask) | ((static_cast<uint32_t>(Value) << shift) & mask);
}

}  // namespace model
