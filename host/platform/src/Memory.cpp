// Boot-services pool and pages with leak accounting.
#include "vp/Memory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Internal.h"

namespace vp {

namespace {

constexpr uint8_t kFreshFill = 0xAF;

// The checks the DXE core makes on a memory type for pool and pages.
bool ValidType(EFI_MEMORY_TYPE Type) {
  // Conventional, persistent and unaccepted memory describe free memory, so a caller may not
  // allocate them as pool or pages.
  const uint32_t type = static_cast<uint32_t>(Type);
  if (type == EfiConventionalMemory || type == EfiPersistentMemory || type == EfiUnacceptedMemoryType) {
    return false;
  }
  // Accepts the spec's types and the OEM and OS ranges from 0x70000000 up. The gap between the two
  // ranges is rejected.
  return type < EfiMaxMemoryType || type >= 0x70000000u;
}

// Pool of these types shares pages; firmware takes the other types' pool from pages of their type.
bool SharesPages(EFI_MEMORY_TYPE Type) {
  return Type == EfiBootServicesData || Type == EfiBootServicesCode || Type == EfiLoaderData ||
         Type == EfiLoaderCode;
}

// OwnPages is non-zero only for pool that AllocatePool mapped as pages of its own. All other pool
// came from malloc.
void ReleasePool(const Allocation &Block) {
  if (Block.OwnPages != 0) {
    // Clears the tail poison before unmapping, so the same addresses reused by a later mmap start
    // unpoisoned.
    ASAN_UNPOISON_MEMORY_REGION(Block.Address, Block.OwnPages);
    munmap(Block.Address, Block.OwnPages);
  } else {
    std::free(Block.Address);
  }
}

}  // namespace

// Releases every block still live, whether pool or pages. Pages entries are unmapped by their Size
// because AllocatePages records no OwnPages.
MemoryPool::~MemoryPool() {
  for (auto &entry : mLive) {
    if (entry.second.Pages) {
      munmap(const_cast<void *>(entry.first), entry.second.Size);
    } else {
      ReleasePool(entry.second);
    }
  }
}

EFI_STATUS MemoryPool::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer) {
  if (Buffer == nullptr || !ValidType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  void *block = nullptr;
  size_t ownPages = 0;
  if (SharesPages(Type)) {
    // Malloc(0) need not return a unique pointer, so an empty request takes one byte and still
    // gets its own mLive key.
    block = std::malloc(Size == 0 ? 1 : Size);
  } else {
    // Rounds up to whole pages, and an empty request still gets one page. For example, Size 5000
    // gives (5000 + 4095) / 4096 = 2 pages, so 8192 bytes; Size 0 gives 0 + 4096.
    ownPages = (Size + EFI_PAGE_MASK) / EFI_PAGE_SIZE * EFI_PAGE_SIZE + (Size == 0 ? EFI_PAGE_SIZE : 0);
    block = mmap(nullptr, ownPages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      block = nullptr;
    } else {
      // Poisons the slack after Size, so under the address sanitizer a read past the requested
      // length is reported even though the page is mapped.
      ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(block) + Size, ownPages - Size);
    }
  }
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Only the requested bytes get the fill. The page slack stays poisoned.
  std::memset(block, kFreshFill, Size);
  // The sequence number orders blocks by allocation, since mLive is keyed by address.
  mLive[block] = {block, Size, Type, mNextSeq++, false, ownPages};
  *Buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryPool::FreePool(void *Buffer) {
  auto it = mLive.find(Buffer);
  // Rejects null, unknown addresses (including a second free of one block) and addresses that
  // AllocatePages returned.
  if (Buffer == nullptr || it == mLive.end() || it->second.Pages) {
    VP_FAIL() << mName << ": FreePool(" << Buffer
                  << ") of a pointer that is not a live AllocatePool block (double free or foreign pointer)";
    return EFI_INVALID_PARAMETER;
  }
  ReleasePool(it->second);
  mLive.erase(it);
  mFrees++;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryPool::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                     EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || !ValidType(MemoryType) || Type >= MaxAllocateType) {
    return EFI_INVALID_PARAMETER;
  }
  // Returns NOT_FOUND for a request of zero pages, before any mapping is tried.
  if (Pages == 0) {
    return EFI_NOT_FOUND;
  }
  const size_t bytes = Pages * EFI_PAGE_SIZE;
  void *block = MAP_FAILED;
  if (Type == AllocateAddress) {
    // AllocateAddress needs a page-aligned address. For example, 0x1000 is accepted and 0x1800 is
    // refused.
    if ((*Memory & EFI_PAGE_MASK) != 0) {
      return EFI_NOT_FOUND;
    }
    // MAP_FIXED_NOREPLACE refuses to replace an existing mapping. A kernel that does not know the
    // flag may treat the address as a hint, which the next check catches.
    block = mmap(reinterpret_cast<void *>(*Memory), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (block != MAP_FAILED && reinterpret_cast<uint64_t>(block) != *Memory) {
      munmap(block, bytes);
      block = MAP_FAILED;
    }
  } else {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    // A limit at or below 4 GiB asks the kernel for low memory. The result is still checked
    // against the exact limit below.
    if (Type == AllocateMaxAddress && *Memory <= 0xFFFFFFFFull) {
      flags |= MAP_32BIT;  // below 2 GiB
    }
    block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (block != MAP_FAILED && Type == AllocateMaxAddress &&
        reinterpret_cast<uint64_t>(block) + bytes - 1 > *Memory) {
      munmap(block, bytes);
      block = MAP_FAILED;
    }
  }
  if (block == MAP_FAILED) {
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  std::memset(block, kFreshFill, bytes);
  // The page record leaves OwnPages zero, and Pages tells FreePages and the destructor to unmap by
  // Size.
  mLive[block] = {block, bytes, MemoryType, mNextSeq++, true};
  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(block);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryPool::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  void *block = reinterpret_cast<void *>(Memory);
  auto it = mLive.find(block);
  // The address must be a live pages block, and the page count must equal the one it was allocated
  // with, so a partial free is refused.
  if (it == mLive.end() || !it->second.Pages || it->second.Size != Pages * EFI_PAGE_SIZE) {
    VP_FAIL() << mName << ": FreePages(0x" << std::hex << Memory << std::dec << ", " << Pages
                  << ") does not match a live AllocatePages block";
    return EFI_NOT_FOUND;
  }
  munmap(block, it->second.Size);
  mLive.erase(it);
  mFrees++;
  return EFI_SUCCESS;
}

std::vector<Allocation> MemoryPool::Live(std::initializer_list<EFI_MEMORY_TYPE> Types) const {
  std::vector<Allocation> live;
  for (const auto &entry : mLive) {
    // An empty Types list selects every block.
    bool wanted = Types.size() == 0;
    for (auto type : Types) {
      wanted = wanted || type == entry.second.Type;
    }
    if (wanted) {
      live.push_back(entry.second);
    }
  }
  // Sorted by Seq so that reports list blocks in allocation order, not address order.
  std::sort(live.begin(), live.end(), [](const Allocation &A, const Allocation &B) { return A.Seq < B.Seq; });
  return live;
}

size_t MemoryPool::LiveCount(EFI_MEMORY_TYPE Type) const { return Live({Type}).size(); }

size_t MemoryPool::LiveBytes(EFI_MEMORY_TYPE Type) const {
  size_t bytes = 0;
  for (const auto &block : Live({Type})) {
    bytes += block.Size;
  }
  return bytes;
}

bool MemoryPool::IsLive(const void *Address) const { return mLive.count(Address) != 0; }

const Allocation *MemoryPool::Find(const void *Address) const {
  auto it = mLive.find(Address);
  // The pointer refers to the entry inside mLive and stays valid only until that block is freed.
  return it == mLive.end() ? nullptr : &it->second;
}

// Passes when no block of the given types, or of any type for an empty list, is live. Otherwise it
// fails once with every leaked block listed in allocation order.
bool MemoryPool::ExpectNoLeaks(std::initializer_list<EFI_MEMORY_TYPE> Types) const {
  const auto live = Live(Types);
  if (live.empty()) {
    return true;
  }
  std::ostringstream text;
  text << mName << ": " << live.size() << " block(s) leaked:";
  for (const auto &block : live) {
    text << "\n  #" << block.Seq << " " << (block.Pages ? "pages " : "pool ") << MemoryTypeName(block.Type) << " "
         << block.Size << " bytes at " << block.Address;
  }
  VP_FAIL() << text.str();
  return false;
}

}  // namespace vp
