// PLATFORM_I2C_PROTOCOL handles on a bus model: order, write/read, NAKs, records.
#include <gtest/gtest.h>

#include <deque>

#include "i2c_host/I2cRecordingTarget.h"
#include "model/Clock.h"

#include "vp/CallLog.h"
#include "vp/Faults.h"
#include "vp/I2c.h"
#include "vp/PlatformTest.h"

namespace {

// A register-file target: the first written byte selects a register, reads return from it onwards.
// Can refuse its address or the Nth written byte.
class RegisterTarget : public model::I2cTarget {
 public:
  bool Event(model::I2cEvent Event) override {
    if (Event == model::I2cEvent::StartWrite) {
      mFirst = true;
    }
    Events.push_back(Event);
    return Event == model::I2cEvent::Stop || !RefuseAddress;
  }
  bool Send(uint8_t Byte) override {
    Written.push_back(Byte);
    if (RefuseByte != 0 && Written.size() == RefuseByte) {
      return false;
    }
    if (mFirst) {
      mPointer = Byte;
      mFirst = false;
    } else {
      Registers[mPointer++] = Byte;
    }
    return true;
  }
  uint8_t Receive() override { return Registers[mPointer++]; }

  uint8_t Registers[256] = {};
  std::vector<uint8_t> Written;
  std::vector<model::I2cEvent> Events;
  bool RefuseAddress = false;
  size_t RefuseByte = 0;

 private:
  bool mFirst = false;
  uint8_t mPointer = 0;
};

class I2cTest : public vp::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    bus.Attach(0x2C, &touch);
    for (int i = 0; i < 6; i++) {
      handles.push_back(&Vp().AddI2cHandle(i == 5 ? &bus : nullptr, "bus" + std::to_string(i)));
    }
    const EFI_GUID guid = PLATFORM_I2C_PROTOCOL_GUID;
    EFI_HANDLE *buffer = nullptr;
    UINTN count = 0;
    EXPECT_EQ(Vp().BootServices()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&guid), nullptr, &count,
                                                      &buffer),
              EFI_SUCCESS);
    EXPECT_EQ(count, 6u);
    // The sixth handle located is the sixth one added.
    EXPECT_EQ(Vp().BootServices()->HandleProtocol(buffer[5], const_cast<EFI_GUID *>(&guid), (void **)&i2c),
              EFI_SUCCESS);
    Vp().BootServices()->FreePool(buffer);
  }
  model::I2cBus bus;
  RegisterTarget touch;
  std::vector<vp::I2cHandle *> handles;
  PLATFORM_I2C_PROTOCOL *i2c = nullptr;
};

TEST_F(I2cTest, HandlesAreLocatedInTheOrderTheyWereAdded) { EXPECT_EQ(i2c, handles[5]->Protocol()); }

TEST_F(I2cTest, WriteThenReadReturnsDeviceBytesInOrder) {
  touch.Registers[0x10] = 0xA1;
  touch.Registers[0x11] = 0xB2;
  uint8_t reg = 0x10;
  uint8_t data[2] = {};
  UINTN writeLength = 1, readLength = 2;
  ASSERT_EQ(i2c->Transfer(i2c, 0x2C, &writeLength, &reg, &readLength, data, 1), EFI_SUCCESS);
  EXPECT_EQ(data[0], 0xA1);
  EXPECT_EQ(data[1], 0xB2);
  EXPECT_EQ(touch.Events, (std::vector<model::I2cEvent>{model::I2cEvent::StartWrite, model::I2cEvent::StartRead,
                                                         model::I2cEvent::Stop}));
  uint8_t write[] = {0x20, 0x55};
  writeLength = 2;
  readLength = 0;
  ASSERT_EQ(i2c->Transfer(i2c, 0x2C, &writeLength, write, &readLength, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(touch.Registers[0x20], 0x55);
  const auto transfers = handles[5]->Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].SlaveAddress, 0x2Cu);
  EXPECT_EQ(transfers[0].Write, std::vector<uint8_t>{0x10});
  EXPECT_EQ(transfers[0].Read, (std::vector<uint8_t>{0xA1, 0xB2}));
  EXPECT_EQ(transfers[1].ReadFlag, 0u);
}

