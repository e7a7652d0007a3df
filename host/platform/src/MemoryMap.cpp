// The memory map and the GCD memory-space view, painted in layers over the board's layout.
#include "vp/MemoryMap.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "vp/PlatformCore.h"
#include "vp/Io.h"
#include "vp/Memory.h"
#include "vp/Pci.h"
#include "vp/Smm.h"

namespace vp {

namespace {

// Capability bits the DXE core keeps in GCD descriptors of memory from resource HOBs (MdePkg's
// SmmMemLib reads them to tell untested memory).
constexpr uint64_t kPresent = 0x0100000000000000ull;
constexpr uint64_t kInitialized = 0x0200000000000000ull;
constexpr uint64_t kTested = 0x0400000000000000ull;
constexpr uint64_t kRamCaching = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
constexpr uint64_t kTop = 1ull << kBoardAddressBits;

uint64_t PageFloor(uint64_t Address) { return Address & ~static_cast<uint64_t>(EFI_PAGE_MASK); }
uint64_t PageCeil(uint64_t Address) { return PageFloor(Address + EFI_PAGE_MASK); }

bool IsRuntimeType(EFI_MEMORY_TYPE Type) {
  return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData;
}

// Memory of a UEFI type: system memory in the GCD view.
MemoryRegion Ram(uint64_t Base, uint64_t Size, EFI_MEMORY_TYPE Type, const std::string &Name) {
  const uint64_t runtime = IsRuntimeType(Type) ? EFI_MEMORY_RUNTIME : 0;
  return {Base, Size, true, Type, kRamCaching | runtime, EfiGcdMemoryTypeSystemMemory,
          kRamCaching | EFI_MEMORY_RUNTIME | kPresent | kInitialized | kTested, Name};
}

// Reserved memory (firmware areas, SMRAM): reserved in both views.
MemoryRegion Reserved(uint64_t Base, uint64_t Size, const std::string &Name) {
  return {Base, Size, true, EfiReservedMemoryType, EFI_MEMORY_UC | EFI_MEMORY_WB, EfiGcdMemoryTypeReserved,
          EFI_MEMORY_UC | EFI_MEMORY_WB | kPresent | kInitialized | kTested, Name};
}

// Memory-mapped I/O: in the GCD view always; in the UEFI map only when it is runtime MMIO (the DXE core
// lists no other MMIO there, so an operating system maps only what runtime services need).
MemoryRegion Mmio(uint64_t Base, uint64_t Size, bool Runtime, const std::string &Name) {
  const uint64_t runtime = Runtime ? EFI_MEMORY_RUNTIME : 0;
  return {Base, Size, Runtime, EfiMemoryMappedIO, EFI_MEMORY_UC | runtime, EfiGcdMemoryTypeMemoryMappedIo,
          EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, Name};
}

// Pool of these types shares host pages with other pool of them; every other type has pages of its own.
bool IsBootTimeType(EFI_MEMORY_TYPE Type) {
  return Type == EfiBootServicesData || Type == EfiBootServicesCode || Type == EfiLoaderData ||
         Type == EfiLoaderCode;
}

// Regions keyed by base, covering [0, kTop) without gaps.
class Canvas {
 public:
  Canvas() { mRegions[0] = {0, kTop, false, EfiReservedMemoryType, 0, EfiGcdMemoryTypeNonExistent, 0, "none"}; }

  // Paints Region, rounded out to whole pages and clipped to the address space, over what is there.
  void Paint(MemoryRegion Region) {
    if (Region.Size == 0 || Region.Base >= kTop) {
      return;
    }
    const uint64_t base = PageFloor(Region.Base);
    const uint64_t end = Region.Size > kTop - Region.Base ? kTop : PageCeil(Region.Base + Region.Size);
    Split(base);
    Split(end);
    mRegions.erase(mRegions.lower_bound(base), mRegions.lower_bound(end));
    Region.Base = base;
    Region.Size = end - base;
    mRegions[base] = Region;
  }
  // Paints Region only over parts that are still non-existent space.
  void PaintOverNothing(const MemoryRegion &Region) {
    const uint64_t end = Region.Size > kTop - Region.Base ? kTop : Region.Base + Region.Size;
    for (const auto &gap : Snapshot()) {
      if (gap.GcdType != EfiGcdMemoryTypeNonExistent) {
        continue;
      }
      const uint64_t from = std::max(gap.Base, Region.Base);
      const uint64_t to = std::min(gap.Base + gap.Size, end);
      if (from < to) {
        MemoryRegion part = Region;
        part.Base = from;
        part.Size = to - from;
        Paint(part);
      }
    }
  }
  std::vector<MemoryRegion> Snapshot() const {
    std::vector<MemoryRegion> regions;
    for (const auto &entry : mRegions) {
      regions.push_back(entry.second);
    }
    return regions;
  }

 private:
  // Makes At the start of a region (when inside the address space).
  void Split(uint64_t At) {
    if (At >= kTop) {
      return;
    }
    auto it = std::prev(mRegions.upper_bound(At));
    if (it->first == At) {
      return;
    }
    MemoryRegion right = it->second;
    right.Base = At;
    right.Size = it->second.Base + it->second.Size - At;
    it->second.Size = At - it->second.Base;
    mRegions[At] = right;
  }

