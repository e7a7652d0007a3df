// Virtual clock, and the platform's time accessors.
#include "vp/Clock.h"

namespace vp {

// Logs the source, length and start time before advancing, so each entry records when its pause
// began.
void VirtualClock::Pause(const char *Source, uint64_t Ns) {
  mPauses.push_back({Source, Ns, mNowNs});
  mNowNs += Ns;
}

// Only "Stall" entries, converted back to microseconds with truncation.
std::vector<uint64_t> VirtualClock::StallsUs() const {
  std::vector<uint64_t> stalls;
  for (const auto &pause : mPauses) {
    if (pause.Source == "Stall") {
      stalls.push_back(pause.Ns / 1000);
    }
  }
  return stalls;
}

// Every pause except Stalls; with a 250 µs Stall and a 500 ns pause from another source this gives
// 500, while TotalPausedNs gives 250500.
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

// The platform's time, for sources that do not include the clock's header.

uint64_t Platform::NowNs() const { return mClock->NowNs(); }

void Platform::AdvanceClock(uint64_t Ns) { mClock->Advance(Ns); }

const std::vector<Pause> &Platform::Pauses() const { return mClock->Pauses(); }

std::vector<uint64_t> Platform::StallsUs() const { return mClock->StallsUs(); }

uint64_t Platform::TotalDelayNs() const { return mClock->TotalDelayNs(); }

uint64_t Platform::TotalPausedNs() const { return mClock->TotalPausedNs(); }

void Platform::ClearPauses() { mClock->ClearPauses(); }

model::Clock &Platform::ModelClock() { return *mClock; }

// Goes through Pause, so the time is logged with its source before the clock moves.
void Platform::RecordPause(const char *Source, uint64_t Ns) { mClock->Pause(Source, Ns); }

}  // namespace vp
