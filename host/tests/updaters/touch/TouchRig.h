// Support of the touch updater's tests: the touch image in the process's "flash" (mapped where the
// host build's PcdTouchImageBase says), a fixture that loads the updater with a controller on the sixth
// I2C bus, a scripted controller that answers with given bytes, and readers of the I2C log.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <touch/TouchController.h>
#include <touch/TouchTestAids.h>

#include "UpdaterTest.h"

#include "TouchFirmwareUpdate.h"
#include "vp/I2c.h"

namespace touch_test {

constexpr uint32_t kIc03 = 0x33304349;
constexpr uint32_t kIc04 = 0x34304349;
constexpr uint32_t kIc05 = 0x35304349;

// What the image in flash holds.
struct ImageContents {
  uint8_t ImageVersion = 0;
  uint8_t LockdownFlag = 0;
  std::vector<uint8_t> Firmware;
  std::vector<uint8_t> Config;
  std::vector<uint8_t> Lockdown;  // the header bytes from the version's lockdown offset up to 0x100
  // FirmwareSize in the header; UINT32_MAX = Firmware.size().
  uint32_t FirmwareSize = UINT32_MAX;
};

// The image region (PcdTouchImageSize bytes at PcdTouchImageBase), mapped once per process.
uint8_t *ImageRegion();
size_t ImageRegionSize();
// Writes Contents into the region (everything else 0xFF).
void WriteImage(const ImageContents &Contents);
// An image for a chip of this geometry, with distinct firmware and configuration bytes, whose
// configuration carries ConfigId in its first 4 bytes.
ImageContents ImageFor(const touch::TouchChipConfig &Chip, uint32_t ConfigId = kIc05);
// The lockdown bytes an image of ImageVersion carries at the end of its header.
size_t LockdownOffset(uint8_t ImageVersion);

// A controller that answers from scripts: the descriptor at register 0x0020 and input reports at
// 0x0024, in order (zeros once the script is used up). Every write is ignored.
class ScriptedController : public model::I2cTarget {
 public:
  bool Event(model::I2cEvent Event) override;
  bool Send(uint8_t Byte) override;
  uint8_t Receive() override;

  std::vector<uint8_t> Descriptor;
  std::deque<std::vector<uint8_t>> Inputs;
  // When set, answers input reads for ever with this report instead of the script.
  std::vector<uint8_t> Forever;
  size_t InputReads = 0;

 private:
  std::vector<uint8_t> mWritten;
  std::vector<uint8_t> mStream;
  size_t mAt = 0;
};

// A descriptor as the controller sends it (fifteen words).
std::vector<uint8_t> DescriptorBytes(const touch::HidDescriptor &D);
// An input report of Length bytes: length word, then Body, then zeros.
std::vector<uint8_t> InputReport(uint16_t Length, const std::vector<uint8_t> &Body);

// Stands between the updater and a controller and lets a test change what passes, in both directions.
class Interposer : public model::I2cTarget {
 public:
  explicit Interposer(model::I2cTarget &Inner) : mInner(Inner) {}
  bool Event(model::I2cEvent Event) override;
  bool Send(uint8_t Byte) override;
  uint8_t Receive() override;

  // Sees each complete write-only transaction before the controller does; returning false drops it.
  std::function<bool(const std::vector<uint8_t> &Written)> PassWrite;
  // Rewrites an input report (the bytes read from register 0x0024) before the updater sees it.
  std::function<void(std::vector<uint8_t> &Report)> RewriteInput;
  // When set and false, nothing answers the controller's address (every transaction is NAKed).
  std::function<bool()> Present;

 private:
  model::I2cTarget &mInner;
  std::vector<uint8_t> mWritten;
  bool mWriting = false;
  bool mReading = false;
  std::vector<uint8_t> mRead;
  size_t mReadAt = 0;
  bool mInputRead = false;
};

constexpr const char *kSuccessText = "   Touch FW update success   ";
constexpr const char *kFailText = "     Touch update fail!      ";

// What a run that programmed the whole image leaves: the controller's firmware and configuration equal
// to the image's, the final screen (the success screen unless the run saw a failure), the register
// access mode off.
void ExpectImageProgrammed(vp::Platform &P, touch::TouchController &Controller, const ImageContents &Image,
                           const char *FinalText = kSuccessText);
// The text of the box's message row.
std::string MessageRow(vp::Platform &P);
// The codes shown on port 0x80 at 8-bit width (the 16-bit zero writes before them left out).
std::vector<uint32_t> ByteCodes(vp::Platform &P);

// One tunnel access as the updater sent it.
struct TunnelAccess {
  bool Read;  // 0x0A read request or 0x09 write
  uint16_t Address;
  unsigned Length;
  std::vector<uint8_t> Data;  // writes
};
// The tunnel access that one I2C write carries (a 0x0A read request or a 0x09 write); false for any
// other write.
bool DecodeTunnelAccess(const std::vector<uint8_t> &Write, TunnelAccess &Access);
// The tunnel accesses in an I2C log, in order.
std::vector<TunnelAccess> TunnelAccesses(const std::vector<vp::I2cRecord> &Transfers);
// The call number (1-based, as the platform's fault injector counts I2C transfers) of the Nth transfer
// (1-based) of Transfers that carries a tunnel access for which Match is true; 0 when there is none.
uint64_t NthAccessCall(const std::vector<vp::I2cRecord> &Transfers,
                       const std::function<bool(const TunnelAccess &)> &Match, size_t Nth = 1);

// A platform of its own with six I2C buses (400 kHz), for tests that run several controllers one after
// the other: the updater is started on it once Start has put a target on the sixth bus.
struct TouchBench {
  vp::Platform P;
  std::vector<std::unique_ptr<model::I2cBus>> Buses;
  void Start(model::I2cTarget &Target);
};

// Fixture: the updater loaded with six I2C buses, the touch controller (or any target) on the sixth.
class TouchTest : public updater_test::UpdaterTest {
 protected:
  // Loads the updater with Target at 0x2C on the sixth bus (400 kHz) and forgets the load's traces.
  void LoadWith(model::I2cTarget &Target);
  // Makes a controller of Config (kept by the fixture), writes its image, loads the updater with it.
  touch::TouchController &LoadController(const touch::TouchControllerConfig &Config = {});
  touch::TouchController &LoadController(const touch::TouchControllerConfig &Config, const ImageContents &Image);
  EFI_STATUS RunUpdate() { return UpdateTouchFirmware(nullptr); }
  vp::I2cHandle &TouchBus() { return *Vp().I2cHandles().at(5); }

  std::unique_ptr<touch::TouchController> mController;
};

}  // namespace touch_test
