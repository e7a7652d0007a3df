// The platform global NVS area: a block of ordinary memory that firmware and ACPI code share. The platform
// records there the register base of each on-chip I2C controller it hides from PCI, one 32-bit value per
// controller at 0x1D0 + 0x10 * index.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace model {

class GlobalNvsArea {
 public:
  static constexpr size_t kSize = 0x1000;
  static constexpr uint32_t ControllerBaseOffset(unsigned Index) { return 0x1D0 + Index * 0x10; }

  void *Data() { return mBytes.data(); }
  void SetControllerBase(unsigned Index, uint32_t Base) { Write32(ControllerBaseOffset(Index), Base); }
  uint32_t ControllerBase(unsigned Index) const { return Read32(ControllerBaseOffset(Index)); }

  void Write32(uint32_t Offset, uint32_t Value) { std::memcpy(&mBytes.at(Offset + 3) - 3, &Value, 4); }
  uint32_t Read32(uint32_t Offset) const {
    uint32_t value;
    std::memcpy(&value, &mBytes.at(Offset + 3) - 3, 4);
    return value;
  }

 private:
  alignas(kSize) std::array<uint8_t, kSize> mBytes{};  // a page of its own, as firmware gives it
};

}  // namespace model
