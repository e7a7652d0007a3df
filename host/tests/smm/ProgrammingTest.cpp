// The programming step against a controller that behaves as the chip does: it takes configuration (the
// target included) only while its enable status shows it disabled, queues bytes only once it shows it
// enabled, keeps a transmit abort across a reprogramming, and has separate "not full" and "empty" FIFO
// bits. Another agent (the operating system's own driver) may use the controller between commands.
#include <algorithm>
#include <ostream>

#include "SmmFixture.h"
#include "vp/Faults.h"

namespace smm_test {
namespace {

constexpr uint8_t kOtherTarget = 0x55;

class ProgrammingTest : public SwSmiI2cTest {
 protected:
  void SetUp() override {
    SwSmiI2cTest::SetUp();
    mRig->Bus.Attach(kOtherTarget, &mOther);
    SetHidden(kDefaultBar0);
    PublishNvs();
    Load();
    ASSERT_EQ(Smi(0x08), EFI_SUCCESS);  // programmed and ready from here on
    ClearLogs();
  }
  void TearDown() override {
    mRig->Bus.Detach(kOtherTarget);
    SwSmiI2cTest::TearDown();
  }
  // What another driver does to the controller: disables it (waiting as the chip asks), sets its own
  // target and standard speed, and leaves it enabled or not.
  void OtherAgentUses(uint32_t Target, bool LeaveEnabled) {
    model::I2cHostController &ctl = mRig->Controller;
    ctl.MmioWrite(0x6C, 4, 0);
    while (ctl.MmioRead(0x9C, 4) != 0) {
      Vp().AdvanceClock(1000);
    }
    ctl.MmioWrite(0x00, 4, 0x63);
    ctl.MmioWrite(0x04, 4, Target);
    if (LeaveEnabled) {
      ctl.MmioWrite(0x6C, 4, 1);
      while (ctl.MmioRead(0x9C, 4) != 1) {
        Vp().AdvanceClock(1000);
      }
    }
    ClearLogs();
    mOther.Clear();
    mFaultMark = ctl.Faults().size();
  }
  // Expects that, since OtherAgentUses, the chip ignored nothing the driver meant to change but the quick
  // path's target-address writes to a controller left enabled with another target (one per command).
  void ExpectOnlyIgnoredTargetWrites(size_t Count) {
    const auto &faults = mRig->Controller.Faults();
    ASSERT_EQ(faults.size() - mFaultMark, Count);
    for (size_t i = mFaultMark; i < faults.size(); i++) {
      EXPECT_NE(faults[i].find("write of 0x66 to configuration register 0x4 "), std::string::npos) << faults[i];
    }
  }
  bool AbortPending() { return (mRig->Controller.Peek(0x34) & 0x40) != 0; }

