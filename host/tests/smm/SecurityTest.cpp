// SMM hardening: no boot service once the operating system owns the machine, no base of 0, and no
// register window, function-disable register or NVS value inside SMRAM, whoever wrote the address.
#include <cstring>
#include <ostream>

#include "SmmFixture.h"
#include "vp/CallLog.h"
#include "vp/Io.h"
#include "vp/MemoryMap.h"
#include "vp/Smm.h"

namespace smm_test {
namespace {

using SecurityTest = SwSmiI2cTest;

TEST_F(SecurityTest, SmisAfterExitBootServicesCallNoBootService) {
  SetVisible(0, 0, false);
  PublishNvs();
  Load();
  ASSERT_EQ(Vp().ExitBootServices(), EFI_SUCCESS);
  Vp().Calls().Clear();

  // Every path of the handler: first location with BARs assigned, a ready controller, a move to hidden
  // operation, an ignored sub-command, an abort, a switched-off controller.
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);
  SetHidden(0xFE920000);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Smi(0x01), EFI_SUCCESS);
  mRig->Target.SetAddressAck(false);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  mRig->Target.SetAddressAck(true);
  SetVisible(0xFE930000, 0xFE938000, false);
  SetSwitchedOff(true);
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);

  EXPECT_EQ(Framings(), (std::vector<std::string>{"S W ED F0 P", "S W ED 0F P", "S W ED F0 P", "S W! P"}));
  // The platform fails the test on any boot-service call; no service of any table was called either.
  EXPECT_EQ(Vp().Calls().All().size(), 0u);
}

TEST_F(SecurityTest, BaseZeroIsNeverProgrammed) {
  SetHidden(kDefaultBar0, 0);  // the NVS area records nothing
  PublishNvs();
  Load();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_NOT_READY);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(MmioAccessesIn(0, 0x1000), 0u);
  EXPECT_TRUE(mRig->Controller.Accesses().empty());
  // Once the platform records a base, the controller is used there.
  mRig->Nvs.SetControllerBase(1, kDefaultBar0);
  ClearLogs();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
}

// A base written by the operating system: in the NVS area or in a BAR.
struct BadBase {
  const char *Name;
  bool Hidden;         // TRUE: from the NVS area; FALSE: from BAR0 with memory space on
  uint32_t Base;
};
void PrintTo(const BadBase &Value, std::ostream *Out) { *Out << Value.Name; }

class SmramBaseTest : public SwSmiI2cTest, public testing::WithParamInterface<BadBase> {};

TEST_P(SmramBaseTest, WindowNotOutsideSmramIsNeverProgrammed) {
  const BadBase &bad = GetParam();
  if (bad.Hidden) {
    SetHidden(bad.Base);
  } else {
    SetVisible(bad.Base, kDefaultBar1, true);
  }
  PublishNvs();
  Load();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);
  EXPECT_EQ(MmioAccessesIn(bad.Base, 0x1000), 0u);
  EXPECT_TRUE(mRig->Controller.Accesses().empty());
  EXPECT_EQ(MmioAccessesIn(kTsegBase, kTsegSize), 0u);
  EXPECT_TRUE(mRig->Function.ConfigWrites().empty());
  EXPECT_TRUE(Framings().empty());

  // The base the driver took from the BAR is not programmed into the BAR either once the operating
  // system turns memory space off.
  if (!bad.Hidden) {
    mRig->Function.ConfigWrite(0x04, 4, 0);
    ClearLogs();
    EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_ACCESS_DENIED);
    EXPECT_EQ(mRig->Function.ConfigWrites().size(), 1u);  // the test's own write
  }

  // A sound base afterwards is used.
  if (bad.Hidden) {
    SetHidden(kDefaultBar0);
  } else {
    SetVisible(kDefaultBar0, kDefaultBar1, true);
  }
  ClearLogs();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
}

INSTANTIATE_TEST_SUITE_P(
    Bases, SmramBaseTest,
    testing::Values(BadBase{"NvsInsideSmram", true, 0x7F800000}, BadBase{"NvsAtSmramStart", true, 0x7F000000},
                    BadBase{"UnalignedNvsEndingInSmram", true, 0x7EFFF800}, BadBase{"NvsAtSmramLastPage", true, 0x7FFFF000},
                    BadBase{"UnalignedNvsPastFourGigabytes", true, 0xFFFFF800}, BadBase{"NvsNotWindowAligned", true, 0xFE910800},
                    BadBase{"BarInsideSmram", false, 0x7F400000},
                    BadBase{"BarAtSmramLastPage", false, 0x7FFFF000}),
    [](const testing::TestParamInfo<BadBase> &Info) { return std::string(Info.param.Name); });

