// The touch controller model as its maker documents it: the HID transport's refusals, the paged register
// file, the flash function's handshake and refusals, the interrupt status, and the reset with its delay;
// and the test aids in front of it.
#include <gtest/gtest.h>

#include "touch/TouchController.h"
#include "touch/TouchTestAids.h"

namespace {

class ManualClock : public model::Clock {
 public:
  uint64_t NowNs() const override { return Now; }
  uint64_t Now = 0;
};

// Drives the controller as a host would: whole transactions over a bus.
class Host {
 public:
  Host(model::I2cTarget &C) { mBus.Attach(0x2C, &C); }
  void Write(std::vector<uint8_t> Bytes) { mBus.Transfer(0x2C, Bytes.data(), Bytes.size(), nullptr, 0); }
  std::vector<uint8_t> Read(std::vector<uint8_t> Register, size_t Length) {
    std::vector<uint8_t> In(Length);
    mBus.Transfer(0x2C, Register.data(), Register.size(), In.data(), Length);
    return In;
  }
  void Mode(uint8_t Value) { Write({0x22, 0x00, 0x3F, 0x03, 0x0F, 0x23, 0x00, 0x04, 0x00, 0x0F, Value}); }
  // Output report 0x09 / 0x0A in the controller's 38-byte output reports.
  void WriteRegister(uint16_t Address, std::vector<uint8_t> Data) {
    std::vector<uint8_t> R = {0x25, 0x00, 38, 0, 0x09, uint8_t(Data.size()), uint8_t(Address), uint8_t(Address >> 8)};
    R.insert(R.end(), Data.begin(), Data.end());
    R.resize(40, 0);
    Write(R);
  }
  std::vector<uint8_t> ReadRegister(uint16_t Address, uint8_t Length) {
    std::vector<uint8_t> R = {0x25, 0x00, 38, 0, 0x0A, Length, uint8_t(Address), uint8_t(Address >> 8)};
    R.resize(40, 0);
    Write(R);
    std::vector<uint8_t> Report = Read({0x24, 0x00}, 36);
    if (Report[0] != 36 || Report[2] != 0x0B) return {};
    return std::vector<uint8_t>(Report.begin() + 4, Report.begin() + 4 + Report[3]);
  }

