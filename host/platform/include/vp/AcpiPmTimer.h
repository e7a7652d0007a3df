// The ACPI power-management timer (3.579545 MHz, 24 bits) at port 0x408 by default, counting on the
// virtual clock. A read costs one timer tick of virtual time (about 279 ns), so code that polls the
// timer sees it move, as on hardware, and a TSC calibration against it measures the platform's TSC.
#pragma once

#include <cstdint>

#include <model/Bus.h>

namespace vp {

class VirtualClock;

class AcpiPmTimer : public model::PortDevice {
 public:
  static constexpr uint64_t kFrequencyHz = 3579545;
  explicit AcpiPmTimer(VirtualClock &Clock) : mClock(Clock) {}
  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t, unsigned, uint32_t) override {}
  // Current count (no time passes).
  uint32_t Count() const;
  uint64_t Reads() const { return mReads; }

 private:
  VirtualClock &mClock;
  uint64_t mReads = 0;
};

}  // namespace vp
