// The whole touch update against the controller model: what ends up in the controller's flash, which
// controllers are left alone, the progress bar, the POST codes with their pauses on the virtual clock,
// and failures that do not stop the sequence.
#include <algorithm>
#include <numeric>

#include "TouchRig.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/Faults.h"
#include "vp/I2c.h"
#include "vp/PostCodes.h"

namespace touch_test {
namespace {

using updater_test::DrawsOf;
using updater_test::kBoxColumn;

using TouchUpdate = TouchTest;

std::vector<uint8_t> Slice(const std::vector<uint8_t> &V, size_t From, size_t Count) {
  return std::vector<uint8_t>(V.begin() + From, V.begin() + From + Count);
}

// A full update leaves the controller's firmware and configuration equal to the image's (and the
// lockdown area too when the image asks for it), the configuration ID the new one, the controller out of
// flash programming and its register access mode off, on both flash function layouts.
TEST_F(TouchUpdate, FullUpdateProgramsTheImage) {
  struct Case {
    const char *Name;
    unsigned Version, Page;
    uint16_t BlockSize, FirmwareBlocks, ConfigBlocks;
    uint8_t ImageVersion, LockdownFlag;
    size_t LockdownBlocks;  // written
  };
  const Case Cases[] = {
      {"v0 page 0", 0, 0, 16, 8, 2, 0, 0, 0},
      {"v1 page 1", 1, 1, 16, 8, 2, 0, 0, 0},
      {"v0 lockdown, image version 2", 0, 0, 16, 10, 3, 2, 1, 3},
      {"v1 lockdown, image version 5", 1, 0, 16, 5, 1, 5, 1, 5},
      {"v1 32-byte blocks", 1, 1, 32, 6, 2, 3, 1, 4},
      {"v0 lockdown flag, version 7", 0, 1, 16, 3, 1, 7, 1, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TouchBench B;
    vp::Platform &P = B.P;
    touch::TouchControllerConfig Config;
    Config.Chip.FlashVersion = C.Version;
    Config.Chip.FlashPage = C.Page;
    Config.Chip.BlockSize = C.BlockSize;
    Config.Chip.FirmwareBlocks = C.FirmwareBlocks;
    Config.Chip.ConfigBlocks = C.ConfigBlocks;
    ImageContents Image = ImageFor(Config.Chip);
    Image.ImageVersion = C.ImageVersion;
    Image.LockdownFlag = C.LockdownFlag;
    WriteImage(Image);
    touch::TouchController Controller(P.ModelClock(), Config);
    B.Start(Controller);
    P.Post().Clear();

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    touch::TouchRegisters &Chip = Controller.Registers();
    EXPECT_EQ(Chip.Firmware(), Image.Firmware);
    EXPECT_EQ(Chip.Config(), Image.Config);
    EXPECT_EQ(Chip.ConfigId(), kIc05);
    const size_t Lockdown = C.LockdownBlocks * C.BlockSize;
    // Lockdown blocks are read from the image at the version's offset (past the header's end when the
    // blocks are larger than 16 bytes).
    const uint8_t *From = ImageRegion() + LockdownOffset(C.ImageVersion);
    EXPECT_EQ(Slice(Chip.Lockdown(), 0, Lockdown), std::vector<uint8_t>(From, From + Lockdown));
    EXPECT_TRUE(std::all_of(Chip.Lockdown().begin() + Lockdown, Chip.Lockdown().end(),
                            [](uint8_t B) { return B == 0xFF; }))
        << "lockdown blocks beyond the image's";
    EXPECT_FALSE(Chip.FlashProgramming());
    EXPECT_FALSE(Controller.RegisterAccessMode());
    EXPECT_EQ(Controller.AccessModeChanges().back(), false);
    EXPECT_EQ(ByteCodes(P), std::vector<uint32_t>{0x87});
    EXPECT_TRUE(Controller.Refusals().empty()) << Controller.Refusals().front();
    // No command the chip refused.
    for (const auto &Command : Chip.FlashCommands()) {
      EXPECT_EQ(Command.Status, touch::FlashStatus::Ok) << "command " << int(Command.Command);
    }
    EXPECT_EQ(P.ConOut().Text(51, kBoxColumn, 29), "   Touch FW update success   ");
  }
}

// A controller at "IC04" or above gets no flash command and no screen; one below, including an all-zero
// ID, is updated. Every run ends with the register access mode off.
TEST_F(TouchUpdate, OnlyControllersBelowIc04AreUpdated) {
  struct Case {
    uint32_t ConfigId;
    bool Updated;
  };
  const Case Cases[] = {{kIc03, true}, {0, true}, {0x34304348, true}, {kIc04, false}, {kIc05, false},
                        {0xFFFFFFFF, false}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.ConfigId);
    TouchBench B;
    vp::Platform &P = B.P;
    touch::TouchControllerConfig Config;
    WriteImage(ImageFor(Config.Chip));
    touch::TouchController Controller(P.ModelClock(), Config);
    Controller.Registers().SetConfigId(C.ConfigId);
    const std::vector<uint8_t> Before = Controller.Registers().Firmware();
    B.Start(Controller);
    P.ConOut().ClearCalls();

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    EXPECT_EQ(Controller.Registers().FlashCommands().empty(), !C.Updated);
    EXPECT_EQ(P.ConOut().Calls().empty(), !C.Updated);
    EXPECT_EQ(Controller.Registers().Firmware() != Before, C.Updated);
    EXPECT_FALSE(Controller.RegisterAccessMode());
    EXPECT_EQ(Controller.AccessModeChanges(), C.Updated ? std::vector<bool>({true, false, true, false, true, false})
                                                        : std::vector<bool>({true, false}));
  }
}

// The progress bar after each firmware block shows block x 10 / count: 0 to 9 for ten blocks, 0, 3, 6 for
// three; nothing for configuration blocks.
TEST_F(TouchUpdate, ProgressBarFollowsTheFirmwareBlocks) {
  struct Case {
    uint16_t Blocks;
    std::vector<unsigned> Steps;
  };
  const Case Cases[] = {{10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {3, {0, 3, 6}}, {1, {0}}, {12, {0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9}}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Blocks);
    TouchBench B;
    vp::Platform &P = B.P;
    touch::TouchControllerConfig Config;
    Config.Chip.FirmwareBlocks = C.Blocks;
    Config.Chip.ConfigBlocks = 3;
    WriteImage(ImageFor(Config.Chip));
    touch::TouchController Controller(P.ModelClock(), Config);
    B.Start(Controller);
    P.ConOut().ClearCalls();

    UpdateTouchFirmware(nullptr);

    std::vector<std::string> Messages;
    for (const auto &D : DrawsOf(P.ConOut())) {
      if (D.Row == 51) Messages.push_back(D.Text);
    }
    std::vector<std::string> Expected = {"    Touch FW update start    ", "         Erasing...          "};
    for (unsigned Step : C.Steps) Expected.push_back(updater_test::ProgressText(Step));
    Expected.push_back("   Touch FW update success   ");
    EXPECT_EQ(Messages, Expected);
  }
}

// A good run: the fixed pauses in order (5 s after enabling flash programming, 8.15 + 0.15 + 10 s after
// the reset, 1 s after POST code 0x87), 50 ms polls in between, at least 23.3 s on the virtual clock;
// with lockdown blocks the second entry to flash programming adds 5 s.
TEST_F(TouchUpdate, GoodRunPausesOnTheVirtualClock) {
  for (uint8_t Lockdown : {0, 1}) {
    SCOPED_TRACE(int(Lockdown));
    TouchBench B;
    vp::Platform &P = B.P;
    touch::TouchControllerConfig Config;
    ImageContents Image = ImageFor(Config.Chip);
    Image.ImageVersion = 3;
    Image.LockdownFlag = Lockdown;
    WriteImage(Image);
    touch::TouchController Controller(P.ModelClock(), Config);
    B.Start(Controller);
    P.ClearPauses();
    const uint64_t Start = P.NowNs();

    UpdateTouchFirmware(nullptr);

    std::vector<uint64_t> Fixed;
    for (uint64_t Us : P.StallsUs()) {
      if (Us != 50000) Fixed.push_back(Us);
    }
    std::vector<uint64_t> Expected = {5000000};
    if (Lockdown) Expected.push_back(5000000);
    Expected.insert(Expected.end(), {8150000, 150000, 10000000, 1000000});
    EXPECT_EQ(Fixed, Expected);
    // The run itself: at least the 23.3 s of the sequence (28.3 s with the second entry to flash
    // programming) and the 1 s after 0x87, plus the erase's 1.5 s of polling; the rest (block polls,
    // the bus) well under a second.
    const uint64_t RunNs = P.NowNs() - Start;
    const uint64_t SequenceNs = (Lockdown ? 28300000000ull : 23300000000ull) + 1000000000ull;
    EXPECT_GE(RunNs, SequenceNs + 1500000000ull);
    EXPECT_LT(RunNs, SequenceNs + 2500000000ull);
    // The erase (1.5 s on this chip) is waited for by polling.
    const auto Stalls = P.StallsUs();
    EXPECT_GE(std::count(Stalls.begin(), Stalls.end(), 50000u), 30);
    EXPECT_EQ(ByteCodes(P), std::vector<uint32_t>{0x87});
    EXPECT_EQ(MessageRow(P), kSuccessText);
  }
}

// Failures along the way show their POST code and pause, and the sequence goes on to the reset; having
// seen a failure, the run ends with the fail screen (and its 5 s pause) instead of the success screen.
TEST_F(TouchUpdate, FailuresDoNotStopTheSequenceAndEndWithTheFailScreen) {
  struct Case {
    const char *Name;
    std::function<void(touch::TouchControllerConfig &, ImageContents &)> Setup;
    std::function<bool(const std::vector<uint8_t> &)> Pass;  // writes that reach the controller
    std::vector<uint32_t> Codes;
    std::vector<uint64_t> FailurePausesUs;  // the pauses of 1 s and above, in order
  };
  auto IsCommand = [](uint8_t Command) {
    return [Command](const std::vector<uint8_t> &W) {
      // A one-byte tunnel write of Command to the v0 command register of the default chip (0x72).
      TunnelAccess A;
      return !(DecodeTunnelAccess(W, A) && !A.Read && A.Address == 0x72 && A.Data == std::vector<uint8_t>{Command});
    };
  };
  bool DroppedOne = false;
  const Case Cases[] = {
      {"lockdown asked, chip without the capability",
       [](auto &C, auto &I) { C.Chip.FlashProperties = 0; I.ImageVersion = 2; I.LockdownFlag = 1; }, nullptr,
       {0xE5, 0x87}, {5000000, 5000000, 8150000, 10000000, 1000000, 5000000}},
      {"first firmware command lost: no interrupt",
       [](auto &, auto &) {},
       [&](const std::vector<uint8_t> &W) {
         if (!DroppedOne && !IsCommand(0x02)(W)) { DroppedOne = true; return false; }
         return true;
       },
       {0xE1, 0x87}, {5000000, 5000000, 8150000, 10000000, 1000000, 5000000}},
      {"enable command lost: not in flash programming, erase refused",
       [](auto &, auto &) {}, IsCommand(0x0F),
       // 0xE4; the erase and every block write are refused by the chip (status 2 in bits 4-6).
       {0xE4, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x87}, {}},
      {"reset takes longer than the wait", [](auto &C, auto &) { C.Chip.ResetNs = 19000000000ull; }, nullptr,
       {0xE6}, {5000000, 8150000, 10000000, 5000000, 5000000}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    DroppedOne = false;
    TouchBench B;
    vp::Platform &P = B.P;
    touch::TouchControllerConfig Config;
    ImageContents Image = ImageFor(Config.Chip);
    C.Setup(Config, Image);
    WriteImage(Image);
    touch::TouchController Controller(P.ModelClock(), Config);
    Interposer Between(Controller);
    Between.PassWrite = C.Pass;
    B.Start(Between);
    P.Post().Clear();
    P.ClearPauses();

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    EXPECT_EQ(ByteCodes(P), C.Codes);
    if (!C.FailurePausesUs.empty()) {
      std::vector<uint64_t> Long;
      for (uint64_t Us : P.StallsUs()) {
        if (Us >= 1000000) Long.push_back(Us);
      }
      EXPECT_EQ(Long, C.FailurePausesUs);
    }
    EXPECT_EQ(MessageRow(P), kFailText);
    EXPECT_EQ(P.ConOut().Text(49, kBoxColumn, 29), " -- Update Touch Firmware -- ");
    EXPECT_FALSE(Controller.RegisterAccessMode());
  }
}

// A controller that answers every poll but never shows its interrupt: each wait runs its whole timeout
// and shows 0xE1 with its 5 s pause, and still every block is sent (the chip finishes each in time, so the
// flash ends up equal to the image). The run has shown failures, so it ends with the fail screen. A short
// update stays within the minute its waits may fall behind: no block is left out.
TEST_F(TouchUpdate, InterruptNeverShownTimesOutEveryWait) {
  touch::TouchControllerConfig Config;
  const ImageContents Image = ImageFor(Config.Chip);
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  Interposer Between(Controller);
  const uint16_t InterruptStatus = static_cast<uint16_t>(Controller.Registers().DeviceControlData() + 1);
  bool InterruptRead = false;
  Between.PassWrite = [&](const std::vector<uint8_t> &W) {
    TunnelAccess A;
    if (DecodeTunnelAccess(W, A) && A.Read) InterruptRead = A.Address == InterruptStatus;
    return true;
  };
  Between.RewriteInput = [&](std::vector<uint8_t> &Report) {
    if (InterruptRead && Report[2] == 0x0B) Report[4] = 0;
  };
  LoadWith(Between);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  // The erase, 8 firmware and 2 configuration blocks.
  std::vector<uint32_t> Expected(11, 0xE1);
  Expected.push_back(0x87);
  EXPECT_EQ(ByteCodes(Vp()), Expected);
  const std::vector<uint64_t> All = Stalls();
  std::vector<uint64_t> Long;
  for (uint64_t Us : All) {
    if (Us >= 1000000) Long.push_back(Us);
  }
  std::vector<uint64_t> ExpectedLong = {5000000};
  ExpectedLong.insert(ExpectedLong.end(), 11, 5000000);
  ExpectedLong.insert(ExpectedLong.end(), {8150000, 10000000, 1000000, 5000000});
  EXPECT_EQ(Long, ExpectedLong);
  EXPECT_EQ(std::count(All.begin(), All.end(), 50000u), 200 + 10 * 40);
  ExpectImageProgrammed(Vp(), Controller, Image, kFailText);
}

// The walk after the enable reads the interrupt status to clear the enable's interrupt. When that read
// request is lost the read is sent again; otherwise the interrupt would stay standing, end the erase wait
// at once, and the first firmware block's command would reach the chip while it still erases: the
// firmware shifted by one block, with no POST code.
TEST_F(TouchUpdate, LostClearOfTheEnableInterruptIsReadAgain) {
  touch::TouchControllerConfig Config;
  const ImageContents Image = ImageFor(Config.Chip);
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  Interposer Between(Controller);
  const uint16_t InterruptStatus = static_cast<uint16_t>(Controller.Registers().DeviceControlData() + 1);
  bool Enabled = false, Dropped = false;
  Between.PassWrite = [&](const std::vector<uint8_t> &W) {
    TunnelAccess A;
    if (!DecodeTunnelAccess(W, A)) return true;
    if (!A.Read && A.Data == std::vector<uint8_t>{0x0F}) Enabled = true;
    if (Enabled && !Dropped && A.Read && A.Address == InterruptStatus) {
      Dropped = true;
      return false;
    }
    return true;
  };
  LoadWith(Between);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  EXPECT_TRUE(Dropped);
  EXPECT_EQ(ByteCodes(Vp()), std::vector<uint32_t>{0x87});
  ExpectImageProgrammed(Vp(), Controller, Image);
}

// The register writes of a whole run, in order, on a version-1 controller with lockdown blocks: the page
// select, the bootloader ID handshake before each enable and before the erase, a block number before
// every lockdown and configuration block but only before the first firmware block, the reset last.
TEST_F(TouchUpdate, RegisterWritesOfAWholeRun) {
  touch::TouchControllerConfig Config;
  Config.Chip.FlashVersion = 1;
  Config.Chip.FlashPage = 1;
  Config.Chip.FirmwareBlocks = 3;
  Config.Chip.ConfigBlocks = 2;
  ImageContents Image = ImageFor(Config.Chip);
  Image.ImageVersion = 2;
  Image.LockdownFlag = 1;
  touch::TouchController &Controller = LoadController(Config, Image);
  const uint16_t D = Controller.Registers().FlashData();  // number D, data D + 1, command D + 2

  RunUpdate();

  using Bytes = std::vector<uint8_t>;
  const Bytes Id = {Config.Chip.BootloaderId[0], Config.Chip.BootloaderId[1]};
  auto Block = [](const std::vector<uint8_t> &Area, size_t N) { return Slice(Area, N * 16, 16); };
  const uint8_t *LockdownData = ImageRegion() + 0xD0;
  std::vector<std::pair<uint16_t, Bytes>> Expected = {{0x00FF, {0}}, {uint16_t(D + 1), Id}, {uint16_t(D + 2), {0x0F}}};
  for (uint16_t N = 0; N < 3; N++) {
    Expected.push_back({D, {uint8_t(N), 0}});
    Expected.push_back({uint16_t(D + 1), Bytes(LockdownData + 16 * N, LockdownData + 16 * N + 16)});
    Expected.push_back({uint16_t(D + 2), {0x04}});
  }
  Expected.insert(Expected.end(), {{uint16_t(D + 1), Id}, {uint16_t(D + 2), {0x0F}}});
  Expected.insert(Expected.end(), {{uint16_t(D + 1), Id}, {uint16_t(D + 2), {0x03}}, {D, {0, 0}}});
  for (size_t N = 0; N < 3; N++) {
    Expected.push_back({uint16_t(D + 1), Block(Image.Firmware, N)});
    Expected.push_back({uint16_t(D + 2), {0x02}});
  }
  for (uint8_t N = 0; N < 2; N++) {
    Expected.push_back({D, {N, 0}});
    Expected.push_back({uint16_t(D + 1), Block(Image.Config, N)});
    Expected.push_back({uint16_t(D + 2), {0x06}});
  }
  Expected.push_back({0x0012, {0x01}});  // the device command register of this chip

  std::vector<std::pair<uint16_t, Bytes>> Writes;
  for (const auto &A : TunnelAccesses(TouchBus().Transfers())) {
    if (!A.Read) Writes.push_back({A.Address, A.Data});
  }
  EXPECT_EQ(Writes, Expected);
}

// A controller that does not answer: the fail screen with the whole box and its 5 s pause, no register
// access but the page write and its read-back, and the switch-off sent (to command register 0, since no
// descriptor arrived).
TEST_F(TouchUpdate, SilentControllerGetsTheFailScreen) {
  touch::TouchControllerConfig Config;
  WriteImage(ImageFor(Config.Chip));
  touch::TouchController Controller(Vp().ModelClock(), Config);
  touch::TouchTestAids Aids(Controller);
  Aids.SetPresent(false);
  LoadWith(Aids);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  EXPECT_EQ(updater_test::PictureAt(Vp().ConOut()),
            updater_test::Picture({{updater_test::kAttrBlank, updater_test::kBlank},
                                   {updater_test::kAttrNormal, " -- Update Touch Firmware -- "},
                                   {updater_test::kAttrBlank, updater_test::kBlank},
                                   {updater_test::kAttrFail, "     Touch update fail!      "},
                                   {updater_test::kAttrBlank, updater_test::kBlank}}));
  EXPECT_EQ(Stalls(), std::vector<uint64_t>{5000000});
  const auto Transfers = TouchBus().Transfers();
  ASSERT_FALSE(Transfers.empty());
  EXPECT_EQ(Transfers.front().Write, (std::vector<uint8_t>{0x20, 0x00}));
  EXPECT_EQ(Transfers.back().Write, (std::vector<uint8_t>{0x00, 0x00, 0x3F, 0x03, 0x0F, 0x00, 0x00, 0x04, 0x00, 0x0F, 0x00}));
  EXPECT_TRUE(Controller.Registers().FlashCommands().empty());
  EXPECT_TRUE(ByteCodes(Vp()).empty());
}

// Calling the member again starts over from the descriptor read: a second run on an updated controller
// finds "IC05" and programs nothing.
TEST_F(TouchUpdate, SecondRunFindsTheControllerUpToDate) {
  touch::TouchController &Controller = LoadController();
  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);
  const size_t Commands = Controller.Registers().FlashCommands().size();
  Vp().ConOut().ClearCalls();
  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);
  EXPECT_EQ(Controller.Registers().FlashCommands().size(), Commands);
  EXPECT_TRUE(Vp().ConOut().Calls().empty());
  EXPECT_FALSE(Controller.RegisterAccessMode());
}


// A clean update's I2C log on a controller of Config with Image, for tests that pick one of its transfers.
std::vector<vp::I2cRecord> CleanRunTransfers(const touch::TouchControllerConfig &Config, const ImageContents &Image) {
  TouchBench B;
  WriteImage(Image);
  touch::TouchController Controller(B.P.ModelClock(), Config);
  B.Start(Controller);
  UpdateTouchFirmware(nullptr);
  return B.P.I2cHandles()[5]->Transfers();
}

// One transfer of a block failing with an I2C error. The writes of a block (its number, its data, its
// command) and the read of its status may not have reached the controller, or their answer the updater,
// and nothing else in the sequence would show it: a lost block number or block data spoils the block
// without any POST code, a lost status read hides an error the block may have had. The run ends with the
// fail screen, with the same POST codes as before. A lost poll of the wait is answered by the next poll
// and is no failure.
TEST_F(TouchUpdate, FailedTransfersOfABlockEndWithTheFailScreen) {
  touch::TouchControllerConfig Config;  // version 0: number 0x60, data 0x62, command and status 0x72
  ImageContents Image = ImageFor(Config.Chip);
  Image.ImageVersion = 4;
  Image.LockdownFlag = 1;
  const std::vector<uint8_t> Firmware1(Image.Firmware.begin() + 16, Image.Firmware.begin() + 32);
  const std::vector<uint8_t> Config0(Image.Config.begin(), Image.Config.begin() + 16);
  const uint16_t InterruptStatus = 0x11;
  struct Case {
    const char *Name;
    std::function<bool(const TunnelAccess &)> Match;
    size_t Nth;
    bool Spoilt;  // the controller's flash differs from the image afterwards
    const char *Final;
  };
  const Case Cases[] = {
      {"data of firmware block 1", [&](const TunnelAccess &A) { return !A.Read && A.Data == Firmware1; }, 1, true,
       kFailText},
      // The controller moves on to the next block by itself: the block lands where it belongs, but the
      // updater cannot know.
      {"number of configuration block 1",
       [](const TunnelAccess &A) { return !A.Read && A.Address == 0x60 && A.Data == std::vector<uint8_t>{1, 0}; }, 2,
       false, kFailText},
      {"data of configuration block 0", [&](const TunnelAccess &A) { return !A.Read && A.Data == Config0; }, 1, true,
       kFailText},
      {"data of lockdown block 2",
       [](const TunnelAccess &A) { return !A.Read && A.Address == 0x62 && A.Data.size() == 16 &&
                                          A.Data[0] == uint8_t(0xC0 ^ 96); }, 1, true, kFailText},
      // Status reads: after the enable, the lockdown blocks (4), the second enable, the erase, then the
      // firmware blocks: the status read of firmware block 2 is the tenth.
      {"status read of firmware block 2", [](const TunnelAccess &A) { return A.Read && A.Address == 0x72; }, 10,
       false, kFailText},
      {"first poll of the erase",
       [Erased = false](const TunnelAccess &A) mutable {
         Erased = Erased || (!A.Read && A.Address == 0x72 && A.Data == std::vector<uint8_t>{0x03});
         return Erased && A.Read && A.Address == InterruptStatus;
       }, 1, false, kSuccessText},
  };
  const std::vector<vp::I2cRecord> Clean = CleanRunTransfers(Config, Image);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const uint64_t Call = NthAccessCall(Clean, C.Match, C.Nth);
    ASSERT_NE(Call, 0u);
    TouchBench B;
    WriteImage(Image);
    touch::TouchController Controller(B.P.ModelClock(), Config);
    B.Start(Controller);
    B.P.Faults().FailNth("I2cTransfer", Call, EFI_DEVICE_ERROR);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    ASSERT_EQ(B.P.Faults().Fired().size(), 1u);
    touch::TouchRegisters &Chip = Controller.Registers();
    EXPECT_EQ(Chip.Firmware() != Image.Firmware || Chip.Config() != Image.Config ||
                  !std::equal(Chip.Lockdown().begin(), Chip.Lockdown().begin() + 64, ImageRegion() + 0xC0),
              C.Spoilt);
    EXPECT_EQ(ByteCodes(B.P), std::vector<uint32_t>{0x87});
    EXPECT_EQ(MessageRow(B.P), C.Final);
  }
}

