// See ScratchMemory.h.
#include "bridge/ScratchMemory.h"

namespace bridge {

// Only a write start clears the address count, so every write begins with a fresh address. A
// repeated-start read keeps the pointer that the address set.
bool ScratchMemory::Event(model::I2cEvent Event) {
  if (Event == model::I2cEvent::StartWrite) {
    mAddressBytes = 0;
  }
  return true;
}

bool ScratchMemory::Send(uint8_t Byte) {
  if (mAddressBytes == 0) {
    mAddressHigh = Byte;
    mAddressBytes++;
    return true;
  }
  if (mAddressBytes == 1) {
    // Wraps into the 4 KiB: address 0x1FFF gives 0x0FFF.
    mPointer = static_cast<uint16_t>(((mAddressHigh << 8) | Byte) % kSize);
    mAddressBytes++;
    return true;
  }
  mBytes[mPointer] = Byte;
  mPointer = static_cast<uint16_t>((mPointer + 1) % kSize);
  return true;
}

uint8_t ScratchMemory::Receive() {
  const uint8_t byte = mBytes[mPointer];
  mPointer = static_cast<uint16_t>((mPointer + 1) % kSize);
  return byte;
}

}  // namespace bridge
