// Controllers and images that do not play along: each run ends (no hang), reads and writes nothing past
// a buffer or the image (ASan watches), returns EFI_SUCCESS, ends with the register access mode switched
// off, and shows a clear outcome.
#include <algorithm>

#include "TouchRig.h"

namespace touch_test {
namespace {

using HostileTouch = TouchTest;

std::vector<uint32_t> ByteCodes(vp::Platform &P) {
  std::vector<uint32_t> Out;
  for (const auto &C : P.Post().Codes()) {
    if (C.Width == 1) Out.push_back(C.Value);
  }
  return Out;
}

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
    touch::TouchController Controller(B.P.Clock(), Config);
    B.Start(Controller);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    const auto Transfers = B.P.I2cHandles()[5]->Transfers();
    ExpectRefused(B.P, Transfers, Config.Descriptor.CommandRegister);
    EXPECT_TRUE(TunnelAccesses(Transfers).empty());
    EXPECT_EQ(Transfers.size(), 3u) << "descriptor twice, then the switch-off";
    EXPECT_TRUE(Controller.Registers().FlashCommands().empty());
    EXPECT_FALSE(Controller.RegisterAccessMode());
    EXPECT_EQ(B.P.Clock().StallsUs(), std::vector<uint64_t>{5000000});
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
  Config.AttentionBeforeData = 5;
  const ImageSpec Image = ImageFor(Config.Chip);
  touch::TouchController &Controller = LoadController(Config, Image);

  EXPECT_EQ(RunUpdate(), EFI_SUCCESS);

  EXPECT_EQ(Controller.Registers().Firmware(), Image.Firmware);
  EXPECT_EQ(Controller.Registers().Config(), Image.Config);
  EXPECT_EQ(ByteCodes(Vp()), std::vector<uint32_t>{0x87});
}

// Controllers and images whose geometry would make the updater read outside the image, or whose blocks do
// not fit one register write (which would let the controller program stale data): refused before any flash
// command, the controller's flash as it was. The same image on a sound controller is programmed.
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
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TouchBench B;
    touch::TouchControllerConfig Config;
    Config.Chip.BlockSize = C.BlockSize;
    Config.Chip.FirmwareBlocks = C.FirmwareBlocks;
    Config.Chip.ConfigBlocks = C.ConfigBlocks;
    Config.Chip.LockdownBlocks = 0;
    ImageSpec Image;
    Image.Firmware.assign(std::min<size_t>(0x1000, size_t(C.BlockSize) * C.FirmwareBlocks), 0x5A);
    Image.Config = {0x49, 0x43, 0x30, 0x35};
    Image.FirmwareSize = C.FirmwareSize;
    Image.ImageVersion = C.ImageVersion;
    Image.LockdownFlag = C.LockdownFlag;
    WriteImage(Image);
    touch::TouchController Controller(B.P.Clock(), Config);
    const std::vector<uint8_t> Before = Controller.Registers().Firmware();
    B.Start(Controller);

    EXPECT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);

    ExpectRefused(B.P, B.P.I2cHandles()[5]->Transfers(), Config.Descriptor.CommandRegister);
    EXPECT_TRUE(Controller.Registers().FlashCommands().empty());
    EXPECT_EQ(Controller.Registers().Firmware(), Before);
    EXPECT_FALSE(Controller.RegisterAccessMode());
  }
}

// A bootloader that reports more firmware blocks than the image holds, once flash programming is on: the
// blocks inside the image are programmed, those past its end are skipped whole (no data, no command), and
// the run goes on to the configuration, the reset and the success screen.
TEST_F(HostileTouch, BlocksPastTheImageAreSkippedWhenTheGeometryChanges) {
  touch::TouchControllerConfig Config;
  Config.Chip.FirmwareBlocks = 8;
  Config.Chip.BootloaderFirmwareBlocks = 0x2000;  // 128 KiB of 16-byte blocks from offset 0x100
  ImageSpec Image = ImageFor(Config.Chip);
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
  EXPECT_EQ(Vp().ConOut().Text(51, 35, 29), "   Touch FW update success   ");
  EXPECT_FALSE(Controller.RegisterAccessMode());
}

}  // namespace
}  // namespace touch_test
