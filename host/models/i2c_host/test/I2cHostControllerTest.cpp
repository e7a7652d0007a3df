// The controller model against a hand-driven clock: wire timing from the speed mode, counts and input
// clock, FIFO depth and status bits, master activity, framing seen by the target, enable latency, aborts
// and what the hardware ignores.
#include <gtest/gtest.h>

#include <utility>

#include "i2c_host/I2cHostController.h"
#include "i2c_host/I2cRecordingTarget.h"

namespace {

using model::I2cHostController;

// Time moves only when a test moves it, either through AdvanceUs or by setting mNow directly, so
// every timing boundary in these tests is exact.
class ManualClock : public model::Clock {
 public:
  uint64_t NowNs() const override { return mNow; }
  // Truncates to whole nanoseconds, so the 0.1 us polling step adds 100 ns.
  void AdvanceUs(double Us) { mNow += static_cast<uint64_t>(Us * 1000); }
  uint64_t mNow = 0;
};

constexpr uint32_t kFastMaster7Bit = 0x65;
constexpr uint32_t kStandardMaster7Bit = 0x63;
// Counts that give SCL periods of 2.5 us (fast) and 10 us (standard) at the 100 MHz reset input clock.
constexpr uint32_t kFastHigh = 92, kFastLow = 150;
constexpr uint32_t kStdHigh = 492, kStdLow = 500;

class ControllerTest : public testing::Test {
 protected:
  // 0x66 is Program's default target address, so its transfers reach mTarget. Some tests attach
  // further targets to the same bus.
  void SetUp() override { mBus.Attach(0x66, &mTarget); }

  // Always a 32-bit write. Narrower writes are reported as faults, so tests that want one call
  // MmioWrite directly.
  void Write(uint32_t Offset, uint32_t Value) { mCtl.MmioWrite(Offset, 4, Value); }
  uint32_t Read(uint32_t Offset, unsigned Width = 4) { return static_cast<uint32_t>(mCtl.MmioRead(Offset, Width)); }
  // Configures a disabled controller and enables it, waiting for the enable status.
  void Program(uint32_t Control = kFastMaster7Bit, uint32_t Target = 0x66) {
    // The controller ignores and reports configuration writes while it is enabled. Program
    // therefore needs a disabled controller and must write all of this before the enable.
    Write(I2cHostController::kFastHighCount, kFastHigh);
    Write(I2cHostController::kFastLowCount, kFastLow);
    Write(I2cHostController::kStdHighCount, kStdHigh);
    Write(I2cHostController::kStdLowCount, kStdLow);
    Write(I2cHostController::kControl, Control);
    Write(I2cHostController::kTargetAddress, Target);
    SetEnable(1);
  }
  // Writes the enable register and lets the enable status follow; returns the time that took in us.
  double SetEnable(uint32_t Value) {
    uint64_t start = mClock.mNow;
    Write(I2cHostController::kEnable, Value);
    // Polls in 0.1 us steps, so the returned time is a multiple of 0.1 us. The loop never ends if
    // the status never reaches Value.
    while (Read(I2cHostController::kEnableStatus) != Value) {
      mClock.AdvanceUs(0.1);
    }
    return (mClock.mNow - start) / 1000.0;
  }
  bool MasterActive() { return (Read(I2cHostController::kStatus) & I2cHostController::kStatusMasterActivity) != 0; }

