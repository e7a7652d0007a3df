// Fuzz target over the EC command channel alone: one channel operation (the readiness poll, the probe,
// the flash identification, or one command frame) against an EC whose every answer comes from the
// input, on a platform I2C service that keeps the counts or writes them back. Short runs, so that a
// campaign covers the channel's answers in depth. Besides what the wire checks of EcFuzz.h require:
// only the operation's documented statuses, the status true to the wire, the frame's command and
// length, the identification's verdict true to the bytes read, and the waits around the frame.
//
// Input: byte 0: bits 0-3 pick the operation (modulo 10), bit 4: the counts are written back; then
// the EC's script (EcFuzz.h).
#include <cstring>

#include "EcFuzz.h"
#include "vp/I2c.h"

namespace {

constexpr const char *kTarget = "EC channel fuzz";

struct Operation {
  EFI_STATUS (*Run)();
  uint8_t Command;  // 0: no command frame
  size_t Length;
  uint64_t StallBeforeUs;  // 0: none
  uint64_t StallAfterUs;   // after a frame that went through; 0: none
};

const uint8_t kChunk[EC_CHUNK_SIZE] = {0xB5, 0x5B, 0x00, 0xFF, 0x40, 0xFA, 0xFB, 0x21};

EFI_STATUS SendChunk() { return EcSendProgramData(kChunk); }

const Operation kOperations[] = {
    {EcWaitReady, 0, 0, 0, 0},
    {EcProbe, 0, 0, 0, 0},
    {EcCheckFlashId, 0, 0, 0, 0},
    {EcSetFlashCommands, EC_CMD_SET_FLASH_COMMANDS, 14, 0, 0},
    {EcEnterFlashMode, EC_CMD_ENTER_FLASH_MODE, 6, 500000, 500000},
    {EcEraseFlash, EC_CMD_ERASE, 6, 0, 1000000},
    {EcBeginProgram, EC_CMD_BEGIN_PROGRAM, 6, 0, 0},
    {SendChunk, EC_CMD_PROGRAM_DATA, 2 + EC_CHUNK_SIZE, 0, 0},
    {EcExitFlashMode, EC_CMD_EXIT_FLASH_MODE, 1, 0, 0},
    {EcExitFlashModeAlternate, EC_CMD_EXIT_FLASH_MODE_ALT, 1, 0, 0},
};

bool TransferError(EFI_STATUS Status) { return Status == EFI_NO_RESPONSE || Status == EFI_DEVICE_ERROR; }

// The flash identification: bytes 1 to 5 of the reply buffer (zero where the EC sent nothing).
bool IdentificationMatches(const vp::I2cRecord &DataRead) {
  const uint8_t Expected[] = {0xEF, 0x11, 0xEF, 0x40, 0x12};
  uint8_t Reply[EC_COUNTED_REPLY_SIZE] = {};
  std::memcpy(Reply, DataRead.Read.data(), DataRead.Read.size());
  return std::memcmp(Reply + 1, Expected, sizeof(Expected)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  ec_fuzz::Bench &B = ec_fuzz::TheBench(kTarget);
  const unsigned Index = (Data[0] & 0x0F) % (sizeof(kOperations) / sizeof(kOperations[0]));
  const Operation &Op = kOperations[Index];
  ec_fuzz::StartInput(B, Data + 1, Size - 1, (Data[0] & 0x10) != 0);

  const EFI_STATUS Status = Op.Run();

  const auto Transfers = B.Handle->Transfers();
  const bool Failed = ec_fuzz::CheckWire(kTarget, Transfers, false);
  const bool Identification = Op.Run == EcCheckFlashId;
  const bool Documented = Status == EFI_SUCCESS || Status == EFI_TIMEOUT ||
                          (Op.Run != EcWaitReady && TransferError(Status)) ||
                          (Identification && Status == EFI_NOT_FOUND);
  if (!Documented) ec_fuzz::Fail(kTarget, "undocumented status");
  if ((Status != EFI_SUCCESS && Status != EFI_NOT_FOUND) != Failed) ec_fuzz::Fail(kTarget, "status not true to the wire");
  if (Status == EFI_TIMEOUT && (Transfers.empty() || Transfers.back().Write[0] != EC_CMD_STATUS)) {
    ec_fuzz::Fail(kTarget, "time-out without 100 unanswered polls");
  }
  if (Identification && !Failed) {
    if ((Status == EFI_SUCCESS) != IdentificationMatches(Transfers.back())) {
      ec_fuzz::Fail(kTarget, "identification verdict not true to the bytes read");
    }
  }

  size_t Frames = 0;
  for (const auto &T : Transfers) {
    if (T.ReadFlag != 0) continue;
    Frames++;
    if (T.Write[0] != Op.Command || T.Write.size() != Op.Length) ec_fuzz::Fail(kTarget, "another frame sent");
  }
  if (Frames > 1 || (Op.Command == 0 && Frames != 0)) ec_fuzz::Fail(kTarget, "more than the operation's frame");

  std::vector<uint64_t> Stalls;
  if (Op.StallBeforeUs != 0) Stalls.push_back(Op.StallBeforeUs);
  if (Op.StallAfterUs != 0 && Frames == 1 && Status == EFI_SUCCESS) Stalls.push_back(Op.StallAfterUs);
  if (B.P.StallsUs() != Stalls) ec_fuzz::Fail(kTarget, "waits around the frame");

  ec_fuzz::CheckPlatform(kTarget, B);
  return 0;
}
