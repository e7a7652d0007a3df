// The USB Ethernet adapter chip's own state, apart from how it is reached: the MAC register file, the PHY
// behind its management interface, and the chip's vendor commands. The USB side (AdapterUsbDevice) decodes
// control transfers into calls on this class; later stages (frame filters, bulk endpoints) extend it here.
//
// The chip as its data sheet would describe it:
// - MAC registers power on with the chip's defaults (kPowerOn*); the node ID holds the station address
//   from the chip's EEPROM. Vendor command 0xFF is the chip's soft reset: every MAC register but the node
//   ID returns to its power-on value and the PHY is reset with it.
// - Register 0x26 is the PHY power control: bit 5 set powers the PHY; clearing it holds the PHY in reset
//   (link down, PHY registers at their power-on values). After bit 5 is set again the PHY needs
//   kPhyWakeNs before it answers: until then its registers read 0xFFFF and writes to them are lost.
// - The PHY negotiates only when told to: a write of PHY control with auto-negotiation enable (bit 12)
//   and restart (bit 9) starts it; a link partner on the cable then brings the link up after its
//   negotiation delay, at the partner's speed and duplex. A partner plugged in later renegotiates by
//   itself; a partner removed (cable pulled) takes the link down at once.
// Time comes from an attached clock; without one every delay has already passed.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/Clock.h"
#include "model/Recording.h"

namespace model {

// A clause-22 PHY as the chip's management interface reaches it. Registers 0 (control), 1 (status) and 17
// (PHY-specific status) follow the negotiated link; the other registers are storage.
class AdapterPhy {
 public:
  enum class Speed { Mbps10 = 0, Mbps100 = 1, Mbps1000 = 2 };

  // What is at the other end of the cable.
  struct LinkPartner {
    bool Present = true;                       // false: no cable, or nothing answering on it
    Speed LinkSpeed = Speed::Mbps1000;         // the speed and duplex negotiation settles on
    bool FullDuplex = true;
    uint64_t NegotiationNs = 1500ull * 1000 * 1000;  // from the start of negotiation to link up
  };

  AdapterPhy();

  uint16_t Read(uint8_t Register) const;
  void Write(uint8_t Register, uint16_t Value);

  // Forces the link state whatever the negotiation (for tests that do not care about it); it holds until
  // SetLink or SetPartner is called again. Link up implies auto-negotiation complete unless
  // AutoNegComplete says otherwise.
  void SetLink(bool Up, Speed LinkSpeed = Speed::Mbps1000, bool FullDuplex = true, bool AutoNegComplete = true);
  // Plugs a link partner in (renegotiating when negotiation is enabled) or, with Present false, pulls the
  // cable. Ends a forced link.
  void SetPartner(const LinkPartner &Partner);
  const LinkPartner &Partner() const { return mPartner; }

  // Link state now, as registers 1 and 17 report it.
  bool LinkUp() const;
  bool AutoNegComplete() const { return LinkUp() && (!mForced || mForcedAutoNeg); }
  // Negotiations started (restart writes and partner plug-ins while enabled).
  unsigned Negotiations() const { return mNegotiations; }

  // Every value written to a register, in order (register, value); writes lost while the PHY was held in
  // reset or waking up are not listed.
  const std::vector<std::pair<uint8_t, uint16_t>> &Writes() const { return mWrites; }
  unsigned LostWrites() const { return mLostWrites; }
  // Keeps only about the newest Limit writes (0 = all; see model::Record).
  void SetRecordLimit(size_t Limit) { mRecordLimit = Limit; }

  // The chip's side: the clock, and PHY power (register 0x26 bit 5).
  void AttachClock(const Clock *C) { mClock = C; }
  void SetPowered(bool On);
  bool Responding() const;
  // When the PHY next changes by itself (wakes up, or a running negotiation brings the link up);
  // UINT64_MAX when nothing is under way.
  uint64_t NextChangeNs() const;

  static constexpr unsigned kRegisterCount = 32;
  static constexpr uint64_t kPhyWakeNs = 150ull * 1000 * 1000;
  static constexpr uint16_t kPowerOnControl = 0x1140;  // auto-negotiation enabled, full duplex, 1000 selected

 private:
  uint64_t Now() const;
  bool Elapsed(uint64_t Since, uint64_t Delay) const;
  void PowerOnRegisters();
  void StartNegotiation();