  // These are declared before mCtl, so the clock and bus exist before mCtl is built from them and
  // are destroyed after it.
  ManualClock mClock;
  model::I2cBus mBus;
  model::I2cRecordingTarget mTarget;
  I2cHostController mCtl{mClock, mBus};
};

TEST_F(ControllerTest, BytesLeaveAtFastSpeedWithMasterActivityUntilTheStop) {
  Program();
  // The byte sits in bits 0-7 of the word. As the framings show, 0x200 ends the word with a stop,
  // and 0x400 makes a word inside an open transfer begin with a repeated start.
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
  // The first word is on the wire (address, then 0xED); the second waits in the FIFO.
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 1u);
  EXPECT_TRUE(MasterActive());
  mClock.AdvanceUs(44.9);  // address + first byte = 18 clocks at 400 kHz = 45 us
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 1u);
  // At 45.1 us the first byte's acknowledge has been clocked, which happens at 45 us. Only then
  // does the second word leave the FIFO.
  mClock.AdvanceUs(0.2);
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 0u);
  EXPECT_TRUE(MasterActive());
  mClock.AdvanceUs(22.3);  // 67.4 us: the last byte's acknowledge is not yet clocked
  EXPECT_TRUE(MasterActive());
  EXPECT_FALSE(mTarget.Transfers().back().Stopped);
  // At 67.6 us the clock has passed 27 clocks (67.5 us), the end of F0's acknowledge, and the stop
  // ends master activity.
  mClock.AdvanceUs(0.2);
  EXPECT_FALSE(MasterActive());
  ASSERT_EQ(mTarget.Transfers().size(), 1u);
  // Both words form one transfer with a single start, and the stop comes from bit 9 of the second
  // word.
  EXPECT_EQ(mTarget.Transfers()[0].Framing, "S W ED F0 P");
  EXPECT_TRUE(mCtl.Faults().empty());
}

TEST_F(ControllerTest, StandardSpeedIsFourTimesSlower) {
  Program(kStandardMaster7Bit);
  Write(I2cHostController::kDataCommand, 0x6ED);
  // 18 clocks at 10 us each end at 180 us, so 179 us is still inside the transfer and 181 us is
  // past it.
  mClock.AdvanceUs(179);
  EXPECT_TRUE(MasterActive());
  mClock.AdvanceUs(2);
  EXPECT_FALSE(MasterActive());
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W ED P");
}

TEST_F(ControllerTest, WithoutStopTheBusIsHeldAndTheNextWordContinuesTheTransfer) {
  Program();
  // This word has no stop bit, so the controller keeps the bus and stays enabled for as long as
  // the FIFO stays empty.
  Write(I2cHostController::kDataCommand, 0x4ED);
  mClock.AdvanceUs(500);
  EXPECT_TRUE(MasterActive());
  EXPECT_EQ(Read(I2cHostController::kEnableStatus), 1u);
  // The word joins the open transfer with no new start. Its 9 clocks take 22.5 us, and its stop
  // bit ends the transfer.
  Write(I2cHostController::kDataCommand, 0x20F);
  mClock.AdvanceUs(22.5);
  EXPECT_FALSE(MasterActive());
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W ED 0F P");
  // A restart word inside a transfer repeats the start and the address.
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x401);
  Write(I2cHostController::kDataCommand, 0x202);
  mClock.AdvanceUs(200);
  // No register is read after the clock step, so Sync is called before the target's record is
  // checked.
  mCtl.Sync();
  // The earlier transfer was stopped, so the first word opens a new one and its 0x400 bit yields a
  // plain S. Only the second word's 0x400 bit shows as Sr.
  EXPECT_EQ(mTarget.Transfers().at(1).Framing, "S W ED Sr W 01 02 P");
}

TEST_F(ControllerTest, AddressNakAbortsFlushesAndDiscardsUntilCleared) {
  mTarget.SetAddressAck(false);
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
  // Nothing has reached the wire before the clock moves, so no abort is raised yet.
  EXPECT_EQ(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort, 0u);
  // 22.5 us is 9 clocks at 2.5 us: the address byte and its acknowledge bit.
  mClock.AdvanceUs(22.5);
  EXPECT_NE(Read(I2cHostController::kRawInterruptStatus, 2) & I2cHostController::kIntTxAbort, 0u);
  EXPECT_EQ(Read(I2cHostController::kTxAbortSource), I2cHostController::kAbortAddressNak);
  // The abort flushes the FIFO, so 0x2F0 never goes out, but the target still gets a stop, which
  // gives "S W! P".
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 0u);
  EXPECT_FALSE(MasterActive());
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W! P");

  // While the abort is pending, every data word is discarded and reported as a fault.
  Write(I2cHostController::kDataCommand, 0x6AA);
  EXPECT_EQ(mCtl.Faults().size(), 1u);
  // Reading the clear register returns 1 and ends the pending abort, as the next status read
  // shows.
  EXPECT_EQ(Read(I2cHostController::kClearTxAbort, 2), 1u);
  EXPECT_EQ(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort, 0u);
  mTarget.SetAddressAck(true);
  Write(I2cHostController::kDataCommand, 0x6AA);
  mClock.AdvanceUs(50);
  mCtl.Sync();
  EXPECT_EQ(mTarget.Transfers().size(), 2u);
  EXPECT_EQ(mTarget.Transfers().at(1).Framing, "S W AA P");
}

