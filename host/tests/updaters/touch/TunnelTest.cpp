// The register tunnel's bytes on the wire and its handling of the controller's answers, against a
// controller that answers from scripts; the function table walk and the two flash register layouts
// against the controller model.
#include <cstring>

#include "TouchRig.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/I2c.h"
#include "vp/PostCodes.h"

namespace touch_test {
namespace {

// A descriptor whose registers and lengths need both bytes of their words.
touch::HidDescriptor WideDescriptor() {
  touch::HidDescriptor D;
  D.InputRegister = 0x0224;
  D.OutputRegister = 0x0125;
  D.CommandRegister = 0x0322;
  D.DataRegister = 0x0423;
  D.MaxInputLength = 36;
  D.MaxOutputLength = 38;
  return D;
}

class TouchTunnel : public TouchTest {
 protected:
  // Loads the updater with the scripted controller and reads its descriptor D.
  void Open(const touch::HidDescriptor &D = WideDescriptor()) {
    mScript.Descriptor = DescriptorBytes(D);
    LoadWith(mScript);
    ASSERT_TRUE(ReadHidDescriptor());
    TouchBus().ClearRecords();
  }
  std::vector<vp::I2cRecord> Transfers() { return TouchBus().Transfers(); }
  ScriptedController mScript;
};

std::vector<uint8_t> SetReport(uint8_t Mode) {
  return {0x22, 0x03, 0x3F, 0x03, 0x0F, 0x23, 0x04, 0x04, 0x00, 0x0F, Mode};
}

// The descriptor is read in two write-then-read transactions (2 bytes, then 30) at register 0x0020; all
// fifteen words are kept, above 255 too; the SET_REPORT that switches the mode carries the command and
// data registers and the mode 2 (on) or 0 (off). A first byte other than 30 ends it with the fail
// screen and an all-zero descriptor.
TEST_F(TouchTunnel, DescriptorReadAndModeSwitch) {
  mScript.Descriptor = DescriptorBytes(WideDescriptor());
  LoadWith(mScript);
  ASSERT_TRUE(ReadHidDescriptor());
  auto T = Transfers();
  ASSERT_EQ(T.size(), 3u);
  EXPECT_EQ(T[0].Write, (std::vector<uint8_t>{0x20, 0x00}));
  EXPECT_EQ(T[0].ReadRequested, 2u);
  EXPECT_EQ(T[0].ReadFlag, 1u);
  EXPECT_EQ(T[1].Write, (std::vector<uint8_t>{0x20, 0x00}));
  EXPECT_EQ(T[1].ReadRequested, 30u);
  EXPECT_EQ(T[2].Write, SetReport(2));
  EXPECT_EQ(T[2].ReadFlag, 0u);
  EXPECT_EQ(T[2].ReadRequested, 0u);
  for (const auto &Transfer : T) EXPECT_EQ(Transfer.SlaveAddress, 0x2Cu);
  EXPECT_EQ(mHidDescriptor.wOutputRegister, 0x0125);
  EXPECT_EQ(mHidDescriptor.wCommandRegister, 0x0322);
  EXPECT_EQ(mHidDescriptor.wDataRegister, 0x0423);
  EXPECT_EQ(mHidDescriptor.wInputRegister, 0x0224);
  EXPECT_EQ(mHidDescriptor.wVendorID, 0x1A5C);
  EXPECT_EQ(mHidDescriptor.wVersionID, 0x0203);

  TouchBus().ClearRecords();
  EXPECT_TRUE(SetRegisterAccessMode(FALSE));
  ASSERT_EQ(Transfers().size(), 1u);
  EXPECT_EQ(Transfers()[0].Write, SetReport(0));
  EXPECT_TRUE(Vp().ConOut().Calls().empty());

  for (uint8_t First : {0x00, 0x1D, 0x1F, 0xFF}) {
    SCOPED_TRACE(int(First));
    mScript.Descriptor[0] = First;
    TouchBus().ClearRecords();
    Vp().ClearPauses();
    EXPECT_FALSE(ReadHidDescriptor());
    EXPECT_EQ(Transfers().size(), 1u);
    const HID_I2C_DESCRIPTOR Zero = {};
    EXPECT_EQ(std::memcmp(&mHidDescriptor, &Zero, sizeof(Zero)), 0);
    EXPECT_EQ(Stalls(), std::vector<uint64_t>{5000000});
    EXPECT_EQ(Vp().ConOut().Text(51, 35, 29), "     Touch update fail!      ");
  }
}

// A read request is one write-only transaction of wMaxOutputLength + 2 bytes: output register, report
// length, 0x0A, the length in byte 5 up to 255 or in bytes 8-9 from 256 on, the address in bytes 6-7,
// zeros after. The data come in data reports read at input register 0x0024 (not the descriptor's input
// register), wMaxInputLength bytes each.
TEST_F(TouchTunnel, ReadRequestBytes) {
  struct Case {
    uint16_t Length, Address;
    uint8_t Byte5, Byte8, Byte9;
  };
  const Case Cases[] = {{1, 0x00FF, 1, 0, 0},       {6, 0x01E9, 6, 0, 0},     {255, 0x1234, 255, 0, 0},
                        {256, 0x0040, 0, 0x00, 0x01}, {0x1FF, 0xFFFF, 0, 0xFF, 0x01}};
  Open();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    std::vector<uint8_t> Data(C.Length);
    for (size_t i = 0; i < Data.size(); i++) Data[i] = static_cast<uint8_t>(i * 7 + C.Length);
    for (size_t At = 0; At < Data.size(); At += 32) {
      std::vector<uint8_t> Body = {0x0B, static_cast<uint8_t>(std::min<size_t>(32, Data.size() - At))};
      Body.insert(Body.end(), Data.begin() + At, Data.begin() + At + Body[1]);
      mScript.Inputs.push_back(InputReport(36, Body));
    }
    TouchBus().ClearRecords();
    std::vector<uint8_t> Buffer(C.Length, 0xEE);

    EXPECT_TRUE(ReadTouchRegister(Buffer.data(), C.Length, C.Address));

    EXPECT_EQ(Buffer, Data);
    auto T = Transfers();
    ASSERT_EQ(T.size(), 1 + (C.Length + 31u) / 32);
    std::vector<uint8_t> Request(40, 0);
    Request[0] = 0x25;
    Request[1] = 0x01;
    Request[2] = 38;
    Request[4] = 0x0A;
    Request[5] = C.Byte5;
    Request[6] = static_cast<uint8_t>(C.Address);
    Request[7] = static_cast<uint8_t>(C.Address >> 8);
    Request[8] = C.Byte8;
    Request[9] = C.Byte9;
    EXPECT_EQ(T[0].Write, Request);
    EXPECT_EQ(T[0].ReadFlag, 0u);
    for (size_t i = 1; i < T.size(); i++) {
      EXPECT_EQ(T[i].Write, (std::vector<uint8_t>{0x24, 0x00}));
      EXPECT_EQ(T[i].ReadRequested, 36u);
      EXPECT_EQ(T[i].ReadFlag, 1u);
    }
  }
}

// A write is one output report 0x09 of wMaxOutputLength + 2 bytes. Data longer than
// wMaxOutputLength - 6 (unsigned, so a tiny wMaxOutputLength lets any length through this test) are
// refused without a transaction; past that, more than 32 bytes show POST code 0xE8 as one 8-bit write
// and send nothing.
TEST_F(TouchTunnel, WriteReportBytesAndLimits) {
  struct Case {
    uint16_t MaxOutput, Length;
    bool Sent, PostE8;
  };
  const Case Cases[] = {{38, 3, true, false},   {38, 32, true, false}, {38, 33, false, false},
                        {20, 14, true, false},  {20, 15, false, false}, {4, 33, false, true},
                        {4, 2, true, false},    {5, 40, false, true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.MaxOutput) + "/" + std::to_string(C.Length));
    touch::HidDescriptor D = WideDescriptor();
    D.MaxOutputLength = C.MaxOutput;
    TouchBench B;
    ScriptedController Script;
    Script.Descriptor = DescriptorBytes(D);
    B.Start(Script);
    ASSERT_TRUE(ReadHidDescriptor());
    B.P.I2cHandles()[5]->ClearRecords();
    B.P.Post().Clear();
    std::vector<uint8_t> Data(C.Length);
    for (size_t i = 0; i < Data.size(); i++) Data[i] = static_cast<uint8_t>(0xA0 + i);

    EXPECT_EQ(WriteTouchRegister(0x0172, Data.data(), C.Length), C.Sent);

    auto T = B.P.I2cHandles()[5]->Transfers();
    ASSERT_EQ(T.size(), C.Sent ? 1u : 0u);
    if (C.Sent) {
      std::vector<uint8_t> Report(40, 0);
      Report[0] = 0x25;
      Report[1] = 0x01;
      Report[2] = static_cast<uint8_t>(C.MaxOutput);
      Report[4] = 0x09;
      Report[5] = static_cast<uint8_t>(C.Length);
      Report[6] = 0x72;
      Report[7] = 0x01;
      std::copy(Data.begin(), Data.end(), Report.begin() + 8);
      Report.resize(C.MaxOutput + 2u);
      EXPECT_EQ(T[0].Write, Report);
      EXPECT_EQ(T[0].ReadFlag, 0u);
    }
    const std::vector<vp::PostCode> Codes = C.PostE8 ? std::vector<vp::PostCode>{{0xE8, 1, 0}} : std::vector<vp::PostCode>{};
    EXPECT_EQ(B.P.Post().Codes(), Codes);
  }
}

