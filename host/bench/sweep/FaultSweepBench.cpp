// Prints how many runs a fault sweep makes over a 4,000-transfer I2C flow and how long it takes, for a
// few strides (each run in a process of its own, as the tests sweep). Figures, never assertions.
#include <chrono>
#include <cstdio>

#include "vp/Faults.h"
#include "vp/I2c.h"
#include "vp/PlatformCore.h"

namespace {

constexpr unsigned kBlocks = 2000;  // two transfers each, plus identify and commit after the mark

class Device : public model::I2cTarget {
 public:
  bool Event(model::I2cEvent) override { return true; }
  bool Send(uint8_t) override { return true; }
  uint8_t Receive() override { return 0; }
};

EFI_STATUS Transfer(PLATFORM_I2C_PROTOCOL *I2c, uint8_t Byte, bool Read) {
  uint8_t reply = 0;
  UINTN writeLength = 1, readLength = Read ? 1 : 0;
  return I2c->Transfer(I2c, 0x20, &writeLength, &Byte, &readLength, Read ? &reply : nullptr, Read ? 1 : 0);
}

// Set-up, the mark, identify, kBlocks x (write block, read status), commit; stops at the first failure.
EFI_STATUS Flow(vp::Platform &P, model::I2cBus &Bus) {
  PLATFORM_I2C_PROTOCOL *i2c = P.AddI2cHandle(&Bus).Protocol();
  i2c->Configure(i2c, 1);
  for (int i = 0; i < 5; i++) {
    Transfer(i2c, 0x01, false);
  }
  P.Faults().Mark();
  EFI_STATUS status = Transfer(i2c, 0x02, true);
  for (unsigned block = 0; block < kBlocks && status == EFI_SUCCESS; block++) {
    status = Transfer(i2c, 0x03, false);
    if (status == EFI_SUCCESS) {
      status = Transfer(i2c, 0x04, true);
    }
  }
  return status == EFI_SUCCESS ? Transfer(i2c, 0x05, false) : status;
}

}  // namespace

int main() {
  Device device;
  model::I2cBus bus;
  bus.Attach(0x20, &device);
  {
    vp::Platform p;
    const auto start = std::chrono::steady_clock::now();
    Flow(p, bus);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("flow: %llu I2C transfers (%llu after the mark), %.1f ms host time, %.1f ms on the wire\n",
                static_cast<unsigned long long>(p.Faults().Count("I2cTransfer")),
                static_cast<unsigned long long>(p.Faults().Count("I2cTransfer") - p.Faults().CountAtMark("I2cTransfer")),
                ms, p.NowNs() / 1e6);
  }
  for (uint64_t stride : {1000u, 100u, 20u}) {
    vp::SweepOptions options;
    options.Services = {"I2cTransfer"};
    options.Stride = stride;
    unsigned failures = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto points = vp::SweepFaults([&](vp::Platform &P) { Flow(P, bus); },
                                        [&](vp::Platform &, const vp::FaultPoint &) { failures++; }, options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sweep, stride %4llu: %zu runs + the clean run, %.2f s (%.1f ms a run)\n",
                static_cast<unsigned long long>(stride), points.size(), s, 1000 * s / (points.size() + 1));
  }
  return 0;
}