TEST_F(ControllerTest, DataNakAbortsAfterTheByte) {
  // The target refuses data byte index 1, which is F0.
  mTarget.SetNakByteAt(1);
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
  // F0's acknowledge ends at 27 clocks, 67.5 us, and the abort appears only once that bit is
  // clocked.
  mClock.AdvanceUs(67.4);
  EXPECT_EQ(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort, 0u);
  mClock.AdvanceUs(0.2);
  EXPECT_NE(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort, 0u);
  EXPECT_EQ(Read(I2cHostController::kTxAbortSource), I2cHostController::kAbortDataNak);
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W ED F0! P");
}

TEST_F(ControllerTest, WhatTheHardwareIgnoresIsIgnoredAndReported) {
  Write(I2cHostController::kDataCommand, 0x2AA);  // disabled: discarded
  Program();
  Write(I2cHostController::kFastHighCount, 1);  // enabled: ignored
  // Peek shows the stored count without a bus access and adds no fault.
  EXPECT_EQ(mCtl.Peek(I2cHostController::kFastHighCount), kFastHigh);
  mCtl.MmioWrite(I2cHostController::kControl, 2, 0x65);  // not a 32-bit write
  mCtl.MmioRead(0x200, 4);                                // no register there
  // The four faults are the word written while disabled, the count written while enabled, the
  // 16-bit write and the read at 0x200.
  EXPECT_EQ(mCtl.Faults().size(), 4u);
  mClock.AdvanceUs(100);
  // The only word arrived while the controller was disabled, so nothing reached a target.
  EXPECT_TRUE(mTarget.Transfers().empty());

  // No dynamic target update: the target address is configuration too. Writing the value it holds is
  // harmless and not reported; another value is ignored and reported, and the transfer goes to 0x66.
  Write(I2cHostController::kTargetAddress, 0x66);
  EXPECT_EQ(mCtl.Faults().size(), 4u);
  Write(I2cHostController::kTargetAddress, 0x20);
  EXPECT_EQ(mCtl.Faults().size(), 5u);
  EXPECT_EQ(mCtl.Peek(I2cHostController::kTargetAddress), 0x66u);
  Write(I2cHostController::kDataCommand, 0x2AB);
  mClock.AdvanceUs(50);
  mCtl.Sync();
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W AB P");

  // Reset control value (10-bit addressing): the transfer does not start.
  mTarget.Clear();
  I2cHostController fresh(mClock, mBus);
  // With no latency the enable holds at once. The reset control value still keeps the word off the
  // wire, and a single fault is reported.
  fresh.SetEnableLatencyNs(0, 0);
  fresh.MmioWrite(I2cHostController::kEnable, 4, 1);
  fresh.MmioWrite(I2cHostController::kDataCommand, 4, 0x6AA);
  mClock.AdvanceUs(100);
  EXPECT_TRUE(mTarget.Transfers().empty());
  EXPECT_EQ(fresh.Faults().size(), 1u);
}