// How a read treats the controller's input reports. Attention reports never use up the three retries;
// a report of the wrong length (even when it says 0x0B or 0x0C) or kind does, as does a data report
// that claims more bytes than it carries; the retries running out end the read with what arrived. A
// data report with more bytes than the read still expects shows 0xE7 (one 8-bit write), is not copied
// and ends the read. Reports that bring nothing (attention, empty data) end the read after 16 in a row.
// The result tells whether every byte arrived.
TEST_F(TouchTunnel, ReadAnswers) {
  auto Data = [](std::vector<uint8_t> Bytes) {
    std::vector<uint8_t> Body = {0x0B, static_cast<uint8_t>(Bytes.size())};
    Body.insert(Body.end(), Bytes.begin(), Bytes.end());
    return InputReport(36, Body);
  };
  const auto Attention = InputReport(36, {0x0C, 0x01});
  const auto WrongLength = InputReport(35, {0x0B, 2, 0x11, 0x22});
  const auto WrongLengthAttention = InputReport(0x0124, {0x0C, 0x01});
  const auto WrongKind = InputReport(36, {0x0D, 2, 0x11, 0x22});
  const auto Overlong = InputReport(36, {0x0B, 33});
  const auto Empty = InputReport(36, {0x0B, 0});
  struct Case {
    const char *Name;
    std::vector<std::vector<uint8_t>> Script;
    std::vector<uint8_t> Forever;
    uint16_t Length;
    bool Result;
    std::vector<uint8_t> Buffer;
    size_t InputReads;
    std::vector<vp::PostCode> Codes;
  };
  const Case Cases[] = {
      {"data in two reports", {Data({1, 2}), Data({3, 4})}, {}, 4, true, {1, 2, 3, 4}, 2, {}},
      {"attention reports do not use retries",
       {Attention, Data({1}), Attention, Attention, Attention, Attention, Data({2, 3}), Attention, Data({4})},
       {}, 4, true, {1, 2, 3, 4}, 9, {}},
      {"two bad reports, then data", {WrongLength, WrongKind, Data({5, 6})}, {}, 2, true, {5, 6}, 3, {}},
      {"wrong length uses a retry even as 0x0B or 0x0C",
       {WrongLength, WrongLengthAttention, WrongLength, Data({5, 6})}, {}, 2, false, {0, 0}, 3, {}},
      {"retries run out after part of the data", {Data({7}), WrongKind, WrongKind, WrongKind}, {}, 3, false,
       {7, 0, 0}, 4, {}},
      {"nothing pending reads as a wrong length", {}, {}, 2, false, {0, 0}, 3, {}},
      {"more data than expected: 0xE7", {Data({1}), Data({2, 3, 4})}, {}, 2, false, {1, 0}, 2, {{0xE7, 1, 0}}},
      {"count beyond the report uses a retry", {Overlong, Overlong, Data({9})}, {}, 1, true, {9}, 3, {}},
      {"endless attention", {}, Attention, 2, false, {0, 0}, 16, {}},
      {"endless empty data", {}, Empty, 2, false, {0, 0}, 16, {}},
      {"empty data between data", {Data({1}), Empty, Empty, Data({2})}, {}, 2, true, {1, 2}, 4, {}},
  };
  Open();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    mScript.Inputs.assign(C.Script.begin(), C.Script.end());
    mScript.Forever = C.Forever;
    mScript.InputReads = 0;
    Vp().Post().Clear();
    std::vector<uint8_t> Buffer(C.Length, 0xEE);

    EXPECT_EQ(ReadTouchRegister(Buffer.data(), C.Length, 0x0010), C.Result);

    EXPECT_EQ(Buffer, C.Buffer);
    EXPECT_EQ(mScript.InputReads, C.InputReads);
    EXPECT_EQ(Vp().Post().Codes(), C.Codes);
  }
}

