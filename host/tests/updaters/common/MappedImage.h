// A firmware image where a driver reads it in place: Size bytes mapped at the fixed address the host
// build gives the image's base PCD, with an inaccessible page right after them, so that a read past
// the image faults the test instead of finding stray bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace updater_test {

class MappedImage {
 public:
  MappedImage(uintptr_t Base, size_t Size);
  ~MappedImage();
  MappedImage(const MappedImage &) = delete;
  MappedImage &operator=(const MappedImage &) = delete;

  uint8_t *Data() { return mData; }
  size_t Size() const { return mSize; }
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(mData, mData + mSize); }
  // Fills the image with a pattern in which no two nearby 32-byte blocks are alike.
  void FillPattern(uint32_t Seed);

 private:
  uint8_t *mData = nullptr;
  size_t mSize;
  size_t mMapped = 0;
};

}  // namespace updater_test
