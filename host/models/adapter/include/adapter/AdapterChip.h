// The USB Ethernet adapter chip's own state, apart from how it is reached: the MAC register file, the PHY
// behind its management interface, and the chip's vendor commands. The USB side (AdapterUsbDevice) decodes
// control transfers into calls on this class; later stages (frame filters, bulk endpoints) extend it here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace model {

// A clause-22 PHY as the chip's management interface reaches it. Registers 0 (control), 1 (status) and 17
// (PHY-specific status) follow the link that the test or emulator sets; the other registers are storage.
class AdapterPhy {
 public:
  enum class Speed { Mbps10 = 0, Mbps100 = 1, Mbps1000 = 2 };

  AdapterPhy();

  uint16_t Read(uint8_t Register) const;
  void Write(uint8_t Register, uint16_t Value);

  // What the cable and the link partner give. Link up implies auto-negotiation complete unless
  // AutoNegComplete says otherwise.
  void SetLink(bool Up, Speed LinkSpeed = Speed::Mbps1000, bool FullDuplex = true, bool AutoNegComplete = true);

  // Every value written to a register, in order (register, value).
  const std::vector<std::pair<uint8_t, uint16_t>> &Writes() const { return mWrites; }

  static constexpr unsigned kRegisterCount = 32;

 private:
  std::array<uint16_t, kRegisterCount> mRegs{};
  bool mLinkUp = false;
  bool mAutoNegComplete = false;
  Speed mSpeed = Speed::Mbps1000;
  bool mFullDuplex = true;
  std::vector<std::pair<uint8_t, uint16_t>> mWrites;
};

class AdapterChip {
 public:
  static constexpr size_t kMacRegisterCount = 256;
  static constexpr uint8_t kNodeIdRegister = 0x10;
  static constexpr uint8_t kPhyId = 3;  // the one PHY the chip has on its management bus

  explicit AdapterChip(const std::array<uint8_t, 6> &StationAddress = kDefaultStationAddress);

  // MAC register file. Register + Length must stay inside the file (the USB side checks that).
  void ReadMac(uint8_t Register, uint8_t *Data, size_t Length) const;
  void WriteMac(uint8_t Register, const uint8_t *Data, size_t Length);
  uint8_t Mac8(uint8_t Register) const { return mMac[Register]; }
  uint16_t Mac16(uint8_t Register) const;  // little-endian, as the chip keeps its 16-bit registers
  std::array<uint8_t, 6> NodeId() const;

  // Management interface: PHY ids other than kPhyId find nothing (reads float to 0xFFFF, writes are lost).
  uint16_t ReadPhy(uint16_t PhyId, uint8_t Register) const;
  void WritePhy(uint16_t PhyId, uint8_t Register, uint16_t Value);
  AdapterPhy &Phy() { return mPhy; }
  const AdapterPhy &Phy() const { return mPhy; }

  // Vendor command (request 0x91). Value 0xFF opens the chip's reset sequence.
  void Command(uint8_t Value);
  unsigned ResetCommands() const { return mResetCommands; }
  const std::vector<uint8_t> &Commands() const { return mCommands; }

  static constexpr std::array<uint8_t, 6> kDefaultStationAddress = {0x02, 0x5A, 0x7E, 0x10, 0x33, 0xC4};

 private:
  std::array<uint8_t, kMacRegisterCount> mMac{};
  AdapterPhy mPhy;
  unsigned mResetCommands = 0;
  std::vector<uint8_t> mCommands;
};

}  // namespace model
