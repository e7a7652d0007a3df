// Sending bytes: transmit aborts before a byte is queued, while it drains and before the transfer of a last
// byte ends, and the bounds of the room check and of the drain.
#include "SmmFixture.h"
#include "vp/Io.h"
#include "vp/Smm.h"

namespace smm_test {
namespace {

// In front of the controller's register window: at the first status read that finds a word with a stop on
// the wire (FIFO empty, master active), either the read takes long enough for the transfer to end, or a target
// starts holding the clock for good.
class LastByteMoment : public model::MmioDevice {
 public:
  enum class Act { SlowStatusRead, HoldClock };
  LastByteMoment(vp::Platform &Platform, model::I2cHostController &Controller, Act What)
      : mPlatform(Platform), mController(Controller), mWhat(What) {}

  uint64_t MmioRead(uint64_t Offset, unsigned Width) override {
    if (mStopQueued && !mDone && Offset == model::I2cHostController::kStatus &&
        mController.Peek(model::I2cHostController::kTxLevel) == 0 && mController.MasterActive()) {
      mDone = true;
      if (mWhat == Act::SlowStatusRead) {
        mPlatform.AdvanceClock(100000);
      } else {
        mController.HoldClockLine(true);
      }
    }
    return mController.MmioRead(Offset, Width);
  }
  void MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) override {
    mStopQueued |= Offset == model::I2cHostController::kDataCommand && (Value & model::I2cHostController::kCmdStop) != 0;
    mController.MmioWrite(Offset, Width, Value);
  }
  bool Done() const { return mDone; }

 private:
  vp::Platform &mPlatform;
  model::I2cHostController &mController;
  Act mWhat;
  bool mStopQueued = false;  // a word with a stop was written
  bool mDone = false;
};

class TransferTest : public SwSmiI2cTest {
 protected:
  void SetUp() override {
    SwSmiI2cTest::SetUp();
    SetHidden(kDefaultBar0);
    PublishNvs();
    Load();
    ASSERT_EQ(Smi(0x08), EFI_SUCCESS);  // the controller is ready from here on
    ClearLogs();
  }
  EFI_STATUS Send(uint8_t Data) {
    EFI_STATUS status = I2cSendCommand(&Data);
    LetWireFinish();
    return status;
  }
  bool AbortPending() { return (mRig->Controller.Peek(0x34) & 0x40) != 0; }
};

TEST_F(TransferTest, AbortWhileTheSecondByteDrainsFailsTheCommandAndIsCleared) {
  // Not acknowledged: the address (the abort comes while 0xF0 waits in the FIFO), or the first byte.
  struct Case {
    const char *Name;
    bool AddressAck;
    int NakByte;
    const char *Framing;
  };
  for (const Case &c : {Case{"address", false, -1, "S W! P"}, Case{"first byte", true, 0, "S W ED! P"}}) {
    SCOPED_TRACE(c.Name);
    ClearLogs();
    mRig->Target.SetAddressAck(c.AddressAck);
    mRig->Target.SetNakByteAt(c.NakByte);
    EXPECT_EQ(Send(0xF0), EFI_DEVICE_ERROR);
    EXPECT_EQ(Framings(), std::vector<std::string>{c.Framing});
    EXPECT_EQ(mRig->Controller.DataCommands(), (std::vector<uint32_t>{0x4ED, 0x2F0}));
    EXPECT_FALSE(AbortPending());
    // The clear was a 16-bit read of 0x54 during the drain.
    bool cleared16 = false;
    for (const auto &access : mRig->Controller.Accesses()) {
      cleared16 |= !access.Write && access.Offset == 0x54 && access.Width == 2;
    }
    EXPECT_TRUE(cleared16);
  }
  mRig->Target.SetAddressAck(true);
  mRig->Target.SetNakByteAt(-1);
  ClearLogs();
  EXPECT_EQ(Send(0x0F), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
  ExpectNoControllerFaults();
}

TEST_F(TransferTest, ALastByteReturnsOnlyWithTheOutcomeOfItsTransfer) {
  // A byte with a stop returns once its transfer has ended: the target's refusal of that byte is the
  // command's error (through the handler the SMI is still handled), and nothing is left pending for the
  // next command, which goes out whole.
  struct Case {
    const char *Name;
    int NakByte;
    bool Handler;      // raised as software SMI 7 instead of calling I2cSendCommand
    bool SingleByte;   // I2cWriteByte(0xF0, Restart, Stop) alone
    EFI_STATUS Expected;
    const char *Framing;
  };
  const Case cases[] = {
      {"acknowledged", -1, false, false, EFI_SUCCESS, "S W ED F0 P"},
      {"data byte refused", 1, false, false, EFI_DEVICE_ERROR, "S W ED F0! P"},
      {"data byte refused, through the handler", 1, true, false, EFI_SUCCESS, "S W ED F0! P"},
      {"single byte refused", 0, false, true, EFI_DEVICE_ERROR, "S W F0! P"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ClearLogs();
    mRig->Target.SetNakByteAt(c.NakByte);
    uint8_t data = 0xF0;
    EFI_STATUS status = c.Handler      ? Vp().Smm().RaiseSwSmi(kSwSmiValue, 0x07)
                        : c.SingleByte ? I2cWriteByte(&data, TRUE, TRUE)
                                       : I2cSendCommand(&data);
    EXPECT_EQ(status, c.Expected);
    // Read before the wire is let go on: the transfer has ended with its stop.
    EXPECT_FALSE(mRig->Controller.MasterActive());
    EXPECT_FALSE(AbortPending());
    mRig->Controller.Sync();
    EXPECT_EQ(Framings(), std::vector<std::string>{c.Framing});

    mRig->Target.SetNakByteAt(-1);
    ClearLogs();
    EXPECT_EQ(Send(0x0F), EFI_SUCCESS);
    EXPECT_EQ(mRig->Controller.DataCommands(), (std::vector<uint32_t>{0x4ED, 0x20F}));
    EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
  }
  ExpectNoControllerFaults();
}

TEST_F(TransferTest, AbortLeftByAnEarlierTransferIsDroppedAndTheCommandGoesOutWhole) {
  // Another agent's transfer is refused and it leaves the abort pending.
  auto leaveAbort = [this] {
    mRig->Target.SetNakByteAt(0);
    mRig->Controller.MmioWrite(0x10, 4, 0x6AA);
    LetWireFinish();
    mRig->Target.SetNakByteAt(-1);
    ASSERT_TRUE(AbortPending());
    ClearLogs();
  };

  // A single byte still fails on an abort pending before it is queued, and clears it.
  leaveAbort();
  uint8_t command = 0xED;
  EXPECT_EQ(I2cWriteByte(&command, TRUE, FALSE), EFI_DEVICE_ERROR);
  EXPECT_FALSE(AbortPending());
  EXPECT_TRUE(mRig->Controller.DataCommands().empty());
  EXPECT_EQ(Send(0x0F), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});

  // A command is one transfer: the abort belongs to the one before, so both bytes go out (not the data
  // byte alone with a stop), through the function and through the handler.
  leaveAbort();
  EXPECT_EQ(Send(0x0F), EFI_SUCCESS);
  EXPECT_EQ(mRig->Controller.DataCommands(), (std::vector<uint32_t>{0x4ED, 0x20F}));
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});

