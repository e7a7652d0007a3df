// Sending bytes: transmit aborts before a byte is queued and while it drains, and the bounds of the room
// check and of the drain.
#include "SmmFixture.h"

namespace smm_test {
namespace {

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

TEST_F(TransferTest, AbortLeftByTheLastCommandIsDroppedAndTheNextCommandGoesOutWhole) {
  // The last byte of a command is refused after the handler has left: the abort waits for the next one.
  mRig->Target.SetNakByteAt(1);
  EXPECT_EQ(Send(0xF0), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0! P"});
  EXPECT_TRUE(AbortPending());

  // A single byte still fails on an abort pending before it is queued, and clears it.
  mRig->Target.SetNakByteAt(-1);
  ClearLogs();
  uint8_t command = 0xED;
  EXPECT_EQ(I2cWriteByte(&command, TRUE, FALSE), EFI_DEVICE_ERROR);
  EXPECT_FALSE(AbortPending());
  EXPECT_TRUE(mRig->Controller.DataCommands().empty());
  EXPECT_EQ(Send(0x0F), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});

  // A command is one transfer: the abort belongs to the one before, so both bytes go out (not the data
  // byte alone with a stop), through the function and through the handler.
  mRig->Target.SetNakByteAt(1);
  ASSERT_EQ(Send(0xF0), EFI_SUCCESS);
  mRig->Target.SetNakByteAt(-1);
  ClearLogs();
  EXPECT_EQ(Send(0x0F), EFI_SUCCESS);
  EXPECT_EQ(mRig->Controller.DataCommands(), (std::vector<uint32_t>{0x4ED, 0x20F}));
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED 0F P"});

  mRig->Target.SetNakByteAt(1);
  ASSERT_EQ(Smi(0x07), EFI_SUCCESS);
  mRig->Target.SetNakByteAt(-1);
  ClearLogs();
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

TEST_F(TransferTest, RoomCheckGivesUpAfterItsBound) {
  // A target holds the clock while the FIFO is full: no byte can be queued.
  mRig->Controller.HoldClockLine(true);
  for (unsigned i = 0; i <= model::I2cHostController::kResetTxFifoDepth; i++) {
    mRig->Controller.MmioWrite(0x10, 4, 0x4AA);
  }
  ClearLogs();
  uint64_t start = Vp().Clock().NowNs();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cWriteByte(&data, FALSE, TRUE), EFI_TIMEOUT);
  uint64_t elapsed = Vp().Clock().NowNs() - start;
  EXPECT_GE(elapsed, 1024u * 2000u);
  EXPECT_LT(elapsed, 1024u * 2000u + 200000u);
  EXPECT_TRUE(mRig->Controller.DataCommands().empty());
  ExpectNoControllerFaults();
}

TEST_F(TransferTest, DrainGivesUpAfterItsBoundWithoutError) {
  // The clock is held while the command goes out: its second byte never leaves the FIFO.
  mRig->Controller.HoldClockLine(true);
  uint64_t start = Vp().Clock().NowNs();
  uint8_t data = 0xF0;
  EXPECT_EQ(I2cSendCommand(&data), EFI_SUCCESS);
  uint64_t elapsed = Vp().Clock().NowNs() - start;
  EXPECT_GE(elapsed, 1024u * 2000u);
  EXPECT_LT(elapsed, 1024u * 2000u + 200000u);
  EXPECT_EQ(mRig->Controller.Peek(0x74), 1u);
  mRig->Controller.HoldClockLine(false);
  LetWireFinish();
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
}

}  // namespace
}  // namespace smm_test