TEST_F(ControllerTest, TargetRegisterBitsBeyondTheAddressChangeWhatTheWireCarries) {
  // Targets at the general-call address and at the first byte of a 10-bit address see what reaches them.
  model::I2cRecordingTarget generalCall, tenBitFirst;
  mBus.Attach(0x00, &generalCall);
  mBus.Attach(0x78, &tenBitFirst);
  struct Case {
    const char *Name;
    uint32_t Target;
    uint32_t Stored;           // as the register reads back
    const char *AtTarget;      // framing at 0x66 ("" = nothing)
    const char *AtGeneralCall;
    const char *AtTenBit;
    uint32_t AbortSource;
    double WireUs;             // start to stop, at 2.5 us per clock
  };
  // Only bits 0-12 are kept: 0xFFFFE066 & 0x1FFF = 0x66. Each wire time is clocks × 2.5 us. 45 us
  // covers the address and one byte (18 clocks). 67.5 us adds one more 9-clock byte: the START
  // byte, or the 10-bit address's second byte, which the target at 0x78 records as data.
  const Case cases[] = {
      {"7-bit", 0x66, 0x66, "S W ED P", "", "", 0, 45},
      {"bit 10 alone is ignored", 0x466, 0x466, "S W ED P", "", "", 0, 45},
      {"general call", 0x866, 0x866, "", "S W ED P", "", 0, 45},
      {"START byte first", 0xC66, 0xC66, "S W ED P", "", "", 0, 67.5},
      {"10-bit address", 0x1066, 0x1066, "", "", "S W 66 ED P", 0, 67.5},
      {"bits above 12 read 0", 0xFFFFE066, 0x66, "S W ED P", "", "", 0, 45},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    mTarget.Clear();
    generalCall.Clear();
    tenBitFirst.Clear();
    // Program needs a disabled controller. The first case starts disabled, and each later case
    // follows an enabled run.
    if (Read(I2cHostController::kEnableStatus) != 0) {
      SetEnable(0);
    }
    Program(kFastMaster7Bit, c.Target);
    EXPECT_EQ(mCtl.Peek(I2cHostController::kTargetAddress), c.Stored);
    uint64_t start = mClock.mNow;
    Write(I2cHostController::kDataCommand, 0x2ED);
    // Polling in 0.1 us steps can overshoot the real end by up to 0.1 us, which is well inside the
    // 0.5 us tolerance.
    while (MasterActive()) {
      mClock.AdvanceUs(0.1);
    }
    EXPECT_NEAR((mClock.mNow - start) / 1000.0, c.WireUs, 0.5);
    // An empty string stands for a target that saw no transfer, matching the "" entries in the
    // table.
    auto framing = [](const model::I2cRecordingTarget &T) {
      return T.Transfers().empty() ? std::string() : T.Transfers().at(0).Framing;
    };
    EXPECT_EQ(framing(mTarget), c.AtTarget);
    EXPECT_EQ(framing(generalCall), c.AtGeneralCall);
    EXPECT_EQ(framing(tenBitFirst), c.AtTenBit);
  }
  // Nobody at the general-call address, or at the 10-bit address: an abort that says which.
  mBus.Detach(0x00);
  mBus.Detach(0x78);
  mTarget.Clear();
  for (auto [target, source] : {std::pair<uint32_t, uint32_t>{0x866, I2cHostController::kAbortGeneralCallNak},
                                {0x1066, I2cHostController::kAbort10BitFirstNak}}) {
    // The previous pass left the controller enabled, and Program needs it disabled.
    SetEnable(0);
    Program(kFastMaster7Bit, target);
    Write(I2cHostController::kDataCommand, 0x2ED);
    mClock.AdvanceUs(100);
    EXPECT_EQ(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort,
              I2cHostController::kIntTxAbort);
    EXPECT_EQ(Read(I2cHostController::kTxAbortSource), source);
    // A pending abort survives reprogramming and would discard the next pass's word, so it is
    // cleared here by the read.
    Read(I2cHostController::kClearTxAbort);
  }
  // 0x66 never sees anything, because the general call is aimed at 0x00 and the 10-bit address
  // fails at its first byte.
  EXPECT_TRUE(mTarget.Transfers().empty());
  // These aborts are wire outcomes, not faults, so none is reported.
  EXPECT_TRUE(mCtl.Faults().empty());
}