  leaveAbort();
  EXPECT_EQ(Smi(0x08), EFI_SUCCESS);
  EXPECT_EQ(mRig->Controller.DataCommands(), (std::vector<uint32_t>{0x4ED, 0x20F}));
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
  EXPECT_FALSE(AbortPending());
  ExpectNoControllerFaults();
}

TEST_F(TransferTest, DataByteIsNeverSentAloneWhenTheCommandByteFails) {
  // Each way the first byte can fail: the command reports that failure and the data byte is not queued.
  struct Case {
    const char *Name;
    EFI_STATUS Expected;
  };
  const Case cases[] = {{"no room in the FIFO", EFI_TIMEOUT}, {"abort while the command byte drains", EFI_DEVICE_ERROR},
                        {"controller switched off", EFI_NOT_READY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    ClearLogs();
    std::string name = c.Name;
    if (name == "no room in the FIFO") {
      // A one-word FIFO that another agent filled while a target holds the clock.
      mRig->Controller.SetTxFifoDepth(1);
      mRig->Controller.HoldClockLine(true);
      mRig->Controller.MmioWrite(0x10, 4, 0x6AA);
      mRig->Controller.MmioWrite(0x10, 4, 0x6AA);
      ClearLogs();
    } else if (name == "abort while the command byte drains") {
      // A one-word FIFO: the command byte waits behind a word of another agent's transfer to a target
      // that is not there; that transfer's abort flushes the command byte with it.
      mRig->Controller.SetTxFifoDepth(1);
      mRig->Controller.MmioWrite(0x10, 4, 0x6AA);
      ClearLogs();
      mRig->Target.SetNakByteAt(0);
    } else {
      SetHidden(0xFE920000);  // a move, so that the controller is located again
      SetSwitchedOff(true);
    }
    uint8_t data = 0xF0;
    EXPECT_EQ(I2cSendCommand(&data), c.Expected);
    EXPECT_EQ(mRig->Controller.DataCommands().size(), name == "abort while the command byte drains" ? 1u : 0u);
    mRig->Controller.HoldClockLine(false);
    LetWireFinish();
    for (const auto &framing : Framings()) {
      EXPECT_EQ(framing.find("F0"), std::string::npos) << framing;
    }
    // Back to a sound state for the next case.
    mRig->Controller.MmioRead(0x54, 4);
    mRig->Controller.SetTxFifoDepth(model::I2cHostController::kResetTxFifoDepth);
    mRig->Target.SetNakByteAt(-1);
    SetSwitchedOff(false);
    SetHidden(kDefaultBar0);
  }
  ClearLogs();
  EXPECT_EQ(Send(0x0F), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});
}

