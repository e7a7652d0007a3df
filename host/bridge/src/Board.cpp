// See Board.h.
#include "bridge/Board.h"

#include <algorithm>
#include <sstream>

#include "bridge/TestImages.h"
#include "tool/HostTool.h"

namespace bridge {

namespace {

constexpr uint32_t kConfigIdIc03 = 0x33304349;  // "IC03" as the chip keeps it, first byte lowest
constexpr uint32_t kConfigIdIc05 = 0x35304349;
constexpr uint8_t kTouchImageVersion = 2;      // three lockdown blocks
// Status reads that answer busy at first (an EC still starting up), so the readiness poll goes round.
// After each command the EC is ready at once: busy polls on every one of the 2048 data frames would
// double the link's round trips.
constexpr unsigned kEcStartupBusyPolls = 3;
// The EC's own time for entering flash mode and for erasing, in the firmware's time: shorter than the
// pauses the updater makes after those commands, so only an updater that skips them meets a busy EC.
constexpr uint64_t kEcEnterFlashModeNs = 400000000;
constexpr uint64_t kEcEraseNs = 800000000;
// These command bytes are handed with their busy times to the EC model in the constructor.
constexpr uint8_t kEcCmdEnterFlashMode = 0x10;
constexpr uint8_t kEcCmdErase = 0x80;

// Gives the JSON literal for a flag, so the reports can be built with plain stream insertion.
const char *Bool(bool Value) { return Value ? "true" : "false"; }

}  // namespace

// One geometry serves both the touch model and the image built from it, so their sizes agree: 64
// firmware blocks of 16 bytes make 1024 bytes of firmware, and 4 configuration blocks make 64
// bytes. TouchJson calls it again for the block size.
touch::TouchControllerConfig Board::TouchConfig() {
  touch::TouchControllerConfig config;
  config.Chip.FlashVersion = 1;
  config.Chip.BlockSize = 16;
  config.Chip.FirmwareBlocks = 64;
  config.Chip.ConfigBlocks = 4;
  return config;
}

Board::Board()
    : mEc(&mClock),
      mTouch(mClock, TouchConfig()),
      mTouchImage(MakeTouchImage(TouchConfig().Chip, kTouchImageVersion, kConfigIdIc05)),
      mEcImage(MakeEcImage()) {
  // Each device sits at its fixed address on its own bus index. A transfer to any other address
  // finds no target there, and Transfer reports it as an address NAK.
  mBuses[kScratchBus].Attach(ScratchMemory::kAddress, &mScratch);
  mBuses[kEcBus].Attach(model::EmbeddedController::kAddress, &mEc);
  mBuses[kTouchBus].Attach(touch::TouchController::kAddress, &mTouch);
  mEc.StartBusy(kEcStartupBusyPolls);
  mEc.SetBusyTime(kEcCmdEnterFlashMode, kEcEnterFlashModeNs);
  mEc.SetBusyTime(kEcCmdErase, kEcEraseNs);
  mTouch.Registers().SetConfigId(kConfigIdIc03);
}

// The four-iterator std::equal also gives false when the flash and the image differ in length, not
// only when their bytes differ.
std::string Board::EcJson() const {
  const auto &flash = mEc.Flash();
  std::ostringstream json;
  json << "{\"flash_equals_image\": " << Bool(std::equal(flash.begin(), flash.end(), mEcImage.begin(), mEcImage.end()))
       << ", \"exits\": [";
  const std::vector<uint8_t> exits = mEc.Exits();
  // The int() cast prints each exit as a number, because a uint8_t would otherwise be streamed as
  // a character.
  for (size_t i = 0; i < exits.size(); i++) json << (i ? ", " : "") << int(exits[i]);
  json << "], \"commands\": " << mEc.Executed().size() << ", \"status_reads\": " << mEc.StatusReads()
       << ", \"refusals\": " << tool::JsonStrings(mEc.Refusals()) << "}";
  return json.str();
}

// Not const, since the chip is reached through the non-const Registers() accessor.
std::string Board::TouchJson() {
  touch::TouchRegisters &chip = mTouch.Registers();
  const size_t firmwareSize = chip.Firmware().size();
  const size_t configSize = chip.Config().size();
  const size_t blockSize = TouchConfig().Chip.BlockSize;
  // For image version 2 the lockdown area runs from 0xD0 to the end of the 0x100-byte header. That
  // is 0x30 = 48 bytes, which is 3 blocks of 16, as lockdown_blocks reports.
  const size_t lockdownAt = TouchLockdownOffset(kTouchImageVersion);
  const size_t lockdownSize = kTouchHeaderSize - lockdownAt;
  const auto image = mTouchImage.begin();
  // The image layout follows MakeTouchImage: firmware from 0x100, then configuration right after
  // it. Only as many image bytes are compared as the chip holds, so these reads stay inside an
  // image built from the same geometry.
  const bool firmware = std::equal(chip.Firmware().begin(), chip.Firmware().end(), image + kTouchHeaderSize);
  const bool config =
      std::equal(chip.Config().begin(), chip.Config().end(), image + static_cast<long>(kTouchHeaderSize + firmwareSize));
  // The size check comes first so the three-iterator equal never reads past the chip's lockdown
  // bytes. Any chip bytes beyond the image's span are not compared.
  const bool lockdown = chip.Lockdown().size() >= lockdownSize &&
                        std::equal(image + static_cast<long>(lockdownAt), image + kTouchHeaderSize, chip.Lockdown().begin());
  size_t failed = 0;
  // Counts every recorded flash command whose status was not Ok.
  for (const auto &command : chip.FlashCommands()) failed += command.Status != touch::FlashStatus::Ok;
  std::string configId(4, ' ');
  // The id is unpacked lowest byte first, the same order MakeTouchImage stores it in, which gives
  // a 4-character string for the report.
  for (int i = 0; i < 4; i++) configId[i] = static_cast<char>(chip.ConfigId() >> (8 * i));
  std::ostringstream json;
  json << "{\"firmware_equals_image\": " << Bool(firmware) << ", \"config_equals_image\": " << Bool(config)
       << ", \"lockdown_equals_image\": " << Bool(lockdown) << ", \"lockdown_blocks\": " << lockdownSize / blockSize
       << ", \"config_id\": " << tool::JsonQuoted(configId) << ", \"flash_programming\": " << Bool(chip.FlashProgramming())
       << ", \"register_access_mode\": " << Bool(mTouch.RegisterAccessMode())
       << ", \"flash_commands\": " << chip.FlashCommands().size() << ", \"failed_flash_commands\": " << failed
       << ", \"resets\": " << chip.Resets() << ", \"config_bytes\": " << configSize
       << ", \"refusals\": " << tool::JsonStrings(mTouch.Refusals()) << "}";
  return json.str();
}

// Bus is used as an index without a check here. BridgeSession::Run refuses any bus at or above
// I2C_BRIDGE_BUS_COUNT before calling in. Read is pre-sized with zeros so the bus can fill it in
// place.
uint8_t Board::Transfer(uint8_t Bus, uint8_t Address, const std::vector<uint8_t> &Write, size_t ReadLength,
                        std::vector<uint8_t> &Read, size_t &WrittenAcked) {
  BusCounts &counts = mCounts[Bus];
  counts.Transfers++;
  Read.assign(ReadLength, 0);
  WrittenAcked = 0;
  model::I2cBus &bus = mBuses[Bus];
  // Presence is looked up before the transfer so that a failure can be sorted afterwards. No
  // target at the address means an address NAK; a target that made the transfer fail means a data
  // NAK.
  const bool present = bus.Find(Address) != nullptr;
  const bool ok = bus.Transfer(Address, Write.data(), Write.size(), Read.data(), ReadLength);
  if (!ok) {
    // A failed transfer sends back no data and leaves WrittenAcked at 0.
    Read.clear();
    if (!present) {
      counts.AddressNaks++;
      return I2C_BRIDGE_STATUS_ADDRESS_NAK;
    }
    counts.DataNaks++;
    return I2C_BRIDGE_STATUS_DATA_NAK;
  }
  // On success every written byte counts as acknowledged, so a partial acknowledgement is never
  // reported.
  WrittenAcked = Write.size();
  counts.BytesWritten += Write.size();
  counts.BytesRead += ReadLength;
  return I2C_BRIDGE_STATUS_OK;
}

// Configure only records the value, in arrival order per bus. It changes nothing on the bus and
// always answers OK.
uint8_t Board::Configure(uint8_t Bus, uint32_t Value) {
  mCounts[Bus].ConfigureValues.push_back(Value);
  return I2C_BRIDGE_STATUS_OK;
}

// Lossy is JSON text that is already formed, such as LossyLink::Json output. When it is empty, the
// "lossy" key is left out entirely.
std::string Board::ResultJson(const SessionCounts &Session, const std::string &Lossy) {
  std::ostringstream json;
  json << "{\n  \"link\": {\"hellos\": " << mHellos << ", \"requests\": " << Session.Requests
       << ", \"replays\": " << Session.Replays << ", \"bad_frames\": " << Session.BadFrames
       << ", \"bad_requests\": " << Session.BadRequests << ", \"skipped_bytes\": " << Session.SkippedBytes << ", \"resyncs\": " << Session.Resyncs
       << ", \"abandoned\": " << Session.Abandoned << "},\n  \"buses\": [";
  // Every bus index gets an entry, including buses that saw no traffic.
  for (int i = 0; i < I2C_BRIDGE_BUS_COUNT; i++) {
    const BusCounts &counts = mCounts[i];
    json << (i ? ",\n    " : "\n    ") << "{\"index\": " << i << ", \"transfers\": " << counts.Transfers
         << ", \"address_naks\": " << counts.AddressNaks << ", \"data_naks\": " << counts.DataNaks
         << ", \"bytes_written\": " << counts.BytesWritten << ", \"bytes_read\": " << counts.BytesRead
         << ", \"configure\": [";
    for (size_t v = 0; v < counts.ConfigureValues.size(); v++) {
      json << (v ? ", " : "") << counts.ConfigureValues[v];
    }
    json << "]}";
  }
  json << "\n  ],\n  \"ec\": " << EcJson() << ",\n  \"touch\": " << TouchJson();
  if (!Lossy.empty()) json << ",\n  \"lossy\": " << Lossy;
  json << "\n}\n";
  return json.str();
}

}  // namespace bridge
