// Prints the figures of one good interactive EC update on the virtual platform: the number of I2C
// transfers it makes and its simulated duration, split into the fixed waits and the time on the wire,
// at the bus speed the updater selects (Configure(1): fast mode, 400 kHz) and at standard mode
// (100 kHz). Figures, never assertions.
#include <cstdio>

#include <ec/EmbeddedController.h>

#include "MappedImage.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/PlatformCore.h"

#include "EcFirmwareUpdate.h"

namespace {

int RunAt(uint64_t BitRateHz) {
  vp::Platform P;
  model::I2cBus Bus;
  model::EmbeddedController Ec(&P.ModelClock());
  Bus.Attach(model::EmbeddedController::kAddress, &Ec);
  vp::I2cHandle &Handle = P.AddI2cHandle(&Bus, "ec");
  if (P.StartModule().Status != EFI_SUCCESS) {
    std::fprintf(stderr, "bench_ec_update: the updater did not load\n");
    return 1;
  }
  if (BitRateHz != 0) {
    Handle.SetBitRate(BitRateHz);
  }
  auto *Protocol = static_cast<EC_FIRMWARE_UPDATE_PROTOCOL *>(
      P.Handles().Interface(P.Handles().HandlesWith(gEcFirmwareUpdateProtocolGuid).at(0), gEcFirmwareUpdateProtocolGuid));
  Handle.ClearRecords();
  P.ClearPauses();
  const uint64_t Start = P.NowNs();
  const EFI_STATUS Status = Protocol->UpdateEcFirmware(Protocol);
  const double TotalS = (P.NowNs() - Start) / 1e9;
  const double WaitS = P.TotalPausedNs() / 1e9;
  size_t Polls = 0;
  size_t Bytes = 0;
  const auto Transfers = Handle.Transfers();
  for (const auto &T : Transfers) {
    Polls += (T.Write.size() == 1 && T.Write[0] == 0x40) ? 1 : 0;
    Bytes += T.Write.size() + T.ReadRequested;
  }
  std::printf("EC update %s: status %s, %zu I2C transfers (%zu status reads, %zu others), %zu payload bytes; "
              "simulated %.3f s = %.3f s waits + %.3f s on the wire\n",
              BitRateHz == 0 ? "at the updater's bus speed" : "at 100 kHz", Status == EFI_SUCCESS ? "success" : "FAILED",
              Transfers.size(), Polls, Transfers.size() - Polls, Bytes, TotalS, WaitS, TotalS - WaitS);
  return Status == EFI_SUCCESS ? 0 : 1;
}

}  // namespace

int main() {
  updater_test::MappedImage Image(static_cast<uintptr_t>(EC_IMAGE_BASE), EC_IMAGE_SIZE);
  Image.FillPattern(3);
  return RunAt(0) | RunAt(100000);
}
