// The platform's memory map: what GetMemoryMap returns and the GCD memory-space view of the DXE
// services (GetMemorySpaceMap, GetMemorySpaceDescriptor), both built from one layout so they agree.
//
// The layout is that of a small IA32 board (2 GiB of RAM, TSEG at its top, the PCI host bridge's MMIO
// aperture from the top of RAM to PCI ECAM (Pci.h), I/O APIC, local APIC, a 16 MiB flash window below
// 4 GiB), with what the test really uses painted over it:
//   - every live pool and page block of the platform, as its memory type (whole pages; pool of a
//     type other than boot-services or loader code/data has pages of its own, as in firmware);
//   - the SMRAM ranges (the SMRAM pool and AddSmramRange), as reserved memory;
//   - the MMIO windows of attached device models (Io().AttachMmio), as memory-mapped I/O;
//   - regions the test declares (Declare / DeclareMmio), e.g. an ACPI NVS area it allocated.
// Later layers win where they overlap; declarations win over everything. Host addresses above 4 GiB
// are described too: the CPU HOB reports 48 address bits. As from EDK2's DXE core, GetMemoryMap lists
// memory-mapped I/O only where it is runtime MMIO (the flash window); the GCD view lists all of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vp/Edk2.h"

namespace vp {

class Platform;

// Fixed addresses of the board.
constexpr uint64_t kBoardRamTop = 0x80000000;        // top of low RAM (2 GiB)
constexpr uint64_t kBoardTsegBase = 0x7F000000;      // 16 MiB TSEG below the top of RAM
constexpr uint64_t kBoardAcpiNvsBase = 0x7EFF0000;   // 64 KiB ACPI NVS below TSEG
constexpr uint64_t kBoardAcpiReclaimBase = 0x7EFE0000;
constexpr uint64_t kBoardPciApertureBase = 0x80000000;  // PCI MMIO aperture: top of RAM up to ECAM
constexpr uint64_t kBoardPciApertureSize = 0x60000000;
constexpr uint64_t kBoardIoApicBase = 0xFEC00000;
constexpr uint64_t kBoardLocalApicBase = 0xFEE00000;
constexpr uint64_t kBoardFlashBase = 0xFF000000;     // 16 MiB flash window up to 4 GiB
constexpr unsigned kBoardAddressBits = 48;           // as the CPU HOB reports

// One painted region: its UEFI memory type (or none: not in the UEFI map) and its GCD view.
struct MemoryRegion {
  uint64_t Base;
  uint64_t Size;
  bool InUefiMap;
  EFI_MEMORY_TYPE Type;
  uint64_t Attribute;  // UEFI attributes (EFI_MEMORY_WB, EFI_MEMORY_RUNTIME, ...)
  EFI_GCD_MEMORY_TYPE GcdType;
  uint64_t Capabilities;  // GCD capabilities
  std::string Name;
};

class MemoryMap {
 public:
  explicit MemoryMap(Platform &Owner) : mOwner(Owner) {}
  MemoryMap(const MemoryMap &) = delete;
  MemoryMap &operator=(const MemoryMap &) = delete;

  // Declares [Base, Base + Size), rounded out to whole pages, as system memory of Type (for example
  // EfiACPIMemoryNVS for an NVS area the test allocated). Use page-aligned buffers: the whole pages
  // take the type, whatever else lies in them.
  void Declare(uint64_t Base, uint64_t Size, EFI_MEMORY_TYPE Type, const std::string &Name = "declared");
  void Declare(const void *Base, size_t Size, EFI_MEMORY_TYPE Type, const std::string &Name = "declared") {
    Declare(reinterpret_cast<uint64_t>(Base), Size, Type, Name);
  }
  // Declares an MMIO window (e.g. a BAR whose model is not attached through Io()).
  void DeclareMmio(uint64_t Base, uint64_t Size, const std::string &Name = "mmio");

  // The layout now: sorted, non-overlapping, page-aligned regions covering [0, 2^48) without gaps
  // (non-existent space included, with InUefiMap FALSE).
  std::vector<MemoryRegion> Regions() const;
  // What GetMemoryMap returns now: the regions in the UEFI map, adjacent equal ones merged.
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors() const;
  // What GetMemorySpaceMap returns now: the GCD view, adjacent equal ones merged.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> SpaceMap() const;
  // The map key GetMemoryMap returns: changes whenever the map may have changed.
  UINTN Key() const;

 private:
  Platform &mOwner;
  std::vector<MemoryRegion> mDeclared;
};

}  // namespace vp