// A controller that does not answer after its reset has not shown that it left flash programming mode:
// its status would read as zeros. POST code 0xE6 with its 5 s pause instead of 0x87, and the fail
// screen. The same when only the status read after the reset is lost.
TEST_F(TouchUpdate, ControllerUnheardAfterTheResetHasNotLeftFlashProgramming) {
  struct Case {
    const char *Name;
    bool SilentAfterReset;
    bool LoseStatusRead;
  };
  const Case Cases[] = {{"silent after the reset", true, false}, {"status read after the reset lost", false, true}};
  touch::TouchControllerConfig Config;
  const ImageContents Image = ImageFor(Config.Chip);
  const std::vector<vp::I2cRecord> Clean = CleanRunTransfers(Config, Image);
  const uint64_t StatusRead =
      NthAccessCall(Clean, [](const TunnelAccess &A) { return A.Read && A.Address == 0x10 && A.Length == 1; }, 2);
  ASSERT_NE(StatusRead, 0u);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TouchBench B;
    WriteImage(Image);
    touch::TouchController Controller(B.P.ModelClock(), Config);
    Interposer Between(Controller);
    if (C.SilentAfterReset) Between.Present = [&] { return Controller.Registers().Resets() == 0; };
    B.Start(Between);
    if (C.LoseStatusRead) B.P.Faults().FailNth("I2cTransfer", StatusRead, EFI_DEVICE_ERROR);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    EXPECT_EQ(ByteCodes(B.P), std::vector<uint32_t>{0xE6});
    const std::vector<uint64_t> Stalls = B.P.StallsUs();
    EXPECT_EQ(std::count(Stalls.begin(), Stalls.end(), 1000000u), 0) << "no pause of 0x87";
    EXPECT_EQ(MessageRow(B.P), kFailText);
    // The flash was programmed all the same.
    EXPECT_EQ(Controller.Registers().Firmware(), Image.Firmware);
  }
}

