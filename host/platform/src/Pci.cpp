// PCI configuration space through the ECAM window.
#include "vp/Pci.h"

namespace vp {

namespace {

// Packs bus, device and function the way an ECAM offset does above bit 12. For example, bus 1,
// device 2, function 3 gives 0x113.
uint32_t Key(unsigned Bus, unsigned Device, unsigned Function) {
  return ((Bus & 0xFF) << 8) | ((Device & 0x1F) << 3) | (Function & 7);
}

}  // namespace

void PciEcam::Attach(unsigned Bus, unsigned Device, unsigned Function, model::PciFunction *Model) {
  // Replaces any model already at that address. The map stores only the pointer and never deletes
  // the model.
  mFunctions[Key(Bus, Device, Function)] = Model;
}

void PciEcam::Detach(unsigned Bus, unsigned Device, unsigned Function) {
  mFunctions.erase(Key(Bus, Device, Function));
}

model::PciFunction *PciEcam::Find(unsigned Bus, unsigned Device, unsigned Function) const {
  auto it = mFunctions.find(Key(Bus, Device, Function));
  return it == mFunctions.end() ? nullptr : it->second;
}

uint64_t PciEcam::MmioRead(uint64_t Offset, unsigned Width) {
  // Splits the ECAM offset into bus (bits 20 and up), device (15–19), function (12–14) and
  // register (0–11). For example, 0x10A004 is bus 1, device 1, function 2, register 4.
  model::PciFunction *function = Find(Offset >> 20, (Offset >> 15) & 0x1F, (Offset >> 12) & 7);
  const uint16_t reg = Offset & 0xFFF;
  if (function == nullptr) {
    // An absent function reads as all ones of the access width, for example 0xFFFF for Width 2.
    // Width 8 is special-cased because a 64-bit shift is undefined.
    return Width >= 8 ? ~0ull : ((1ull << (8 * Width)) - 1);
  }
  if (Width == 8) {
    // A 64-bit access becomes two dword config reads, with the low dword at reg and the high dword
    // at reg + 4.
    return function->ConfigRead(reg, 4) | (static_cast<uint64_t>(function->ConfigRead(reg + 4, 4)) << 32);
  }
  return function->ConfigRead(reg, Width);
}

void PciEcam::MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) {
  model::PciFunction *function = Find(Offset >> 20, (Offset >> 15) & 0x1F, (Offset >> 12) & 7);
  const uint16_t reg = Offset & 0xFFF;
  if (function == nullptr) {
    // Writes to an absent function are dropped.
    return;
  }
  if (Width == 8) {
    function->ConfigWrite(reg, 4, static_cast<uint32_t>(Value));
    function->ConfigWrite(reg + 4, 4, static_cast<uint32_t>(Value >> 32));
    return;
  }
  function->ConfigWrite(reg, Width, static_cast<uint32_t>(Value));
}

}  // namespace vp
