// See TestImages.h.
#include "bridge/TestImages.h"

#include <algorithm>
#include <fstream>

namespace bridge {

namespace {

// xorshift32: a fixed, portable byte pattern.
std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> bytes(Size);
  uint32_t state = Seed;
  for (auto &byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each output byte is the top byte of the state after one xorshift step.
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace

std::vector<uint8_t> MakeEcImage() { return Pattern(kEcImageSize, 0x45433031); }

// Version 2 puts the lockdown blocks at 0xD0, versions 3 and 4 at 0xC0, and every other version at
// 0xB0.
size_t TouchLockdownOffset(uint8_t ImageVersion) {
  switch (ImageVersion) {
    case 2: return 0xD0;
    case 3: case 4: return 0xC0;
    default: return 0xB0;
  }
}

std::vector<uint8_t> MakeTouchImage(const touch::TouchChipConfig &Chip, uint8_t ImageVersion, uint32_t ConfigId) {
  const size_t firmwareSize = static_cast<size_t>(Chip.FirmwareBlocks) * Chip.BlockSize;
  const size_t configSize = static_cast<size_t>(Chip.ConfigBlocks) * Chip.BlockSize;
  std::vector<uint8_t> image = Pattern(kTouchHeaderSize + firmwareSize + configSize, 0x54433031);
  // Only the header bytes before the lockdown area are zeroed, so the lockdown blocks keep pattern
  // bytes. The fixed fields are then written over the zeros.
  std::fill(image.begin(), image.begin() + TouchLockdownOffset(ImageVersion), 0);
  image[0x07] = ImageVersion;
  // The firmware size is stored little-endian; 64 blocks of 16 bytes = 1024 are stored as 00 04 00
  // 00.
  for (int i = 0; i < 4; i++) image[0x08 + i] = static_cast<uint8_t>(firmwareSize >> (8 * i));
  image[0x1E] = 1;  // lockdown flag
  for (int i = 0; i < 4; i++) image[kTouchHeaderSize + firmwareSize + i] = static_cast<uint8_t>(ConfigId >> (8 * i));
  return image;
}

bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  // With trunc, any existing file is replaced. good() after the write reports both a failed open
  // and a failed write.
  std::ofstream file(Path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  return file.good();
}

}  // namespace bridge