// A controller that finishes each block a little after the 2 s timeout: every wait times out (0xE1 and
// its pause), and the interrupt raised during the pause is cleared by one more read before the next
// block, so the next wait does not end at once on it and the next command does not reach a controller
// still busy. Every block is taken by the controller and the flash holds the image; the failures shown
// end the run with the fail screen.
TEST_F(TouchUpdate, InterruptRaisedAfterATimeoutIsClearedBeforeTheNextBlock) {
  touch::TouchControllerConfig Config;
  Config.Chip.BlockWriteNs = 2500000000ull;
  const ImageContents Image = ImageFor(Config.Chip);
  touch::TouchController &Controller = LoadController(Config, Image);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  for (const auto &Command : Controller.Registers().FlashCommands()) {
    EXPECT_EQ(Command.Status, touch::FlashStatus::Ok) << "command " << int(Command.Command);
  }
  std::vector<uint32_t> Expected(10, 0xE1);  // 8 firmware and 2 configuration blocks
  Expected.push_back(0x87);
  EXPECT_EQ(ByteCodes(Vp()), Expected);
  ExpectImageProgrammed(Vp(), Controller, Image, kFailText);
}

// The run selects register page 0 once the descriptor has been read (a write before it could not be sent
// in a report) and reads the page select back, before any other register access. A controller left on
// another page (the register file counts addresses from the selected page) is then programmed like any
// other; on page 1 it would have shown no function table and been refused.
TEST_F(TouchUpdate, PageZeroIsSelectedAndReadBackFirst) {
  struct Case {
    const char *Name;
    uint8_t PageBefore;
    unsigned FlashPage;
  };
  const Case Cases[] = {{"page 0", 0, 0}, {"left on page 1", 1, 0}, {"left on page 1, flash on page 1", 1, 1},
                        {"left on page 2", 2, 1}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TouchBench B;
    touch::TouchControllerConfig Config;
    Config.Chip.FlashPage = C.FlashPage;
    const ImageContents Image = ImageFor(Config.Chip);
    WriteImage(Image);
    touch::TouchController Controller(B.P.ModelClock(), Config);
    Controller.Registers().Write(0x00FF, {C.PageBefore});
    B.Start(Controller);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    const auto Transfers = B.P.I2cHandles()[5]->Transfers();
    ASSERT_GE(Transfers.size(), 6u);
    // Descriptor length, descriptor, register access mode on, then the page write.
    EXPECT_EQ(Transfers[0].Write, (std::vector<uint8_t>{0x20, 0x00}));
    EXPECT_EQ(Transfers[1].Write, (std::vector<uint8_t>{0x20, 0x00}));
    EXPECT_EQ(Transfers[2].Write.size(), 11u);
    const auto Accesses = TunnelAccesses(Transfers);
    ASSERT_GE(Accesses.size(), 2u);
    EXPECT_EQ(TunnelAccesses({Transfers[3]}).size(), 1u);
    EXPECT_FALSE(Accesses[0].Read);
    EXPECT_EQ(Accesses[0].Address, 0x00FF);
    EXPECT_EQ(Accesses[0].Data, std::vector<uint8_t>{0});
    EXPECT_TRUE(Accesses[1].Read);
    EXPECT_EQ(Accesses[1].Address, 0x00FF);
    EXPECT_EQ(Accesses[1].Length, 1u);
    ExpectImageProgrammed(B.P, Controller, Image);
  }
}

