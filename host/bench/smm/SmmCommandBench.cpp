// Prints the simulated time the software-SMI handler spends in SMM per I2C command, next to the time the
// command takes on the I2C wire (address and two bytes, 9 clocks each, at the SCL period the controller
// model derives from the programmed speed mode and counts). Two paths: the quick one (the controller is
// ready) and the full programming step (another agent left the controller disabled between commands, as
// an operating-system driver does after its own transfers, or enabled with its own target). A figure, never
// an assertion.
#include <cstdio>
#include <vector>

#include "SmmRig.h"
#include "vp/Smm.h"

namespace {

constexpr unsigned kCommands = 1000;
constexpr unsigned kWireClocks = 27;  // address and two bytes with their acknowledge bits

struct Sample {
  double SmmUs = 0;
  double DelayUs = 0;
  double FirstQueuedUs = 0;   // SMI start to the first data/command write
  double SecondQueuedUs = 0;  // SMI start to the second data/command write
  double StopUs = 0;          // SMI start to the stop on the wire
  double Accesses = 0;
  double Polls = 0;
};

enum class Between { Nothing, LeftDisabled, LeftWithOtherTarget };

// Writes the enable register and waits, as a driver does, until the enable status follows.
void SetEnable(vp::Platform &Platform, model::I2cHostController &Controller, uint32_t Value) {
  Controller.MmioWrite(model::I2cHostController::kEnable, 4, Value);
  while (Controller.MmioRead(model::I2cHostController::kEnableStatus, 4) != Value) {
    Platform.AdvanceClock(1000);
  }
}

// Another agent's use of the controller between commands.
void UseBetween(vp::Platform &Platform, model::I2cHostController &Controller, Between What) {
  if (What == Between::Nothing) {
    return;
  }
  SetEnable(Platform, Controller, 0);
  if (What == Between::LeftWithOtherTarget) {
    Controller.MmioWrite(model::I2cHostController::kTargetAddress, 4, 0x55);
    SetEnable(Platform, Controller, 1);
  }
}

Sample Measure(vp::Platform &Platform, smm_test::SmmRig &Rig, Between What) {
  Sample mean;
  for (unsigned i = 0; i < kCommands; i++) {
    UseBetween(Platform, Rig.Controller, What);
    Rig.Controller.ClearAccesses();
    Platform.ClearPauses();
    const uint64_t start = Platform.NowNs();
    Platform.Smm().RaiseSwSmi(smm_test::kSwSmiValue, (i % 2) != 0 ? 0x08 : 0x07);
    const uint64_t end = Platform.NowNs();

    Sample sample;
    sample.SmmUs = (end - start) / 1000.0;
    sample.DelayUs = Platform.TotalDelayNs() / 1000.0;
    sample.Accesses = static_cast<double>(Rig.Controller.Accesses().size());
    unsigned queued = 0;
    for (const auto &access : Rig.Controller.Accesses()) {
      if (access.Write && access.Offset == model::I2cHostController::kDataCommand) {
        (queued++ == 0 ? sample.FirstQueuedUs : sample.SecondQueuedUs) = (access.TimeNs - start) / 1000.0;
      }
      if (!access.Write && access.Offset == model::I2cHostController::kTxLevel) {
        sample.Polls++;
      }
    }
    // Follow the wire to the stop in 100 ns steps.
    while (Rig.Controller.MasterActive()) {
      Platform.AdvanceClock(100);
    }
    sample.StopUs = (Platform.NowNs() - start) / 1000.0;
    Rig.LetWireFinish();

    mean.SmmUs += sample.SmmUs / kCommands;
    mean.DelayUs += sample.DelayUs / kCommands;
    mean.FirstQueuedUs += sample.FirstQueuedUs / kCommands;
    mean.SecondQueuedUs += sample.SecondQueuedUs / kCommands;
    mean.StopUs += sample.StopUs / kCommands;
    mean.Accesses += sample.Accesses / kCommands;
    mean.Polls += sample.Polls / kCommands;
  }
  return mean;
}

void Print(const char *Title, const Sample &Mean, double WireUs) {
  std::printf("  %s\n", Title);
  std::printf("    simulated time in SMM per command   %7.1f us\n", Mean.SmmUs);
  std::printf("    ratio SMM / wire                    %7.2f\n", Mean.SmmUs / WireUs);
  std::printf("    MicroSecondDelay in the handler     %7.1f us\n", Mean.DelayUs);
  std::printf("    first byte queued at                %7.1f us\n", Mean.FirstQueuedUs);
  std::printf("    second byte queued at               %7.1f us\n", Mean.SecondQueuedUs);
  std::printf("    stop on the wire at                 %7.1f us\n", Mean.StopUs);
  std::printf("    FIFO-level polls per command        %7.1f\n", Mean.Polls);
  std::printf("    register accesses per command       %7.1f      (not charged by the virtual platform)\n",
              Mean.Accesses);
}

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

  const double periodUs = rig.Controller.SclPeriodNs() / 1000.0;
  const double wireUs = kWireClocks * periodUs;
  const Sample quick = Measure(platform, rig, Between::Nothing);
  const Sample leftDisabled = Measure(platform, rig, Between::LeftDisabled);
  const Sample leftEnabled = Measure(platform, rig, Between::LeftWithOtherTarget);

  std::printf("SwSmiI2cCommand: SMM time per I2C command (%u commands per path, sub-commands 7/8)\n", kCommands);
  std::printf("  I2C wire time (address + 2 bytes)     %7.1f us   (%u clocks of %.2f us: %.0f kHz from the\n"
              "                                                    programmed fast-mode counts)\n",
              wireUs, kWireClocks, periodUs, 1000.0 / periodUs);
  std::printf("  controller enable / disable latency   %7.1f / %.1f us (model reset values)\n",
              model::I2cHostController::kResetEnableLatencyNs / 1000.0,
              model::I2cHostController::kResetDisableLatencyNs / 1000.0);
  Print("quick path (controller ready; goal: ratio at most 1.2)", quick, wireUs);
  Print("full programming (controller left disabled by another agent)", leftDisabled, wireUs);
  Print("full programming (left enabled with another target: disable latency waited for)", leftEnabled, wireUs);
  return 0;
}
