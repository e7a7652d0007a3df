// The controller model against a hand-driven clock: wire timing, FIFO and master activity, framing seen
// by the target, aborts and what the hardware ignores.
#include <gtest/gtest.h>

#include "i2c_host/I2cHostController.h"
#include "i2c_host/I2cRecordingTarget.h"

namespace {

using model::I2cHostController;

class ManualClock : public model::Clock {
 public:
  uint64_t NowNs() const override { return mNow; }
  void AdvanceUs(double Us) { mNow += static_cast<uint64_t>(Us * 1000); }
  uint64_t mNow = 0;
};

constexpr uint32_t kFastMaster7Bit = 0x65;

class ControllerTest : public testing::Test {
 protected:
  void SetUp() override { mBus.Attach(0x66, &mTarget); }

  void Write(uint32_t Offset, uint32_t Value) { mCtl.MmioWrite(Offset, 4, Value); }
  uint32_t Read(uint32_t Offset, unsigned Width = 4) { return static_cast<uint32_t>(mCtl.MmioRead(Offset, Width)); }
  void Program(uint32_t Control = kFastMaster7Bit) {
    Write(I2cHostController::kControl, Control);
    Write(I2cHostController::kTargetAddress, 0x66);
    Write(I2cHostController::kEnable, 1);
  }
  bool MasterActive() { return (Read(I2cHostController::kStatus) & I2cHostController::kStatusMasterActivity) != 0; }

  ManualClock mClock;
  model::I2cBus mBus;
  model::I2cRecordingTarget mTarget;
  I2cHostController mCtl{mClock, mBus};
};

TEST_F(ControllerTest, BytesLeaveAtFastSpeedWithMasterActivityUntilTheStop) {
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
  // The first word is on the wire (address, then 0xED); the second waits in the FIFO.
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 1u);
  EXPECT_TRUE(MasterActive());
  mClock.AdvanceUs(44.9);  // address + first byte = 18 clocks at 400 kHz = 45 us
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 1u);
  mClock.AdvanceUs(0.2);
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 0u);
  EXPECT_TRUE(MasterActive());
  mClock.AdvanceUs(22.3);  // 67.4 us: the last byte's acknowledge is not yet clocked
  EXPECT_TRUE(MasterActive());
  EXPECT_FALSE(mTarget.Transfers().back().Stopped);
  mClock.AdvanceUs(0.2);
  EXPECT_FALSE(MasterActive());
  ASSERT_EQ(mTarget.Transfers().size(), 1u);
  EXPECT_EQ(mTarget.Transfers()[0].Framing, "S W ED F0 P");
  EXPECT_TRUE(mCtl.Faults().empty());
}

TEST_F(ControllerTest, StandardSpeedIsFourTimesSlower) {
  Program(0x63);
  Write(I2cHostController::kDataCommand, 0x6ED);
  mClock.AdvanceUs(179);
  EXPECT_TRUE(MasterActive());
  mClock.AdvanceUs(2);
  EXPECT_FALSE(MasterActive());
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W ED P");
}

TEST_F(ControllerTest, WithoutStopTheBusIsHeldAndTheNextWordContinuesTheTransfer) {
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  mClock.AdvanceUs(500);
  EXPECT_TRUE(MasterActive());
  EXPECT_EQ(Read(I2cHostController::kEnableStatus), 1u);
  Write(I2cHostController::kDataCommand, 0x20F);
  mClock.AdvanceUs(22.5);
  EXPECT_FALSE(MasterActive());
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W ED 0F P");
  // A restart word inside a transfer repeats the start and the address.
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x401);
  Write(I2cHostController::kDataCommand, 0x202);
  mClock.AdvanceUs(200);
  mCtl.Sync();
  EXPECT_EQ(mTarget.Transfers().at(1).Framing, "S W ED Sr W 01 02 P");
}