TEST_F(SecurityTest, SmramCheckRefusesEveryRangeThatTouchesSmramOrLeavesFourGigabytes) {
  SetHidden(kDefaultBar0);
  PublishNvs();
  Load();
  const uint64_t tsegEnd = kTsegBase + kTsegSize;
  struct Case {
    const char *Name;
    uint64_t Base, Length;
    bool Outside;
  };
  const Case cases[] = {
      {"page just below SMRAM", kTsegBase - 0x1000, 0x1000, true},
      {"ending one byte into SMRAM", kTsegBase - 0x1000, 0x1001, false},
      {"first byte of SMRAM", kTsegBase, 1, false},
      {"last byte of SMRAM", tsegEnd - 1, 1, false},
      {"starting in SMRAM, ending after it", tsegEnd - 0x800, 0x1000, false},
      {"covering SMRAM", kTsegBase - 0x1000, kTsegSize + 0x2000, false},
      {"page just after SMRAM", tsegEnd, 0x1000, true},
      {"empty", tsegEnd, 0, false},
      {"ending at 4 GiB", 0xFFFFF000, 0x1000, true},
      {"one byte past 4 GiB", 0xFFFFF000, 0x1001, false},
      {"at 4 GiB", 0x100000000ull, 4, false},
      {"length wrapping the address space", 0x1000, ~0ull - 0x800, false},
      {"low memory", 0x1000, 0x1000, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SmramCheckIsOutside(c.Base, c.Length), c.Outside) << c.Name;
  }
}

TEST_F(SecurityTest, Bar1TakenFromTheOsIsWrittenBackOnlyOutsideSmram) {
  // The operating system moves BAR1, then turns memory space off: the driver assigns the BARs again from
  // what it last read, BAR1 included, and only where the address checks allow.
  struct Case {
    const char *Name;
    uint32_t Bar1;
    EFI_STATUS Expected;
  };
  for (const Case &c : {Case{"sound", 0xFE9A8000, EFI_SUCCESS},
                        Case{"in SMRAM", static_cast<uint32_t>(kTsegBase + 0x30000), EFI_ACCESS_DENIED}}) {
    SCOPED_TRACE(c.Name);
    SetVisible(kDefaultBar0, kDefaultBar1, true);
    if (std::string(c.Name) == "sound") {
      PublishNvs();
      Load();
    }
    ASSERT_EQ(Smi(0x07), EFI_SUCCESS);
    mRig->Function.ConfigWrite(0x14, 4, c.Bar1);
    ASSERT_EQ(Smi(0x08), EFI_SUCCESS);  // the quick path reads the BARs again
    mRig->Function.ConfigWrite(0x04, 4, 0);
    const size_t mark = mRig->Function.ConfigWrites().size();
    ClearLogs();
    uint8_t data = 0xF0;
    EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), c.Expected);
    const auto &config = mRig->Function.ConfigWrites();
    if (c.Expected == EFI_SUCCESS) {
      ASSERT_EQ(config.size() - mark, 3u);
      EXPECT_EQ(config[mark].Value, kDefaultBar0);
      EXPECT_EQ(config[mark + 1].Offset, 0x14);
      EXPECT_EQ(config[mark + 1].Value, c.Bar1);
      EXPECT_EQ(mRig->Function.Bar(1), c.Bar1);
    } else {
      EXPECT_EQ(config.size(), mark);
      EXPECT_EQ(MmioAccessesIn(kTsegBase, kTsegSize), 0u);
      EXPECT_TRUE(mRig->Controller.DataCommands().empty());
    }
    LetWireFinish();
  }
}

