// The POST-code port 0x80 (one device over ports 0x80-0x83): every write is recorded with its width,
// so an 8-bit 0x22 and a 16-bit 0x0022 are told apart. Reads return the last value written.
#pragma once

#include <cstdint>
#include <vector>

#include <model/Bus.h>
#include <model/Clock.h>

namespace vp {

struct PostCode {
  uint32_t Value;
  unsigned Width;  // bytes
  uint64_t TimeNs;
  bool operator==(const PostCode &Other) const { return Value == Other.Value && Width == Other.Width; }
};

class PostCodePort : public model::PortDevice {
 public:
  explicit PostCodePort(const model::Clock &Clock) : mClock(Clock) {}
  uint32_t PortRead(uint16_t Port, unsigned Width) override;
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  // Every write in order.
  const std::vector<PostCode> &Codes() const { return mCodes; }
  // Just the values, in order.
  std::vector<uint32_t> Values() const;
  void Clear() { mCodes.clear(); }

 private:
  const model::Clock &mClock;
  std::vector<PostCode> mCodes;
  uint32_t mLast = 0;
};

}  // namespace vp