  model::I2cRecordingTarget mOther;
  size_t mFaultMark = 0;
};

// How another agent left the controller.
struct LeftBehind {
  const char *Name;
  uint32_t Target;
  bool Enabled;
  bool Reprogrammed;  // the driver must run the full programming step
};
void PrintTo(const LeftBehind &Value, std::ostream *Out) { *Out << Value.Name; }

class LeftBehindTest : public ProgrammingTest, public testing::WithParamInterface<LeftBehind> {};

TEST_P(LeftBehindTest, CommandReachesTheTargetWhateverStateTheControllerWasLeftIn) {
  const LeftBehind &left = GetParam();
  OtherAgentUses(left.Target, left.Enabled);
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  EXPECT_TRUE(mOther.Transfers().empty());
  // The first target-address write is the quick path's; when the controller does not show the target
  // and an enabled state afterwards, it is programmed in full.
  Writes expected = left.Reprogrammed ? Writes{{0x04, 0x66}} + kProgramSequence +
                                            Writes{{0x10, 0x4ED}, {0x04, 0x66}, {0x10, 0x2F0}}
                                      : CommandWrites(0xF0);
  EXPECT_EQ(ControllerWrites(), expected);
  if (left.Reprogrammed) {
    // The driver's fast-mode counts took effect: 27 clocks of 2.61 us at the 100 MHz input clock.
    EXPECT_EQ(mRig->Controller.SclPeriodNs(), 2610u);
  }
  // The chip ignored nothing the driver meant to change but the quick path's first target-address write.
  ExpectOnlyIgnoredTargetWrites(left.Enabled && left.Target != 0x66 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, LeftBehindTest,
    testing::Values(LeftBehind{"EnabledWithAnotherTarget", kOtherTarget, true, true},
                    LeftBehind{"DisabledWithAnotherTarget", kOtherTarget, false, true},
                    LeftBehind{"DisabledWithTheTarget", 0x66, false, true},
                    LeftBehind{"EnabledWithTheTarget", 0x66, true, false},
                    // The target's address with the bits that turn the address phase into a general call,
                    // a START byte first, or a 10-bit address.
                    LeftBehind{"EnabledForAGeneralCall", 0x866, true, true},
                    LeftBehind{"EnabledWithAStartByte", 0xC66, true, true},
                    LeftBehind{"EnabledForA10BitAddress", 0x1066, true, true},
                    LeftBehind{"EnabledWithBits10To12", 0x1C66, true, true}),
    [](const testing::TestParamInfo<LeftBehind> &Info) { return std::string(Info.param.Name); });

TEST_F(ProgrammingTest, SlowEnableAndDisableAreWaitedFor) {
  // Latencies close to the waits' bounds: still waited for, and the command goes out.
  struct Case {
    const char *Name;
    uint64_t EnableNs, DisableNs;
  };
  for (const Case &c : {Case{"slow enable", 5000000, 0}, Case{"slow disable", 0, 5000000},
                        Case{"both slow", 20000000, 20000000}}) {
    SCOPED_TRACE(c.Name);
    mRig->Controller.SetEnableLatencyNs(c.EnableNs, c.DisableNs);
    OtherAgentUses(kOtherTarget, true);
    uint64_t start = Vp().NowNs();
    EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
    EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
    EXPECT_GE(Vp().NowNs() - start, c.EnableNs + c.DisableNs);
    ExpectOnlyIgnoredTargetWrites(1);
  }
}

TEST_F(ProgrammingTest, EnableAndDisableThatNeverConfirmStillGetTheWholeProgramming) {
  // The enable status does not follow within the waits' bound (10000 x 10 us): each wait gives up after
  // its bound and the sequence goes on; nothing of it is skipped.
  struct Case {
    const char *Name;
    uint64_t EnableNs, DisableNs;
  };
  for (const Case &c : {Case{"disable", 0, 300000000}, Case{"enable", 300000000, 0}, Case{"both", 300000000, 300000000}}) {
    SCOPED_TRACE(c.Name);
    OtherAgentUses(kOtherTarget, true);
    mRig->Controller.SetEnableLatencyNs(c.EnableNs, c.DisableNs);
    uint64_t start = Vp().NowNs();
    EXPECT_EQ(I2cPrepareController(), EFI_SUCCESS);
    // One bound ran out (with both slow, the enable comes back before the disable was followed).
    uint64_t elapsed = Vp().NowNs() - start;
    EXPECT_GE(elapsed, 100000000u);
    EXPECT_LT(elapsed, 110000000u);
    EXPECT_EQ(ControllerWrites(), (Writes{{0x04, 0x66}} + kProgramSequence));
    // The programming ends by dropping a pending abort, whether or not the enable was confirmed.
    const auto &accesses = mRig->Controller.Accesses();
    auto lastEnable = std::find_if(accesses.rbegin(), accesses.rend(),
                                   [](const auto &A) { return A.Write && A.Offset == 0x6C && A.Value == 1; });
    ASSERT_NE(lastEnable, accesses.rend());
    EXPECT_TRUE(std::any_of(accesses.rbegin(), lastEnable, [](const auto &A) { return !A.Write && A.Offset == 0x54; }));
    // Let the controller settle before the next case.
    mRig->Controller.SetEnableLatencyNs(model::I2cHostController::kResetEnableLatencyNs,
                                        model::I2cHostController::kResetDisableLatencyNs);
    Vp().AdvanceClock(400000000);
    mRig->Controller.Sync();
  }
}

TEST_F(ProgrammingTest, AbortLeftPendingIsDroppedByTheReprogramming) {
  // Another agent's transfer is refused and it leaves the abort pending, then the controller disabled;
  // the reprogramming drops the abort, so the next command goes out whole.
  mRig->Target.SetNakByteAt(0);
  mRig->Controller.MmioWrite(0x10, 4, 0x6AA);
  LetWireFinish();
  mRig->Target.SetNakByteAt(-1);
  ASSERT_TRUE(AbortPending());
  OtherAgentUses(0x66, false);
  ASSERT_TRUE(AbortPending());
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
  EXPECT_FALSE(AbortPending());
  ExpectNoControllerFaults();
}

TEST_F(ProgrammingTest, BytesAreQueuedBehindWordsStillInTheFifo) {
  // A target stretches the clock for longer than the drain waits: the first command's last word is still
  // in the FIFO when the next command comes. The FIFO is not full, so its bytes are queued behind it.
  mRig->Controller.HoldClockLine(true);
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cSendCommand(&data), EFI_SUCCESS);
  ASSERT_EQ(mRig->Controller.Peek(0x74), 1u);
  data = 0x0F;
  EXPECT_EQ(I2cSendCommand(&data), EFI_SUCCESS);
  EXPECT_EQ(mRig->Controller.Peek(0x74), 3u);
  mRig->Controller.HoldClockLine(false);
  LetWireFinish();
  EXPECT_EQ(Framings(), (std::vector<std::string>{"S W ED F0 P", "S W ED 0F P"}));
  ExpectNoControllerFaults();
}

}  // namespace
}  // namespace smm_test