TEST_F(ControllerTest, ComponentTypeIdentifiesTheControllerAndIsReadOnly) {
  EXPECT_EQ(Read(I2cHostController::kComponentType), 0x44570140u);
  Write(I2cHostController::kComponentType, 0);
  EXPECT_EQ(Read(I2cHostController::kComponentType), 0x44570140u);
  // A 16-bit read at offset 2 returns the upper half of the 32-bit value.
  EXPECT_EQ(Read(I2cHostController::kComponentType + 2, 2), 0x4457u);
  EXPECT_EQ(mCtl.Faults().size(), 1u);  // the write
}

TEST_F(ControllerTest, FullFifoOverflowsAndAStretchedClockStopsTheWire) {
  Program();
  // Holding SCL stalls the word already on the wire, so nothing leaves the FIFO.
  mCtl.HoldClockLine(true);
  // One word goes to the wire at once (and stays there); 64 fill the FIFO; the last one is lost.
  for (unsigned i = 0; i < I2cHostController::kResetTxFifoDepth + 2; i++) {
    Write(I2cHostController::kDataCommand, i);
  }
  EXPECT_EQ(Read(I2cHostController::kTxLevel), I2cHostController::kResetTxFifoDepth);
  EXPECT_EQ(Read(I2cHostController::kStatus) & I2cHostController::kStatusTxNotFull, 0u);
  mClock.AdvanceUs(10000);
  EXPECT_EQ(Read(I2cHostController::kTxLevel), I2cHostController::kResetTxFifoDepth);
  // The lost word is the single fault, and it also sets the overflow interrupt.
  EXPECT_EQ(mCtl.Faults().size(), 1u);
  EXPECT_NE(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxOverflow, 0u);
  mCtl.HoldClockLine(false);
  mClock.AdvanceUs(45);  // the held address phase ends, then the first byte; the next word goes out
  // Exactly one word has left the FIFO: the one that follows the released first word.
  EXPECT_EQ(Read(I2cHostController::kTxLevel), I2cHostController::kResetTxFifoDepth - 1);
}

TEST_F(ControllerTest, DisableDuringAByteFinishesItThenStops) {
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
  mClock.AdvanceUs(30);  // inside the first data byte
  // With zero disable latency, any delay in the status comes only from finishing the byte.
  mCtl.SetEnableLatencyNs(0, 0);
  Write(I2cHostController::kEnable, 0);
  EXPECT_EQ(Read(I2cHostController::kEnableStatus), 1u);
  // Disabling flushes the FIFO at once, so 0x2F0 never goes out.
  EXPECT_EQ(Read(I2cHostController::kTxLevel), 0u);
  // ED ends at 18 clocks, 45 us, so the controller is still enabled at 44.9 us and disabled at
  // 45.1 us. A stop takes the place of F0.
  mClock.AdvanceUs(14.9);
  EXPECT_EQ(Read(I2cHostController::kEnableStatus), 1u);
  mClock.AdvanceUs(0.2);
  EXPECT_EQ(Read(I2cHostController::kEnableStatus), 0u);
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W ED P");
  // Configuration may be written again once disabled.
  Write(I2cHostController::kFastHighCount, 80);
  EXPECT_EQ(mCtl.Peek(I2cHostController::kFastHighCount), 80u);
  EXPECT_TRUE(mCtl.Faults().empty());
}

