// POST-code port 0x80.
#include "vp/PostCodes.h"

namespace vp {

uint32_t PostCodePort::PortRead(uint16_t Port, unsigned Width) {
  // The low two bits of the port pick a byte lane of the last dword written. For example, port
  // 0x81 with width 1 and mLast 0x12345678 gives shift 8 and reads 0x56.
  const unsigned shift = 8 * (Port & 3);
  const uint64_t value = static_cast<uint64_t>(mLast) >> shift;
  return static_cast<uint32_t>(Width >= 4 ? value : value & ((1u << (8 * Width)) - 1));
}

void PostCodePort::PortWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  // Every write is logged with its width and virtual time, but only a write at a dword-aligned
  // port replaces mLast.
  mCodes.push_back({Value, Width, mClock.NowNs()});
  if ((Port & 3) == 0) {
    mLast = Value;
  }
}

std::vector<uint32_t> PostCodePort::Values() const {
  std::vector<uint32_t> values;
  for (const auto &code : mCodes) {
    values.push_back(code.Value);
  }
  return values;
}

}  // namespace vp