// The flash function's version is bits 5-6 of its descriptor's fourth byte: a controller that sets the
// byte's other bits (bit 7, bits 3-4, the interrupt source count in bits 0-2) is still driven with the
// register layout of its version and programmed.
TEST_F(TouchUpdate, FlashVersionIsBitsFiveAndSixOfTheDescriptor) {
  for (unsigned Version : {0u, 1u}) {
    SCOPED_TRACE(Version);
    TouchBench B;
    touch::TouchControllerConfig Config;
    Config.Chip.FlashVersion = Version;
    const ImageContents Image = ImageFor(Config.Chip);
    WriteImage(Image);
    touch::TouchController Controller(B.P.ModelClock(), Config);
    Interposer Between(Controller);
    bool FlashEntryAsked = false;
    Between.PassWrite = [&](const std::vector<uint8_t> &W) {
      TunnelAccess A;
      if (DecodeTunnelAccess(W, A) && A.Read) FlashEntryAsked = A.Length == 6;
      return true;
    };
    Between.RewriteInput = [&](std::vector<uint8_t> &Report) {
      // The flash function's entry (function number 0x34 in its last byte).
      if (FlashEntryAsked && Report[2] == 0x0B && Report[3] == 6 && Report[9] == 0x34) Report[8] |= 0x9F;
    };
    B.Start(Between);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    EXPECT_EQ(mFlashFunction.Version, Version);
    EXPECT_EQ(ByteCodes(B.P), std::vector<uint32_t>{0x87});
    ExpectImageProgrammed(B.P, Controller, Image);
  }
}

