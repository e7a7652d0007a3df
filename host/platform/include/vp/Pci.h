// PCI configuration space by memory-mapped access (ECAM): the window at 0xE0000000 (256 buses),
// address = base + (bus << 20 | device << 15 | function << 12 | register). Functions attach by
// bus/device/function; an absent function reads all ones. The window is an MMIO region of the IoBus
// named "pci-ecam", so its accesses appear in the access log.
#pragma once

#include <cstdint>
#include <map>

#include <model/Bus.h>
#include <model/Pci.h>

namespace vp {

class PciEcam : public model::MmioDevice {
 public:
  static constexpr uint64_t kBase = 0xE0000000ull;
  static constexpr uint64_t kSize = 0x10000000ull;
  // Physical address of a configuration register.
  static constexpr uint64_t Address(unsigned Bus, unsigned Device, unsigned Function, unsigned Register) {
    return kBase + ((uint64_t)Bus << 20) + ((uint64_t)Device << 15) + ((uint64_t)Function << 12) + Register;
  }

  void Attach(unsigned Bus, unsigned Device, unsigned Function, model::PciFunction *Model);
  void Detach(unsigned Bus, unsigned Device, unsigned Function);
  model::PciFunction *Find(unsigned Bus, unsigned Device, unsigned Function) const;

  uint64_t MmioRead(uint64_t Offset, unsigned Width) override;
  void MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) override;

 private:
  std::map<uint32_t, model::PciFunction *> mFunctions;  // key: bus << 8 | device << 3 | function
};

}  // namespace vp
