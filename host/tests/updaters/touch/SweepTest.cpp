// Every I2C transaction of a good update failing once (the platform's fault sweep, each run in a process
// of its own): the run ends with EFI_SUCCESS, leaks nothing, switches the register access mode off (unless
// the failed transaction was that switch-off), and never hides a failure: a run that reached the flash
// either programmed the image exactly or shows a failure POST code, except where the lost transaction was
// one whose loss the sequence cannot see (a block's data or block number, whose statuses are not
// examined), which may spoil that one block only. A lost read of the interrupt status has no exemption:
// the read after the walk that follows the enable, which clears the enable's interrupt, is repeated when
// its answer does not arrive (without that, the erase wait ended at once and the firmware was shifted by
// one block with no POST code), and a lost poll is answered by the next one.
// One lost transaction ends with the fail screen instead of the success screen: the switch into register
// access mode after the enable, without which the controller ignores every vendor report, so its tunnel
// stays silent and the blocks are left after three silent waits.
#include "TouchRig.h"

namespace touch_test {
namespace {

touch::TouchControllerConfig SweepConfig() {
  touch::TouchControllerConfig Config;
  Config.Chip.FlashVersion = 1;
  Config.Chip.FirmwareBlocks = 3;
  Config.Chip.ConfigBlocks = 1;
  Config.Chip.BlockWriteNs = 1000000;
  Config.Chip.EraseNs = 100000000;
  Config.Chip.EnableNs = 1000000;
  Config.Chip.ResetNs = 1000000000;
  return Config;
}

// What a swept run leaves for its check.
struct SweepRun {
  std::vector<std::unique_ptr<model::I2cBus>> Buses;
  std::unique_ptr<touch::TouchController> Controller;
  EFI_STATUS Status = EFI_NOT_STARTED;
};
SweepRun *gRun = nullptr;

void UpdateFlow(vp::Platform &P) {
  static SweepRun Run;
  Run = SweepRun();
  gRun = &Run;
  WriteImage(ImageFor(SweepConfig().Chip));
  Run.Controller = std::make_unique<touch::TouchController>(P.Clock(), SweepConfig());
  for (int i = 0; i < 6; i++) {
    Run.Buses.push_back(std::make_unique<model::I2cBus>());
    P.AddI2cHandle(Run.Buses.back().get()).SetBitRate(400000);
  }
  Run.Buses[5]->Attach(0x2C, Run.Controller.get());
  if (P.StartModule().Status == EFI_SUCCESS) {
    P.Faults().Mark();  // the sweep covers the update, not the load
    Run.Status = UpdateTouchFirmware(nullptr);
  }
}

// Differing blocks of an area.
size_t DifferingBlocks(const std::vector<uint8_t> &A, const std::vector<uint8_t> &B) {
  size_t Count = 0;
  for (size_t At = 0; At < A.size(); At += 16) {
    Count += !std::equal(A.begin() + At, A.begin() + At + 16, B.begin() + At);
  }
  return Count;
}

TEST(TouchSweep, EveryTransactionFailingOnceHasAClearOutcome) {
  // The clean run's transactions, to tell what each failure point was.
  std::vector<vp::I2cRecord> Clean;
  {
    TouchBench B;
    touch::TouchController Controller(B.P.Clock(), SweepConfig());
    WriteImage(ImageFor(SweepConfig().Chip));
    B.Start(Controller);
    ASSERT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);
    Clean = B.P.I2cHandles()[5]->Transfers();
  }
  const uint16_t BlockData = mFlashLayout.BlockDataRegister;
  const uint16_t BlockNumber = mFlashLayout.BlockNumberRegister;
  // The tunnel access each transaction belongs to: a write, or a read request with the input reads that
  // follow it (none for the descriptor reads and the mode switches).
  std::vector<std::shared_ptr<TunnelAccess>> AccessOf(Clean.size());
  std::shared_ptr<TunnelAccess> Current;
  for (size_t i = 0; i < Clean.size(); i++) {
    const std::vector<TunnelAccess> Access = TunnelAccesses({Clean[i]});
    const bool InputRead = Clean[i].Write == std::vector<uint8_t>{0x24, 0x00};
    if (!Access.empty()) {
      Current = std::make_shared<TunnelAccess>(Access[0]);
    } else if (!InputRead) {
      Current = nullptr;
    }
    AccessOf[i] = Current;
  }
  const ImageSpec Image = ImageFor(SweepConfig().Chip);
  // The second switch into register access mode: the one after the enable.
  size_t SwitchOnAfterEnable = 0;
  for (size_t i = 0, SwitchesOn = 0; i < Clean.size() && SwitchOnAfterEnable == 0; i++) {
    const auto &W = Clean[i].Write;
    if (W.size() == 11 && W[2] == 0x3F && W[3] == 0x03 && W[10] == 2 && ++SwitchesOn == 2) SwitchOnAfterEnable = i + 1;
  }
  ASSERT_NE(SwitchOnAfterEnable, 0u);

  vp::SweepOptions Options;
  Options.Services = {"I2cTransfer"};
  const auto Points = vp::SweepFaults(
      UpdateFlow,
      [&](vp::Platform &P, const vp::FaultPoint &Point) {
        ASSERT_NE(gRun, nullptr);
        ASSERT_LE(Point.N, Clean.size());
        const TunnelAccess *Lost = AccessOf[Point.N - 1].get();
        const bool LostBlockWrite =
            Lost != nullptr && !Lost->Read && (Lost->Address == BlockData || Lost->Address == BlockNumber);
        touch::TouchRegisters &Chip = gRun->Controller->Registers();

        EXPECT_EQ(gRun->Status, EFI_SUCCESS);
        // The protocol interface stays for the life of the boot; the run itself keeps nothing.
        EXPECT_EQ(P.Memory().LiveCount(EfiBootServicesData), 1u);
        EXPECT_EQ(gRun->Controller->RegisterAccessMode(), Point.N == Clean.size())
            << "only a lost switch-off leaves the mode on";

        const bool Started = P.ConOut().Text(49, 35, 29) == " -- Update Touch Firmware -- ";
        ASSERT_TRUE(Started) << "some box is always shown on a run below IC04";
        std::vector<uint32_t> Codes;
        for (const auto &C : P.Post().Codes()) {
          if (C.Width == 1) Codes.push_back(C.Value);
        }
        if (Chip.FlashCommands().empty()) {
          EXPECT_EQ(P.ConOut().Text(51, 35, 29), "     Touch update fail!      ");
          return;
        }
        const bool Abandoned = Point.N == SwitchOnAfterEnable;
        EXPECT_EQ(mBlocksLeftOut, Abandoned);
        EXPECT_EQ(P.ConOut().Text(51, 35, 29),
                  Abandoned ? "     Touch update fail!      " : "   Touch FW update success   ");
        const size_t Spoilt =
            DifferingBlocks(Chip.Firmware(), Image.Firmware) + DifferingBlocks(Chip.Config(), Image.Config);
        if (Codes == std::vector<uint32_t>{0x87}) {
          EXPECT_LE(Spoilt, LostBlockWrite ? 1u : 0u) << "a spoilt image with no failure shown";
        } else {
          EXPECT_FALSE(Codes.empty());
        }
      },
      Options);
  EXPECT_EQ(Points.size(), Clean.size());
  std::printf("touch update fault sweep: %zu transactions, each failed once\n", Clean.size());
}

}  // namespace
}  // namespace touch_test
