// Prints the simulated time the software-SMI handler spends in SMM per I2C command on a ready controller,
// next to the time the command takes on the I2C wire (address and two bytes, 9 clocks each, at 400 kHz).
// A figure, never an assertion.
#include <cstdio>
#include <vector>

#include "SmmRig.h"

namespace {

constexpr unsigned kCommands = 1000;
constexpr double kWireUs = 27 * 2.5;  // 27 clocks at 400 kHz

struct Sample {
  double SmmUs;
  double DelayUs;
  double FirstQueuedUs;   // SMI start to the first data/command write
  double SecondQueuedUs;  // SMI start to the second data/command write
  double StopUs;          // SMI start to the stop on the wire
  size_t Accesses;
  size_t Polls;
};

}  // namespace

int main() {
  vp::Platform platform;
  smm_test::SmmRig rig(platform);
  rig.SetHidden(smm_test::kDefaultBar0);
  if (rig.PublishNvs() != EFI_SUCCESS || platform.Smm().StartModule().Status != EFI_SUCCESS) {
    std::fprintf(stderr, "bench_smm_command: the module did not load\n");
    return 1;
  }
  // The first command locates and programs the controller; the measured ones find it ready.
  platform.Smm().RaiseSwSmi(smm_test::kSwSmiValue, 0x07);
  rig.LetWireFinish();

  std::vector<Sample> samples;
  for (unsigned i = 0; i < kCommands; i++) {
    rig.Controller.ClearAccesses();
    platform.Clock().ClearPauses();
    const uint64_t start = platform.Clock().NowNs();
    platform.Smm().RaiseSwSmi(smm_test::kSwSmiValue, (i % 2) != 0 ? 0x08 : 0x07);
    const uint64_t end = platform.Clock().NowNs();

    Sample sample{};
    sample.SmmUs = (end - start) / 1000.0;
    sample.DelayUs = platform.Clock().TotalDelayNs() / 1000.0;
    sample.Accesses = rig.Controller.Accesses().size();
    unsigned queued = 0;
    for (const auto &access : rig.Controller.Accesses()) {
      if (access.Write && access.Offset == model::I2cHostController::kDataCommand) {
        (queued++ == 0 ? sample.FirstQueuedUs : sample.SecondQueuedUs) = (access.TimeNs - start) / 1000.0;
      }
      if (!access.Write && access.Offset == model::I2cHostController::kTxLevel) {
        sample.Polls++;
      }
    }
    // Follow the wire to the stop in 100 ns steps.
    while (rig.Controller.MasterActive()) {
      platform.Clock().Advance(100);
    }
    sample.StopUs = (platform.Clock().NowNs() - start) / 1000.0;
    samples.push_back(sample);
    rig.LetWireFinish();
  }

  Sample mean{};
  for (const Sample &s : samples) {
    mean.SmmUs += s.SmmUs / kCommands;
    mean.DelayUs += s.DelayUs / kCommands;
    mean.FirstQueuedUs += s.FirstQueuedUs / kCommands;
    mean.SecondQueuedUs += s.SecondQueuedUs / kCommands;
    mean.StopUs += s.StopUs / kCommands;
    mean.Accesses += s.Accesses;
    mean.Polls += s.Polls;
  }
  const double ratio = mean.SmmUs / kWireUs;
  std::printf("SwSmiI2cCommand: SMM time per I2C command on a ready controller (%u commands, sub-commands 7/8)\n",
              kCommands);
  std::printf("  simulated time in SMM per command     %7.1f us\n", mean.SmmUs);
  std::printf("  I2C wire time (address + 2 bytes)     %7.1f us   (27 clocks at 400 kHz)\n", kWireUs);
  std::printf("  ratio SMM / wire                      %7.2f      (goal: at most 1.2)\n", ratio);
  std::printf("  breakdown:\n");
  std::printf("    MicroSecondDelay in the handler     %7.1f us   (2 us after each queued byte, 2 us FIFO polls)\n",
              mean.DelayUs);
  std::printf("    first byte queued at                %7.1f us\n", mean.FirstQueuedUs);
  std::printf("    second byte queued at               %7.1f us\n", mean.SecondQueuedUs);
  std::printf("    FIFO-level polls per command        %7.1f\n", static_cast<double>(mean.Polls) / kCommands);
  std::printf("    register accesses per command       %7.1f      (not charged by the virtual platform;\n"
              "                                                    %.1f of them outside the FIFO-level polls)\n",
              static_cast<double>(mean.Accesses) / kCommands,
              static_cast<double>(mean.Accesses - 2 * mean.Polls) / kCommands);
  std::printf("    stop on the wire at                 %7.1f us   (after the handler has returned: the drain\n"
              "                                                    ends when the last byte leaves the FIFO)\n",
              mean.StopUs);
  return 0;
}
