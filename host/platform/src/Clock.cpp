// Virtual clock.
#include "vp/Clock.h"

namespace vp {

void VirtualClock::Pause(const char *Source, uint64_t Ns) {
  mPauses.push_back({Source, Ns, mNowNs});
  mNowNs += Ns;
}

std::vector<uint64_t> VirtualClock::StallsUs() const {
  std::vector<uint64_t> stalls;
  for (const auto &pause : mPauses) {
    if (pause.Source == "Stall") {
      stalls.push_back(pause.Ns / 1000);
    }
  }
  return stalls;
}

uint64_t VirtualClock::TotalDelayNs() const {
  uint64_t total = 0;
  for (const auto &pause : mPauses) {
    if (pause.Source != "Stall") {
      total += pause.Ns;
    }
  }
  return total;
}

uint64_t VirtualClock::TotalPausedNs() const {
  uint64_t total = 0;
  for (const auto &pause : mPauses) {
    total += pause.Ns;
  }
  return total;
}

}  // namespace vp
