// Controllers and images that do not play along: each run ends (no hang), reads and writes nothing past
// a buffer or the image (ASan watches), returns EFI_SUCCESS, ends with the register access mode switched
// off, and shows a clear outcome.
#include <algorithm>
#include <cstdio>

#include "TouchRig.h"
#include "vp/Console.h"
#include "vp/Cpu.h"
#include "vp/I2c.h"

namespace touch_test {
namespace {

using HostileTouch = TouchTest;

// What every refused run shows: the whole fail box, no flash command reached the controller, the last
// transaction switched the mode off at the descriptor's command register.
void ExpectRefused(vp::Platform &P, const std::vector<vp::I2cRecord> &Transfers, uint16_t CommandRegister) {
  EXPECT_EQ(P.ConOut().Text(51, 35, 29), "     Touch update fail!      ");
  EXPECT_EQ(P.ConOut().Text(49, 35, 29), " -- Update Touch Firmware -- ");
  ASSERT_FALSE(Transfers.empty());
  const std::vector<uint8_t> Off = {static_cast<uint8_t>(CommandRegister), static_cast<uint8_t>(CommandRegister >> 8),
                                    0x3F, 0x03, 0x0F, 0x23, 0x00, 0x04, 0x00, 0x0F, 0x00};
  EXPECT_EQ(Transfers.back().Write, Off);
  for (const auto &A : TunnelAccesses(Transfers)) {
    EXPECT_TRUE(A.Read || A.Address == 0x00FF) << "a register write to " << A.Address;
  }
}

// Descriptors whose reports do not fit the 40-byte report buffers: refused after the descriptor read,
// with no tunnelled access at all.
TEST_F(HostileTouch, ReportsLongerThanTheBuffersRefuseTheUpdate) {
  struct Case {
    uint16_t MaxInput, MaxOutput;
  };
  const Case Cases[] = {{41, 38}, {36, 39}, {0xFFFF, 38}, {36, 0xFFFF}, {0x0124, 0x0126}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.MaxInput) + "/" + std::to_string(C.MaxOutput));
    TouchBench B;
    touch::TouchControllerConfig Config;
    Config.Descriptor.MaxInputLength = C.MaxInput;
    Config.Descriptor.MaxOutputLength = C.MaxOutput;
    WriteImage(ImageFor(Config.Chip));
    touch::TouchController Controller(B.P.ModelClock(), Config);
    B.Start(Controller);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    const auto Transfers = B.P.I2cHandles()[5]->Transfers();
    ExpectRefused(B.P, Transfers, Config.Descriptor.CommandRegister);
    EXPECT_TRUE(TunnelAccesses(Transfers).empty());
    EXPECT_EQ(Transfers.size(), 3u) << "descriptor twice, then the switch-off";
    EXPECT_TRUE(Controller.Registers().FlashCommands().empty());
    EXPECT_FALSE(Controller.RegisterAccessMode());
    EXPECT_EQ(B.P.StallsUs(), std::vector<uint64_t>{5000000});
  }
}

