// The touch updater's own part of the frame: its texts and load parameters, its protocol's member,
// and the POST-code routine with its CMOS checkpoint.
#include "UpdaterTest.h"

#include "TouchFirmwareUpdate.h"
#include "vp/Cmos.h"
#include "vp/Cpu.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/Io.h"
#include "vp/PostCodes.h"

namespace updater_test {

const ExpectedTexts kExpected = {
    " -- Update Touch Firmware -- ",
    "    Touch FW update start    ",
    "     Touch update fail!      ",
    "   Touch FW update success   ",
    true,
    &gTouchFirmwareUpdateProtocolGuid,
    sizeof(TOUCH_FIRMWARE_UPDATE_PROTOCOL),
    5,
    true,
    false,
};

namespace {

using TouchFrame = UpdaterTest;

TEST_F(TouchFrame, ProtocolMemberIsTheUpdateRoutine) {
  AddI2cHandles(Vp(), 6);
  vp::ImageResult Result = StartModule();
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  auto *Interface = static_cast<TOUCH_FIRMWARE_UPDATE_PROTOCOL *>(
      Vp().Handles().Interface(Result.Handle, gTouchFirmwareUpdateProtocolGuid));
  ASSERT_NE(Interface, nullptr);
  EXPECT_EQ(Interface->UpdateTouchFirmware, &UpdateTouchFirmware);
}

// Presets the checkpoint bytes 0x48 (least significant) to 0x4B.
void SetCheckpoint(vp::Platform &P, uint32_t Value) {
  for (unsigned i = 0; i < 4; i++) {
    P.Cmos().Set(0, static_cast<uint8_t>(0x48 + i), static_cast<uint8_t>(Value >> (8 * i)));
  }
}

// Port 0x80 sees the code at the width its size calls for; small codes clear the wider port first.
TEST_F(TouchFrame, PostCodeWidthFollowsTheCode) {
  struct Case {
    UINT32 Code;
    std::vector<vp::PostCode> Writes;
  };
  const Case Cases[] = {
      {0x00, {{0, 2, 0}, {0x00, 1, 0}}},     {0x22, {{0, 2, 0}, {0x22, 1, 0}}},
      {0xFF, {{0, 2, 0}, {0xFF, 1, 0}}},     {0x100, {{0x100, 2, 0}}},
      {0x1234, {{0x1234, 2, 0}}},            {0xFFFF, {{0xFFFF, 2, 0}}},
      {0x10000, {{0x10000, 4, 0}}},          {0xDEADBEEF, {{0xDEADBEEF, 4, 0}}},
  };
  SetCheckpoint(Vp(), 0x7E7E7E7E);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Code);
    Vp().Post().Clear();
    EXPECT_EQ(PostCheckpoint(C.Code), C.Code);
    EXPECT_EQ(Vp().Post().Codes(), C.Writes);
  }
  EXPECT_FALSE(Vp().Cpu().Halted());
}

// The checkpoint is read from 0x4B down to 0x48. Each read keeps the NMI-disable bit that port 0x70
// held, runs with interrupts off, and leaves the interrupt flag as it found it.
TEST_F(TouchFrame, CheckpointReadKeepsNmiBitAndInterruptState) {
  for (bool NmiDisabled : {false, true}) {
    for (bool Interrupts : {true, false}) {
      SCOPED_TRACE(std::string(NmiDisabled ? "NMI disabled" : "NMI enabled") +
                   (Interrupts ? ", interrupts on" : ", interrupts off"));
      vp::Platform P;
      P.Io().PortWrite(0x70, 1, NmiDisabled ? 0x80 : 0x0D, false);
      P.Cpu().SetInterrupts(Interrupts, "test");
      size_t HistoryBefore = P.Cpu().InterruptHistory().size();
      CmosSpy Spy(P);

      PostCheckpoint(0x22);

      std::vector<CmosSpy::Access> Expected;
      const uint8_t Nmi = NmiDisabled ? 0x80 : 0x00;
      for (uint8_t Index : {0x4B, 0x4A, 0x49, 0x48}) {
        Expected.push_back({0x70, false, Nmi, false});
        Expected.push_back({0x70, true, static_cast<uint32_t>(Nmi | Index), false});
        Expected.push_back({0x71, false, 0, false});
      }
      ASSERT_EQ(Spy.Accesses.size(), Expected.size());
      for (size_t i = 0; i < Expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Spy.Accesses[i].Port, Expected[i].Port);
        EXPECT_EQ(Spy.Accesses[i].Write, Expected[i].Write);
        if (Expected[i].Write) {
          EXPECT_EQ(Spy.Accesses[i].Value, Expected[i].Value);
        }
        EXPECT_FALSE(Spy.Accesses[i].InterruptsEnabled) << "interrupts enabled during the CMOS access";
      }
      EXPECT_EQ(P.Cmos().NmiDisabled(), NmiDisabled);
      EXPECT_EQ(P.Cpu().InterruptsEnabled(), Interrupts);
      for (size_t i = HistoryBefore; i < P.Cpu().InterruptHistory().size(); i++) {
        if (!Interrupts) {
          EXPECT_FALSE(P.Cpu().InterruptHistory()[i].Enabled) << "interrupts turned on";
        }
      }
    }
  }
}

// A code equal to the CMOS checkpoint (bytes 0x48-0x4B, little-endian) stops the machine for good;
// any other code returns, byte order and width included.
TEST_F(TouchFrame, StopsWhenTheCodeIsTheCheckpoint) {
  struct Case {
    uint32_t Checkpoint;
    UINT32 Code;
    bool Halts;
  };
  const Case Cases[] = {
      {0x00000022, 0x22, true},        {0x12345678, 0x12345678, true}, {0x78563412, 0x12345678, false},
      {0x00001234, 0x1234, true},      {0x00000022, 0x23, false},      {0x22000000, 0x22, false},
      {0x00000000, 0x00, true},        {0xFFFFFFFF, 0xFFFFFFFF, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Checkpoint) + " / " + std::to_string(C.Code));
    vp::Platform P;
    P.Cpu().SetHaltPauses(1000);
    SetCheckpoint(P, C.Checkpoint);
    UINT32 Returned = 0;
    UINT32 Code = C.Code;
    bool Halted = P.Cpu().RunUntilHalt([&] { Returned = PostCheckpoint(Code); });
    EXPECT_EQ(Halted, C.Halts);
    if (C.Halts) {
      EXPECT_EQ(P.Cpu().HaltCause(), "CpuDeadLoop");
    } else {
      EXPECT_EQ(Returned, C.Code);
    }
    EXPECT_EQ(P.Post().Codes().back().Value & 0xFF, C.Code & 0xFF) << "the code is shown before the stop";
  }
}

}  // namespace
}  // namespace updater_test
