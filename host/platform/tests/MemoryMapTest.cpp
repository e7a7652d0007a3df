// The memory map (GetMemoryMap) and the GCD memory-space view (gDS) of the board.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vp/Io.h"
#include "vp/Memory.h"
#include "vp/MemoryMap.h"
#include "vp/PlatformTest.h"

namespace {

class MemoryMapTest : public vp::PlatformTest {
 protected:
  // GetMemoryMap as a driver calls it: size first, then the map.
  std::vector<EFI_MEMORY_DESCRIPTOR> Map(UINTN *Key = nullptr) {
    EFI_BOOT_SERVICES *bs = Vp().BootServices();
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    // With size 0 and no buffer the call returns EFI_BUFFER_TOO_SMALL, sets size to the bytes the
    // map needs, and reports the descriptor size and version.
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(version, static_cast<UINT32>(EFI_MEMORY_DESCRIPTOR_VERSION));
    // Dividing by sizeof is right only because the descriptor size was just checked to equal it.
    std::vector<EFI_MEMORY_DESCRIPTOR> map(size / sizeof(EFI_MEMORY_DESCRIPTOR));
    EXPECT_EQ(bs->GetMemoryMap(&size, map.data(), &key, &descriptorSize, &version), EFI_SUCCESS);
    // Trimmed to the bytes the second call reports writing.
    map.resize(size / sizeof(EFI_MEMORY_DESCRIPTOR));
    // The map key is handed back only when the caller asks for it.
    if (Key != nullptr) {
      *Key = key;
    }
    return map;
  }
  // The descriptor of the UEFI map that holds [Address, Address + Size), or nullptr.
  static const EFI_MEMORY_DESCRIPTOR *Holding(const std::vector<EFI_MEMORY_DESCRIPTOR> &Map, uint64_t Address,
                                              uint64_t Size = 1) {
    // Returns the first descriptor whose page range holds the whole span, end exclusive: an entry
    // at 0x1000 with 2 pages covers [0x1000, 0x3000), so Address 0x2FFF fits with Size 1 but not
    // with Size 2.
    for (const auto &entry : Map) {
      if (Address >= entry.PhysicalStart &&
          Address + Size <= entry.PhysicalStart + entry.NumberOfPages * EFI_PAGE_SIZE) {
        return &entry;
      }
    }
    return nullptr;
  }
  static uint64_t Addr(const void *Pointer) { return reinterpret_cast<uint64_t>(Pointer); }
  // On failure the test fails with the address in hex and a zeroed descriptor is returned.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Gcd(uint64_t Address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor = {};
    EXPECT_EQ(Ds()->GetMemorySpaceDescriptor(Address, &descriptor), EFI_SUCCESS) << std::hex << Address;
    return descriptor;
  }
  DXE_SERVICES *Ds() { return Vp().DxeServices(); }
};

constexpr uint64_t kWindow = 0xFE910000;  // a PCI device's register window (BAR)

TEST_F(MemoryMapTest, TheBoardsRegionsAreListedInOrderWithoutOverlap) {
  // A window with no device behind it: it exists only so the maps must account for it.
  Vp().Io().AttachMmio(kWindow, 0x1000, nullptr, "i2c-host");  // never accessed here
  const auto map = Map();
  ASSERT_FALSE(map.empty());
  // Each entry is page aligned, non-empty, and ends at or before the next one starts, so the map
  // is sorted and free of overlap.
  for (size_t i = 0; i < map.size(); i++) {
    EXPECT_EQ(map[i].PhysicalStart % EFI_PAGE_SIZE, 0u) << i;
    EXPECT_NE(map[i].NumberOfPages, 0u) << i;
    if (i > 0) {
      EXPECT_LE(map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * EFI_PAGE_SIZE, map[i].PhysicalStart) << i;
    }
  }
  struct Case {
    const char *What;
    uint64_t Address;
    // EfiMaxMemoryType is not a real type here, only the marker for "no UEFI descriptor".
    EFI_MEMORY_TYPE Type;  // in the UEFI map; EfiMaxMemoryType: not listed there
    uint64_t Attribute;    // bits that must be set
    EFI_GCD_MEMORY_TYPE GcdType;
  };
  // MMIO is listed in the UEFI map only where it is runtime MMIO, as the DXE core lists it.
  const Case cases[] = {
      {"base memory", 0x1000, EfiConventionalMemory, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory},
      {"memory above 1 MiB", 0x00200000, EfiConventionalMemory, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory},
      {"ACPI tables", vp::kBoardAcpiReclaimBase, EfiACPIReclaimMemory, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory},
      {"ACPI NVS", vp::kBoardAcpiNvsBase + 0xF000, EfiACPIMemoryNVS, EFI_MEMORY_WB, EfiGcdMemoryTypeSystemMemory},
      {"TSEG", vp::kBoardTsegBase, EfiReservedMemoryType, 0, EfiGcdMemoryTypeReserved},
      {"PCI MMIO aperture", vp::kBoardPciApertureBase, EfiMaxMemoryType, 0, EfiGcdMemoryTypeMemoryMappedIo},
      {"PCI MMIO aperture's end", 0xDFFFF000, EfiMaxMemoryType, 0, EfiGcdMemoryTypeMemoryMappedIo},
      {"PCI configuration space", 0xE0000000, EfiMaxMemoryType, 0, EfiGcdMemoryTypeMemoryMappedIo},
      {"device window", kWindow + 0xFFF, EfiMaxMemoryType, 0, EfiGcdMemoryTypeMemoryMappedIo},
      {"I/O APIC", vp::kBoardIoApicBase, EfiMaxMemoryType, 0, EfiGcdMemoryTypeMemoryMappedIo},
      {"local APIC", vp::kBoardLocalApicBase, EfiMaxMemoryType, 0, EfiGcdMemoryTypeMemoryMappedIo},
      {"flash", 0xFFFFF000, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EfiGcdMemoryTypeMemoryMappedIo},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    const EFI_MEMORY_DESCRIPTOR *entry = Holding(map, c.Address);
    // The GCD type is checked for every case, including those absent from the UEFI map.
    EXPECT_EQ(Gcd(c.Address).GcdMemoryType, c.GcdType);
    if (c.Type == EfiMaxMemoryType) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Type, static_cast<UINT32>(c.Type));
    // Only the bits in c.Attribute must be set; a value of 0 requires nothing.
    EXPECT_EQ(entry->Attribute & c.Attribute, c.Attribute);
  }
  // Holes: legacy video memory, unassigned space between ECAM and the device windows, the end of the
  // address space.
  for (uint64_t hole : {0xA0000ull, 0xF8000000ull, 0xFE912000ull, 0x100000000ull}) {
    // Each hole lies in no UEFI descriptor and is non-existent in the GCD view.
    EXPECT_EQ(Holding(map, hole), nullptr) << std::hex << hole;
    EXPECT_EQ(Gcd(hole).GcdMemoryType, EfiGcdMemoryTypeNonExistent) << std::hex << hole;
  }
}

