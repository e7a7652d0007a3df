// Fuzz target over the EC's answers to the members: the EC updater runs one of its members against an
// EC whose every answer (acknowledges, status bytes, counts and data) comes from the input, on a
// platform I2C service that keeps the counts or writes them back. Whatever the EC says, the updater
// must not crash or read or write out of bounds (ASan, UBSan), must keep to the wire rules of
// EcFuzz.h (every command right after a ready poll, nothing after a failed step but the flash-mode
// step tried after refused flash commands, no read past its 34-byte reply buffer), must end a
// successful flash sequence with an exit command, must return one of its documented statuses, true
// to the wire, and must hold no memory afterwards but its protocol table. The updater is loaded once
// and every input reuses it, so the entry paths of the members run fast; a whole update needs an
// input that answers its 4,000 transfers.
//
// Input: byte 0: bit 0: the CMOS asks for the alternate end, bits 1-2: the member, bit 3: the counts
// are written back; then the EC's script (EcFuzz.h).
#include "EcFuzz.h"
#include "vp/Cmos.h"

namespace {

constexpr const char *kTarget = "EC answers fuzz";

bool Documented(EFI_STATUS Status) {
  return Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_TIMEOUT || Status == EFI_NO_RESPONSE ||
         Status == EFI_DEVICE_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  ec_fuzz::Bench &B = ec_fuzz::TheBench(kTarget);
  ec_fuzz::StartInput(B, Data + 1, Size - 1, (Data[0] & 0x08) != 0);
  B.P.Cmos().Set(1, EC_EXIT_REQUEST_INDEX, (Data[0] & 1) ? EC_EXIT_REQUEST_ALTERNATE : 0);

  EC_FIRMWARE_UPDATE_PROTOCOL *Protocol = B.Protocol;
  EC_FIRMWARE_UPDATE_OPERATION Members[] = {Protocol->CheckFlashId, Protocol->EraseFlash, Protocol->ProgramFlash,
                                            Protocol->UpdateEcFirmware};
  const unsigned Member = (Data[0] >> 1) & 3;
  const EFI_STATUS Status = Members[Member](Protocol);

  if (!Documented(Status)) ec_fuzz::Fail(kTarget, "undocumented status");
  const auto Transfers = B.Handle->Transfers();
  const bool Failed = ec_fuzz::CheckWire(kTarget, Transfers, Member != 0);
  if (Status == EFI_SUCCESS && Member != 0) {
    uint8_t Last = 0;
    for (const auto &T : Transfers) {
      if (T.ReadFlag == 0) Last = T.Write.at(0);
    }
    if (Last != EC_CMD_EXIT_FLASH_MODE && Last != EC_CMD_EXIT_FLASH_MODE_ALT) {
      ec_fuzz::Fail(kTarget, "success without an exit command");
    }
  }
  if ((Status != EFI_SUCCESS) != (Failed || Status == EFI_NOT_FOUND)) ec_fuzz::Fail(kTarget, "status does not match the wire");
  ec_fuzz::CheckPlatform(kTarget, B);
  return 0;
}
