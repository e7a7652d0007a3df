// The adapter chip's state: MAC register file, PHY, vendor commands.
#include "adapter/AdapterChip.h"

#include <cstring>

namespace model {

namespace {
// Clause-22 register numbers and bits.
constexpr uint8_t kPhyControl = 0;
constexpr uint8_t kPhyStatus = 1;
constexpr uint8_t kPhySpecificStatus = 17;
constexpr uint16_t kControlReset = 0x8000;
constexpr uint16_t kControlRestartAutoNeg = 0x0200;
constexpr uint16_t kStatusLink = 0x0004;
constexpr uint16_t kStatusAutoNegComplete = 0x0020;
// Abilities the status register always reports: 100/10 full/half, extended status, preamble
// suppression, auto-negotiation ability, extended capabilities.
constexpr uint16_t kStatusAbilities = 0x7949;
constexpr uint16_t kSpecificDuplex = 0x2000;
constexpr uint16_t kSpecificResolved = 0x0800;
constexpr uint16_t kSpecificLink = 0x0400;
}  // namespace

AdapterPhy::AdapterPhy() {
  mRegs[kPhyControl] = 0x1140;  // auto-negotiation enabled, full duplex, 1000 Mbit/s selected
}

uint16_t AdapterPhy::Read(uint8_t Register) const {
  if (Register >= kRegisterCount) {
    return 0xFFFF;
  }
  switch (Register) {
    case kPhyStatus:
      return kStatusAbilities | (mLinkUp ? kStatusLink : 0) | (mAutoNegComplete ? kStatusAutoNegComplete : 0);
    case kPhySpecificStatus:
      if (!mLinkUp) {
        return 0;
      }
      return static_cast<uint16_t>((static_cast<unsigned>(mSpeed) << 14) | (mFullDuplex ? kSpecificDuplex : 0) |
                                   (mAutoNegComplete ? kSpecificResolved : 0) | kSpecificLink);
    default:
      return mRegs[Register];
  }
}

void AdapterPhy::Write(uint8_t Register, uint16_t Value) {
  if (Register >= kRegisterCount) {
    return;
  }
  mWrites.emplace_back(Register, Value);
  switch (Register) {
    case kPhyStatus:
    case kPhySpecificStatus:
      return;  // read-only
    case kPhyControl:
      // Reset and restart complete at once and read back as 0.
      mRegs[Register] = Value & static_cast<uint16_t>(~(kControlReset | kControlRestartAutoNeg));
      return;
    default:
      mRegs[Register] = Value;
  }
}

void AdapterPhy::SetLink(bool Up, Speed LinkSpeed, bool FullDuplex, bool AutoNegComplete) {
  mLinkUp = Up;
  mSpeed = LinkSpeed;
  mFullDuplex = FullDuplex;
  mAutoNegComplete = Up && AutoNegComplete;
}

AdapterChip::AdapterChip(const std::array<uint8_t, 6> &StationAddress) {
  std::memcpy(&mMac[kNodeIdRegister], StationAddress.data(), StationAddress.size());
}

void AdapterChip::ReadMac(uint8_t Register, uint8_t *Data, size_t Length) const {
  std::memcpy(Data, &mMac[Register], Length);
}

void AdapterChip::WriteMac(uint8_t Register, const uint8_t *Data, size_t Length) {
  std::memcpy(&mMac[Register], Data, Length);
}

uint16_t AdapterChip::Mac16(uint8_t Register) const {
  return static_cast<uint16_t>(mMac[Register] | (mMac[(Register + 1) % kMacRegisterCount] << 8));
}

std::array<uint8_t, 6> AdapterChip::NodeId() const {
  std::array<uint8_t, 6> id;
  std::memcpy(id.data(), &mMac[kNodeIdRegister], id.size());
  return id;
}

uint16_t AdapterChip::ReadPhy(uint16_t PhyId, uint8_t Register) const {
  return PhyId == kPhyId ? mPhy.Read(Register) : 0xFFFF;
}

void AdapterChip::WritePhy(uint16_t PhyId, uint8_t Register, uint16_t Value) {
  if (PhyId == kPhyId) {
    mPhy.Write(Register, Value);
  }
}

void AdapterChip::Command(uint8_t Value) {
  mCommands.push_back(Value);
  if (Value == 0xFF) {
    mResetCommands++;
  }
}

}  // namespace model
