/*
 * Maps a firmware image at a fixed address, followed by one guard page, and fills it with a seeded
 * byte pattern.
 */
#include "MappedImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace updater_test {

MappedImage::MappedImage(uintptr_t Base, size_t Size) : mSize(Size) {
  const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages and adds one guard page; for example, Size 5000 with 4096-byte pages
  // maps 8192 + 4096 = 12288 bytes.
  mMapped = (Size + Page - 1) / Page * Page + Page;
  // MAP_FIXED_NOREPLACE fails rather than replace a mapping that is already at Base.
  void *Address = mmap(reinterpret_cast<void *>(Base), mMapped, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Address != reinterpret_cast<void *>(Base)) {
    ADD_FAILURE() << "cannot map the image at 0x" << std::hex << Base << ": " << std::strerror(errno);
    if (Address != MAP_FAILED) {
      munmap(Address, mMapped);
    }
    // Zero tells the destructor there is nothing to unmap; the test goes on with zeroed heap
    // bytes, which one static buffer provides to every failed image.
    mMapped = 0;
    static std::vector<uint8_t> Fallback;
    Fallback.assign(Size, 0);
    mData = Fallback.data();
    return;
  }
  mData = static_cast<uint8_t *>(Address);
  // The last page becomes inaccessible, so reading past the image faults.
  mprotect(mData + mMapped - Page, Page, PROT_NONE);
}

MappedImage::~MappedImage() {
  if (mMapped != 0) {
    munmap(mData, mMapped);
  }
}

void MappedImage::FillPattern(uint32_t Seed) {
  // Spreads the seed out before the linear congruential steps; each byte is the top 8 bits of the
  // state.
  uint32_t State = Seed * 2654435761u + 1;
  for (size_t i = 0; i < mSize; i++) {
    State = State * 1664525u + 1013904223u;
    mData[i] = static_cast<uint8_t>(State >> 24);
  }
}

}  // namespace updater_test
