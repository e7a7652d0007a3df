// A block of plain 32-bit registers behind MMIO (a platform control block): reads return what the platform
// or software left, writes are stored. Every access is logged.
#pragma once
#include <cstdint>
#include <vector>

#include "model/Bus.h"

namespace model {

class RegisterBlock : public MmioDevice {
 public:
  struct Access {
    bool Write;
    uint32_t Offset;
    unsigned Width;
    uint32_t Value;
  };

  explicit RegisterBlock(uint32_t Size) : mWords(Size / 4, 0) {}

  uint64_t MmioRead(uint64_t Offset, unsigned Width) override;
  void MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) override;

  void Set32(uint32_t Offset, uint32_t Value) { mWords.at(Offset / 4) = Value; }
  uint32_t Get32(uint32_t Offset) const { return mWords.at(Offset / 4); }
  uint32_t Size() const { return static_cast<uint32_t>(mWords.size() * 4); }

  const std::vector<Access> &Accesses() const { return mAccesses; }
  void ClearAccesses() { mAccesses.clear(); }

 private:
  std::vector<uint32_t> mWords;
  std::vector<Access> mAccesses;
};

}  // namespace model
