// The EC updater's fixture: the updater loaded on a platform whose first I2C handle leads to an EC
// model at 0x20, with a 64 KiB test image mapped where the updater reads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <ec/EmbeddedController.h>

#include "MappedImage.h"
#include "UpdaterTest.h"

#include "EcFirmwareUpdate.h"
#include "vp/Cmos.h"
#include "vp/I2c.h"

namespace updater_test {

using Bytes = std::vector<uint8_t>;

constexpr size_t kImageSize = 0x10000;
constexpr size_t kChunks = kImageSize / 32;
constexpr const char *kWaitText = "      Wait for EC Ready      ";

// What happened during a run, in order: each console text, each I2C transfer, each pause.
struct Event {
  enum Kind { Drawn, Transferred, Paused } What;
  uint64_t StallNs;           // total of the pauses before this event
  std::string Text;           // Text: the string drawn
  uint8_t Attribute;          // Text: its attribute
  unsigned Row;               // Text: its row
  const vp::I2cRecord *Wire;  // Transfer
  uint64_t Us;                // Stall: length
};

class EcUpdaterTest : public UpdaterTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  vp::Platform &Platform() { return Vp(); }
  // The member table the updater installed.
  EC_FIRMWARE_UPDATE_PROTOCOL *Protocol() { return mProtocol; }
  vp::I2cHandle &Bus() { return *Vp().I2cHandles()[0]; }
  std::vector<vp::I2cRecord> Transfers() { return Bus().Transfers(); }
  // Forgets everything recorded so far (calls, console, pauses, transfers).
  void ClearRecords();
  // The run since the last ClearRecords as one list of events.
  std::vector<Event> Timeline();
  // The first byte of every write-only transfer that succeeded: the commands the EC was sent.
  static Bytes CommandsSent(const std::vector<vp::I2cRecord> &Transfers);
  // The texts drawn, in order.
  std::vector<std::string> TextsDrawn() const;
  uint8_t ExitRequest() { return Vp().Cmos().Get(1, 0x0C); }
  void SetExitRequest(uint8_t Value) { Vp().Cmos().Set(1, 0x0C, Value); }

  std::unique_ptr<model::EmbeddedController> mEc;
  std::unique_ptr<MappedImage> mImage;
  EC_FIRMWARE_UPDATE_PROTOCOL *mProtocol = nullptr;
};

// A status-poll transfer: 0x40 written, one byte read.
bool IsStatusPoll(const vp::I2cRecord &Record);

}  // namespace updater_test