TEST_F(TransferTest, ARefusalThatEndsTheTransferWhileTheStatusIsReadIsStillSeen) {
  // The data byte is refused while the driver reads the status that shows the transfer over: the abort
  // is taken after that read, not only before it.
  LastByteMoment slow(Vp(), mRig->Controller, LastByteMoment::Act::SlowStatusRead);
  Vp().Io().AttachMmio(kDefaultBar0, model::I2cHostController::kWindowSize, &slow, "slow status read");
  mRig->Target.SetNakByteAt(1);
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cSendCommand(&data), EFI_DEVICE_ERROR);
  Vp().Io().Detach(&slow);
  EXPECT_TRUE(slow.Done());
  EXPECT_FALSE(AbortPending());
  mRig->Controller.Sync();
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0! P"});
}

TEST_F(TransferTest, StopNeverComingGivesUpAfterTheDrainBoundWithoutError) {
  // The last byte has left the FIFO but a target holds the clock before its acknowledge: the wait for the
  // end of the transfer shares the drain's bound, and running out of it is no error, as for the drain.
  LastByteMoment hold(Vp(), mRig->Controller, LastByteMoment::Act::HoldClock);
  Vp().Io().AttachMmio(kDefaultBar0, model::I2cHostController::kWindowSize, &hold, "clock held");
  uint64_t start = Vp().NowNs();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cSendCommand(&data), EFI_SUCCESS);
  uint64_t elapsed = Vp().NowNs() - start;
  Vp().Io().Detach(&hold);
  EXPECT_TRUE(hold.Done());
  EXPECT_GE(elapsed, 1000u * 2000u);
  EXPECT_LT(elapsed, 1024u * 2000u + 200000u);
  EXPECT_TRUE(mRig->Controller.MasterActive());
  mRig->Controller.HoldClockLine(false);
  LetWireFinish();
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  ExpectNoControllerFaults();
}

TEST_F(TransferTest, RoomCheckGivesUpAfterItsBound) {
  // A target holds the clock while the FIFO is full: no byte can be queued.
  mRig->Controller.HoldClockLine(true);
  for (unsigned i = 0; i <= model::I2cHostController::kResetTxFifoDepth; i++) {
    mRig->Controller.MmioWrite(0x10, 4, 0x4AA);
  }
  ClearLogs();
  uint64_t start = Vp().NowNs();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, FALSE, TRUE), EFI_TIMEOUT);
  uint64_t elapsed = Vp().NowNs() - start;
  EXPECT_GE(elapsed, 1024u * 2000u);
  EXPECT_LT(elapsed, 1024u * 2000u + 200000u);
  EXPECT_TRUE(mRig->Controller.DataCommands().empty());
  ExpectNoControllerFaults();
}

TEST_F(TransferTest, DrainGivesUpAfterItsBoundWithoutError) {
  // The clock is held while the command goes out: its second byte never leaves the FIFO.
  mRig->Controller.HoldClockLine(true);
  uint64_t start = Vp().NowNs();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cSendCommand(&data), EFI_SUCCESS);
  uint64_t elapsed = Vp().NowNs() - start;
  EXPECT_GE(elapsed, 1024u * 2000u);
  EXPECT_LT(elapsed, 1024u * 2000u + 200000u);
  EXPECT_EQ(mRig->Controller.Peek(0x74), 1u);
  mRig->Controller.HoldClockLine(false);
  LetWireFinish();
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
}

}  // namespace
}  // namespace smm_test
