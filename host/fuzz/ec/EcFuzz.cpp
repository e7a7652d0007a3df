// The EC fuzz targets' shared bench and wire checks; see EcFuzz.h.
#include "EcFuzz.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "CountWriteBack.h"
#include "MappedImage.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/Io.h"
#include "vp/Memory.h"

namespace ec_fuzz {

// Builds the bench on the first call only and hands back the same one on every later call, so
// Target only names the fuzz target if the module fails to load.
Bench &TheBench(const char *Target) {
  static Bench *Kept = nullptr;
  if (Kept == nullptr) {
    // The image stays mapped for the whole process because it is static, and its pattern is
    // written only once.
    static updater_test::MappedImage Image(static_cast<uintptr_t>(EC_IMAGE_BASE), EC_IMAGE_SIZE);
    Image.FillPattern(7);
    Kept = new Bench();
    Kept->Bus.Attach(EC_I2C_ADDRESS, &Kept->Ec);
    Kept->Handle = &Kept->P.AddI2cHandle(&Kept->Bus, "ec");
    if (Kept->P.StartModule().Status != EFI_SUCCESS) Fail(Target, "load failed");
    // Takes the interface from the first handle that carries the EC firmware update GUID; at(0)
    // throws if the module installed none.
    Kept->Protocol = static_cast<EC_FIRMWARE_UPDATE_PROTOCOL *>(Kept->P.Handles().Interface(
        Kept->P.Handles().HandlesWith(gEcFirmwareUpdateProtocolGuid).at(0), gEcFirmwareUpdateProtocolGuid));
  }
  return *Kept;
}

void StartInput(Bench &B, const uint8_t *Script, size_t Size, bool WritesBack) {
  B.Ec.Load(Script, Size);
  // Clearing the records and logs here lets each input's checks see only its own transfers and
  // calls.
  B.Handle->ClearRecords();
  B.P.Calls().Clear();
  B.P.ConOut().ClearCalls();
  B.P.ClearPauses();
  B.P.Io().ClearLog();
  updater_test::SetCountWriteBack(B.Handle->Protocol(), WritesBack);
}

bool CheckWire(const char *Target, const std::vector<vp::I2cRecord> &Transfers, bool FlashCommandsMayResume) {
  bool Failed = false;
  bool MayResume = false;
  bool AfterReadyPoll = false;
  bool CountPending = false;
  uint8_t CountCommand = 0;
  size_t Count = 0;
  unsigned Unanswered = 0;
  for (const auto &T : Transfers) {
    // After a failed step, one more transfer is allowed only if MayResume was set by a refused
    // set-flash-commands frame; that transfer clears both flags before it is checked.
    if (Failed) {
      if (!MayResume) Fail(Target, "transfer after a failed step");
      Failed = false;
      MayResume = false;
    }
    if (T.SlaveAddress != EC_I2C_ADDRESS) Fail(Target, "transfer to another address");
    if (T.Write.empty()) Fail(Target, "transfer that writes nothing");
    if (T.ReadRequested > EC_COUNTED_REPLY_SIZE) Fail(Target, "read longer than the reply buffer");
    const bool Ok = T.Status == EFI_SUCCESS;
    if (T.Write[0] == EC_CMD_STATUS) {
      if (T.Write.size() != 1 || T.ReadFlag != 1 || T.ReadRequested != 1) Fail(Target, "status poll of another shape");
      if (CountPending) Fail(Target, "counted read left without its data read");
      const bool Ready = Ok && T.Read.size() == 1 && T.Read[0] == EC_STATUS_READY;
      // Polls that are not ready count up, and a ready poll resets the count: 99 misses followed
      // by a ready reply give 0.
      Unanswered = Ready ? 0 : Unanswered + 1;
      if (Unanswered == EC_READY_ATTEMPTS) Failed = true;
      AfterReadyPoll = Ready;
      continue;
    }
    Unanswered = 0;
    if (T.ReadFlag == 1 && CountPending && T.Write.size() == 1 && T.Write[0] == CountCommand) {
      // The data half of a counted read: the count and the data, cut to the reply buffer.
      if (T.ReadRequested != std::min<size_t>(Count + 1, EC_COUNTED_REPLY_SIZE)) Fail(Target, "data read of another length");
      CountPending = false;
      AfterReadyPoll = false;
      Failed = !Ok;
      continue;
    }
    if (!AfterReadyPoll) Fail(Target, "command or counted read without a ready poll just before it");
    if (CountPending) Fail(Target, "counted read left without its data read");
    AfterReadyPoll = false;
    if (T.ReadFlag == 1) {
      if (T.Write.size() != 1 || T.ReadRequested != 1) Fail(Target, "count read of another shape");
      // A count read that fails leaves nothing pending and marks the step failed instead.
      CountPending = Ok;
      CountCommand = T.Write[0];
      Count = Ok ? T.Read.at(0) : 0;
      Failed = !Ok;
      continue;
    }
    if (T.ReadFlag != 0 || T.ReadRequested != 0) Fail(Target, "command with a read");
    Failed = !Ok;
    // Only a refused set-flash-commands frame may be followed by the flash-mode step, and only
    // when the caller allows it.
    MayResume = !Ok && FlashCommandsMayResume && T.Write[0] == EC_CMD_SET_FLASH_COMMANDS;
  }
  if (CountPending) Fail(Target, "counted read left without its data read");
  return Failed;
}

void CheckPlatform(const char *Target, Bench &B) {
  // The one allocation still live is the protocol table.
  if (B.P.Memory().Live().size() != 1) Fail(Target, "memory left allocated");
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) Fail(Target, "the platform saw a rule broken");
}

}  // namespace ec_fuzz
