// The firmware images of the firmware test: what the bridge writes to the FAT disk for the bridge
// driver to place at the updaters' image bases, and what the models' flash must equal afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bridge {

constexpr size_t kEcImageSize = 0x10000;

// The EC image: 64 KiB of raw flash content, a fixed pseudo-random pattern (no byte run that an
// erased or half-programmed flash could match by chance).
std::vector<uint8_t> MakeEcImage();

// The touch image: header, firmware and configuration data.
std::vector<uint8_t> MakeTouchImage();

// Writes Bytes to Path; false on error.
bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes);

}  // namespace bridge
