// Every I2C transaction of a good update failing once (the platform's fault sweep, each run in a process
// of its own): the run ends with EFI_SUCCESS, leaks nothing, switches the register access mode off (unless
// the failed transaction was that switch-off), and its final screen is true: no run whose controller's
// flash (firmware, configuration or lockdown blocks) differs from the image ends with the success screen,
// and a run that ends with it showed no failure code. The runs that end with the fail screen although the
// flash holds the image are printed with the transaction that was lost.
#include <cstdio>

#include "TouchRig.h"
#include "vp/Console.h"
#include "vp/Faults.h"
#include "vp/I2c.h"
#include "vp/Memory.h"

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

// A good image with three lockdown blocks.
ImageContents SweepImage() {
  ImageContents Image = ImageFor(SweepConfig().Chip);
  Image.ImageVersion = 2;
  Image.LockdownFlag = 1;
  return Image;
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
  WriteImage(SweepImage());
  Run.Controller = std::make_unique<touch::TouchController>(P.ModelClock(), SweepConfig());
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

// Describes each transaction of the clean run: what it carries and the step it belongs to (the flash
// command last written before it).
std::vector<std::string> DescribeTransfers(const std::vector<vp::I2cRecord> &Clean) {
  std::vector<std::string> Out;
  std::string Step = "before the enable";
  std::string Access;
  unsigned Firmware = 0, Config = 0, Lockdown = 0;
  TunnelAccess A;
  char Text[96];
  for (const auto &T : Clean) {
    if (T.ReadFlag == 0 && DecodeTunnelAccess(T.Write, A)) {
      std::snprintf(Text, sizeof(Text), "%s 0x%04X (%u bytes)", A.Read ? "read request" : "write", A.Address,
                    A.Length);
      Access = Text;
      Out.push_back(Access + ", " + Step);
      if (!A.Read && A.Data.size() == 1) {
        switch (A.Data[0]) {
          case 0x0F: Step = "after the enable"; break;
          case 0x04: Step = "lockdown block " + std::to_string(Lockdown++); break;
          case 0x03: Step = "erase"; break;
          case 0x02: Step = "firmware block " + std::to_string(Firmware++); break;
          case 0x06: Step = "configuration block " + std::to_string(Config++); break;
          case 0x01: Step = "after the reset"; break;
          default: break;
        }
      }
    } else if (T.Write == std::vector<uint8_t>{0x24, 0x00}) {
      Out.push_back("input report of the " + Access + ", " + Step);
    } else if (T.Write == std::vector<uint8_t>{0x20, 0x00}) {
      Out.push_back("descriptor read (" + std::to_string(T.ReadRequested) + " bytes), " + Step);
    } else {
      Out.push_back(std::string("register access mode switch ") + (T.Write.size() == 11 && T.Write[10] ? "on" : "off") +
                    ", " + Step);
    }
  }
  return Out;
}

TEST(TouchSweep, EveryTransactionFailingOnceHasATrueOutcome) {
  // The clean run's transactions, to tell what each failure point was.
  std::vector<vp::I2cRecord> Clean;
  {
    TouchBench B;
    touch::TouchController Controller(B.P.ModelClock(), SweepConfig());
    WriteImage(SweepImage());
    B.Start(Controller);
    ASSERT_EQ(UpdateTouchFirmware(nullptr), EFI_SUCCESS);
    Clean = B.P.I2cHandles()[5]->Transfers();
    ASSERT_EQ(MessageRow(B.P), kSuccessText);
  }
  const std::vector<std::string> Described = DescribeTransfers(Clean);
  const ImageContents Image = SweepImage();
  const std::vector<uint8_t> Lockdown(ImageRegion() + 0xD0, ImageRegion() + 0x100);

  vp::SweepOptions Options;
  Options.Services = {"I2cTransfer"};
  const auto Points = vp::SweepFaults(
      UpdateFlow,
      [&](vp::Platform &P, const vp::FaultPoint &Point) {
        ASSERT_NE(gRun, nullptr);
        ASSERT_LE(Point.N, Clean.size());
        touch::TouchRegisters &Chip = gRun->Controller->Registers();

        EXPECT_EQ(gRun->Status, EFI_SUCCESS);
        // The protocol interface stays for the life of the boot; the run itself keeps nothing.
        EXPECT_EQ(P.Memory().LiveCount(EfiBootServicesData), 1u);
        EXPECT_EQ(gRun->Controller->RegisterAccessMode(), Point.N == Clean.size())
            << "only a lost switch-off leaves the mode on";
        ASSERT_EQ(P.ConOut().Text(49, 35, 29), " -- Update Touch Firmware -- ") << "some box is always shown";

        const bool Held = Chip.Firmware() == Image.Firmware && Chip.Config() == Image.Config &&
                          std::equal(Lockdown.begin(), Lockdown.end(), Chip.Lockdown().begin());
        const std::string Final = MessageRow(P);
        if (Final == kSuccessText) {
          EXPECT_TRUE(Held) << "the success screen over a flash that does not hold the image";
          EXPECT_EQ(ByteCodes(P), std::vector<uint32_t>{0x87}) << "the success screen after a failure code";
        } else {
          EXPECT_EQ(Final, kFailText);
          if (Held) {
            std::string Codes;
            for (uint32_t Code : ByteCodes(P)) {
              char Hex[8];
              std::snprintf(Hex, sizeof(Hex), " %02X", Code);
              Codes += Hex;
            }
            std::printf("fail screen over a flash that holds the image: transfer %llu lost, %s; codes%s\n",
                        static_cast<unsigned long long>(Point.N), Described[Point.N - 1].c_str(), Codes.c_str());
          }
        }
      },
      Options);
  EXPECT_EQ(Points.size(), Clean.size());
  std::printf("touch update fault sweep: %zu transactions, each failed once\n", Clean.size());
}

}  // namespace
}  // namespace touch_test
