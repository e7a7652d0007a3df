// The virtual clock: Stall and TimerLib pauses, the TSC and the PM timer; halting with CpuDeadLoop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "vp/Cpu.h"
#include "vp/PlatformTest.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>
}

namespace {

class ClockTest : public vp::PlatformTest {};

TEST_F(ClockTest, StallsAndDelaysAreRecordedAndNothingSleeps) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  const uint64_t start = Vp().NowNs();
  EXPECT_EQ(bs->Stall(5000000), EFI_SUCCESS);
  EXPECT_EQ(Vp().StallsUs(), std::vector<uint64_t>{5000000});
  EXPECT_EQ(Vp().TotalDelayNs(), 0u);
  // Stall is logged in StallsUs and moves the virtual clock by 5 s (5,000,000 us = 5,000,000,000
  // ns), but it is not counted in TotalDelayNs.
  EXPECT_EQ(Vp().NowNs() - start, 5000000000ull);
  MicroSecondDelay(10);
  NanoSecondDelay(500);
  // TimerLib delays add up in TotalDelayNs: 10 us + 500 ns = 10,500 ns; Pauses lists Stall,
  // MicroSecondDelay and NanoSecondDelay in call order.
  EXPECT_EQ(Vp().TotalDelayNs(), 10500u);
  EXPECT_EQ(Vp().Pauses().size(), 3u);
  EXPECT_EQ(Vp().Pauses()[1].Source, "MicroSecondDelay");
}

TEST_F(ClockTest, PerformanceCounterAndTscFollowTheClock) {
  // Reading the TSC is made to cost no virtual time, so the counter differences below are exact.
  Vp().Cpu().SetTscReadNs(0);
  const UINT64 hz = GetPerformanceCounterProperties(nullptr, nullptr);
  EXPECT_EQ(hz, 2000000000u);
  const UINT64 before = GetPerformanceCounter();
  Vp().AdvanceClock(1000);
  EXPECT_EQ(GetTimeInNanoSecond(GetPerformanceCounter() - before), 1000u);
  // At 2 GHz, 1000 ns of clock is 2000 TSC ticks, the same counter that GetPerformanceCounter
  // reads.
  EXPECT_EQ(AsmReadTsc() - before, 2000u);
}

TEST_F(ClockTest, PmTimerCountsAt3579545HzAndEachReadTakesATick) {
  const UINT32 first = IoRead32(vp::kAcpiPmTimerPort) & 0xFFFFFF;
  const UINT32 second = IoRead32(vp::kAcpiPmTimerPort) & 0xFFFFFF;
  // Each read advances the clock by one PM timer tick, so two back-to-back reads differ by exactly
  // 1; the mask keeps the 24 counter bits.
  EXPECT_EQ(second - first, 1u);
  Vp().AdvanceClock(1000000000);  // one second
  const UINT32 later = IoRead32(vp::kAcpiPmTimerPort) & 0xFFFFFF;
  EXPECT_NEAR(static_cast<double>(later - second), 3579545.0, 2.0);
  // Calibrating the TSC against it gives the platform's TSC frequency.
  UINT32 start = IoRead32(vp::kAcpiPmTimerPort) & 0xFFFFFF;
  const UINT64 tsc0 = AsmReadTsc();
  UINT32 now = start;
  // Waits 35795 ticks, about 10 ms at 3579545 Hz; masking the difference keeps it right across a
  // 24-bit wrap.
  while (((now - start) & 0xFFFFFF) < 35795) {
    now = IoRead32(vp::kAcpiPmTimerPort) & 0xFFFFFF;
  }
  // TSC ticks divided by PM ticks, times the PM rate, gives the TSC rate in Hz, expected within
  // 0.1% of 2 GHz.
  const UINT64 measured = (AsmReadTsc() - tsc0) * 3579545ull / ((now - start) & 0xFFFFFF);
  EXPECT_NEAR(static_cast<double>(measured), 2e9, 2e9 * 1e-3);
}

class HaltTest : public vp::PlatformTest {};

TEST_F(HaltTest, CpuDeadLoopIsReportedAsHaltedInsteadOfHanging) {
  int reached = 0;
  const bool halted = Vp().Cpu().RunUntilHalt([&] {
    reached = 1;
    CpuDeadLoop();
    reached = 2;
  });
  EXPECT_TRUE(halted);
  // CpuDeadLoop ends the run, so the statement after it never executes and reached stays 1.
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(Vp().Cpu().HaltCause(), "CpuDeadLoop");
  // A body that returns normally reports no halt.
  EXPECT_FALSE(Vp().Cpu().RunUntilHalt([&] { reached = 3; }));
  EXPECT_EQ(reached, 3);
}

TEST_F(HaltTest, APollingLoopWithPausesIsNotAHalt) {
  // A delay loop that reads the TSC between pauses (as a TSC-based TimerLib does) ends normally.
  const bool halted = Vp().Cpu().RunUntilHalt([] {
    const UINT64 start = AsmReadTsc();
    // 20,000,000 ticks at 2 GHz is 10 ms; the loop ends once the TSC has moved that far, and the
    // clock then shows at least 10 ms.
    while (AsmReadTsc() - start < 20000000ull) {  // 10 ms of pauses
      CpuPause();
    }
  });
  EXPECT_FALSE(halted);
  EXPECT_GE(Vp().NowNs(), 10000000u);
}

TEST_F(HaltTest, ResetSystemHalts) {
  EXPECT_TRUE(Vp().Cpu().RunUntilHalt(
      [&] { Vp().RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }));
  EXPECT_EQ(Vp().Cpu().HaltCause(), "ResetSystem");
}

}  // namespace

namespace {

TEST(FirmwareTime, AppendsTheVirtualClockToTheNamedFile) {
  char path[] = "/tmp/vp-time-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("VP_FIRMWARE_TIME_FILE", path, 1);
  {
    // The platform is destroyed at the end of this block, before the file is read.
    vp::Platform platform;
    platform.AdvanceClock(1234);
    platform.AppendFirmwareTime("Suite.Case");
  }
  unsetenv("VP_FIRMWARE_TIME_FILE");
  std::ifstream file(path);
  std::string label;
  uint64_t ns = 0;
  // The file holds the label followed by the clock in nanoseconds.
  file >> label >> ns;
  EXPECT_EQ(label, "Suite.Case");
  EXPECT_EQ(ns, 1234u);
  unlink(path);
}

}  // namespace