TEST_F(ControllerTest, EnableStatusFollowsTheEnableRegisterAfterItsLatency) {
  struct Case {
    const char *Name;
    uint64_t EnableNs, DisableNs;
  };
  // Each case runs on a controller of its own, sharing the fixture's clock and bus.
  for (const Case &c : {Case{"reset latencies", I2cHostController::kResetEnableLatencyNs,
                             I2cHostController::kResetDisableLatencyNs},
                        Case{"slow", 40000, 120000}, Case{"instant", 0, 0}}) {
    SCOPED_TRACE(c.Name);
    I2cHostController ctl(mClock, mBus);
    ctl.SetEnableLatencyNs(c.EnableNs, c.DisableNs);
    ctl.MmioWrite(I2cHostController::kControl, 4, kFastMaster7Bit);
    ctl.MmioWrite(I2cHostController::kTargetAddress, 4, 0x66);
    uint64_t start = mClock.mNow;
    ctl.MmioWrite(I2cHostController::kEnable, 4, 1);
    // The enable register reads back the written value at once; only the enable status lags behind
    // it.
    EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnable, 4), 1u);
    // This block is skipped for zero latency, where start + EnableNs - 1 would lie before start.
    if (c.EnableNs > 0) {
      // Not enabled yet: a word is discarded, a configuration write ignored.
      EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnableStatus, 4), 0u);
      ctl.MmioWrite(I2cHostController::kDataCommand, 4, 0x2AA);
      ctl.MmioWrite(I2cHostController::kTargetAddress, 4, 0x20);
      // The discarded word and the ignored target write make two faults.
      EXPECT_EQ(ctl.Faults().size(), 2u);
      EXPECT_EQ(ctl.Peek(I2cHostController::kTargetAddress), 0x66u);
      // One nanosecond before the latency ends the status is still 0, and at the exact end it
      // reads 1.
      mClock.mNow = start + c.EnableNs - 1;
      EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnableStatus, 4), 0u);
    }
    mClock.mNow = start + c.EnableNs;
    EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnableStatus, 4), 1u);

    start = mClock.mNow;
    ctl.MmioWrite(I2cHostController::kEnable, 4, 0);
    EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnable, 4), 0u);
    if (c.DisableNs > 0) {
      // Still enabled: configuration writes are ignored.
      EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnableStatus, 4), 1u);
      // This ignored write is the third fault in the cases with latency.
      ctl.MmioWrite(I2cHostController::kTargetAddress, 4, 0x21);
      EXPECT_EQ(ctl.Peek(I2cHostController::kTargetAddress), 0x66u);
      mClock.mNow = start + c.DisableNs - 1;
      EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnableStatus, 4), 1u);
    }
    mClock.mNow = start + c.DisableNs;
    EXPECT_EQ(ctl.MmioRead(I2cHostController::kEnableStatus, 4), 0u);
    ctl.MmioWrite(I2cHostController::kTargetAddress, 4, 0x22);
    EXPECT_EQ(ctl.Peek(I2cHostController::kTargetAddress), 0x22u);
    // Every case has both latencies zero or both nonzero, so EnableNs alone decides whether 3
    // faults are expected or none.
    EXPECT_EQ(ctl.Faults().size(), c.EnableNs > 0 ? 3u : 0u);
  }
  EXPECT_TRUE(mTarget.Transfers().empty());
}

TEST_F(ControllerTest, WireSpeedFollowsSpeedModeCountsAndInputClock) {
  struct Case {
    const char *Name;
    uint32_t Control;
    uint32_t High, Low;  // of the selected mode
    uint64_t InputHz;
    uint64_t PeriodNs;
  };
  // The expected periods equal high + low + 8 input clocks. For example, (92 + 150 + 8) × 10 ns =
  // 2500 ns, and (532 + 626 + 8) / 133 MHz ≈ 8767 ns.
  const Case cases[] = {
      {"fast 400 kHz", kFastMaster7Bit, kFastHigh, kFastLow, 100000000, 2500},
      {"standard 100 kHz", kStandardMaster7Bit, kStdHigh, kStdLow, 100000000, 10000},
      {"fast, slower input clock", kFastMaster7Bit, kFastHigh, kFastLow, 50000000, 5000},
      {"fast, other counts", kFastMaster7Bit, 80, 173, 100000000, 2610},
      {"standard, other counts", kStandardMaster7Bit, 532, 626, 133000000, 8767},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    I2cHostController ctl(mClock, mBus);
    ctl.SetInputClockHz(c.InputHz);
    ctl.SetEnableLatencyNs(0, 0);
    // Only the counts of the mode that the control value selects are written; the other mode keeps
    // its reset counts.
    bool fast = c.Control == kFastMaster7Bit;
    ctl.MmioWrite(fast ? I2cHostController::kFastHighCount : I2cHostController::kStdHighCount, 4, c.High);
    ctl.MmioWrite(fast ? I2cHostController::kFastLowCount : I2cHostController::kStdLowCount, 4, c.Low);
    ctl.MmioWrite(I2cHostController::kControl, 4, c.Control);
    ctl.MmioWrite(I2cHostController::kTargetAddress, 4, 0x66);
    ctl.MmioWrite(I2cHostController::kEnable, 4, 1);
    EXPECT_EQ(ctl.SclPeriodNs(), c.PeriodNs);
    // Address and one byte with their acknowledge bits: 18 clocks to the stop.
    uint64_t start = mClock.mNow;
    ctl.MmioWrite(I2cHostController::kDataCommand, 4, 0x6ED);
    // The transfer lasts 18 periods, 46980 ns for 2610 ns. Master activity ends exactly there and
    // not a nanosecond earlier.
    mClock.mNow = start + 18 * c.PeriodNs - 1;
    EXPECT_TRUE(ctl.MasterActive());
    mClock.mNow = start + 18 * c.PeriodNs;
    EXPECT_FALSE(ctl.MasterActive());
    EXPECT_TRUE(ctl.Faults().empty());
    // All of these controllers share mTarget, so its record is cleared after each case.
    mTarget.Clear();
  }
}