TEST_F(I2cTest, FailuresGiveAnErrorAndLeaveTheReadBufferUntouched) {
  uint8_t reg = 0;
  uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
  UINTN writeLength = 1, readLength = 4;
  // Nobody at 0x20 on this bus.
  EXPECT_EQ(i2c->Transfer(i2c, 0x20, &writeLength, &reg, &readLength, data, 1), EFI_NO_RESPONSE);
  // Address refused.
  touch.RefuseAddress = true;
  EXPECT_EQ(i2c->Transfer(i2c, 0x2C, &writeLength, &reg, &readLength, data, 1), EFI_NO_RESPONSE);
  touch.RefuseAddress = false;
  // The register byte refused.
  touch.RefuseByte = 1;
  EXPECT_EQ(i2c->Transfer(i2c, 0x2C, &writeLength, &reg, &readLength, data, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(data[0], 0x11);
  EXPECT_EQ(data[3], 0x44);
  EXPECT_TRUE(handles[5]->Transfers().back().Read.empty());
  // A handle without a bus answers nothing.
  PLATFORM_I2C_PROTOCOL *empty = handles[0]->Protocol();
  EXPECT_EQ(empty->Transfer(empty, 0x2C, &writeLength, &reg, &readLength, data, 1), EFI_NO_RESPONSE);
  EXPECT_EQ(i2c->Transfer(i2c, 0x2C, nullptr, &reg, &readLength, data, 1), EFI_INVALID_PARAMETER);
}

TEST_F(I2cTest, ConfigureIsRecordedPerHandle) {
  PLATFORM_I2C_PROTOCOL *ec = handles[0]->Protocol();
  EXPECT_EQ(ec->Configure(ec, 1), EFI_SUCCESS);
  EXPECT_EQ(handles[0]->ConfigureValues(), std::vector<UINTN>{1});
  EXPECT_TRUE(handles[5]->ConfigureValues().empty());
  EXPECT_EQ(Vp().Calls().Count("I2cConfigure"), 1u);
}

// Wire time of each kind of exchange: start 1 bit, address or data byte with its acknowledge 9, repeated
// start 1, stop 1; at the handle's speed, which Configure selects.
TEST_F(I2cTest, EveryTransferAdvancesTheClockByItsWireTime) {
  struct Case {
    const char *What;
    UINTN Address;
    std::vector<uint8_t> Write;
    UINTN Read;  // 0: write-only
    EFI_STATUS Status;
    uint64_t Bits;
  };
  const Case cases[] = {
      {"write two bytes", 0x2C, {0x20, 0x55}, 0, EFI_SUCCESS, 1 + 9 + 2 * 9 + 1},
      {"register then three bytes", 0x2C, {0x10}, 3, EFI_SUCCESS, 1 + 9 + 9 + 1 + 9 + 3 * 9 + 1},
      {"read without a register", 0x2C, {}, 2, EFI_SUCCESS, 1 + 9 + 2 * 9 + 1},
      {"nobody at the address", 0x21, {0x10}, 3, EFI_NO_RESPONSE, 1 + 9 + 1},
      {"first byte refused", 0x2C, {0x10, 0x11, 0x12}, 0, EFI_DEVICE_ERROR, 1 + 9 + 9 + 1},
  };
  struct Speed {
    UINTN ConfigureValue;
    uint64_t BitNs;
  };
  for (const Speed speed : {Speed{0, 10000}, Speed{1, 2500}, Speed{2, 1000}}) {
    ASSERT_EQ(i2c->Configure(i2c, speed.ConfigureValue), EFI_SUCCESS);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.What) + " at Configure(" + std::to_string(speed.ConfigureValue) + ")");
      touch.RefuseByte = c.Status == EFI_DEVICE_ERROR ? touch.Written.size() + 1 : 0;
      std::vector<uint8_t> write = c.Write;
      uint8_t data[8] = {};
      UINTN writeLength = write.size(), readLength = c.Read;
      const uint64_t before = Vp().NowNs();
      EXPECT_EQ(i2c->Transfer(i2c, c.Address, &writeLength, write.data(), &readLength, c.Read ? data : nullptr,
                              c.Read ? 1 : 0),
                c.Status);
      EXPECT_EQ(Vp().NowNs() - before, c.Bits * speed.BitNs);
      EXPECT_EQ(handles[5]->Transfers().back().WireNs, c.Bits * speed.BitNs);
    }
  }
}