 private:
  model::I2cBus mBus;
};

// Version 0 registers of the default chip: data 0x60 (number), 0x62 (block data), 0x72 (command/status).
constexpr uint16_t kNumber = 0x60, kBlockData = 0x62, kCommand = 0x72, kInterrupt = 0x11, kDeviceCommand = 0x12;

TEST(TouchControllerModel, TransportRefusesMalformedAndOutOfModeReports) {
  ManualClock Clock;
  touch::TouchController C(Clock);
  Host H(C);
  EXPECT_EQ(H.Read({0x20, 0x00}, 30), touch::HidDescriptor().Bytes());
  H.WriteRegister(0x00FF, {1});
  EXPECT_EQ(C.Refusals().back(), "vendor report outside register access mode");
  H.Mode(2);
  EXPECT_TRUE(C.RegisterAccessMode());
  H.Write({0x25, 0x00, 10, 0, 0x09, 1, 0xFF, 0x00, 1});  // length word says 10, 7 bytes follow
  EXPECT_EQ(C.Refusals().back(), "output report of the wrong length");
  H.Mode(7);
  EXPECT_EQ(C.Refusals().back(), "access mode value 7");
  EXPECT_TRUE(C.RegisterAccessMode());
  H.WriteRegister(0x00FF, {1});
  EXPECT_EQ(H.ReadRegister(0x01FF, 1), std::vector<uint8_t>{1});
  // Nothing pending: length 0.
  EXPECT_EQ(H.Read({0x24, 0x00}, 4), std::vector<uint8_t>(4, 0));
  H.Mode(0);
  EXPECT_FALSE(C.RegisterAccessMode());
}

TEST(TouchControllerModel, FlashTakesCommandsOnlyAfterTheHandshake) {
  ManualClock Clock;
  touch::TouchController C(Clock);
  Host H(C);
  H.Mode(2);
  touch::TouchRegisters &R = C.Registers();
  auto Last = [&] { return R.FlashCommands().back().Status; };
  auto Settle = [&] { Clock.Now += 5000000000ull; };

  H.WriteRegister(kCommand, {0x03});  // erase before programming is enabled
  EXPECT_EQ(Last(), touch::FlashStatus::NotEnabled);
  Settle();
  H.WriteRegister(kCommand, {0x0F});  // enable without the bootloader ID
  EXPECT_EQ(Last(), touch::FlashStatus::BadBootloaderId);
  EXPECT_FALSE(R.FlashProgramming());
  Settle();
  H.WriteRegister(kBlockData, {'0', '5'});
  H.WriteRegister(kCommand, {0x0F});
  EXPECT_EQ(Last(), touch::FlashStatus::Ok);
  EXPECT_EQ(H.ReadRegister(0x10, 1), std::vector<uint8_t>{0x40});
  // A command while the last one runs is ignored.
  H.WriteRegister(kCommand, {0x03});
  EXPECT_EQ(Last(), touch::FlashStatus::Refused);
  Settle();
  EXPECT_FALSE(C.RegisterAccessMode()) << "entering the bootloader restarts the HID side";
  H.Mode(2);
  EXPECT_NE(H.ReadRegister(kInterrupt, 1), std::vector<uint8_t>{0});
  EXPECT_EQ(H.ReadRegister(kInterrupt, 1), std::vector<uint8_t>{0}) << "cleared when read";
  H.WriteRegister(kBlockData, {'0', '5'});
  H.WriteRegister(kCommand, {0x03});
  Settle();
  EXPECT_EQ(Last(), touch::FlashStatus::Ok);
  EXPECT_EQ(R.Firmware(), std::vector<uint8_t>(R.Firmware().size(), 0xFF));
  H.WriteRegister(kNumber, {8, 0});  // past the 8 firmware blocks
  H.WriteRegister(kCommand, {0x02});
  EXPECT_EQ(Last(), touch::FlashStatus::BadBlockNumber);
  EXPECT_EQ(H.ReadRegister(kCommand, 1)[0] & 0x70, 0x30);
  Settle();
  H.WriteRegister(kNumber, {7, 0});
  H.WriteRegister(kBlockData, std::vector<uint8_t>(16, 0x5A));
  H.WriteRegister(kCommand, {0x02});
  Settle();
  EXPECT_EQ(std::vector<uint8_t>(R.Firmware().begin() + 7 * 16, R.Firmware().end()), std::vector<uint8_t>(16, 0x5A));
}

TEST(TouchControllerModel, ResetLeavesFlashProgrammingAfterItsDelay) {
  ManualClock Clock;
  touch::TouchControllerConfig Config;
  Config.Chip.ResetNs = 3000000000ull;
  touch::TouchController C(Clock, Config);
  Host H(C);
  H.Mode(2);
  H.WriteRegister(kBlockData, {'0', '5'});
  H.WriteRegister(kCommand, {0x0F});
  Clock.Now += 1000000000ull;
  H.Mode(2);
  H.WriteRegister(kDeviceCommand, {0x01});
  Clock.Now += 2900000000ull;
  EXPECT_TRUE(C.Registers().FlashProgramming());
  EXPECT_TRUE(C.RegisterAccessMode());
  Clock.Now += 200000000ull;
  EXPECT_FALSE(C.Registers().FlashProgramming());
  EXPECT_FALSE(C.RegisterAccessMode());
  EXPECT_EQ(C.Registers().Resets(), 1u);
}

// The register file is paged: with page P selected, an access reaches the register P x 256 further on; the
// page select is at 0xFF of every page, and a restart brings the chip back to page 0.
TEST(TouchControllerModel, RegisterFileIsPaged) {
  ManualClock Clock;
  touch::TouchControllerConfig Config;
  Config.Chip.FlashPage = 1;
  touch::TouchController C(Clock, Config);
  Host H(C);
  H.Mode(2);
  const std::vector<uint8_t> Page1Entry = H.ReadRegister(0x01E9, 6);
  ASSERT_EQ(Page1Entry.size(), 6u);
  EXPECT_EQ(Page1Entry[5], 0x34);
  EXPECT_EQ(H.ReadRegister(0x00E9, 6)[5], 0x01) << "device control first on page 0";
  H.WriteRegister(0x00FF, {1});
  EXPECT_EQ(H.ReadRegister(0x00FF, 1), std::vector<uint8_t>{1});
  EXPECT_EQ(H.ReadRegister(0x00E9, 6), Page1Entry);
  EXPECT_EQ(H.ReadRegister(0x01E9, 6), std::vector<uint8_t>(6, 0)) << "page 2 lists nothing";
  H.WriteRegister(0x00FF, {0});
  EXPECT_EQ(H.ReadRegister(0x00E9, 6)[5], 0x01);
  H.WriteRegister(0x00FF, {1});
  H.WriteRegister(0x0012 - 0x0100, {0x01});  // the device command register, counted from page 1
  Clock.Now += 3000000000ull;
  H.Mode(2);
  EXPECT_EQ(C.Registers().Resets(), 1u);
  EXPECT_EQ(H.ReadRegister(0x00FF, 1), std::vector<uint8_t>{0});
}

// A bootloader of another build: its own block size in flash programming mode (the command register of
// version 0 moves with it), the firmware's again after the reset. A chip behind the aids that hangs
// after its second flash command no longer answers its address.
TEST(TouchControllerModel, BootloaderBlockSizeAndHang) {
  ManualClock Clock;
  touch::TouchControllerConfig Config;
  Config.Chip.BootloaderBlockSize = 24;
  touch::TouchController C(Clock, Config);
  touch::TouchTestAids Aids(C);
  Aids.HangAfterFlashCommands(2);
  Host H(Aids);
  H.Mode(2);
  EXPECT_EQ(H.ReadRegister(0x43, 2), (std::vector<uint8_t>{16, 0}));
  H.WriteRegister(kBlockData, {'0', '5'});
  H.WriteRegister(kCommand, {0x0F});
  Clock.Now += 1000000000ull;
  H.Mode(2);
  EXPECT_EQ(H.ReadRegister(0x43, 2), (std::vector<uint8_t>{24, 0}));
  const uint16_t Command24 = kBlockData + 24;
  H.WriteRegister(kNumber, {1, 0});
  H.WriteRegister(kBlockData, std::vector<uint8_t>(24, 0x00));
  H.WriteRegister(Command24, {0x02});
  ASSERT_EQ(C.Registers().FlashCommands().size(), 2u);
  EXPECT_EQ(C.Registers().FlashCommands().back().Status, touch::FlashStatus::Ok);
  EXPECT_EQ(std::vector<uint8_t>(C.Registers().Firmware().begin() + 24, C.Registers().Firmware().begin() + 48),
            std::vector<uint8_t>(24, 0x00));
  EXPECT_EQ(H.Read({0x20, 0x00}, 30), std::vector<uint8_t>(30, 0)) << "hung: no answer";
}

// The aids answer attention reports in front of every data report the controller sends (none when
// nothing is pending), and take the controller off the bus and back.
TEST(TouchTestAids, AttentionInFrontOfDataAndAbsence) {
  ManualClock Clock;
  touch::TouchController C(Clock);
  touch::TouchTestAids Aids(C);
  Aids.SetAttentionBeforeData(2);
  Host H(Aids);
  H.Mode(2);
  // 40 bytes: two data reports of 32 and 8 bytes, each behind two attention reports.
  const std::vector<uint8_t> Request = {0x25, 0x00, 38, 0, 0x0A, 40, 0xB0, 0x00};
  std::vector<uint8_t> R = Request;
  R.resize(40, 0);
  H.Write(R);
  std::vector<uint8_t> Kinds, Counts;
  for (int i = 0; i < 7; i++) {
    const std::vector<uint8_t> Report = H.Read({0x24, 0x00}, 36);
    Kinds.push_back(Report[0] == 36 ? Report[2] : 0);
    Counts.push_back(Report[3]);
  }
  EXPECT_EQ(Kinds, (std::vector<uint8_t>{0x0C, 0x0C, 0x0B, 0x0C, 0x0C, 0x0B, 0x00}));
  EXPECT_EQ(Counts[2], 32);
  EXPECT_EQ(Counts[5], 8);
  EXPECT_EQ(Aids.AttentionReports(), 4u);
  EXPECT_EQ(H.ReadRegister(0x00FF, 1), std::vector<uint8_t>{}) << "an attention report comes first";

  Aids.SetPresent(false);
  EXPECT_EQ(H.Read({0x20, 0x00}, 30), std::vector<uint8_t>(30, 0));
  Aids.SetPresent(true);
  EXPECT_EQ(H.Read({0x20, 0x00}, 30), touch::HidDescriptor().Bytes());
}

}  // namespace
