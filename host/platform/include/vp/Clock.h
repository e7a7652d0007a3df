// The virtual clock: firmware time as the drivers and the device models see it. Nothing really sleeps;
// Stall, the TimerLib delays, CPU pauses, USB timeouts and device models move it forward.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <model/Clock.h>

#include "vp/PlatformCore.h"

namespace vp {

class VirtualClock : public model::Clock {
 public:
  // Current time in nanoseconds since the platform was created.
  uint64_t NowNs() const override { return mNowNs; }
  // Moves time forward by Ns (device models and the platform use it for time that passes).
  void Advance(uint64_t Ns) { mNowNs += Ns; }

  // Moves time forward for a pause a driver asked for and records it.
  void Pause(const char *Source, uint64_t Ns);

  // Every recorded pause in order.
  const std::vector<vp::Pause> &Pauses() const { return mPauses; }
  // The lengths of the boot-service Stall calls, in microseconds, in order.
  std::vector<uint64_t> StallsUs() const;
  // Sum of the TimerLib delays (MicroSecondDelay, NanoSecondDelay) in nanoseconds.
  uint64_t TotalDelayNs() const;
  // Sum of all recorded pauses in nanoseconds.
  uint64_t TotalPausedNs() const;
  void ClearPauses() { mPauses.clear(); }

 private:
  uint64_t mNowNs = 0;
  std::vector<vp::Pause> mPauses;
};

}  // namespace vp
