/*
 * Exposes the controller as a PCI function with two memory BARs and a decoder for a fixed memory
 * region. The decoder forwards an access only while the function decodes and the address lies in
 * the window that starts at DecodeBase. It checks this again on every access, so a moved BAR0 or a
 * cleared memory-space bit applies at once. Misses are logged as stray.
 */
#include "i2c_host/I2cHostFunction.h"

namespace model {

I2cHostFunction::I2cHostFunction() : PciConfigFunction(kVendorId, kDeviceId, 0x0C8000) {
  SetMemoryBar(0, kBarSize);
  SetMemoryBar(1, kBarSize);
}

void I2cHostFunction::Setup(uint32_t Bar0, uint32_t Bar1, bool MemorySpace) {
  // Clearing the low bits aligns each base to kBarSize, and the mask only does that when kBarSize
  // is a power of two.
  Poke(0x10, 4, Bar0 & ~(kBarSize - 1));
  Poke(0x14, 4, Bar1 & ~(kBarSize - 1));
  uint32_t command = Peek(0x04, 2);
  Poke(0x04, 2, MemorySpace ? (command | kCommandMemorySpace) : (command & ~kCommandMemorySpace));
}

void I2cHostFunction::ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) {
  // The write is logged before it is forwarded, so the log also holds writes that the function
  // then ignores.
  mWrites.push_back({Offset, Width, Value});
  PciConfigFunction::ConfigWrite(Offset, Width, Value);
}

bool I2cHostDecoder::Decodes(uint64_t Address) const {
  return mFunction.Decoding() && Address >= mFunction.DecodeBase() &&
         Address < mFunction.DecodeBase() + I2cHostController::kWindowSize;
}

uint64_t I2cHostDecoder::MmioRead(uint64_t Offset, unsigned Width) {
  uint64_t address = mRegionBase + Offset;
  if (Decodes(address)) {
    return mController.MmioRead(address - mFunction.DecodeBase(), Width);
  }
  mStray.push_back(address);
  // Returns all ones of the access width, such as 0xFFFFFFFF for 4 bytes. Width 8 is handled apart
  // because shifting by 64 bits is undefined.
  return Width >= 8 ? ~0ull : (1ull << (Width * 8)) - 1;
}

void I2cHostDecoder::MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) {
  uint64_t address = mRegionBase + Offset;
  if (Decodes(address)) {
    mController.MmioWrite(address - mFunction.DecodeBase(), Width, Value);
    return;
  }
  mStray.push_back(address);
}

}  // namespace model