TEST_F(SecurityTest, BeforeTheLockTooOnlyTheControllerIsWritten) {
  // Until SMM is locked the address checks accept any address outside SMRAM: the controller's identity
  // keeps the first command from programming memory or another device's registers.
  struct Case {
    const char *Name;
    uint32_t Base;
  };
  const Case cases[] = {{"conventional memory", 0x00200000},
                        {"another function's configuration space", 0xE00F8000},
                        {"the control block", kControlBlockBase},
                        {"the local APIC", static_cast<uint32_t>(vp::kBoardLocalApicBase)},
                        {"the flash", static_cast<uint32_t>(vp::kBoardFlashBase)}};
  SetHidden(kDefaultBar0, 0);
  PublishNvs();
  Load();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    mRig->Nvs.SetControllerBase(1, c.Base);
    ClearLogs();
    uint8_t data = 0xF0;
    EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_NOT_FOUND);
    EXPECT_EQ(I2cSendCommand(&data), EFI_NOT_FOUND);
    EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
    EXPECT_EQ(MmioWritesIn(c.Base, 0x1000), 0u);
    EXPECT_TRUE(mRig->Controller.Accesses().empty());
    EXPECT_TRUE(Framings().empty());
  }
  mRig->Nvs.SetControllerBase(1, kDefaultBar0);
  ClearLogs();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
}

TEST_F(SecurityTest, WindowJustOutsideSmramIsUsed) {
  // The page right after SMRAM: the check is exact at the boundary.
  const uint64_t base = kTsegBase + kTsegSize;
  model::I2cHostDecoder window(mRig->Function, mRig->Controller, base);
  Vp().Io().AttachMmio(base, 0x1000, &window, "i2c-host-low");
  SetHidden(static_cast<uint32_t>(base));
  PublishNvs();
  Load();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  Vp().Io().Detach(&window);
}

TEST_F(SecurityTest, NvsAreaInsideSmramIsNotReadAndNothingIsProgrammed) {
  // An area in SMRAM that records another base: the driver must not take it. Not knowing the base, it
  // programs nothing, not even the default window.
  void *area = nullptr;
  ASSERT_EQ(Vp().Smm().Pool().AllocatePool(EfiRuntimeServicesData, model::GlobalNvsArea::kSize, &area), EFI_SUCCESS);
  uint32_t recorded = 0xFE930000;
  std::memcpy(static_cast<uint8_t *>(area) + model::GlobalNvsArea::ControllerBaseOffset(1), &recorded, 4);
  SetHidden(kDefaultBar0, 0);
  PublishNvs(area);
  Load();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_TRUE(Framings().empty());
  EXPECT_TRUE(mRig->Controller.Accesses().empty());
  EXPECT_EQ(MmioAccessesIn(0xFE930000, 0x1000), 0u);
  Vp().Smm().Pool().FreePool(area);
}

TEST_F(SecurityTest, FunctionDisableRegisterInsideSmramIsNotRead) {
  SetVisible(0, 0, false);
  mRig->PlatformFunction.Poke(0x44, 4, static_cast<uint32_t>(kTsegBase + 0x1000));
  PublishNvs();
  Load();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, TRUE, FALSE), EFI_ACCESS_DENIED);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(MmioAccessesIn(kTsegBase, kTsegSize), 0u);
  EXPECT_TRUE(mRig->Function.ConfigWrites().empty());
  EXPECT_TRUE(mRig->Controller.Accesses().empty());
}

TEST_F(SecurityTest, RegisterWindowsAreStillCheckedAndUsedOnceSmmIsLocked) {
  // BAR0 lies in SMRAM when the first command comes.
  SetVisible(static_cast<uint32_t>(kTsegBase + 0x200000), kDefaultBar1, true);
  Load();
  SignalSmmEndOfDxe();
  SignalSmmReadyToLock();
  // From here MdePkg's buffer check also demands memory listed in the UEFI memory map (as taken at the
  // end of DXE), which a register window is not: it cannot be the check for the controller's bases.
  EXPECT_FALSE(SmmIsBufferOutsideSmmValid(kDefaultBar0, 0x1000));
  ASSERT_EQ(Vp().ExitBootServices(), EFI_SUCCESS);

  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_TRUE(Framings().empty());
  EXPECT_EQ(MmioAccessesIn(kTsegBase, kTsegSize), 0u);
  // The operating system moves BAR0 to a sound place: used.
  mRig->Function.ConfigWrite(0x10, 4, kDefaultBar0);
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
}

}  // namespace
}  // namespace smm_test