TEST_F(MemoryMapTest, AllocationsAppearByTypeAndGoWhenFreed) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  void *data = nullptr, *runtime = nullptr, *nvs = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &data), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 24, &runtime), EFI_SUCCESS);
  // 5000 bytes of NVS pool span more than one page.
  ASSERT_EQ(bs->AllocatePool(EfiACPIMemoryNVS, 5000, &nvs), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiReservedMemoryType, 2, &pages), EFI_SUCCESS);
  auto map = Map();
  struct Case {
    uint64_t Address;
    uint64_t Size;
    EFI_MEMORY_TYPE Type;
  };
  // Each block's full span must lie within one descriptor of the block's own type.
  for (const Case &c : {Case{Addr(data), 100, EfiBootServicesData}, Case{Addr(runtime), 24, EfiRuntimeServicesData},
                        Case{Addr(nvs), 5000, EfiACPIMemoryNVS}, Case{pages, 2 * EFI_PAGE_SIZE, EfiReservedMemoryType}}) {
    const EFI_MEMORY_DESCRIPTOR *entry = Holding(map, c.Address, c.Size);
    ASSERT_NE(entry, nullptr) << vp::MemoryTypeName(c.Type);
    EXPECT_EQ(entry->Type, static_cast<UINT32>(c.Type));
  }
  // Runtime pool carries EFI_MEMORY_RUNTIME in the map.
  EXPECT_NE(Holding(map, Addr(runtime))->Attribute & EFI_MEMORY_RUNTIME, 0u);
  // Pool that is not boot-time pool has whole pages of its own: the pages holding it are all its type.
  EXPECT_NE(Holding(map, Addr(runtime) & ~0xFFFull, EFI_PAGE_SIZE), nullptr);
  // NVS pool and reserved pages are still system memory in the GCD view.
  EXPECT_EQ(Gcd(Addr(nvs)).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(Gcd(pages).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);

  // data stays live; only the other three are freed before the next map is taken.
  ASSERT_EQ(bs->FreePool(runtime), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(nvs), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
  map = Map();
  // A freed address may fall in no descriptor or in boot-services data; either way it no longer
  // shows its old type.
  for (uint64_t gone : {Addr(runtime), Addr(nvs), static_cast<uint64_t>(pages)}) {
    const EFI_MEMORY_DESCRIPTOR *entry = Holding(map, gone);
    EXPECT_TRUE(entry == nullptr || entry->Type == EfiBootServicesData) << std::hex << gone;
  }
  EXPECT_EQ(bs->FreePool(data), EFI_SUCCESS);
}

TEST_F(MemoryMapTest, RepeatedCallsAgreeAndTheKeyTellsAChange) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  UINTN key1 = 0, key2 = 0, key3 = 0;
  const auto first = Map(&key1);
  const auto second = Map(&key2);
  ASSERT_EQ(first.size(), second.size());
  // Two calls with no change between them give the same descriptors byte for byte and the same
  // key.
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(first[0])), 0);
  EXPECT_EQ(key1, key2);
  void *block = nullptr;
  // A runtime pool block changes the map, so the next key differs.
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 8, &block), EFI_SUCCESS);
  Map(&key3);
  EXPECT_NE(key3, key2);
  EXPECT_EQ(bs->FreePool(block), EFI_SUCCESS);

  // A buffer one descriptor short: EFI_BUFFER_TOO_SMALL and the size needed; no size pointer: invalid.
  UINTN size = (first.size() - 1) * sizeof(EFI_MEMORY_DESCRIPTOR), key = 0, descriptorSize = 0;
  UINT32 version = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> small(first.size());
  // size holds one descriptor less than the map; the call fails and sets size to the full map's
  // bytes.
  EXPECT_EQ(bs->GetMemoryMap(&size, small.data(), &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, first.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(bs->GetMemoryMap(nullptr, small.data(), &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryMapTest, TheGcdMapCoversTheAddressSpaceAndAgreesWithTheUefiMap) {
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *space = nullptr;
  // The service allocates the array it returns; it is freed below with FreePool.
  ASSERT_EQ(Ds()->GetMemorySpaceMap(&count, &space), EFI_SUCCESS);
  ASSERT_GT(count, 0u);
  uint64_t next = 0;
  // Each descriptor must start where the previous one ended, from address 0, so the map covers the
  // space without gaps.
  for (UINTN i = 0; i < count; i++) {
    EXPECT_EQ(space[i].BaseAddress, next) << i;
    next = space[i].BaseAddress + space[i].Length;
  }
  // The last descriptor ends at 2 to the power kBoardAddressBits.
  EXPECT_EQ(next, 1ull << vp::kBoardAddressBits);
  // The caller frees the map with FreePool.
  EXPECT_EQ(Vp().BootServices()->FreePool(space), EFI_SUCCESS);

  for (const auto &entry : Map()) {
    const auto gcd = Gcd(entry.PhysicalStart);
    EXPECT_LE(gcd.BaseAddress, entry.PhysicalStart);
    // The GCD descriptor at an entry's start must hold the entry's whole range, so no UEFI entry
    // straddles two GCD descriptors.
    EXPECT_GE(gcd.BaseAddress + gcd.Length, entry.PhysicalStart + entry.NumberOfPages * EFI_PAGE_SIZE);
    // MMIO maps to MMIO, reserved to reserved, and every other UEFI type, ACPI and runtime types
    // included, to system memory.
    const EFI_GCD_MEMORY_TYPE expected = entry.Type == EfiMemoryMappedIO      ? EfiGcdMemoryTypeMemoryMappedIo
                                         : entry.Type == EfiReservedMemoryType ? EfiGcdMemoryTypeReserved
                                                                               : EfiGcdMemoryTypeSystemMemory;
    EXPECT_EQ(gcd.GcdMemoryType, expected) << std::hex << entry.PhysicalStart;
  }

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  // The first address past the space is EFI_NOT_FOUND; null output pointers are
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ(Ds()->GetMemorySpaceDescriptor(1ull << vp::kBoardAddressBits, &descriptor), EFI_NOT_FOUND);
  EXPECT_EQ(Ds()->GetMemorySpaceDescriptor(0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ds()->GetMemorySpaceMap(nullptr, &space), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryMapTest, DeclaredRegionsWinAndDeviceWindowsDoNotTurnMemoryIntoMmio) {
  EFI_PHYSICAL_ADDRESS area = 0;
  // Taken from the memory model directly instead of through boot services.
  ASSERT_EQ(Vp().Memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &area), EFI_SUCCESS);
  // A 64-byte declaration makes the whole page that holds it ACPI NVS in the UEFI map.
  Vp().MemoryMap().Declare(area, 64, EfiACPIMemoryNVS, "test NVS");
  // 0x2000 bytes of unassigned space become MMIO in the GCD view across both pages, 0xF8000000 and
  // 0xF8001000, yet stay out of the UEFI map since they are not runtime MMIO.
  Vp().MemoryMap().DeclareMmio(0xF8000000, 0x2000, "hidden BAR");
  // A window moved onto RAM: the device may decode it, the firmware's view stays RAM.
  Vp().Io().AttachMmio(0x00300000, 0x1000, nullptr, "moved BAR");
  const auto map = Map();
  ASSERT_NE(Holding(map, area, EFI_PAGE_SIZE), nullptr);
  EXPECT_EQ(Holding(map, area, EFI_PAGE_SIZE)->Type, static_cast<UINT32>(EfiACPIMemoryNVS));
  EXPECT_EQ(Holding(map, 0xF8000000), nullptr);  // MMIO that is not runtime MMIO
  EXPECT_EQ(Gcd(0xF8000000).GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(Gcd(0xF8001000).GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  // The device window at 0x00300000 leaves that page conventional memory in both views.
  EXPECT_EQ(Holding(map, 0x00300000)->Type, static_cast<UINT32>(EfiConventionalMemory));
  EXPECT_EQ(Gcd(0x00300000).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  // Returned through the memory model, as it was taken.
  EXPECT_EQ(Vp().Memory().FreePages(area, 1), EFI_SUCCESS);
}

}  // namespace