// The table walk reads 6 bytes at 0x00E9, 0x00E3, ... on page 0 and then page 1, stopping a page at a
// function number of 0 and never reading at 0xBF or below; it derives the flash registers of version 0
// (byte registers, the command register after the block data) and version 1 (one register per field).
TEST_F(TouchTunnel, TableWalkAndFlashLayouts) {
  struct Case {
    const char *Name;
    unsigned Version, Page;
    std::vector<uint8_t> Others;
    bool DeviceControlLast;
    std::vector<uint16_t> Addresses;
  };
  const Case Cases[] = {
      {"v0, flash on page 0", 0, 0, {0x12, 0x11}, false, {0xE9, 0xE3, 0xDD, 0xD7, 0xD1, 0x1E9}},
      {"v1, flash on page 1", 1, 1, {0x12}, true, {0xE9, 0xE3, 0xDD, 0x1E9, 0x1E3}},
      {"full page 0: seven entries, no end marker", 0, 1, {0x12, 0x11, 0x19, 0x1A, 0x30, 0x54}, false,
       {0xE9, 0xE3, 0xDD, 0xD7, 0xD1, 0xCB, 0xC5, 0x1E9, 0x1E3}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    touch::TouchControllerConfig Config;
    Config.Chip.FlashVersion = C.Version;
    Config.Chip.FlashPage = C.Page;
    Config.Chip.OtherFunctions = C.Others;
    Config.Chip.DeviceControlLast = C.DeviceControlLast;
    Config.Chip.BlockSize = 16;
    Config.Chip.FirmwareBlocks = 0x0123;
    Config.Chip.ConfigBlocks = 0x0045;
    TouchBench B;
    touch::TouchController Controller(B.P.ModelClock(), Config);
    B.Start(Controller);
    ASSERT_TRUE(ReadHidDescriptor());
    B.P.I2cHandles()[5]->ClearRecords();

    EXPECT_TRUE(ScanFunctionTable());

    std::vector<uint16_t> Walk;
    for (const auto &A : TunnelAccesses(B.P.I2cHandles()[5]->Transfers())) {
      if (A.Read && A.Length == 6) Walk.push_back(A.Address);
    }
    EXPECT_EQ(Walk, C.Addresses);
    const uint16_t Q = Controller.Registers().FlashQuery();
    const uint16_t D = Controller.Registers().FlashData();
    EXPECT_EQ(mFlashFunction.FunctionNumber, 0x34);
    EXPECT_EQ(mFlashFunction.Version, C.Version);
    EXPECT_EQ(mFlashFunction.ControlBase, Controller.Registers().FlashControl());
    EXPECT_EQ(mDeviceControlFunction.DataBase, Controller.Registers().DeviceControlData());
    const TOUCH_FLASH_LAYOUT &L = mFlashLayout;
    const std::vector<uint16_t> Registers = {L.BootloaderIdRegister, L.FlashPropertiesRegister, L.BlockSizeRegister,
                                             L.BlockCountRegister,   L.BlockNumberRegister,     L.BlockDataRegister,
                                             L.FlashCommandRegister, L.FlashStatusRegister};
    const std::vector<uint16_t> Expected =
        C.Version == 0
            ? std::vector<uint16_t>{Q, uint16_t(Q + 2), uint16_t(Q + 3), uint16_t(Q + 5), D, uint16_t(D + 2),
                                    uint16_t(D + 18), uint16_t(D + 18)}
            : std::vector<uint16_t>{Q, uint16_t(Q + 1), uint16_t(Q + 2), uint16_t(Q + 3), D, uint16_t(D + 1),
                                    uint16_t(D + 2), uint16_t(D + 3)};
    EXPECT_EQ(Registers, Expected);
    EXPECT_EQ(L.BlockSize, 16);
    EXPECT_EQ(L.FirmwareBlockCount, 0x0123);
    EXPECT_EQ(L.ConfigBlockCount, 0x0045);
    if (C.Page == 1) {
      EXPECT_GE(mFlashFunction.QueryBase, 0x0100);
      EXPECT_LE(mFlashFunction.DataBase, 0x01FF);
    }
  }
}

// A table without the flash function or device control fails the walk before any flash register is
// read; records found by an earlier walk stay (a later walk never clears them), so a walk after a good
// one keeps the earlier registers, and a geometry that does not arrive keeps the earlier geometry (a
// zero block count would erase the flash and program nothing).
TEST_F(TouchTunnel, WalkWithoutFunctionsKeepsEarlierRecords) {
  mFlashFunction = {};
  mDeviceControlFunction = {};
  mFlashLayout = {};
  ScriptedController Empty;
  Empty.Descriptor = DescriptorBytes(touch::HidDescriptor());
  touch::TouchControllerConfig Config;
  touch::TouchController Controller(Vp().ModelClock(), Config);
  LoadWith(Empty);
  ASSERT_TRUE(ReadHidDescriptor());
  TouchBus().ClearRecords();

  EXPECT_FALSE(ScanFunctionTable());
  // Only the first entry of each page was read.
  EXPECT_EQ(TunnelAccesses(TouchBus().Transfers()).size(), 2u);

  mBuses[5]->Attach(0x2C, &Controller);
  ASSERT_TRUE(ReadHidDescriptor());
  ASSERT_TRUE(ScanFunctionTable());
  const TOUCH_FLASH_LAYOUT Found = mFlashLayout;
  mBuses[5]->Attach(0x2C, &Empty);
  EXPECT_FALSE(ScanFunctionTable());
  EXPECT_EQ(mFlashFunction.FunctionNumber, 0x34);
  EXPECT_EQ(mFlashLayout.BlockSize, Found.BlockSize);
  EXPECT_EQ(mFlashLayout.FirmwareBlockCount, Found.FirmwareBlockCount);
  EXPECT_EQ(mFlashLayout.ConfigBlockCount, Found.ConfigBlockCount);
  EXPECT_NE(Found.FirmwareBlockCount, 0);
  EXPECT_EQ(mFlashLayout.BlockDataRegister, Found.BlockDataRegister);
  EXPECT_EQ(mFlashLayout.BootloaderIdRegister, Found.BootloaderIdRegister);
}

// The flash status after a command: version 0 reports errors in bits 4-6 (POST code 0xE1), version 1 in
// bits 0-5 (POST code 0xE2), each with a 5 s pause; the other bits (the busy command of version 0, the
// programming-enabled bit 7 of both) are no error, and other versions have no status to test.
TEST_F(TouchTunnel, FlashStatusErrorsByVersion) {
  struct Case {
    uint8_t Version, Status;
    bool Error;
    uint32_t Code;
  };
  const Case Cases[] = {{0, 0x10, true, 0xE1}, {0, 0x40, true, 0xE1}, {0, 0x70, true, 0xE1}, {0, 0x8F, false, 0},
                        {0, 0x01, false, 0},   {1, 0x01, true, 0xE2}, {1, 0x20, true, 0xE2}, {1, 0x3F, true, 0xE2},
                        {1, 0xC0, false, 0},   {1, 0x80, false, 0},   {2, 0xFF, false, 0},   {3, 0x7F, false, 0}};
  Open();
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Version) + "/" + std::to_string(C.Status));
    mFlashFunction.Version = C.Version;
    mFlashLayout.FlashStatusRegister = 0x0172;
    mScript.Inputs = {InputReport(36, {0x0B, 1, C.Status})};
    Vp().Post().Clear();
    Vp().ClearPauses();
    TouchBus().ClearRecords();

    EXPECT_EQ(CheckFlashStatus(), !C.Error);

    const auto Accesses = TunnelAccesses(Transfers());
    ASSERT_EQ(Accesses.size(), 1u);
    EXPECT_EQ(Accesses[0].Address, 0x0172);
    EXPECT_EQ(ByteCodes(Vp()), C.Error ? std::vector<uint32_t>{C.Code} : std::vector<uint32_t>{});
    EXPECT_EQ(Stalls(), C.Error ? std::vector<uint64_t>{5000000} : std::vector<uint64_t>{});
  }
}

