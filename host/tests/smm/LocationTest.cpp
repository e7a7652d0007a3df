// Finding the controller: hidden with the base in the NVS area, visible with memory space on or off,
// switched off; and reprogramming when the recorded base moves.
#include <ostream>

#include "SmmFixture.h"
#include "vp/Io.h"
#include "vp/Pci.h"

namespace smm_test {
namespace {

using LocationTest = SwSmiI2cTest;

Writes FirstCommandWrites(uint8_t Data) {
  return kProgramSequence + Writes{{0x10, 0x4ED}, {0x04, 0x66}, {0x10, 0x200u | Data}};
}

TEST_F(LocationTest, HiddenControllerIsProgrammedAtTheNvsBaseWithoutPrivateRegisters) {
  // Decoding at another address than the default, so the NVS value is what the driver must use.
  SetHidden(0xFE950000);
  PublishNvs();
  Load();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(ControllerWrites(), FirstCommandWrites(0xF0));
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  EXPECT_TRUE(mRig->Function.ConfigWrites().empty());
  EXPECT_TRUE(mRig->Decoder.Stray().empty());
  ExpectNoControllerFaults();
}

TEST_F(LocationTest, VisibleControllerWithMemorySpaceOnIsUsedAtItsBar) {
  SetVisible(0xFE940000, 0xFE948000, true);
  PublishNvs();
  Load();
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);
  EXPECT_EQ(ControllerWrites(), kPrivateRegisterWrites + FirstCommandWrites(0x0F));
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
  EXPECT_TRUE(mRig->Function.ConfigWrites().empty());
  ExpectNoControllerFaults();
}

TEST_F(LocationTest, VisibleControllerWithMemorySpaceOffGetsBarsAndCommandBits) {
  SetVisible(0, 0, false);
  mRig->Function.Poke(0x04, 2, 0x0400);  // interrupt disable: kept by the read-modify-write
  PublishNvs();
  Load();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  const auto &config = mRig->Function.ConfigWrites();
  ASSERT_EQ(config.size(), 3u);
  EXPECT_EQ(config[0].Offset, 0x10);
  EXPECT_EQ(config[0].Value, kDefaultBar0);
  EXPECT_EQ(config[1].Offset, 0x14);
  EXPECT_EQ(config[1].Value, kDefaultBar1);
  EXPECT_EQ(config[2].Offset, 0x04);
  EXPECT_EQ(config[2].Value & 0xFFFF, 0x0406u);
  for (const auto &write : config) {
    EXPECT_EQ(write.Width, 4u);
  }
  EXPECT_EQ(mRig->Function.Bar(1), kDefaultBar1);
  EXPECT_EQ(mRig->Function.DecodeBase(), kDefaultBar0);
  EXPECT_EQ(ControllerWrites(), kPrivateRegisterWrites + FirstCommandWrites(0xF0));
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  ExpectNoControllerFaults();
}

TEST_F(LocationTest, SwitchedOffControllerIsNotReadyAndNeverTouched) {
  SetVisible(0, 0, false);
  SetSwitchedOff(true);
  PublishNvs();
  Load();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_NOT_READY);
  EXPECT_EQ(I2cSendCommand(&data), EFI_NOT_READY);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_TRUE(mRig->Controller.Accesses().empty());
  EXPECT_TRUE(mRig->Function.ConfigWrites().empty());
  EXPECT_TRUE(Framings().empty());
  // What was read: the control block's base and the function-disable register, nothing else.
  for (const auto &access : Vp().Io().Log()) {
    if (access.Kind == vp::IoAccess::Space::Mmio) {
      EXPECT_FALSE(access.Write);
      EXPECT_TRUE(access.Address == vp::PciEcam::Address(0, 31, 0, 0x44) ||
                  access.Address == kControlBlockBase + 0x34)
          << std::hex << access.Address;
    }
  }
  // Switched on again, the next command goes out.
  SetSwitchedOff(false);
  ClearLogs();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
}

// The platform or the operating system moves the controller between commands.
struct Move {
  const char *Name;
  bool StartHidden;
  uint32_t NewBase;
  bool EndHidden;
};
void PrintTo(const Move &Value, std::ostream *Out) { *Out << Value.Name; }

class MoveTest : public SwSmiI2cTest, public testing::WithParamInterface<Move> {};

TEST_P(MoveTest, ControllerIsReprogrammedAtTheNewBase) {
  const Move &move = GetParam();
  if (move.StartHidden) {
    SetHidden(kDefaultBar0);
  } else {
    SetVisible(kDefaultBar0, kDefaultBar1, true);
  }
  PublishNvs();
  Load();
  ASSERT_EQ(Smi(0x07), EFI_SUCCESS);

  // Unchanged: no reprogramming.
  ClearLogs();
  ASSERT_EQ(Smi(0x08), EFI_SUCCESS);
  EXPECT_EQ(ControllerWrites(), CommandWrites(0x0F));

  if (move.EndHidden) {
    SetHidden(move.NewBase);
  } else if (move.StartHidden) {
    SetVisible(move.NewBase, move.NewBase + 0x8000, true);
  } else {
    // The operating system moves BAR0 through configuration space.
    mRig->Function.ConfigWrite(0x10, 4, move.NewBase);
  }
  ClearLogs();
  ASSERT_EQ(Smi(0x07), EFI_SUCCESS);
  // The first byte reads the identity at the old base, where nothing answers any more, and writes
  // nothing there; then the move is found and the controller is programmed where it is now.
  Writes expected = (move.EndHidden ? Writes{} : kPrivateRegisterWrites) + kProgramSequence +
                    Writes{{0x10, 0x4ED}, {0x04, 0x66}, {0x10, 0x2F0}};
  EXPECT_EQ(ControllerWrites(), expected);
  EXPECT_EQ(mRig->Decoder.Stray(), std::vector<uint64_t>{kDefaultBar0 + 0xFC});
  EXPECT_EQ(mRig->Function.DecodeBase(), move.NewBase);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  ExpectNoControllerFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MoveTest,
    testing::Values(Move{"HiddenToHidden", true, 0xFE920000, true}, Move{"VisibleToVisible", false, 0xFE930000, false},
                    Move{"HiddenToVisible", true, 0xFE940000, false}, Move{"VisibleToHidden", false, 0xFE950000, true}),
    [](const testing::TestParamInfo<Move> &Info) { return std::string(Info.param.Name); });

TEST_F(LocationTest, BusStillActiveWhenReprogrammingFailsAndLeavesTheController) {
  SetHidden(kDefaultBar0);
  PublishNvs();
  Load();
  ASSERT_EQ(Smi(0x07), EFI_SUCCESS);
  // Another agent starts a transfer without a stop: the bus stays held.
  mRig->Controller.MmioWrite(0x10, 4, 0x4AA);
  SetHidden(0xFE920000);
  ClearLogs();
  uint64_t start = Vp().NowNs();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, FALSE, TRUE), EFI_DEVICE_ERROR);
  EXPECT_GE(Vp().NowNs() - start, 100000000u);  // 10000 waits of 10 us
  EXPECT_TRUE(ControllerWrites().empty());  // not disabled, not programmed
  EXPECT_TRUE(mRig->Controller.MasterActive());
}

}  // namespace
}  // namespace smm_test