// The image version picks where the lockdown blocks lie and how many there are; with the lockdown flag set
// on a controller that can take them, flash programming is entered a second time after them, also when
// the version carries no lockdown block.
TEST_F(TouchUpdate, LockdownBlocksByImageVersion) {
  struct Case {
    uint8_t ImageVersion;
    size_t Offset, Blocks;
  };
  const Case Cases[] = {{0, 0xB0, 0}, {1, 0xB0, 0}, {2, 0xD0, 3}, {3, 0xC0, 4}, {4, 0xC0, 4},
                        {5, 0xB0, 5}, {6, 0xB0, 5}, {7, 0xB0, 0}, {8, 0xB0, 0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(int(C.ImageVersion));
    TouchBench B;
    touch::TouchControllerConfig Config;
    ImageContents Image = ImageFor(Config.Chip);
    Image.ImageVersion = C.ImageVersion;
    Image.LockdownFlag = 1;
    WriteImage(Image);
    touch::TouchController Controller(B.P.ModelClock(), Config);
    B.Start(Controller);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    touch::TouchRegisters &Chip = Controller.Registers();
    std::vector<uint8_t> Commands;
    for (const auto &Command : Chip.FlashCommands()) Commands.push_back(Command.Command);
    std::vector<uint8_t> Expected = {0x0F};
    Expected.insert(Expected.end(), C.Blocks, 0x04);
    Expected.insert(Expected.end(), {0x0F, 0x03});
    EXPECT_EQ(std::vector<uint8_t>(Commands.begin(), Commands.begin() + std::min(Commands.size(), Expected.size())),
              Expected);
    const size_t Bytes = C.Blocks * 16;
    EXPECT_EQ(Slice(Chip.Lockdown(), 0, Bytes), std::vector<uint8_t>(ImageRegion() + C.Offset, ImageRegion() + C.Offset + Bytes));
    EXPECT_TRUE(std::all_of(Chip.Lockdown().begin() + Bytes, Chip.Lockdown().end(), [](uint8_t V) { return V == 0xFF; }));
    ExpectImageProgrammed(B.P, Controller, Image);
  }
}

// The progress bar is drawn after each firmware block: when the controller takes the command of block N,
// N steps have been drawn, and after the last block all of them.
TEST_F(TouchUpdate, ProgressIsDrawnAfterEachFirmwareBlock) {
  touch::TouchControllerConfig Config;
  Config.Chip.FirmwareBlocks = 5;
  const ImageContents Image = ImageFor(Config.Chip);
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  Interposer Between(Controller);
  auto ProgressDraws = [this] {
    size_t Count = 0;
    for (const auto &Call : Vp().ConOut().Calls()) {
      Count += Call.Member == "OutputString" && Call.Narrow().find('.') != std::string::npos &&
               Call.Narrow().find("Erasing") == std::string::npos;
    }
    return Count;
  };
  std::vector<size_t> DrawnAtCommand;
  Between.PassWrite = [&](const std::vector<uint8_t> &W) {
    TunnelAccess A;
    if (DecodeTunnelAccess(W, A) && !A.Read && A.Data == std::vector<uint8_t>{0x02}) {
      DrawnAtCommand.push_back(ProgressDraws());
    }
    return true;
  };
  LoadWith(Between);

  RunUpdate();

  EXPECT_EQ(DrawnAtCommand, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ProgressDraws(), 5u);
  ExpectImageProgrammed(Vp(), Controller, Image);
}

// A run abandoned because the controller stopped answering (in the middle of its lockdown blocks), then
// a second run once it answers again: the second run starts its own count of silent waits, so its first
// block (a lockdown block, sent before any wait of that run) is not left out, and it programs the whole
// image with the success screen.
TEST_F(TouchUpdate, SecondRunAfterAnAbandonedOneProgramsTheImage) {
  touch::TouchControllerConfig Config;
  ImageContents Image = ImageFor(Config.Chip);
  Image.ImageVersion = 3;
  Image.LockdownFlag = 1;
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  Interposer Between(Controller);
  bool Hangs = true;
  Between.Present = [&] { return !Hangs || Controller.Registers().FlashCommands().size() < 3; };
  LoadWith(Between);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);
  ASSERT_EQ(MessageRow(Vp()), kFailText);
  ASSERT_EQ(ByteCodes(Vp()), (std::vector<uint32_t>{0xE1, 0xE1, 0xE1, 0xE1, 0xE6}));
  EXPECT_EQ(mSilentWaits, TOUCH_MAX_SILENT_WAITS);

  Hangs = false;
  Vp().Post().Clear();
  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  EXPECT_EQ(ByteCodes(Vp()), std::vector<uint32_t>{0x87});
  EXPECT_TRUE(std::equal(ImageRegion() + 0xC0, ImageRegion() + 0x100, Controller.Registers().Lockdown().begin()));
  ExpectImageProgrammed(Vp(), Controller, Image);
}

}  // namespace
}  // namespace touch_test
