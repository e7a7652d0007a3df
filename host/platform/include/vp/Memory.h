// Boot-services pool and page memory, by memory type, with leak accounting. Every block comes from
// the host heap (AddressSanitizer watches its bounds) and is filled with 0xAF when handed out, since
// firmware pool is not zeroed either. Freeing a pointer that is not a live block fails the test.
// Pool of boot-services and loader types shares heap pages; pool of any other type (runtime, ACPI,
// reserved, ...) gets whole pages of its own, as in firmware, so the memory map can give those pages
// its type (the bytes past the block stay poisoned for AddressSanitizer).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "vp/Edk2.h"

namespace vp {

struct Allocation {
  void *Address;
  size_t Size;  // bytes asked for (pages: pages x 4096)
  EFI_MEMORY_TYPE Type;
  uint64_t Seq;  // 1-based allocation number
  bool Pages;    // from AllocatePages
  size_t OwnPages = 0;  // pool in pages of its own: the bytes mapped (0: pool on the shared heap)
};

// Readable name of a memory type ("EfiBootServicesData", ...).
std::string MemoryTypeName(EFI_MEMORY_TYPE Type);

class MemoryPool {
 public:
  explicit MemoryPool(const char *Name = "pool") : mName(Name) {}
  ~MemoryPool();
  MemoryPool(const MemoryPool &) = delete;
  MemoryPool &operator=(const MemoryPool &) = delete;

  // ---- Boot-service semantics ----
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer);
  EFI_STATUS FreePool(void *Buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

  // ---- Accounting ----
  // Live blocks, oldest first; of every type when Types is empty.
  std::vector<Allocation> Live(std::initializer_list<EFI_MEMORY_TYPE> Types = {}) const;
  size_t LiveCount(EFI_MEMORY_TYPE Type) const;
  size_t LiveBytes(EFI_MEMORY_TYPE Type) const;
  // TRUE when Address is the start of a live block.
  bool IsLive(const void *Address) const;
  // The live block starting at Address (nullptr when none).
  const Allocation *Find(const void *Address) const;
  // Fails the test, listing the blocks, when a block of the given types (every type when empty) is
  // live. Returns TRUE when nothing leaked.
  bool ExpectNoLeaks(std::initializer_list<EFI_MEMORY_TYPE> Types = {}) const;
  uint64_t AllocationCount() const { return mNextSeq - 1; }
  uint64_t FreeCount() const { return mFrees; }

 private:
  std::string mName;
  std::map<const void *, Allocation> mLive;
  uint64_t mNextSeq = 1;
  uint64_t mFrees = 0;
};

}  // namespace vp
