// Fuzz target over the EC's answers: the EC updater, loaded on the virtual platform, runs one of its
// members against an EC whose every answer (acknowledges, status bytes, counts and data) comes from
// the input. Whatever the EC says, the updater must not crash or read or write out of bounds (ASan,
// UBSan), must never ask for more than its 34-byte reply buffer, must stop talking to the EC after a
// failed step, must end a successful flash sequence with an exit command, must return one of its
// documented statuses, and must hold no memory afterwards but its protocol table.
//
// Input: byte 0 picks the member (bits 1-2) and whether the CMOS asks for the alternate end (bit 0);
// then, per I2C transaction, one control byte (bit 7: address not acknowledged, bit 6: read phase not
// acknowledged, bit 5: written bytes not acknowledged), followed by the bytes the EC returns for a
// read. When the input runs out the EC stops answering.
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include <gtest/gtest.h>

#include "MappedImage.h"
#include "vp/Platform.h"

#include "EcFirmwareUpdate.h"

namespace {

class ScriptedEc : public model::I2cTarget {
 public:
  ScriptedEc(const uint8_t *Data, size_t Size) : mData(Data), mSize(Size) {}
  bool Event(model::I2cEvent Event) override {
    switch (Event) {
      case model::I2cEvent::StartWrite:
        if (mPosition >= mSize) return false;
        mControl = mData[mPosition++];
        return (mControl & 0x80) == 0;
      case model::I2cEvent::StartRead:
        return (mControl & 0x40) == 0;
      case model::I2cEvent::Stop:
        return true;
    }
    return false;
  }
  bool Send(uint8_t) override { return (mControl & 0x20) == 0; }
  uint8_t Receive() override { return mPosition < mSize ? mData[mPosition++] : 0xFF; }

 private:
  const uint8_t *mData;
  size_t mSize;
  size_t mPosition = 0;
  uint8_t mControl = 0;
};

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "EC answers fuzz: %s\n", What);
  std::abort();
}

bool Documented(EFI_STATUS Status) {
  return Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_TIMEOUT || Status == EFI_NO_RESPONSE ||
         Status == EFI_DEVICE_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static updater_test::MappedImage Image(static_cast<uintptr_t>(EC_IMAGE_BASE), EC_IMAGE_SIZE);
  if (Size < 1) return 0;

  vp::Platform P;
  model::I2cBus Bus;
  ScriptedEc Ec(Data + 1, Size - 1);
  Bus.Attach(EC_I2C_ADDRESS, &Ec);
  vp::I2cHandle &Handle = P.AddI2cHandle(&Bus, "ec");
  P.Cmos().Set(1, EC_EXIT_REQUEST_INDEX, (Data[0] & 1) ? EC_EXIT_REQUEST_ALTERNATE : 0);
  if (P.StartModule().Status != EFI_SUCCESS) Fail("load failed");
  auto *Protocol = static_cast<EC_FIRMWARE_UPDATE_PROTOCOL *>(
      P.Handles().Interface(P.Handles().HandlesWith(gEcFirmwareUpdateProtocolGuid).at(0), gEcFirmwareUpdateProtocolGuid));
  Handle.ClearRecords();

  EC_FIRMWARE_UPDATE_OPERATION Members[] = {Protocol->CheckFlashId, Protocol->EraseFlash, Protocol->ProgramFlash,
                                            Protocol->UpdateEcFirmware};
  const unsigned Member = (Data[0] >> 1) & 3;
  const EFI_STATUS Status = Members[Member](Protocol);

  if (!Documented(Status)) Fail("undocumented status");
  const auto Transfers = Handle.Transfers();
  int FailedStep = -1;
  unsigned FailedPolls = 0;
  for (size_t i = 0; i < Transfers.size(); i++) {
    const auto &T = Transfers[i];
    if (T.ReadRequested > EC_COUNTED_REPLY_SIZE) Fail("read longer than the reply buffer");
    if (FailedStep >= 0) Fail("transfer after a failed step");
    const bool Poll = T.Write.size() == 1 && T.Write[0] == EC_CMD_STATUS;
    if (Poll) {
      const bool Ready = T.Status == EFI_SUCCESS && T.Read.size() == 1 && T.Read[0] == EC_STATUS_READY;
      FailedPolls = Ready ? 0 : FailedPolls + 1;
      if (FailedPolls > EC_READY_ATTEMPTS) Fail("more than 100 status reads in a row");
      if (FailedPolls == EC_READY_ATTEMPTS) FailedStep = static_cast<int>(i);
    } else if (T.Status != EFI_SUCCESS) {
      FailedStep = static_cast<int>(i);
    }
  }
  if (Status == EFI_SUCCESS && Member != 0) {
    uint8_t Last = 0;
    for (const auto &T : Transfers) {
      if (T.ReadFlag == 0) Last = T.Write.at(0);
    }
    if (Last != EC_CMD_EXIT_FLASH_MODE && Last != EC_CMD_EXIT_FLASH_MODE_ALT) Fail("success without an exit command");
  }
  if ((Status != EFI_SUCCESS) != (FailedStep >= 0 || Status == EFI_NOT_FOUND)) Fail("status does not match the wire");
  if (P.Memory().Live().size() != 1) Fail("memory left allocated");
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) Fail("the platform saw a rule broken");
  return 0;
}
