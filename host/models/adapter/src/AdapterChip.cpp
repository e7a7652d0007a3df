// The adapter chip's state: MAC register file, PHY, vendor commands.
#include "adapter/AdapterChip.h"

#include <cstring>

namespace model {

namespace {
// Clause-22 register numbers and bits.
constexpr uint8_t kPhyControl = 0;
constexpr uint8_t kPhyStatus = 1;
constexpr uint8_t kPhyId1 = 2;
constexpr uint8_t kPhyId2 = 3;
constexpr uint8_t kPhyAdvertisement = 4;
constexpr uint8_t kPhyGigabitControl = 9;
constexpr uint8_t kPhySpecificStatus = 17;
constexpr uint16_t kControlReset = 0x8000;
constexpr uint16_t kControlAutoNegEnable = 0x1000;
constexpr uint16_t kControlRestartAutoNeg = 0x0200;
constexpr uint16_t kStatusLink = 0x0004;
constexpr uint16_t kStatusAutoNegComplete = 0x0020;
// Abilities the status register always reports: 100/10 full/half, extended status, preamble
// suppression, auto-negotiation ability, extended capabilities.
constexpr uint16_t kStatusAbilities = 0x7949;
constexpr uint16_t kSpecificDuplex = 0x2000;
constexpr uint16_t kSpecificResolved = 0x0800;
constexpr uint16_t kSpecificLink = 0x0400;
// The PHY's identifier (registers 2 and 3) and default advertisements.
constexpr uint16_t kPowerOnId1 = 0x7A10;
constexpr uint16_t kPowerOnId2 = 0x0C31;
constexpr uint16_t kPowerOnAdvertisement = 0x01E1;  // 100/10 full/half, IEEE 802.3 selector
constexpr uint16_t kPowerOnGigabitControl = 0x0300;  // 1000BASE-T full and half
}  // namespace

AdapterPhy::AdapterPhy() { PowerOnRegisters(); }

// Status and specific status are composed in Read and never taken from mRegs, so the zeros left in
// those slots are not seen. Negotiation stops until a restart is written.
void AdapterPhy::PowerOnRegisters() {
  mRegs.fill(0);
  mRegs[kPhyControl] = kPowerOnControl;
  mRegs[kPhyId1] = kPowerOnId1;
  mRegs[kPhyId2] = kPowerOnId2;
  mRegs[kPhyAdvertisement] = kPowerOnAdvertisement;
  mRegs[kPhyGigabitControl] = kPowerOnGigabitControl;
  mNegotiating = false;
}

// With no clock, time reads as 0 and Elapsed counts every delay as passed. The PHY then wakes and
// links at once.
uint64_t AdapterPhy::Now() const { return mClock != nullptr ? mClock->NowNs() : 0; }

bool AdapterPhy::Elapsed(uint64_t Since, uint64_t Delay) const {
  return mClock == nullptr || Now() >= Since + Delay;
}

// mWaking stays set after wake-up; the elapsed check alone makes the PHY respond once kPhyWakeNs
// has passed since power-on.
bool AdapterPhy::Responding() const { return mPowered && (!mWaking || Elapsed(mPoweredAtNs, kPhyWakeNs)); }

// Returns the next time at which Responding or LinkUp would change by itself: the end of wake-up
// first, else the end of negotiation. It returns UINT64_MAX when nothing is pending, when the link
// is forced, or when there is no clock.
uint64_t AdapterPhy::NextChangeNs() const {
  if (mClock == nullptr || mForced) {
    return UINT64_MAX;
  }
  if (mPowered && mWaking && !Elapsed(mPoweredAtNs, kPhyWakeNs)) {
    return mPoweredAtNs + kPhyWakeNs;
  }
  if (mPowered && mPartner.Present && mNegotiating && !Elapsed(mNegotiationStartNs, mPartner.NegotiationNs)) {
    return mNegotiationStartNs + mPartner.NegotiationNs;
  }
  return UINT64_MAX;
}

bool AdapterPhy::LinkUp() const {
  if (mForced) {
    return mForcedUp;
  }
  // With a partner, the link comes up only after a negotiation has started and the partner's
  // NegotiationNs has passed since that start.
  return Responding() && mPartner.Present && mNegotiating && Elapsed(mNegotiationStartNs, mPartner.NegotiationNs);
}

uint16_t AdapterPhy::Read(uint8_t Register) const {
  // Registers past the file, and a PHY that is unpowered or still waking, read as all ones. A
  // forced link bypasses the power check.
  if (Register >= kRegisterCount || (!mForced && !Responding())) {
    return 0xFFFF;
  }
  const bool up = LinkUp();
  switch (Register) {
    case kPhyStatus:
      return kStatusAbilities | (up ? kStatusLink : 0) | (AutoNegComplete() ? kStatusAutoNegComplete : 0);
    case kPhySpecificStatus: {
      if (!up) {
        return 0;
      }
      if (!AutoNegComplete()) {
        return kSpecificLink;  // speed and duplex are valid only once resolved
      }
      const Speed speed = mForced ? mForcedSpeed : mPartner.LinkSpeed;
      const bool full = mForced ? mForcedFullDuplex : mPartner.FullDuplex;
      // Speed's numeric value is shifted into bits 14 and up. The resolved and link bits are set
      // alongside the duplex bit.
      return static_cast<uint16_t>((static_cast<unsigned>(speed) << 14) | (full ? kSpecificDuplex : 0) |
                                   kSpecificResolved | kSpecificLink);
    }
    default:
      return mRegs[Register];
  }
}

void AdapterPhy::StartNegotiation() {
  mNegotiating = true;
  mNegotiationStartNs = Now();
  // Counts every start, including the restarts done by SetPartner.
  mNegotiations++;
}

void AdapterPhy::Write(uint8_t Register, uint16_t Value) {
  if (Register >= kRegisterCount) {
    return;
  }
  // Writes that arrive while the PHY does not respond are counted and dropped. They never reach
  // mWrites.
  if (!Responding()) {
    mLostWrites++;
    return;
  }
  // Recording comes before the read-only check, so writes to the status registers still appear in
  // mWrites.
  Record(mWrites, std::make_pair(Register, Value), mRecordLimit);
  switch (Register) {
    case kPhyStatus:
    case kPhySpecificStatus:
      return;  // read-only
    case kPhyControl:
      if ((Value & kControlReset) != 0) {
        PowerOnRegisters();  // completes at once and reads back clear
        return;
      }
      // Restart completes at once and reads back as 0.
      mRegs[Register] = Value & static_cast<uint16_t>(~kControlRestartAutoNeg);
      if ((Value & kControlAutoNegEnable) == 0) {
        mNegotiating = false;  // negotiation off: no link (forced speeds are not modelled)
      } else if ((Value & kControlRestartAutoNeg) != 0) {
        // Negotiation starts only when enable and restart are written together. Enable alone keeps
        // any negotiation already running.
        StartNegotiation();
      }
      return;
    default:
      mRegs[Register] = Value;
  }
}

// The forced state overrides partner, power and timing until SetPartner clears it.
// Auto-negotiation counts as complete only when the forced link is up.
void AdapterPhy::SetLink(bool Up, Speed LinkSpeed, bool FullDuplex, bool AutoNegComplete) {
  mForced = true;
  mForcedUp = Up;
  mForcedSpeed = LinkSpeed;
  mForcedFullDuplex = FullDuplex;
  mForcedAutoNeg = Up && AutoNegComplete;
}

void AdapterPhy::SetPartner(const LinkPartner &Partner) {
  mForced = false;
  mPartner = Partner;
  // A partner set before auto-negotiation is enabled waits for a restart write. One set on an
  // enabled PHY restarts the negotiation timer.
  if (Partner.Present && mNegotiating) {
    StartNegotiation();  // a partner appearing on an enabled PHY is negotiated with anew
  }
}

void AdapterPhy::SetPowered(bool On) {
  // Power-off resets the registers and negotiation. Power-on starts the wake delay only when the
  // PHY was off, so repeated on-writes don't restart it.
  if (!On) {
    mPowered = false;
    PowerOnRegisters();
  } else if (!mPowered) {
    mPowered = true;
    mWaking = true;
    mPoweredAtNs = Now();
  }
}

AdapterChip::AdapterChip(const std::array<uint8_t, 6> &StationAddress) {
  // The station address is placed first because PowerOnRegisters reads it back and preserves it
  // across the clear.
  std::memcpy(&mMac[kNodeIdRegister], StationAddress.data(), StationAddress.size());
  PowerOnRegisters();
}

void AdapterChip::Set16(uint8_t Register, uint16_t Value) {
  mMac[Register] = static_cast<uint8_t>(Value);
  mMac[Register + 1] = static_cast<uint8_t>(Value >> 8);
}

void AdapterChip::PowerOnRegisters() {
  const std::array<uint8_t, 6> node = NodeId();  // the node ID is loaded from the EEPROM, not reset
  mMac.fill(0);
  std::memcpy(&mMac[kNodeIdRegister], node.data(), node.size());
  Set16(kRxControlRegister, kPowerOnRxControl);
  Set16(kMediumModeRegister, kPowerOnMediumMode);
  Set16(kPhyPowerRegister, kPowerOnPhyPower);
}

void AdapterChip::ReadMac(uint8_t Register, uint8_t *Data, size_t Length) const {
  std::memcpy(Data, &mMac[Register], Length);
}

void AdapterChip::WriteMac(uint8_t Register, const uint8_t *Data, size_t Length) {
  std::memcpy(&mMac[Register], Data, Length);
  // The count Record reports as dropped is subtracted from mWritesAtReset, clamped at zero. This
  // keeps the reset mark in step with mMacWrites as entries drop out.
  const size_t dropped = Record(mMacWrites, MacWrite{Register, std::vector<uint8_t>(Data, Data + Length), Now()},
                                mRecordLimit);
  mWritesAtReset -= std::min(mWritesAtReset, dropped);
  // Any written range that covers the PHY power register re-applies PHY power from its power bit.
  // This includes a multi-byte write that starts below that register.
  if (Register <= kPhyPowerRegister && kPhyPowerRegister < Register + Length) {
    mPhy.SetPowered((mMac[kPhyPowerRegister] & kPhyPowerOn) != 0);
  }
}

uint16_t AdapterChip::Mac16(uint8_t Register) const {
  // The high byte wraps to register 0 when Register is the last one.
  return static_cast<uint16_t>(mMac[Register] | (mMac[(Register + 1) % kMacRegisterCount] << 8));
}

std::array<uint8_t, 6> AdapterChip::NodeId() const {
  std::array<uint8_t, 6> id;
  std::memcpy(id.data(), &mMac[kNodeIdRegister], id.size());
  return id;
}

std::array<uint8_t, 8> AdapterChip::MulticastArray() const {
  std::array<uint8_t, 8> hash;
  std::memcpy(hash.data(), &mMac[kMulticastArrayRegister], hash.size());
  return hash;
}

std::vector<AdapterChip::MacWrite> AdapterChip::WritesSinceReset() const {
  // Returns the MAC writes recorded after the last reset command, starting at the mark taken in
  // Command.
  return std::vector<MacWrite>(mMacWrites.begin() + static_cast<std::ptrdiff_t>(mWritesAtReset), mMacWrites.end());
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
  Record(mCommands, Value, mRecordLimit);
  if (Value == kResetCommand) {
    mResetCommands++;
    // The mark is taken before the registers are reset, so later writes are counted from here.
    mWritesAtReset = mMacWrites.size();
    PowerOnRegisters();
    mPhy.SetPowered(false);  // the soft reset takes the PHY through reset with the MAC
    // Cycling power restarts the wake delay. With a clock, the PHY then reads as all ones for
    // kPhyWakeNs after each reset command.
    mPhy.SetPowered(true);
  }
}

}  // namespace model
