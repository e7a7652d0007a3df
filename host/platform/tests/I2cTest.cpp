// PLATFORM_I2C_PROTOCOL handles on a bus model: order, write/read, NAKs, records.
#include <gtest/gtest.h>

#include <deque>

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

TEST_F(I2cTest, BusTimeAdvancesTheClockWhenABitRateIsSet) {
  handles[5]->SetBitRate(400000);
  uint8_t write[] = {0x20, 0x55};
  UINTN writeLength = 2, readLength = 0;
  const uint64_t before = Vp().Clock().NowNs();
  ASSERT_EQ(i2c->Transfer(i2c, 0x2C, &writeLength, write, &readLength, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Vp().Clock().NowNs() - before, 3u * 9u * 2500u);  // address + 2 bytes at 2.5 us per bit
}

}  // namespace
