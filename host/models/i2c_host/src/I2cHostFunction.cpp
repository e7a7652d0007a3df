#include "i2c_host/I2cHostFunction.h"

namespace model {

I2cHostFunction::I2cHostFunction() : PciConfigFunction(kVendorId, kDeviceId, 0x0C8000) {
  SetMemoryBar(0, kBarSize);
  SetMemoryBar(1, kBarSize);
}

void I2cHostFunction::OnDecodeChange(DecodeHandler Handler) {
  mHandler = std::move(Handler);
  if (mHandler) {
    mHandler(mDecoding, mBase);
  }
}

void I2cHostFunction::Setup(uint32_t Bar0, uint32_t Bar1, bool MemorySpace) {
  Poke(0x10, 4, Bar0 & ~(kBarSize - 1));
  Poke(0x14, 4, Bar1 & ~(kBarSize - 1));
  uint32_t command = Peek(0x04, 2);
  Poke(0x04, 2, MemorySpace ? (command | kCommandMemorySpace) : (command & ~kCommandMemorySpace));
  Update();
}

void I2cHostFunction::ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) {
  mWrites.push_back({Offset, Width, Value});
  PciConfigFunction::ConfigWrite(Offset, Width, Value);
  Update();
}

void I2cHostFunction::Update() {
  uint32_t base = Peek(0x10, 4) & ~(kBarSize - 1);
  bool decoding = (Peek(0x04, 2) & kCommandMemorySpace) != 0 && base != 0;
  if (decoding == mDecoding && (!decoding || base == mBase)) {
    return;
  }
  mDecoding = decoding;
  mBase = decoding ? base : 0;
  if (mHandler) {
    mHandler(mDecoding, mBase);
  }
}

}  // namespace model