  std::map<uint64_t, MemoryRegion> mRegions;
};

}  // namespace

void MemoryMap::Declare(uint64_t Base, uint64_t Size, EFI_MEMORY_TYPE Type, const std::string &Name) {
  mDeclared.push_back(Ram(Base, Size, Type, Name));
}

void MemoryMap::DeclareMmio(uint64_t Base, uint64_t Size, const std::string &Name) {
  mDeclared.push_back(Mmio(Base, Size, false, Name));
}

std::vector<MemoryRegion> MemoryMap::Regions() const {
  Canvas canvas;
  // Device windows decode only where the board puts no memory (a window moved over RAM does not
  // turn the RAM into MMIO).
  for (const auto &window : mOwner.Io().MmioWindows()) {
    canvas.PaintOverNothing(Mmio(window.Base, window.Size, false, window.Name));
  }
  // The board.
  canvas.Paint(Ram(0, 0xA0000, EfiConventionalMemory, "base memory"));
  canvas.Paint(Reserved(0xC0000, 0x40000, "legacy ROM area"));
  canvas.Paint(Ram(0x100000, kBoardAcpiReclaimBase - 0x100000, EfiConventionalMemory, "memory"));
  canvas.Paint(Ram(kBoardAcpiReclaimBase, 0x10000, EfiACPIReclaimMemory, "ACPI tables"));
  canvas.Paint(Ram(kBoardAcpiNvsBase, 0x10000, EfiACPIMemoryNVS, "ACPI NVS"));
  canvas.Paint(Reserved(kBoardTsegBase, kBoardRamTop - kBoardTsegBase, "TSEG"));
  canvas.Paint(Mmio(kBoardPciApertureBase, kBoardPciApertureSize, false, "PCI MMIO aperture"));
  canvas.Paint(Mmio(PciEcam::kBase, PciEcam::kSize, false, "PCI configuration space"));
  canvas.Paint(Mmio(kBoardIoApicBase, 0x1000, false, "I/O APIC"));
  canvas.Paint(Mmio(kBoardLocalApicBase, 0x1000, false, "local APIC"));
  canvas.Paint(Mmio(kBoardFlashBase, 0x1000000, true, "flash"));
  // What was allocated, boot-time pool first (it may share pages; the other types have their own).
  const auto live = mOwner.Memory().Live();
  for (int pass = 0; pass < 2; pass++) {
    for (const auto &block : live) {
      if (IsBootTimeType(block.Type) == (pass == 0)) {
        canvas.Paint(Ram(reinterpret_cast<uint64_t>(block.Address), block.Size, block.Type,
                         block.Pages ? "pages" : "pool"));
      }
    }
  }
  for (const auto &range : mOwner.Smm().SmramRanges()) {
    canvas.Paint(Reserved(range.CpuStart, range.PhysicalSize, "SMRAM"));
  }
  for (const auto &region : mDeclared) {
    canvas.Paint(region);
  }
  return canvas.Snapshot();
}

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap::Descriptors() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  uint64_t lastEnd = 0;
  for (const auto &region : Regions()) {
    if (!region.InUefiMap) {
      continue;
    }
    if (!map.empty() && lastEnd == region.Base && map.back().Type == static_cast<UINT32>(region.Type) &&
        map.back().Attribute == region.Attribute) {
      map.back().NumberOfPages += region.Size / EFI_PAGE_SIZE;
    } else {
      // Zeroed first: the padding after Type is copied out with the descriptor, and two calls on an
      // unchanged map give the same bytes.
      EFI_MEMORY_DESCRIPTOR entry;
      std::memset(&entry, 0, sizeof(entry));
      entry.Type = static_cast<UINT32>(region.Type);
      entry.PhysicalStart = region.Base;
      entry.NumberOfPages = region.Size / EFI_PAGE_SIZE;
      entry.Attribute = region.Attribute;
      map.push_back(entry);
    }
    lastEnd = region.Base + region.Size;
  }
  return map;
}

std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemoryMap::SpaceMap() const {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  for (const auto &region : Regions()) {
    // The attributes in force: the UEFI map's cache type and runtime bit for system memory and MMIO.
    const uint64_t attributes = region.GcdType == EfiGcdMemoryTypeNonExistent ? 0
                                : region.GcdType == EfiGcdMemoryTypeSystemMemory
                                    ? (EFI_MEMORY_WB | (region.Attribute & EFI_MEMORY_RUNTIME))
                                    : (region.Attribute & (EFI_MEMORY_UC | EFI_MEMORY_RUNTIME));
    const EFI_HANDLE owner = region.GcdType == EfiGcdMemoryTypeSystemMemory ? mOwner.CoreImageHandle() : nullptr;
    if (!map.empty() && map.back().GcdMemoryType == region.GcdType && map.back().Capabilities == region.Capabilities &&
        map.back().Attributes == attributes && map.back().ImageHandle == owner) {
      map.back().Length += region.Size;
      continue;
    }
    map.push_back({region.Base, region.Size, region.Capabilities, attributes, region.GcdType, owner, nullptr});
  }
  return map;
}

UINTN MemoryMap::Key() const {
  const auto &memory = mOwner.Memory();
  return static_cast<UINTN>(memory.AllocationCount() + memory.FreeCount() + mDeclared.size() +
                            mOwner.Io().Generation() + mOwner.Smm().SmramRanges().size());
}

}  // namespace vp
