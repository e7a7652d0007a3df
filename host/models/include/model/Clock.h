// Time as the device models see it. Host tests give them the virtual platform's clock (nothing really
// sleeps); an emulator gives them its own.
#pragma once
#include <cstdint>

namespace model {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current time in nanoseconds since the clock's start.
  virtual uint64_t NowNs() const = 0;
};

}  // namespace model