// Controllers whose answers never bring data: endless attention reports, endless empty data reports,
// data reports that always claim more than the read expects (POST code 0xE7 each time). Every read is
// bounded, the function table cannot be walked, and the update is refused.
TEST_F(HostileTouch, AnswersWithoutDataAreBoundedAndRefused) {
  const auto Attention = InputReport(36, {0x0C, 0x01});
  const auto Empty = InputReport(36, {0x0B, 0x00});
  const auto Overrun = InputReport(36, {0x0B, 32});
  struct Case {
    const char *Name;
    std::vector<uint8_t> Forever;
    bool PostsE7;
  };
  const Case Cases[] = {{"endless attention", Attention, false},
                        {"endless empty data", Empty, false},
                        {"data past the request", Overrun, true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TouchBench B;
    ScriptedController Script;
    Script.Descriptor = DescriptorBytes(touch::HidDescriptor());
    Script.Forever = C.Forever;
    WriteImage(ImageFor(touch::TouchChipConfig()));
    B.Start(Script);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    const auto Transfers = B.P.I2cHandles()[5]->Transfers();
    ExpectRefused(B.P, Transfers, 0x0022);
    // The page read-back, 2 x 7 table entries, the configuration ID: 16 reads at most, each bounded.
    EXPECT_LE(Script.InputReads, 16u * 16u);
    const auto Codes = ByteCodes(B.P);
    EXPECT_EQ(!Codes.empty(), C.PostsE7);
    EXPECT_TRUE(std::all_of(Codes.begin(), Codes.end(), [](uint32_t V) { return V == 0xE7; }));
  }
}

// Attention reports in front of every data report do not disturb a whole update.
TEST_F(HostileTouch, InterleavedAttentionStillUpdates) {
  touch::TouchControllerConfig Config;
  const ImageContents Image = ImageFor(Config.Chip);
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  touch::TouchTestAids Aids(Controller);
  Aids.SetAttentionBeforeData(5);
  LoadWith(Aids);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  EXPECT_EQ(Aids.AttentionReports(), 5 * Controller.InputReports());
  EXPECT_EQ(Controller.Registers().Firmware(), Image.Firmware);
  EXPECT_EQ(Controller.Registers().Config(), Image.Config);
  EXPECT_EQ(ByteCodes(Vp()), std::vector<uint32_t>{0x87});
}

// Controllers and images whose geometry would make the updater read outside the image, whose blocks do
// not fit one register write (which would let the controller program stale data), or that have no blocks
// to program: refused before any flash command, the controller's flash as it was.
TEST_F(HostileTouch, GeometryOutsideTheImageOrTheTunnelIsRefused) {
  struct Case {
    const char *Name;
    uint16_t BlockSize, FirmwareBlocks, ConfigBlocks;
    uint32_t FirmwareSize;  // UINT32_MAX: the firmware's own size
    uint8_t ImageVersion, LockdownFlag;
  };
  const Case Cases[] = {
      {"firmware blocks past the region", 16, 0x2000, 1, UINT32_MAX, 0, 0},
      {"configuration wraps below the image", 16, 4, 1, 0xFFFF0000u, 0, 0},
      {"configuration past the region's end", 16, 4, 2, 0x1FF00 - 16, 0, 0},
      {"blocks too large for one write", 48, 4, 1, UINT32_MAX, 0, 0},
      {"blocks of 33 bytes", 33, 4, 1, UINT32_MAX, 0, 0},
      // Without blocks the flash would be erased and nothing programmed.
      {"blocks of 0 bytes", 0, 4, 1, UINT32_MAX, 0, 0},
      {"no firmware blocks", 16, 0, 1, UINT32_MAX, 0, 0},
      {"no configuration blocks", 16, 4, 0, UINT32_MAX, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TouchBench B;
    touch::TouchControllerConfig Config;
    Config.Chip.BlockSize = C.BlockSize;
    Config.Chip.FirmwareBlocks = C.FirmwareBlocks;
    Config.Chip.ConfigBlocks = C.ConfigBlocks;
    Config.Chip.LockdownBlocks = 0;
    ImageContents Image;
    Image.Firmware.assign(std::min<size_t>(0x1000, size_t(C.BlockSize) * C.FirmwareBlocks), 0x5A);
    Image.Config = {0x49, 0x43, 0x30, 0x35};
    Image.FirmwareSize = C.FirmwareSize;
    Image.ImageVersion = C.ImageVersion;
    Image.LockdownFlag = C.LockdownFlag;
    WriteImage(Image);
    touch::TouchController Controller(B.P.ModelClock(), Config);
    const std::vector<uint8_t> Before = Controller.Registers().Firmware();
    B.Start(Controller);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    ExpectRefused(B.P, B.P.I2cHandles()[5]->Transfers(), Config.Descriptor.CommandRegister);
    EXPECT_TRUE(Controller.Registers().FlashCommands().empty());
    EXPECT_EQ(Controller.Registers().Firmware(), Before);
    EXPECT_FALSE(Controller.RegisterAccessMode());
  }
}

// A bootloader that reports no firmware blocks once flash programming is on: the erase has run and nothing
// of the firmware is programmed, so the run ends with the fail screen, though no step showed a POST code.
TEST_F(HostileTouch, BootloaderWithoutFirmwareBlocksEndsWithTheFailScreen) {
  touch::TouchControllerConfig Config;
  const ImageContents Image = ImageFor(Config.Chip);
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  Interposer Between(Controller);
  const uint16_t BlockCounts = static_cast<uint16_t>(Controller.Registers().FlashQuery() + 5);
  bool CountsAsked = false;
  Between.PassWrite = [&](const std::vector<uint8_t> &W) {
    TunnelAccess A;
    if (DecodeTunnelAccess(W, A) && A.Read) CountsAsked = A.Address == BlockCounts;
    return true;
  };
  Between.RewriteInput = [&](std::vector<uint8_t> &Report) {
    if (CountsAsked && Report[2] == 0x0B && Controller.Registers().FlashProgramming()) Report[4] = Report[5] = 0;
  };
  LoadWith(Between);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  size_t FirmwareCommands = 0;
  for (const auto &Command : Controller.Registers().FlashCommands()) FirmwareCommands += Command.Command == 0x02;
  EXPECT_EQ(FirmwareCommands, 0u);
  EXPECT_EQ(Controller.Registers().Config(), Image.Config);
  EXPECT_EQ(ByteCodes(Vp()), std::vector<uint32_t>{0x87});
  EXPECT_EQ(MessageRow(Vp()), kFailText);
}

// Controllers whose every block fails in some way, with tens of thousands of 2-byte blocks: each would keep
// the sequence going for days (7 s per block that never raises its interrupt, 5 s per refused block). The
// waits fall behind the time their commands are given by 3 s or more per block; once they are a minute
// behind, no further block is sent, the run goes on to the reset and ends with the fail screen within
// minutes. A watchdog on the virtual clock stops a run that passes an hour.
TEST_F(HostileTouch, ControllersFailingEveryBlockAreLeftWithinMinutes) {
  struct Case {
    const char *Name;
    bool NoInterrupt;       // interrupt-status answers read 0
    bool EveryOtherBlock;   // ... only while an even number of firmware blocks was sent
    bool DropEnable;        // the enable commands never arrive: every block is refused
  };
  const Case Cases[] = {{"answers every poll, never raises its interrupt", true, false, false},
                        {"no interrupt for every other block", true, true, false},
                        {"refuses every block", false, false, true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TouchBench B;
    touch::TouchControllerConfig Config;
    Config.Chip.BlockSize = 2;
    Config.Chip.FirmwareBlocks = 50000;
    Config.Chip.ConfigBlocks = 10000;
    Config.Chip.LockdownBlocks = 0;
    WriteImage(ImageFor(Config.Chip));
    touch::TouchController Controller(B.P.ModelClock(), Config);
    Interposer Between(Controller);
    const uint16_t InterruptStatus = static_cast<uint16_t>(Controller.Registers().DeviceControlData() + 1);
    bool InterruptAsked = false;
    constexpr uint64_t kHourNs = 3600ull * 1000000000ull;
    Between.PassWrite = [&](const std::vector<uint8_t> &W) {
      if (B.P.NowNs() > kHourNs) CpuDeadLoop();
      TunnelAccess A;
      if (!DecodeTunnelAccess(W, A)) return true;
      if (A.Read) InterruptAsked = A.Address == InterruptStatus;
      return !(C.DropEnable && !A.Read && A.Data == std::vector<uint8_t>{0x0F});
    };
    Between.RewriteInput = [&](std::vector<uint8_t> &Report) {
      if (!C.NoInterrupt || !InterruptAsked || Report[2] != 0x0B) return;
      const auto &Commands = Controller.Registers().FlashCommands();
      const size_t Blocks =
          std::count_if(Commands.begin(), Commands.end(), [](const auto &F) { return F.Command == 0x02; });
      if (!C.EveryOtherBlock || Blocks % 2 == 0) Report[4] = 0;
    };
    B.Start(Between);
    const uint64_t Start = B.P.NowNs();

    EFI_STATUS Status = EFI_NOT_STARTED;
    ASSERT_FALSE(B.P.Cpu().RunUntilHalt([&] { Status = UpdateTouchFirmware(nullptr); }))
        << "still running after an hour of firmware time";

    EXPECT_EQ(Status, EFI_SUCCESS);
    const uint64_t RunNs = B.P.NowNs() - Start;
    EXPECT_LT(RunNs, 300ull * 1000000000ull);
    std::printf("%s: %.1f s of firmware time\n", C.Name, RunNs / 1e9);
    size_t BlockCommands = 0;
    for (const auto &Command : Controller.Registers().FlashCommands()) {
      BlockCommands += Command.Command == 0x02 || Command.Command == 0x06;
    }
    EXPECT_GT(BlockCommands, 10u);
    EXPECT_LT(BlockCommands, 60u);
    EXPECT_EQ(MessageRow(B.P), kFailText);
    EXPECT_FALSE(Controller.RegisterAccessMode());
  }
}

// A bootloader that reports more firmware blocks than the image holds, once flash programming is on: the
// blocks inside the image are programmed, those past its end are skipped whole (no data, no command), and
// the run goes on to the configuration and the reset. Blocks were left out: the fail screen.
TEST_F(HostileTouch, BlocksPastTheImageAreSkippedWhenTheGeometryChanges) {
  touch::TouchControllerConfig Config;
  Config.Chip.FirmwareBlocks = 8;
  Config.Chip.BootloaderFirmwareBlocks = 0x2000;  // 128 KiB of 16-byte blocks from offset 0x100
  ImageContents Image = ImageFor(Config.Chip);
  touch::TouchController &Controller = LoadController(Config, Image);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  size_t FirmwareCommands = 0;
  for (const auto &Command : Controller.Registers().FlashCommands()) {
    FirmwareCommands += Command.Command == 0x02;
  }
  const size_t Fitting = (ImageRegionSize() - 0x100) / 16;
  EXPECT_EQ(FirmwareCommands, Fitting);
  EXPECT_EQ(std::vector<uint8_t>(Controller.Registers().Firmware().begin(),
                                 Controller.Registers().Firmware().begin() + Image.Firmware.size()),
            Image.Firmware);
  EXPECT_EQ(Controller.Registers().ConfigId(), kIc05);
  EXPECT_EQ(ByteCodes(Vp()), std::vector<uint32_t>{0x87});
  EXPECT_EQ(MessageRow(Vp()), kFailText);
  EXPECT_FALSE(Controller.RegisterAccessMode());
}

// A bootloader that reports blocks larger than one register write carries, once flash programming is on:
// no block is sent at all, since the flash command without its data would program whatever the block
// data register held (here the bootloader ID of the handshake). The controller's areas stay erased, the
// run goes on to the reset and ends with the fail screen.
TEST_F(HostileTouch, BlocksTooLargeForAWriteAreNotSentWhenTheGeometryChanges) {
  touch::TouchControllerConfig Config;
  Config.Chip.BootloaderBlockSize = 48;  // the report carries 32 data bytes
  touch::TouchController &Controller = LoadController(Config);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  touch::TouchRegisters &Chip = Controller.Registers();
  for (const auto &Command : Chip.FlashCommands()) {
    EXPECT_TRUE(Command.Command == 0x0F || Command.Command == 0x03) << "command " << int(Command.Command);
  }
  EXPECT_EQ(Chip.Firmware(), std::vector<uint8_t>(Chip.Firmware().size(), 0xFF));
  EXPECT_EQ(Chip.Config(), std::vector<uint8_t>(Chip.Config().size(), 0xFF));
  EXPECT_EQ(ByteCodes(Vp()), std::vector<uint32_t>{0x87});
  EXPECT_EQ(MessageRow(Vp()), kFailText);
  EXPECT_FALSE(Controller.RegisterAccessMode());
}

// A controller silent through every other firmware block's wait (no poll answered) is not abandoned: the
// silent waits are not in a row, so each shows its 0xE1 and pause and every block is sent, as for any
// other wait that times out, and the failures shown end the run with the fail screen.
TEST_F(HostileTouch, SilenceNotInARowKeepsEveryBlock) {
  touch::TouchControllerConfig Config;
  const ImageContents Image = ImageFor(Config.Chip);
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  Interposer Between(Controller);
  Between.RewriteInput = [&Controller](std::vector<uint8_t> &Report) {
    const auto &Commands = Controller.Registers().FlashCommands();
    const size_t Blocks = std::count_if(Commands.begin(), Commands.end(), [](const auto &C) { return C.Command == 0x02; });
    if (!Commands.empty() && Commands.back().Command == 0x02 && Blocks % 2 == 0) {
      std::fill(Report.begin(), Report.end(), 0);
    }
  };
  LoadWith(Between);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  EXPECT_EQ(ByteCodes(Vp()), (std::vector<uint32_t>{0xE1, 0xE1, 0xE1, 0xE1, 0x87}));
  ExpectImageProgrammed(Vp(), Controller, Image, kFailText);
}

// A controller that reports tens of thousands of 2-byte blocks (the smallest that take the 2-byte
// bootloader ID) and then hangs: it stops answering its address after the third firmware block. The
// sequence would wait 2 s and pause 5 s for each of its 60,000 blocks, five days of firmware time; the
// updater sends no block after three waits in which no poll was answered, goes on to the reset and ends
// with the fail screen, within two minutes of firmware time. A watchdog on the virtual clock stops a run
// that passes an hour.
TEST_F(HostileTouch, ControllerSilentAmidTinyBlocksIsLeftWithinMinutes) {
  touch::TouchControllerConfig Config;
  Config.Chip.BlockSize = 2;
  Config.Chip.FirmwareBlocks = 50000;
  Config.Chip.ConfigBlocks = 10000;
  Config.Chip.LockdownBlocks = 0;
  const ImageContents Image = ImageFor(Config.Chip);
  WriteImage(Image);
  touch::TouchController Controller(Vp().ModelClock(), Config);
  touch::TouchTestAids Aids(Controller);
  Aids.HangAfterFlashCommands(5);  // the enable, the erase, three firmware blocks
  Interposer Watchdog(Aids);
  constexpr uint64_t kHourNs = 3600ull * 1000000000ull;
  Watchdog.PassWrite = [this](const std::vector<uint8_t> &) {
    if (Vp().NowNs() > kHourNs) CpuDeadLoop();
    return true;
  };
  LoadWith(Watchdog);
  const uint64_t Start = Vp().NowNs();

  EFI_STATUS Status = EFI_NOT_STARTED;
  ASSERT_FALSE(Vp().Cpu().RunUntilHalt([&] { Status = UpdateTouchFirmware(nullptr); }))
      << "still running after an hour of firmware time";

  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_LT(Vp().NowNs() - Start, 120ull * 1000000000ull);
  size_t FirmwareCommands = 0;
  for (const auto &Command : Controller.Registers().FlashCommands()) {
    FirmwareCommands += Command.Command == 0x02;
  }
  EXPECT_EQ(FirmwareCommands, 3u);
  // Three silent waits; then the reset, after which nothing answers: 0xE6.
  EXPECT_EQ(ByteCodes(Vp()), (std::vector<uint32_t>{0xE1, 0xE1, 0xE1, 0xE6}));
  EXPECT_EQ(Vp().ConOut().Text(51, 35, 29), "     Touch update fail!      ");
  // The switch-off ends the run (at command register 0: the descriptor read after the reset got nothing).
  const auto Transfers = TouchBus().Transfers();
  ASSERT_FALSE(Transfers.empty());
  EXPECT_EQ(Transfers.back().Write,
            (std::vector<uint8_t>{0x00, 0x00, 0x3F, 0x03, 0x0F, 0x00, 0x00, 0x04, 0x00, 0x0F, 0x00}));
}

}  // namespace
}  // namespace touch_test
