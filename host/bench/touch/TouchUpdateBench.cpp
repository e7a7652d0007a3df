// Prints the I2C transactions of a good touch update on the controller model, per geometry: how many in
// all, how many are read requests, input reports and writes, and the bus time at 400 kHz next to the
// whole run's virtual time. A figure, never an assertion.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <touch/TouchController.h>

#include "vp/I2c.h"
#include "vp/PlatformCore.h"

#include "MappedImage.h"
#include "TouchFirmwareUpdate.h"

namespace {

// Version, BlockSize, FirmwareBlocks and ConfigBlocks are copied into the controller model's chip
// configuration for one run.
struct Geometry {
  unsigned Version;
  uint16_t BlockSize, FirmwareBlocks, ConfigBlocks;
};

// The static image is created on the first call and shared by every later run; Run refills it each
// time.
uint8_t *ImageRegion() {
  static updater_test::MappedImage Image(FixedPcdGet32(PcdTouchImageBase), FixedPcdGet32(PcdTouchImageSize));
  return Image.Data();
}

void Run(const Geometry &G) {
  const uint32_t FirmwareSize = static_cast<uint32_t>(G.FirmwareBlocks) * G.BlockSize;
  uint8_t *Image = ImageRegion();
  for (size_t i = 0; i < FixedPcdGet32(PcdTouchImageSize); i++) Image[i] = i < 0x100 ? 0 : static_cast<uint8_t>(i);
  // Stores FirmwareSize little-endian at offset 8; for 256 blocks of 16 bytes, 4096 becomes 00 10
  // 00 00.
  for (int i = 0; i < 4; i++) Image[8 + i] = static_cast<uint8_t>(FirmwareSize >> (8 * i));

  vp::Platform P;
  touch::TouchControllerConfig Config;
  Config.Chip.FlashVersion = G.Version;
  Config.Chip.BlockSize = G.BlockSize;
  Config.Chip.FirmwareBlocks = G.FirmwareBlocks;
  Config.Chip.ConfigBlocks = G.ConfigBlocks;
  touch::TouchController Controller(P.ModelClock(), Config);
  std::vector<std::unique_ptr<model::I2cBus>> Buses;
  // Six buses get handles at 400 kHz, but only the sixth carries the controller, and only its
  // transfers are counted below.
  for (int i = 0; i < 6; i++) {
    Buses.push_back(std::make_unique<model::I2cBus>());
    P.AddI2cHandle(Buses.back().get()).SetBitRate(400000);
  }
  Buses[5]->Attach(0x2C, &Controller);
  if (P.StartModule().Status != EFI_SUCCESS) std::abort();
  const uint64_t Start = P.NowNs();
  UpdateTouchFirmware(nullptr);
  const uint64_t RunNs = P.NowNs() - Start;

  size_t Requests = 0, Inputs = 0, Writes = 0, Other = 0;
  uint64_t WireBytes = 0;
  const auto Transfers = P.I2cHandles()[5]->Transfers();
  for (const auto &T : Transfers) {
    // Counts the address byte and the written bytes, plus a second address byte and the read bytes
    // for a read. At 9 clocks a byte, 1000 bytes take 9000 / 400 = 22.5 ms.
    WireBytes += 1 + T.Write.size() + (T.ReadRequested > 0 ? 1 + T.ReadRequested : 0);
    // Each transfer is classified by its write bytes alone; anything unmatched is printed as
    // descriptor/mode.
    if (T.Write.size() == 2 && T.Write[0] == 0x24) {
      Inputs++;
    } else if (T.Write.size() > 4 && T.Write[4] == 0x0A) {
      Requests++;
    } else if (T.Write.size() > 4 && T.Write[4] == 0x09) {
      Writes++;
    } else {
      Other++;
    }
  }
  // The update counts as programmed only if the controller's firmware equals the image bytes from
  // 0x100 for FirmwareSize bytes.
  const bool Programmed = Controller.Registers().Firmware() ==
                          std::vector<uint8_t>(Image + 0x100, Image + 0x100 + FirmwareSize);
  std::printf("v%u, %3u x %2u-byte firmware blocks, %u configuration blocks: %6zu I2C transactions "
              "(%zu read requests, %zu input reports, %zu writes, %zu descriptor/mode), %7.1f ms on the bus at "
              "400 kHz, %5.1f s of virtual time%s\n",
              G.Version, G.FirmwareBlocks, G.BlockSize, G.ConfigBlocks, Transfers.size(), Requests, Inputs, Writes,
              Other, WireBytes * 9 / 400.0, RunNs / 1e9, Programmed ? "" : " (NOT PROGRAMMED)");
}

}  // namespace

int main() {
  const Geometry Geometries[] = {{0, 16, 8, 2}, {0, 16, 256, 8}, {1, 16, 256, 8}, {1, 32, 128, 4}};
  for (const Geometry &G : Geometries) Run(G);
  return 0;
}