TEST_F(ControllerTest, AddressNakAbortsFlushesAndDiscardsUntilCleared) {
  mTarget.SetAddressAck(false);
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
  EXPECT_EQ(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxAbort, 0u);
  mClock.AdvanceUs(22.5);
  EXPECT_NE(Read(I2cHostController::kRawInterruptStatus, 2) & I2cHostController::kIntTxAbort, 0u);
  EXPECT_EQ(Read(I2cHostController::kTxAbortSource), I2cHostController::kAbortAddressNak);
  EXPECT_EQ(Read(I2cHostController::kTxLevel, 2), 0u);
  EXPECT_FALSE(MasterActive());
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W! P");

  Write(I2cHostController::kDataCommand, 0x6AA);
  EXPECT_EQ(mCtl.Faults().size(), 1u);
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
  mTarget.SetNakByteAt(1);
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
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
  EXPECT_EQ(mCtl.Peek(I2cHostController::kFastHighCount), 0x3Cu);
  mCtl.MmioWrite(I2cHostController::kControl, 2, 0x65);  // not a 32-bit write
  mCtl.MmioRead(0x200, 4);                                // no register there
  EXPECT_EQ(mCtl.Faults().size(), 4u);
  mClock.AdvanceUs(100);
  EXPECT_TRUE(mTarget.Transfers().empty());

  // Reset control value (10-bit addressing): the transfer does not start.
  I2cHostController fresh(mClock, mBus);
  fresh.MmioWrite(I2cHostController::kEnable, 4, 1);
  fresh.MmioWrite(I2cHostController::kDataCommand, 4, 0x6AA);
  mClock.AdvanceUs(100);
  EXPECT_TRUE(mTarget.Transfers().empty());
  EXPECT_EQ(fresh.Faults().size(), 1u);
}

TEST_F(ControllerTest, FullFifoOverflowsAndAStretchedClockStopsTheWire) {
  Program();
  mCtl.HoldClockLine(true);
  // One word goes to the wire at once (and stays there); 64 fill the FIFO; the last one is lost.
  for (unsigned i = 0; i < I2cHostController::kTxFifoDepth + 2; i++) {
    Write(I2cHostController::kDataCommand, i);
  }
  EXPECT_EQ(Read(I2cHostController::kTxLevel), I2cHostController::kTxFifoDepth);
  EXPECT_EQ(Read(I2cHostController::kStatus) & I2cHostController::kStatusTxNotFull, 0u);
  mClock.AdvanceUs(10000);
  EXPECT_EQ(Read(I2cHostController::kTxLevel), I2cHostController::kTxFifoDepth);
  EXPECT_EQ(mCtl.Faults().size(), 1u);
  EXPECT_NE(Read(I2cHostController::kRawInterruptStatus) & I2cHostController::kIntTxOverflow, 0u);
  mCtl.HoldClockLine(false);
  mClock.AdvanceUs(45);  // the held address phase ends, then the first byte; the next word goes out
  EXPECT_EQ(Read(I2cHostController::kTxLevel), I2cHostController::kTxFifoDepth - 1);
}

TEST_F(ControllerTest, DisableDuringAByteFinishesItThenStops) {
  Program();
  Write(I2cHostController::kDataCommand, 0x4ED);
  Write(I2cHostController::kDataCommand, 0x2F0);
  mClock.AdvanceUs(30);  // inside the first data byte
  Write(I2cHostController::kEnable, 0);
  EXPECT_EQ(Read(I2cHostController::kEnableStatus), 1u);
  EXPECT_EQ(Read(I2cHostController::kTxLevel), 0u);
  mClock.AdvanceUs(15);
  EXPECT_EQ(Read(I2cHostController::kEnableStatus), 0u);
  EXPECT_EQ(mTarget.Transfers().at(0).Framing, "S W ED P");
  // Configuration may be written again once disabled.
  Write(I2cHostController::kFastHighCount, 80);
  EXPECT_EQ(mCtl.Peek(I2cHostController::kFastHighCount), 80u);
  EXPECT_TRUE(mCtl.Faults().empty());
}

}  // namespace
