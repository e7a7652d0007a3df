// The machine as it runs the operating system: the controller hidden from PCI with its base in the global
// NVS area (ACPI NVS memory), the end of DXE and SMM's ready-to-lock signalled, boot services gone. From
// then on every address the operating system can write (the NVS value, a BAR, the control block's base)
// is used only when it is memory-mapped I/O outside SMRAM, and the NVS area is read only where MdePkg
// allows a communication buffer.
#include <cstring>
#include <memory>
#include <ostream>

#include "SmmFixture.h"
#include "vp/CallLog.h"
#include "vp/MemoryMap.h"

namespace smm_test {
namespace {

constexpr uint32_t kHiddenBase = 0xFE950000;  // not the default: only the NVS area tells it

class ProductionTest : public SwSmiI2cTest {
 protected:
  // Boots to the operating system: loads the driver (the first command may come before the lock), ends
  // DXE, locks SMM and exits boot services.
  void BootToOs(bool CommandBeforeLock) {
    Load();
    if (CommandBeforeLock) {
      ASSERT_EQ(Smi(0x08), EFI_SUCCESS);
      ASSERT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
    }
    SignalSmmEndOfDxe();
    SignalSmmReadyToLock();
    ASSERT_EQ(Vp().ExitBootServices(), EFI_SUCCESS);
    Vp().Calls().Clear();
    ClearLogs();
  }
};

TEST_F(ProductionTest, FirstCommandAfterTheLockReachesTheTarget) {
  SetHidden(kHiddenBase);
  PublishNvs();
  BootToOs(false);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);
  EXPECT_EQ(Framings(), (std::vector<std::string>{"S W ED F0 P", "S W ED 0F P"}));
  const Writes first = {{0x10, 0x4ED}, {0x04, 0x66}, {0x10, 0x2F0}};
  EXPECT_EQ(ControllerWrites(), kProgramSequence + first + CommandWrites(0x0F));
  // The default window was never polled.
  EXPECT_TRUE(mRig->Decoder.Stray().empty());
  EXPECT_EQ(Vp().Calls().All().size(), 0u);
  ExpectNoControllerFaults();
}

TEST_F(ProductionTest, ControllerProgrammedBeforeTheLockIsUsedAfterIt) {
  SetHidden(kHiddenBase);
  PublishNvs();
  BootToOs(true);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  EXPECT_EQ(ControllerWrites(), CommandWrites(0xF0));
  EXPECT_EQ(Vp().Calls().All().size(), 0u);
}

TEST_F(ProductionTest, NvsAreaOutsideTheFirmwaresMemoryIsNotReadAfterTheLock) {
  // The platform's area pointer leads to memory the firmware does not own (the operating system can put
  // anything there): not a place SMM may read once locked. Without the base nothing is programmed, not
  // even the default window.
  auto area = std::make_unique<model::GlobalNvsArea>();
  area->SetControllerBase(1, kHiddenBase);
  SetHidden(kHiddenBase);
  PublishNvs(area->Data());
  BootToOs(false);
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_TRUE(Framings().empty());
  EXPECT_TRUE(mRig->Controller.Accesses().empty());
  EXPECT_TRUE(mRig->Decoder.Stray().empty());
}

TEST_F(ProductionTest, RefusedNvsReadOnTheQuickPathFailsTheCommand) {
  // The controller was programmed before the lock from an area the firmware does not own; after the lock
  // the area may not be read, so the driver cannot tell whether the base moved: nothing is sent.
  auto area = std::make_unique<model::GlobalNvsArea>();
  area->SetControllerBase(1, kHiddenBase);
  SetHidden(kHiddenBase);
  PublishNvs(area->Data());
  BootToOs(true);
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(I2cSendCommand(&data), EFI_ACCESS_DENIED);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_TRUE(mRig->Controller.DataCommands().empty());
  EXPECT_TRUE(Framings().empty());
  EXPECT_EQ(Vp().Calls().All().size(), 0u);
}

// What the operating system writes after the lock, and where.
enum class Source { NvsValue, Bar0, ControlBlockBase };
struct OsWrite {
  const char *Name;
  Source Where;
  uint32_t Value;
  // EFI_ACCESS_DENIED: the address checks refuse it, nothing is accessed there. EFI_NOT_FOUND: memory-mapped
  // I/O outside SMRAM that is not the controller: its identity is read, nothing is written there.
  EFI_STATUS Refusal;
};
void PrintTo(const OsWrite &Value, std::ostream *Out) { *Out << Value.Name; }

class OsWriteTest : public ProductionTest, public testing::WithParamInterface<OsWrite> {};

TEST_P(OsWriteTest, AddressThatIsNotMmioOutsideSmramIsNeverUsed) {
  const OsWrite &write = GetParam();
  if (write.Where == Source::Bar0) {
    SetVisible(kDefaultBar0, kDefaultBar1, true);
  } else {
    SetHidden(kHiddenBase);
  }
  PublishNvs();
  BootToOs(true);
  switch (write.Where) {
    case Source::NvsValue:
      mRig->Nvs.SetControllerBase(1, write.Value);
      break;
    case Source::Bar0:
      mRig->Function.ConfigWrite(0x10, 4, write.Value);
      break;
    case Source::ControlBlockBase:
      mRig->PlatformFunction.Poke(0x44, 4, write.Value);
      mRig->Nvs.SetControllerBase(1, 0xFE960000);  // a move, so that the controller is located again
      break;
  }
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), write.Refusal);
  EXPECT_EQ(I2cSendCommand(&data), write.Refusal);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_TRUE(Framings().empty());
  EXPECT_EQ(MmioWritesIn(write.Value, 0x1000), 0u);
  if (write.Refusal == EFI_ACCESS_DENIED) {
    EXPECT_EQ(MmioAccessesIn(write.Value, 0x1000), 0u);
  }
  EXPECT_EQ(MmioAccessesIn(kTsegBase, kTsegSize), 0u);
  // Nothing but the quick path's target-address writes at the base programmed before.
  for (const auto &[offset, value] : ControllerWrites()) {
    EXPECT_EQ(offset, 0x04u);
  }
  EXPECT_EQ(Vp().Calls().All().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, OsWriteTest,
    testing::Values(
        OsWrite{"NvsValueInConventionalMemory", Source::NvsValue, 0x00200000, EFI_ACCESS_DENIED},
        OsWrite{"NvsValueInSmram", Source::NvsValue, static_cast<uint32_t>(kTsegBase + 0x10000), EFI_ACCESS_DENIED},
        OsWrite{"NvsValueInAcpiNvs", Source::NvsValue, static_cast<uint32_t>(vp::kBoardAcpiNvsBase), EFI_ACCESS_DENIED},
        OsWrite{"NvsValueInUnassignedSpace", Source::NvsValue, 0xF8000000, EFI_ACCESS_DENIED},
        OsWrite{"NvsValueNotWindowAligned", Source::NvsValue, kHiddenBase + 0x800, EFI_ACCESS_DENIED},
        OsWrite{"Bar0InConventionalMemory", Source::Bar0, 0x00200000, EFI_ACCESS_DENIED},
        OsWrite{"Bar0InSmram", Source::Bar0, static_cast<uint32_t>(kTsegBase + 0x20000), EFI_ACCESS_DENIED},
        OsWrite{"ControlBlockInConventionalMemory", Source::ControlBlockBase, 0x00200000, EFI_ACCESS_DENIED},
        OsWrite{"ControlBlockInSmram", Source::ControlBlockBase, static_cast<uint32_t>(kTsegBase), EFI_ACCESS_DENIED},
        // Memory-mapped I/O outside SMRAM, but not the controller.
        OsWrite{"NvsValueAtAnotherFunctionsConfigSpace", Source::NvsValue, 0xE00F8000, EFI_NOT_FOUND},
        OsWrite{"NvsValueAtTheFlash", Source::NvsValue, static_cast<uint32_t>(vp::kBoardFlashBase), EFI_NOT_FOUND},
        OsWrite{"NvsValueAtTheLocalApic", Source::NvsValue, static_cast<uint32_t>(vp::kBoardLocalApicBase),
                EFI_NOT_FOUND},
        OsWrite{"NvsValueInThePciAperture", Source::NvsValue, 0x90000000, EFI_NOT_FOUND},
        OsWrite{"NvsValueAtTheControlBlock", Source::NvsValue, kControlBlockBase, EFI_NOT_FOUND},
        OsWrite{"Bar0AtAnotherFunctionsConfigSpace", Source::Bar0, 0xE00F8000, EFI_NOT_FOUND},
        OsWrite{"Bar0AtTheFlash", Source::Bar0, static_cast<uint32_t>(vp::kBoardFlashBase + 0x00FF0000),
                EFI_NOT_FOUND}),
    [](const testing::TestParamInfo<OsWrite> &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace smm_test