// The wait for the controller's interrupt polls at once, then every 50 ms: an interrupt already standing
// ends it with no pause at all, one at the third poll after two pauses. A wait that times out (1 s: 20
// polls) shows 0xE1 for 5 s and then reads the interrupt status once more, which clears an interrupt
// raised during the pause.
TEST_F(TouchTunnel, WaitPollsAtOnceThenEvery50Ms) {
  struct Case {
    const char *Name;
    size_t AnsweredAt;  // 1-based poll whose answer is non-zero; 0: none
    bool Result;
    size_t Reads;
    std::vector<uint64_t> StallsUs;
  };
  std::vector<uint64_t> TimedOut(20, 50000);
  TimedOut.push_back(5000000);
  const Case Cases[] = {{"standing interrupt", 1, true, 1, {}},
                        {"third poll", 3, true, 3, {50000, 50000}},
                        {"timeout", 0, false, 21, TimedOut}};
  Open();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    mScript.Inputs.clear();
    for (size_t Poll = 1; Poll <= 21; Poll++) {
      mScript.Inputs.push_back(InputReport(36, {0x0B, 1, uint8_t(Poll == C.AnsweredAt ? 0x01 : 0x00)}));
    }
    Vp().Post().Clear();
    Vp().ClearPauses();
    TouchBus().ClearRecords();

    EXPECT_EQ(WaitForAttention(1000, 0x0011), C.Result);

    const auto Accesses = TunnelAccesses(Transfers());
    EXPECT_EQ(Accesses.size(), C.Reads);
    for (const auto &A : Accesses) EXPECT_TRUE(A.Read && A.Address == 0x0011 && A.Length == 1);
    EXPECT_EQ(Stalls(), C.StallsUs);
    EXPECT_EQ(ByteCodes(Vp()), C.Result ? std::vector<uint32_t>{} : std::vector<uint32_t>{0xE1});
  }
}

}  // namespace
}  // namespace touch_test
