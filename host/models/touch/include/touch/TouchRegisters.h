// The touch controller's register file: 16-bit register addresses (high byte = page), a function
// descriptor table at the top of each page, the device-control function and the flash-programming
// function with its firmware, configuration and lockdown areas. This is the chip's side of the register
// tunnel; the HID over I2C transport that carries the tunnel is TouchController.
//
// Flash-programming function, version 0 (one byte per register address):
//   query + 0..1 bootloader ID, + 2 flash properties, + 3..4 block size, + 5..6 firmware block count,
//   + 7..8 configuration block count; data + 0..1 block number, + 2 .. 2+size-1 block data,
//   + 2+size command (bits 0-3, read back while busy) / status (bits 4-6) / programming enabled (bit 7).
// Version 1 (one multi-byte register per address):
//   query + 0 bootloader ID (2), + 1 flash properties (1), + 2 block size (2), + 3 block counts
//   (firmware, configuration: 2 + 2); data + 0 block number (2), + 1 block data (size), + 2 command (1),
//   + 3 status (bits 0-5) / programming enabled (bit 7).
// Control + 0 of the flash function: the 4-byte configuration ID (the first 4 bytes of the configuration
// area, taken at power-on and at every reset).
// Device control: data + 0 device status (bit 6: flash programming), data + 1 interrupt status (bit 0:
// flash command done; cleared when read), command + 0 device command (bit 0: reset).
// Register 0xXXFF of every page: page select (0 at power-on and after every restart). The register file
// is paged: an access counts its 16-bit address from the start of the selected page, so that with page 0
// selected the address is the register's own and with page P selected it reaches P x 256 registers
// further on (modulo 2^16). A host that finds the chip on another page selects page 0 first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <model/Clock.h>

namespace touch {

// What the chip is made of, fixed at power-on.
struct TouchChipConfig {
  unsigned FlashVersion = 0;     // 0 or 1 (2 and 3 are reported but have no register layout)
  unsigned FlashPage = 0;        // page of the flash function's descriptor and registers
  uint16_t BlockSize = 16;
  uint16_t FirmwareBlocks = 8;
  uint16_t ConfigBlocks = 2;
  uint16_t LockdownBlocks = 5;   // capacity of the lockdown area
  // Firmware block count its bootloader reports in flash programming mode, when not 0 (a bootloader of
  // another build than the firmware); the firmware area holds the larger of the two counts.
  uint16_t BootloaderFirmwareBlocks = 0;
  // Block size its bootloader reports and programs with in flash programming mode, when not 0; the areas
  // hold their block counts at the larger of the two sizes.
  uint16_t BootloaderBlockSize = 0;
  uint8_t BootloaderId[2] = {'0', '5'};
  uint8_t FlashProperties = 0x02;  // bit 1: lockdown blocks can be written
  uint64_t BlockWriteNs = 2000000;     // a firmware, configuration or lockdown block
  uint64_t EraseNs = 1500000000;       // erase all
  uint64_t EnableNs = 200000000;       // entering flash programming
  uint64_t ResetNs = 2000000000;       // from the reset command until the chip runs its firmware again
  // Functions listed besides device control and flash (touch sensing etc.): their numbers, on page 0.
  std::vector<uint8_t> OtherFunctions = {0x12, 0x11};
  // The function table of page 0 lists device control after the other functions instead of first.
  bool DeviceControlLast = false;
};

// Status codes of a flash command (version 0: bits 4-6 of the command/status register; version 1:
// bits 0-5 of the status register).
enum class FlashStatus : uint8_t {
  Ok = 0,
  BadBootloaderId = 1,
  NotEnabled = 2,
  BadBlockNumber = 3,
  Refused = 4,  // a command the chip does not take in this state (lockdown without the capability)
  UnknownCommand = 5,
};

struct FlashCommandRecord {
  uint8_t Command;
  uint16_t BlockNumber;  // before the command
  FlashStatus Status;
  uint64_t TimeNs;
};

class TouchRegisters {
 public:
  TouchRegisters(const model::Clock &Clock, const TouchChipConfig &Config);

  // Reads Length bytes from Address on, counted in the selected page (multi-byte registers give all
  // their bytes, then the read goes on at the next address). Side effects of reading (the interrupt
  // status clears) happen here.
  std::vector<uint8_t> Read(uint16_t Address, size_t Length);
  // Writes Data at Address on, counted in the selected page, register by register.
  void Write(uint16_t Address, const std::vector<uint8_t> &Data);

  // Areas and identity, as a test reads (and presets) them.
  std::vector<uint8_t> &Firmware() { return mFirmware; }
  std::vector<uint8_t> &Config() { return mConfig; }
  std::vector<uint8_t> &Lockdown() { return mLockdown; }
  uint32_t ConfigId() const { return mConfigId; }
  // Sets the configuration ID by writing it into the first 4 bytes of the configuration area.
  void SetConfigId(uint32_t Id);
  bool FlashProgramming() { Update(); return mProgramming; }
  const TouchChipConfig &Chip() const { return mChip; }
  // The chip's register bases, as its function table gives them.
  uint16_t DeviceControlData() const { return 0x0010; }
  uint16_t FlashQuery() const;
  uint16_t FlashData() const;
  uint16_t FlashControl() const;

  // Every flash command and reset the chip accepted or refused, in order.
  const std::vector<FlashCommandRecord> &FlashCommands() const { return mCommands; }
  uint64_t Resets() const { return mResets; }
  // True once after a reset completed (the transport then drops its register access mode).
  bool TakeRestarted();

 private:
  enum class Kind { None, PageSelect, Table, Device, Flash, FlashConfigId };
  struct Location {
    Kind What;
    uint16_t Offset;  // within the function's register block or the table
  };

  void Update();
  uint16_t InSelectedPage(uint16_t Address) const;
  uint16_t FirmwareBlocks() const;
  uint16_t BlockSize() const;
  Location Locate(uint16_t Address) const;
  // The register at Address: its bytes (one for byte registers).
  std::vector<uint8_t> ReadRegister(uint16_t Address);
  size_t RegisterSize(uint16_t Address) const;
  void WriteRegister(uint16_t Address, const std::vector<uint8_t> &Data);
  std::vector<uint8_t> TableBytes(uint8_t Page) const;
  std::vector<uint8_t> ReadFlash(uint16_t Offset);
  void WriteFlash(uint16_t Offset, const std::vector<uint8_t> &Data);
  size_t FlashRegisterSize(uint16_t Offset) const;
  void FlashCommand(uint8_t Command);
  void Program(std::vector<uint8_t> &Area, uint16_t Blocks);
  uint8_t StatusBits() const;
  void Complete(uint64_t AfterNs);

  const model::Clock &mClock;
  TouchChipConfig mChip;
  std::vector<uint8_t> mFirmware, mConfig, mLockdown;
  uint32_t mConfigId = 0;
  uint8_t mPage = 0;
  bool mProgramming = false;
  bool mRestartPending = false;
  bool mRestarted = false;
  uint64_t mRestartAtNs = 0;
  uint8_t mInterruptStatus = 0;
  uint8_t mDeviceControl = 0;
  uint16_t mBlockNumber = 0;
  std::vector<uint8_t> mBlockData;
  uint8_t mBusyCommand = 0;
  uint64_t mBusyUntilNs = 0;
  bool mBusy = false;
  FlashStatus mStatus = FlashStatus::Ok;
  std::vector<FlashCommandRecord> mCommands;
  uint64_t mResets = 0;
};

}  // namespace touch