TEST_F(ControllerTest, FifoDepthIsSettableAndNotFullDiffersFromEmpty) {
  mCtl.SetTxFifoDepth(4);
  Program();
  mCtl.HoldClockLine(true);
  const uint32_t notFull = I2cHostController::kStatusTxNotFull;
  const uint32_t empty = I2cHostController::kStatusTxEmpty;
  // With the FIFO empty, both the not-full and empty bits are set.
  EXPECT_EQ(Read(I2cHostController::kStatus) & (notFull | empty), notFull | empty);
  Write(I2cHostController::kDataCommand, 0x4ED);  // to the wire at once
  // (level after the write, status bits)
  const std::pair<uint32_t, uint32_t> steps[] = {{1, notFull}, {2, notFull}, {3, notFull}, {4, 0}};
  for (const auto &step : steps) {
    Write(I2cHostController::kDataCommand, 0x001);
    EXPECT_EQ(Read(I2cHostController::kTxLevel), step.first);
    EXPECT_EQ(Read(I2cHostController::kStatus) & (notFull | empty), step.second);
  }
  Write(I2cHostController::kDataCommand, 0x001);
  EXPECT_EQ(mCtl.Faults().size(), 1u);  // the fifth word overflowed
  mCtl.HoldClockLine(false);
  mClock.AdvanceUs(1000);
  // Once the clock is released, the stored words drain in far less than 1000 us and both bits
  // return.
  EXPECT_EQ(Read(I2cHostController::kStatus) & (notFull | empty), notFull | empty);
}

TEST_F(ControllerTest, AbortStaysPendingAcrossDisableAndReprogramming) {
  mTarget.SetAddressAck(false);
  Program();
  Write(I2cHostController::kDataCommand, 0x6ED);
  mClock.AdvanceUs(50);
  ASSERT_NE(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort, 0u);
  mTarget.SetAddressAck(true);
  // Neither disabling nor reprogramming clears the pending abort.
  SetEnable(0);
  Program();
  EXPECT_NE(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort, 0u);
  Write(I2cHostController::kDataCommand, 0x6AA);  // discarded
  mClock.AdvanceUs(50);
  // There is still only the first, refused transfer, and the discarded word is the single fault.
  EXPECT_EQ(mTarget.Transfers().size(), 1u);
  EXPECT_EQ(mCtl.Faults().size(), 1u);
  // Only the read of the clear register ends the abort, after which the word goes out as a second
  // transfer.
  Read(I2cHostController::kClearTxAbort);
  Write(I2cHostController::kDataCommand, 0x6AA);
  mClock.AdvanceUs(50);
  mCtl.Sync();
  EXPECT_EQ(mTarget.Transfers().at(1).Framing, "S W AA P");
}

}  // namespace