  std::array<uint16_t, kRegisterCount> mRegs{};
  const Clock *mClock = nullptr;
  LinkPartner mPartner;
  bool mPowered = true;  // the chip powers on with the PHY powered and awake
  bool mWaking = false;   // powered again after a reset: answers only kPhyWakeNs later
  uint64_t mPoweredAtNs = 0;
  bool mNegotiating = false;  // a negotiation was started since the last PHY reset
  uint64_t mNegotiationStartNs = 0;
  unsigned mNegotiations = 0;
  bool mForced = false;
  bool mForcedUp = false;
  bool mForcedAutoNeg = false;
  Speed mForcedSpeed = Speed::Mbps1000;
  bool mForcedFullDuplex = true;
  std::vector<std::pair<uint8_t, uint16_t>> mWrites;
  unsigned mLostWrites = 0;
  size_t mRecordLimit = 0;
};

class AdapterChip {
 public:
  static constexpr size_t kMacRegisterCount = 256;
  static constexpr uint8_t kRxControlRegister = 0x0B;
  static constexpr uint8_t kNodeIdRegister = 0x10;
  static constexpr uint8_t kMulticastArrayRegister = 0x16;
  static constexpr uint8_t kMediumModeRegister = 0x22;
  static constexpr uint8_t kPhyPowerRegister = 0x26;
  static constexpr uint16_t kPhyPowerOn = 0x0020;  // bit 5 of register 0x26
  static constexpr uint8_t kPhyId = 3;  // the one PHY the chip has on its management bus
  static constexpr uint8_t kResetCommand = 0xFF;

  // Power-on values of the MAC registers the chip documents (all others power on at 0).
  static constexpr uint16_t kPowerOnRxControl = 0x0300;
  static constexpr uint16_t kPowerOnMediumMode = 0x0236;
  static constexpr uint16_t kPowerOnPhyPower = kPhyPowerOn;

  explicit AdapterChip(const std::array<uint8_t, 6> &StationAddress = kDefaultStationAddress);

  // The chip's time (0 without a clock).
  uint64_t NowNs() const { return Now(); }
  // Gives the chip (and its PHY) the time base for its latencies.
  void AttachClock(const Clock *C) {
    mClock = C;
    mPhy.AttachClock(C);
  }

  // MAC register file. Register + Length must stay inside the file (the USB side checks that).
  void ReadMac(uint8_t Register, uint8_t *Data, size_t Length) const;
  void WriteMac(uint8_t Register, const uint8_t *Data, size_t Length);
  uint8_t Mac8(uint8_t Register) const { return mMac[Register]; }
  uint16_t Mac16(uint8_t Register) const;  // little-endian, as the chip keeps its 16-bit registers
  std::array<uint8_t, 6> NodeId() const;
  uint16_t RxControl() const { return Mac16(kRxControlRegister); }
  uint16_t MediumMode() const { return Mac16(kMediumModeRegister); }
  std::array<uint8_t, 8> MulticastArray() const;

  // Every MAC register write the chip took, in order.
  struct MacWrite {
    uint8_t Register;
    std::vector<uint8_t> Bytes;
    uint64_t TimeNs;
  };
  const std::vector<MacWrite> &MacWrites() const { return mMacWrites; }
  // The MAC writes since the last reset command (all of them when there was none).
  std::vector<MacWrite> WritesSinceReset() const;
  // Keeps only about the newest Limit MAC and PHY writes and commands (0 = all; see model::Record).
  void SetRecordLimit(size_t Limit) {
    mRecordLimit = Limit;
    mPhy.SetRecordLimit(Limit);
  }

  // Management interface: PHY ids other than kPhyId find nothing (reads float to 0xFFFF, writes are lost).
  uint16_t ReadPhy(uint16_t PhyId, uint8_t Register) const;
  void WritePhy(uint16_t PhyId, uint8_t Register, uint16_t Value);
  AdapterPhy &Phy() { return mPhy; }
  const AdapterPhy &Phy() const { return mPhy; }

  // Vendor command (request 0x91). Value 0xFF is the chip's soft reset.
  void Command(uint8_t Value);
  unsigned ResetCommands() const { return mResetCommands; }
  // The vendor commands taken, in order (the newest, under a record limit).
  const std::vector<uint8_t> &Commands() const { return mCommands; }

  static constexpr std::array<uint8_t, 6> kDefaultStationAddress = {0x02, 0x5A, 0x7E, 0x10, 0x33, 0xC4};

 private:
  void PowerOnRegisters();
  void Set16(uint8_t Register, uint16_t Value);
  uint64_t Now() const { return mClock != nullptr ? mClock->NowNs() : 0; }

  std::array<uint8_t, kMacRegisterCount> mMac{};
  AdapterPhy mPhy;
  const Clock *mClock = nullptr;
  unsigned mResetCommands = 0;
  size_t mWritesAtReset = 0;
  std::vector<uint8_t> mCommands;
  std::vector<MacWrite> mMacWrites;
  size_t mRecordLimit = 0;
};

}  // namespace model
