// A clock the adapter model's own tests move by hand.
#pragma once

#include <cstdint>

#include "model/Clock.h"

namespace adapter_test {

class ManualClock : public model::Clock {
 public:
  uint64_t NowNs() const override { return mNow; }
  void Advance(uint64_t Ns) { mNow += Ns; }

 private:
  uint64_t mNow = 0;
};

// Nanoseconds in a millisecond.
constexpr uint64_t kMs = 1000ull * 1000;

}  // namespace adapter_test
