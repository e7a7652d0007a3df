// See TestImages.h.
#include "bridge/TestImages.h"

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
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace

std::vector<uint8_t> MakeEcImage() { return Pattern(kEcImageSize, 0x45433031); }

std::vector<uint8_t> MakeTouchImage() { return Pattern(0x100, 0x54433031); }

bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream file(Path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  return file.good();
}

}  // namespace bridge
