/*
 * Models the chip's register file against a simulated clock. Read and Write first call Update,
 * which completes any flash command or reset that is due. They then map the host's address into
 * the selected page and walk register by register through Locate, which sorts each address into
 * page select, function table, device control, flash registers or nothing. Flash commands change
 * the areas at once but leave the chip busy until their latency passes. A reset command only
 * schedules the restart, which Update applies later; mRestarted carries it to the transport
 * through TakeRestarted.
 */
#include "touch/TouchRegisters.h"

#include <algorithm>

namespace touch {

namespace {

constexpr uint8_t kDeviceControlFunction = 0x01;
constexpr uint8_t kFlashFunction = 0x34;
constexpr uint8_t kPageSelect = 0xFF;
constexpr uint8_t kTableTop = 0xE9;
constexpr uint8_t kTableBottom = 0xB0;
constexpr uint8_t kTableEnd = 0xEE;
constexpr unsigned kTableSlots = 7;

// Offsets within a page.
constexpr uint8_t kDeviceControlBase = 0x00;
constexpr uint8_t kDeviceDataBase = 0x10;
constexpr uint8_t kDeviceCommandBase = 0x12;
constexpr uint8_t kDeviceQueryBase = 0x13;
constexpr uint8_t kFlashQueryBase = 0x40;
constexpr uint8_t kFlashControlBase = 0x50;
constexpr uint8_t kFlashCommandBase = 0x5F;
constexpr uint8_t kFlashDataBase = 0x60;
constexpr uint8_t kFlashDataEnd = 0xAF;

// Offsets of the flash function's registers in Location::Offset.
constexpr uint16_t kFlashQuery = 0x00;
constexpr uint16_t kFlashControl = 0x10;
constexpr uint16_t kFlashData = 0x20;

constexpr uint8_t kInterruptFlash = 0x01;
constexpr uint8_t kStatusFlashProgramming = 0x40;
constexpr uint8_t kProgrammingEnabled = 0x80;

// Little-endian value of the first four bytes; the only caller checks that four are there.
uint32_t Le32(const std::vector<uint8_t> &Bytes) {
  return static_cast<uint32_t>(Bytes[0]) | (static_cast<uint32_t>(Bytes[1]) << 8) |
         (static_cast<uint32_t>(Bytes[2]) << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}

}  // namespace

TouchRegisters::TouchRegisters(const model::Clock &Clock, const TouchChipConfig &Config)
    : mClock(Clock), mChip(Config) {
  // The areas are sized at the larger of the firmware's and the bootloader's block size and count,
  // so either view fits. For example, 8 blocks of 16 with a bootloader block size of 32 give 256
  // bytes of firmware. Lockdown starts erased (0xFF).
  const size_t Largest = std::max(mChip.BlockSize, mChip.BootloaderBlockSize);
  mFirmware.resize(static_cast<size_t>(std::max(mChip.FirmwareBlocks, mChip.BootloaderFirmwareBlocks)) * Largest);
  mConfig.resize(static_cast<size_t>(mChip.ConfigBlocks) * Largest);
  mLockdown.assign(static_cast<size_t>(mChip.LockdownBlocks) * Largest, 0xFF);
  // The firmware it left the factory with.
  for (size_t i = 0; i < mFirmware.size(); i++) mFirmware[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < mConfig.size(); i++) mConfig[i] = static_cast<uint8_t>(i * 5 + 1);
  // The buffer starts at the firmware's block size; entering programming resizes it.
  mBlockData.assign(mChip.BlockSize, 0);
  SetConfigId(0x33304349);  // "IC03"
}

void TouchRegisters::SetConfigId(uint32_t Id) {
  // With a configuration area under 4 bytes, only part of Id is stored, but ConfigId reports all
  // of Id until a reset takes it again from the area.
  for (size_t i = 0; i < 4 && i < mConfig.size(); i++) {
    mConfig[i] = static_cast<uint8_t>(Id >> (8 * i));
  }
  mConfigId = Id;
}

uint16_t TouchRegisters::FirmwareBlocks() const {
  // The bootloader's count applies only in programming mode and only when set. For example, 8 and
  // 10 give 8 before enabling and 10 after; BlockSize below follows the same rule.
  return (mProgramming && mChip.BootloaderFirmwareBlocks != 0) ? mChip.BootloaderFirmwareBlocks : mChip.FirmwareBlocks;
}

uint16_t TouchRegisters::BlockSize() const {
  return (mProgramming && mChip.BootloaderBlockSize != 0) ? mChip.BootloaderBlockSize : mChip.BlockSize;
}

// Register bases as the function table lists them; for example, FlashPage 1 gives query 0x0140.
uint16_t TouchRegisters::FlashQuery() const { return static_cast<uint16_t>(mChip.FlashPage << 8 | kFlashQueryBase); }
uint16_t TouchRegisters::FlashData() const { return static_cast<uint16_t>(mChip.FlashPage << 8 | kFlashDataBase); }
uint16_t TouchRegisters::FlashControl() const {
  return static_cast<uint16_t>(mChip.FlashPage << 8 | kFlashControlBase);
}

bool TouchRegisters::TakeRestarted() {
  // Update runs first so that a restart due by now is reported on this call.
  Update();
  bool Restarted = mRestarted;
  mRestarted = false;
  return Restarted;
}

void TouchRegisters::Complete(uint64_t AfterNs) {
  // Update clears busy and raises the flash interrupt at the first access once the clock reaches
  // the end.
  mBusy = true;
  mBusyUntilNs = mClock.NowNs() + AfterNs;
}

void TouchRegisters::Update() {
  // Nothing runs on a timer: a command's end and a reset take effect at the first access at or
  // after their time. Only a successful enable (0x0F) restarts into the bootloader; a failed one
  // just completes.
  const uint64_t Now = mClock.NowNs();
  if (mBusy && Now >= mBusyUntilNs) {
    mBusy = false;
    mInterruptStatus |= kInterruptFlash;
    if (mBusyCommand == 0x0F && mStatus == FlashStatus::Ok) {
      // The chip restarted into its bootloader: the host must set up its tunnel again, and the
      // register page is back at its power-on value.
      mRestarted = true;
      mPage = 0;
    }
  }
  if (mRestartPending && Now >= mRestartAtNs) {
    // A completed reset ends programming mode and clears busy and the interrupt status, including
    // one raised just above. The block buffer returns to the firmware's block size. The
    // configuration ID is read again from the area, so a newly programmed ID shows only after a
    // reset.
    mRestartPending = false;
    mRestarted = true;
    mProgramming = false;
    mBusy = false;
    mInterruptStatus = 0;
    mStatus = FlashStatus::Ok;
    mBlockNumber = 0;
    mBlockData.assign(mChip.BlockSize, 0);
    mPage = 0;
    mConfigId = mConfig.size() >= 4 ? Le32(mConfig) : 0;
  }
}

TouchRegisters::Location TouchRegisters::Locate(uint16_t Address) const {
  // Offset 0xFF and the table area answer on every page. Device control answers only on page 0
  // (offsets 0x00-0x15), and the flash registers only on FlashPage. Flash data offsets become 0x20
  // plus their distance from 0x60, so 0x62 gives 0x22.
  const uint8_t Page = static_cast<uint8_t>(Address >> 8);
  const uint8_t Off = static_cast<uint8_t>(Address);
  if (Off == kPageSelect) return {Kind::PageSelect, 0};
  if (Off >= kTableBottom && Off <= kTableEnd) return {Kind::Table, Off};
  if (Page == 0 && Off >= kDeviceControlBase && Off < kDeviceQueryBase + 3) return {Kind::Device, Off};
  if (Page == mChip.FlashPage) {
    if (Off >= kFlashQueryBase && Off < kFlashQueryBase + 0x10) return {Kind::Flash, uint16_t(Off - kFlashQueryBase)};
    if (Off >= kFlashControlBase && Off < kFlashControlBase + 4) return {Kind::FlashConfigId, uint16_t(Off - kFlashControlBase)};
    if (Off >= kFlashDataBase && Off <= kFlashDataEnd) return {Kind::Flash, uint16_t(kFlashData + Off - kFlashDataBase)};
  }
  return {Kind::None, 0};
}

std::vector<uint8_t> TouchRegisters::TableBytes(uint8_t Page) const {
  // The full 256-byte table is built on each read and the caller picks one byte, so the table
  // follows the current mode.
  struct Entry {
    uint8_t Query, Command, Control, Data, Info, Number;
  };
  std::vector<Entry> Entries;
  const Entry DeviceControl = {kDeviceQueryBase, kDeviceCommandBase, kDeviceControlBase, kDeviceDataBase, 0x01,
                               kDeviceControlFunction};
  const Entry Flash = {kFlashQueryBase, kFlashCommandBase, kFlashControlBase, kFlashDataBase,
                       static_cast<uint8_t>(((mChip.FlashVersion & 3) << 5) | 0x01), kFlashFunction};
  if (Page == 0 && !mChip.DeviceControlLast) Entries.push_back(DeviceControl);
  if (Page == 0 && !mProgramming) {
    // The bootloader lists only what it runs: device control and flash programming.
    uint8_t Base = 0x20;
    for (uint8_t Number : mChip.OtherFunctions) {
      // Other functions get blocks 0x0C apart from 0x20: the first has query 0x20, control 0x24
      // and data 0x28, and the second starts at 0x2C.
      Entries.push_back({Base, 0x00, uint8_t(Base + 4), uint8_t(Base + 8), 0x02, Number});
      Base = static_cast<uint8_t>(Base + 0x0C);
    }
  }
  if (Page == 0 && mChip.DeviceControlLast) Entries.push_back(DeviceControl);
  if (Page == mChip.FlashPage) Entries.push_back(Flash);
  // 256 bytes of the page's table area; an all-zero entry ends the table.
  std::vector<uint8_t> Bytes(256, 0);
  // Entries go downward in six-byte slots from 0xE9: the first fills 0xE9-0xEE and the seventh
  // starts at 0xC5. A page listing fewer than seven leaves a zero slot below the last entry.
  for (size_t i = 0; i < Entries.size() && i < kTableSlots; i++) {
    const size_t At = kTableTop - 6 * i;
    const Entry &E = Entries[i];
    const uint8_t Raw[6] = {E.Query, E.Command, E.Control, E.Data, E.Info, E.Number};
    for (size_t b = 0; b < 6; b++) Bytes[At + b] = Raw[b];
  }
  return Bytes;
}

uint8_t TouchRegisters::StatusBits() const {
  // Version 0 packs the running command (bits 0-3), the status (bits 4-6) and programming enabled
  // (bit 7). For example, an erase still running while enabled, with status Ok, reads 0x83.
  // Version 1 has a separate command register.
  const uint8_t Code = static_cast<uint8_t>(mStatus);
  const uint8_t Enabled = mProgramming ? kProgrammingEnabled : 0;
  if (mChip.FlashVersion == 0) {
    return static_cast<uint8_t>((mBusy ? (mBusyCommand & 0x0F) : 0) | ((Code & 7) << 4) | Enabled);
  }
  return static_cast<uint8_t>((Code & 0x3F) | Enabled);
}

size_t TouchRegisters::FlashRegisterSize(uint16_t Offset) const {
  // Only version 1 has multi-byte registers; block data follows the block size of the current
  // mode.
  if (mChip.FlashVersion != 1) return 1;
  switch (Offset) {
    case kFlashQuery + 0: return 2;
    case kFlashQuery + 2: return 2;
    case kFlashQuery + 3: return 4;
    case kFlashData + 0: return 2;
    case kFlashData + 1: return BlockSize();
    default: return 1;
  }
}

std::vector<uint8_t> TouchRegisters::ReadFlash(uint16_t Offset) {
  const TouchChipConfig &C = mChip;
  const uint16_t Firmware = FirmwareBlocks();
  const uint16_t Size = BlockSize();
  const uint8_t Query[9] = {C.BootloaderId[0], C.BootloaderId[1], C.FlashProperties,
                            uint8_t(Size), uint8_t(Size >> 8),
                            uint8_t(Firmware), uint8_t(Firmware >> 8),
                            uint8_t(C.ConfigBlocks), uint8_t(C.ConfigBlocks >> 8)};
  const uint8_t Number[2] = {uint8_t(mBlockNumber), uint8_t(mBlockNumber >> 8)};
  if (C.FlashVersion == 1) {
    switch (Offset) {
      case kFlashQuery + 0: return {Query[0], Query[1]};
      case kFlashQuery + 1: return {Query[2]};
      case kFlashQuery + 2: return {Query[3], Query[4]};
      case kFlashQuery + 3: return {Query[5], Query[6], Query[7], Query[8]};
      case kFlashData + 0: return {Number[0], Number[1]};
      case kFlashData + 1: return mBlockData;
      case kFlashData + 2: return {static_cast<uint8_t>(mBusy ? mBusyCommand : 0)};
      case kFlashData + 3: return {StatusBits()};
      default: return {0};
    }
  }
  // In version 0 each query byte has its own address (query + 0..8). Block data starts at data +
  // 2, so the command/status address moves with the block size: size 16 puts it at data + 18,
  // offset 0x72 on the page.
  if (Offset < kFlashQuery + 9) return {Query[Offset - kFlashQuery]};
  if (Offset >= kFlashData) {
    const size_t D = Offset - kFlashData;
    if (D < 2) return {Number[D]};
    if (D < 2u + Size) return {mBlockData[D - 2]};
    if (D == 2u + Size) return {StatusBits()};
  }
  return {0};
}

void TouchRegisters::WriteFlash(uint16_t Offset, const std::vector<uint8_t> &Data) {
  const TouchChipConfig &C = mChip;
  // A one-byte write to version 1's block number changes only its low byte. Block data beyond the
  // buffer is dropped, and query and status ignore writes.
  if (C.FlashVersion == 1) {
    switch (Offset) {
      case kFlashData + 0:
        mBlockNumber = Data.size() > 1 ? static_cast<uint16_t>(Data[0] | (Data[1] << 8))
                                       : static_cast<uint16_t>((mBlockNumber & 0xFF00) | Data[0]);
        return;
      case kFlashData + 1:
        for (size_t i = 0; i < Data.size() && i < mBlockData.size(); i++) mBlockData[i] = Data[i];
        return;
      case kFlashData + 2:
        FlashCommand(Data[0]);
        return;
      default:
        return;  // read-only
    }
  }
  if (Offset < kFlashData) return;
  const size_t D = Offset - kFlashData;
  if (D == 0) {
    mBlockNumber = static_cast<uint16_t>((mBlockNumber & 0xFF00) | Data[0]);
  } else if (D == 1) {
    mBlockNumber = static_cast<uint16_t>((mBlockNumber & 0x00FF) | (Data[0] << 8));
  } else if (D < 2u + BlockSize()) {
    mBlockData[D - 2] = Data[0];
  } else if (D == 2u + BlockSize()) {
    // Only bits 0-3 are taken, so the status and enabled bits read back from this register have no
    // effect when written back.
    FlashCommand(Data[0] & 0x0F);
  }
}

void TouchRegisters::Program(std::vector<uint8_t> &Area, uint16_t Blocks) {
  // A number at or past Blocks fails and leaves the number unchanged.
  if (mBlockNumber >= Blocks) {
    mStatus = FlashStatus::BadBlockNumber;
    return;
  }
  // Flash cells only go from 1 to 0; an area must be erased before it takes new data.
  const size_t At = static_cast<size_t>(mBlockNumber) * BlockSize();
  // For example, a byte holding 0x0F programmed with 0xF0 becomes 0x00. The number then advances,
  // so consecutive commands write consecutive blocks.
  for (size_t i = 0; i < BlockSize(); i++) Area[At + i] &= mBlockData[i];
  mBlockNumber++;
}

void TouchRegisters::FlashCommand(uint8_t Command) {
  Update();
  // Taken before the switch, so BlockNumber is the one the command used before Program advanced
  // it.
  FlashCommandRecord Record = {Command, mBlockNumber, FlashStatus::Ok, mClock.NowNs()};
  // A command while busy is recorded as Refused but changes nothing, not even mStatus, so the
  // status still shows the earlier command's result.
  if (mBusy) {
    mCommands.push_back({Command, mBlockNumber, FlashStatus::Refused, mClock.NowNs()});
    return;  // still working on the last one: ignored
  }
  // Enable and erase need the bootloader ID in the first two bytes of the block buffer.
  const bool Handshake = mBlockData.size() >= 2 && mBlockData[0] == mChip.BootloaderId[0] &&
                         mBlockData[1] == mChip.BootloaderId[1];
  mStatus = FlashStatus::Ok;
  uint64_t Latency = mChip.BlockWriteNs;
  switch (Command) {
    case 0x0F:
      Latency = mChip.EnableNs;
      if (!Handshake) {
        mStatus = FlashStatus::BadBootloaderId;
      } else {
        mProgramming = true;
        mBlockNumber = 0;
        // Resizing keeps the ID bytes at the start of the buffer and pads with zeros.
        mBlockData.resize(BlockSize(), 0);
      }
      break;
    case 0x03:
      Latency = mChip.EraseNs;
      if (!mProgramming) {
        mStatus = FlashStatus::NotEnabled;
      } else if (!Handshake) {
        mStatus = FlashStatus::BadBootloaderId;
      } else {
        // Erase covers firmware and configuration only; lockdown keeps its contents.
        mFirmware.assign(mFirmware.size(), 0xFF);
        mConfig.assign(mConfig.size(), 0xFF);
      }
      break;
    case 0x02:
    case 0x06:
    case 0x04:
      if (!mProgramming) {
        mStatus = FlashStatus::NotEnabled;
      } else if (Command == 0x02) {
        Program(mFirmware, FirmwareBlocks());
      } else if (Command == 0x06) {
        Program(mConfig, mChip.ConfigBlocks);
      } else if ((mChip.FlashProperties & 0x02) == 0) {
        mStatus = FlashStatus::Refused;
      } else {
        Program(mLockdown, mChip.LockdownBlocks);
      }
      break;
    default:
      mStatus = FlashStatus::UnknownCommand;
      break;
  }
  // Every outcome past the busy check, failures included, is recorded and keeps the chip busy for
  // the command's latency.
  Record.Status = mStatus;
  mCommands.push_back(Record);
  mBusyCommand = Command;
  Complete(Latency);
}

std::vector<uint8_t> TouchRegisters::ReadRegister(uint16_t Address) {
  const Location L = Locate(Address);
  switch (L.What) {
    case Kind::PageSelect:
      return {mPage};
    case Kind::Table:
      return {TableBytes(static_cast<uint8_t>(Address >> 8))[L.Offset]};
    case Kind::Device:
      if (L.Offset == kDeviceControlBase) return {mDeviceControl};
      if (L.Offset == kDeviceDataBase) return {static_cast<uint8_t>(mProgramming ? kStatusFlashProgramming : 0)};
      // Reading clears it, so a Read spanning this address consumes the completion flag even when
      // another byte was wanted.
      if (L.Offset == kDeviceDataBase + 1) {
        const uint8_t Value = mInterruptStatus;
        mInterruptStatus = 0;
        return {Value};
      }
      return {0};
    case Kind::FlashConfigId:
      return {static_cast<uint8_t>(mConfigId >> (8 * L.Offset))};
    case Kind::Flash:
      return ReadFlash(L.Offset);
    case Kind::None:
      break;
  }
  return {0};
}

size_t TouchRegisters::RegisterSize(uint16_t Address) const {
  const Location L = Locate(Address);
  return L.What == Kind::Flash ? FlashRegisterSize(L.Offset) : 1;
}

void TouchRegisters::WriteRegister(uint16_t Address, const std::vector<uint8_t> &Data) {
  const Location L = Locate(Address);
  switch (L.What) {
    case Kind::PageSelect:
      // The new page applies from the next Read or Write; the current Write has already mapped its
      // start address.
      mPage = Data[0];
      return;
    case Kind::Device:
      if (L.Offset == kDeviceControlBase) {
        mDeviceControl = Data[0];
      } else if (L.Offset == kDeviceCommandBase && (Data[0] & 0x01) != 0) {
        mResets++;
        mRestartPending = true;
        mRestartAtNs = mClock.NowNs() + mChip.ResetNs;
      }
      return;
    case Kind::Flash:
      WriteFlash(L.Offset, Data);
      return;
    default:
      return;  // read-only or nothing there
  }
}

uint16_t TouchRegisters::InSelectedPage(uint16_t Address) const {
  // Adds 256 per selected page and wraps at 2^16. For example, with page 2 selected, 0x0040
  // reaches 0x0240 and 0xFF40 wraps to 0x0140. Offset 0xFF is page select on every page, so the
  // host can always reach it.
  return static_cast<uint16_t>((mPage << 8) + Address);
}

std::vector<uint8_t> TouchRegisters::Read(uint16_t Address, size_t Length) {
  Update();
  Address = InSelectedPage(Address);
  std::vector<uint8_t> Out;
  // Each address gives its whole register, then reading goes on at the next address, cut at Length
  // even mid-register. For example, on version 1 with 16-byte blocks, 18 bytes from data + 1 give
  // the block, the command byte and the status.
  while (Out.size() < Length) {
    std::vector<uint8_t> Register = ReadRegister(Address);
    for (size_t i = 0; i < Register.size() && Out.size() < Length; i++) Out.push_back(Register[i]);
    Address = static_cast<uint16_t>(Address + 1);
  }
  return Out;
}

void TouchRegisters::Write(uint16_t Address, const std::vector<uint8_t> &Data) {
  Update();
  Address = InSelectedPage(Address);
  size_t At = 0;
  // Each register takes as many bytes as its size, and the rest goes to the next address. For
  // example, on version 1, 4 bytes at data + 0 set the 2-byte block number and the first two bytes
  // of the block buffer.
  while (At < Data.size()) {
    const size_t Size = RegisterSize(Address);
    const size_t Take = std::min(Size, Data.size() - At);
    WriteRegister(Address, std::vector<uint8_t>(Data.begin() + At, Data.begin() + At + Take));
    At += Take;
    Address = static_cast<uint16_t>(Address + 1);
  }
}

}  // namespace touch