TEST_F(I2cTest, ConfigureSelectsTheSpeedOfItsOwnHandleOnly) {
  EXPECT_EQ(handles[5]->BitRate(), 100000u);  // standard mode until configured
  PLATFORM_I2C_PROTOCOL *ec = handles[0]->Protocol();
  EXPECT_EQ(ec->Configure(ec, 1), EFI_SUCCESS);
  EXPECT_EQ(handles[0]->BitRate(), 400000u);
  EXPECT_EQ(handles[5]->BitRate(), 100000u);
  // A value that selects nothing leaves the speed as it was.
  EXPECT_EQ(ec->Configure(ec, 3), EFI_UNSUPPORTED);
  EXPECT_EQ(handles[0]->BitRate(), 400000u);
  EXPECT_EQ(handles[0]->ConfigureValues(), (std::vector<UINTN>{1, 3}));
}

TEST_F(I2cTest, RefusedAndFaultedCallsTakeNoWireTime) {
  uint8_t reg = 0;
  uint8_t data[2] = {};
  UINTN writeLength = 1, readLength = 0;
  const uint64_t before = Vp().NowNs();
  // Refused parameters: nothing reaches the bus.
  EXPECT_EQ(i2c->Transfer(i2c, 0x2C, &writeLength, &reg, &readLength, data, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(i2c->Transfer(i2c, 0x80, &writeLength, &reg, &readLength, nullptr, 0), EFI_INVALID_PARAMETER);
  // A faulted call fails before the bus.
  Vp().Faults().FailNth("I2cTransfer", Vp().Faults().Count("I2cTransfer") + 1, EFI_TIMEOUT);
  EXPECT_EQ(i2c->Transfer(i2c, 0x2C, &writeLength, &reg, &readLength, nullptr, 0), EFI_TIMEOUT);
  EXPECT_EQ(Vp().NowNs(), before);
  EXPECT_TRUE(touch.Events.empty());
  EXPECT_TRUE(handles[5]->Transfers().back().Faulted);
}

// A device that is busy for 5 ms after a command and refuses its address meanwhile. It reads the time
// from the clock it was given, as a device model does.
class BusyDevice : public model::I2cTarget {
 public:
  explicit BusyDevice(const model::Clock &Clock) : mClock(Clock) {}
  bool Event(model::I2cEvent Event) override {
    if (Event == model::I2cEvent::Stop) {
      if (mCommand) {
        mReadyAtNs = mClock.NowNs() + 5000000;
        mCommand = false;
      }
      return true;
    }
    return mClock.NowNs() >= mReadyAtNs;
  }
  bool Send(uint8_t Byte) override {
    mCommand = true;
    return true;
  }
  uint8_t Receive() override { return 0x5A; }

 private:
  const model::Clock &mClock;
  uint64_t mReadyAtNs = 0;
  bool mCommand = false;
};

// The device sees its address when the address byte ends (start + 9 bits into the poll); a refused poll
// holds the wire for start, address and stop (11 bits). Poll k arrives 11 (k - 1) + 10 bit times after
// the command's stop, so the first poll answered is the first with that at least 5 ms.
TEST_F(I2cTest, ABusyDeviceBecomesReadyAfterThePollsItsWireTimeImplies) {
  struct Case {
    UINTN ConfigureValue;
    unsigned Polls;  // polls up to and including the first one answered
  };
  const Case cases[] = {
      {0, 46},   // 10 us bits:  45 * 110 us + 100 us = 5.05 ms
      {1, 182},  // 2.5 us bits: 181 * 27.5 us + 25 us = 5.0025 ms
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("Configure(" + std::to_string(c.ConfigureValue) + ")");
    BusyDevice device(Vp().ModelClock());
    bus.Attach(0x20, &device);
    ASSERT_EQ(i2c->Configure(i2c, c.ConfigureValue), EFI_SUCCESS);
    uint8_t command = 0xA7;
    UINTN writeLength = 1, readLength = 0;
    ASSERT_EQ(i2c->Transfer(i2c, 0x20, &writeLength, &command, &readLength, nullptr, 0), EFI_SUCCESS);
    unsigned polls = 0;
    EFI_STATUS status = EFI_NO_RESPONSE;
    while (status == EFI_NO_RESPONSE && polls < 1000) {
      uint8_t reply = 0;
      UINTN zero = 0, one = 1;
      status = i2c->Transfer(i2c, 0x20, &zero, nullptr, &one, &reply, 1);
      polls++;
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(reply, 0x5A);
      }
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(polls, c.Polls);
  }
}

// The transaction's framing as targets see it, whichever master drives it.
TEST(I2cTransaction, StopsReachEveryTargetThatSawAStartAndNothingFollowsARefusal) {
  model::I2cBus bus;
  model::I2cRecordingTarget first, second;
  bus.Attach(0x10, &first);
  bus.Attach(0x11, &second);
  uint64_t elapsed = 0;
  model::I2cTransaction wire(bus, [&](uint64_t Bits) { elapsed += Bits; });

  // A repeated start to another address ends the first target's part with a stop.
  EXPECT_TRUE(wire.Start(0x10, false));
  EXPECT_TRUE(wire.Write(0x01));
  EXPECT_TRUE(wire.Start(0x11, false));
  EXPECT_TRUE(wire.Write(0x02));
  wire.Stop();
  EXPECT_EQ(first.Transfers().back().Framing, "S W 01 P");
  EXPECT_EQ(second.Transfers().back().Framing, "S W 02 P");

  // A refused address still sees the stop; bytes after a refusal reach nobody and read as idle bus.
  second.SetAddressAck(false);
  EXPECT_FALSE(wire.Start(0x11, false));
  EXPECT_FALSE(wire.Write(0x03));
  EXPECT_EQ(wire.Read(), 0xFF);
  wire.Stop();
  EXPECT_EQ(second.Transfers().back().Framing, "S W! P");
  second.SetAddressAck(true);

  // A refused byte ends the write phase: the next byte reaches nobody.
  first.SetNakByteAt(0);
  EXPECT_TRUE(wire.Start(0x10, false));
  EXPECT_FALSE(wire.Write(0x04));
  EXPECT_FALSE(wire.Write(0x05));
  wire.Stop();
  EXPECT_EQ(first.Transfers().back().Framing, "S W 04! P");
  wire.Stop();  // a stop outside a transaction puts nothing on the wire
  EXPECT_EQ(first.Transfers().size(), 2u);
  EXPECT_EQ(elapsed, wire.Bits());
  EXPECT_EQ(wire.Bits(), (10 + 9 + 10 + 9 + 1) + (10 + 9 + 9 + 1) + (10 + 9 + 9 + 1));
}

// The read buffer gets bytes only from an acknowledged read phase that every earlier phase led to.
TEST(I2cTransaction, WriteReadFillsTheReadBufferOnlyWhenEveryPhaseWasAcknowledged) {
  struct Case {
    const char *What;
    bool AddressAck;
    int NakByteAt;
    bool ReadAddressAck;
    model::I2cOutcome Outcome;
  };
  const Case cases[] = {
      {"all acknowledged", true, -1, true, model::I2cOutcome::Ok},
      {"address refused", false, -1, true, model::I2cOutcome::AddressNak},
      {"register byte refused", true, 0, true, model::I2cOutcome::DataNak},
      {"repeated start refused", true, -1, false, model::I2cOutcome::RepeatedStartNak},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    // Acknowledges its write address as told and its read address as told; answers reads with 0x00.
    class Target : public model::I2cRecordingTarget {
     public:
      bool Event(model::I2cEvent Event) override {
        const bool ack = model::I2cRecordingTarget::Event(Event);
        return Event == model::I2cEvent::StartRead ? ReadAck : ack;
      }
      uint8_t Receive() override {
        model::I2cRecordingTarget::Receive();
        return 0x00;
      }
      bool ReadAck = true;
    } target;
    target.SetAddressAck(c.AddressAck);
    target.SetNakByteAt(c.NakByteAt);
    target.ReadAck = c.ReadAddressAck;
    model::I2cBus bus;
    bus.Attach(0x2C, &target);
    model::I2cTransaction wire(bus);
    const uint8_t reg[] = {0x06, 0x00};
    uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    size_t acked = 99;
    EXPECT_EQ(wire.WriteRead(0x2C, reg, 2, data, 4, &acked), c.Outcome);
    const bool filled = c.Outcome == model::I2cOutcome::Ok;
    EXPECT_EQ(data[0], filled ? 0x00 : 0xEE);
    EXPECT_EQ(data[3], filled ? 0x00 : 0xEE);
    EXPECT_EQ(acked, c.NakByteAt == 0 || !c.AddressAck ? 0u : 2u);
    EXPECT_TRUE(target.Transfers().back().Stopped);
    EXPECT_EQ(bus.Transfer(0x2C, reg, 2, data, 4), filled);
  }
}

}  // namespace
