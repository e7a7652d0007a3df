// ACPI power-management timer on the virtual clock.
#include "vp/AcpiPmTimer.h"

#include "vp/Clock.h"

namespace vp {

uint32_t AcpiPmTimer::Count() const {
  const unsigned __int128 ticks = static_cast<unsigned __int128>(mClock.NowNs()) * kFrequencyHz / 1000000000u;
  return static_cast<uint32_t>(ticks) & 0xFFFFFF;
}

uint32_t AcpiPmTimer::PortRead(uint16_t, unsigned) {
  mReads++;
  const uint32_t count = Count();
  mClock.Advance((1000000000ull + kFrequencyHz - 1) / kFrequencyHz);  // one tick
  return count;
}

}  // namespace vp
