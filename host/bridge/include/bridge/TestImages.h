// The firmware images of the firmware test: what the bridge writes to the FAT disk for the bridge
// driver to place at the updaters' image bases, and what the models' flash must equal afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <touch/TouchRegisters.h>

namespace bridge {

constexpr size_t kEcImageSize = 0x10000;

// The EC image: 64 KiB of raw flash content, a fixed pseudo-random pattern (no byte run that an
// erased or half-programmed flash could match by chance).
std::vector<uint8_t> MakeEcImage();

// Where a touch image keeps its parts: the 256-byte header (image version at 0x07, firmware size at
// 0x08, little-endian, lockdown flag at 0x1E, lockdown blocks at the end of the header from an offset
// that depends on the image version), the firmware from 0x100, the configuration right after it.
constexpr size_t kTouchHeaderSize = 0x100;
size_t TouchLockdownOffset(uint8_t ImageVersion);

// A touch image for a chip of this geometry with lockdown blocks (ImageVersion 2: three blocks from
// header offset 0xD0), whose configuration carries ConfigId in its first 4 bytes.
std::vector<uint8_t> MakeTouchImage(const touch::TouchChipConfig &Chip, uint8_t ImageVersion, uint32_t ConfigId);

// Writes Bytes to Path; false on error.
bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes);

}  // namespace bridge
