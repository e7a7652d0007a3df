// Every I2C transaction of a good update failing once (the platform's fault sweep, each run in a process
// of its own): the run ends with EFI_SUCCESS, leaks nothing, switches the register access mode off (unless
// the failed transaction was that switch-off), and never hides a failure: a run that reached the flash
// either programmed the image exactly or shows a failure POST code, except where the lost transaction was
// one whose loss the sequence cannot see (a block's data or block number, whose statuses are not
// examined), which may spoil that one block only, or a read of the interrupt status: its loss leaves a
// pending interrupt standing, which ends the next wait at once, so a block command can reach the
// controller while it is still busy (the sequence waits on that register alone and has no way to see it).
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
  const uint16_t InterruptStatus = static_cast<uint16_t>(mDeviceControlFunction.DataBase + 1);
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
        const bool LostInterruptRead = Lost != nullptr && Lost->Read && Lost->Address == InterruptStatus;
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
        EXPECT_EQ(P.ConOut().Text(51, 35, 29), "   Touch FW update success   ");
        const size_t Spoilt =
            DifferingBlocks(Chip.Firmware(), Image.Firmware) + DifferingBlocks(Chip.Config(), Image.Config);
        if (Codes == std::vector<uint32_t>{0x87} && !LostInterruptRead) {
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
