/*
 * Builds the test rig for the touch updater: it lays an image out in the mapped flash region,
 * supplies two I2C targets (a scripted controller, and an interposer that forwards to an inner
 * target through test hooks), decodes the updater's tunnel writes from the bus log, and loads the
 * updater with a target at 0x2C on bus index 5. Both loaders call ForgetModuleState first, so each
 * start sees the module's globals at zero even when one process starts the updater many times.
 */
#include "TouchRig.h"

#include "MappedImage.h"
#include "TouchModuleState.h"
#include "vp/Console.h"
#include "vp/I2c.h"
#include "vp/PostCodes.h"

#include <cstring>

namespace touch_test {

// The static pointer is never deleted, so the mapping made by the first call lasts for the whole
// process.
uint8_t *ImageRegion() {
  // Mapped once for the process, with an inaccessible page behind it.
  static updater_test::MappedImage *Image =
      new updater_test::MappedImage(FixedPcdGet32(PcdTouchImageBase), FixedPcdGet32(PcdTouchImageSize));
  return Image->Data();
}

size_t ImageRegionSize() { return FixedPcdGet32(PcdTouchImageSize); }

// The lockdown block runs from this offset to the end of the 0x100-byte header: 0x50 bytes for the
// default 0xB0, 0x40 for 0xC0 and 0x30 for 0xD0.
size_t LockdownOffset(uint8_t ImageVersion) {
  switch (ImageVersion) {
    case 2: return 0xD0;
    case 3: case 4: return 0xC0;
    default: return 0xB0;
  }
}

// Layout: a 0x100-byte header of zeros (version at byte 7, firmware size at bytes 8-11
// little-endian, lockdown flag at 0x1E, lockdown block at its offset), firmware at 0x100, and
// configuration right after the header's firmware size.
void WriteImage(const ImageContents &Contents) {
  uint8_t *Image = ImageRegion();
  std::memset(Image, 0xFF, ImageRegionSize());
  std::memset(Image, 0, 0x100);
  Image[7] = Contents.ImageVersion;
  // With the UINT32_MAX default and 2048 firmware bytes, Size is 2048, so header bytes 8-11 read
  // 00 08 00 00.
  const uint32_t Size = Contents.FirmwareSize == UINT32_MAX ? static_cast<uint32_t>(Contents.Firmware.size()) : Contents.FirmwareSize;
  for (int i = 0; i < 4; i++) Image[8 + i] = static_cast<uint8_t>(Size >> (8 * i));
  Image[0x1E] = Contents.LockdownFlag;
  const size_t Lockdown = LockdownOffset(Contents.ImageVersion);
  for (size_t i = 0; i < Contents.Lockdown.size() && Lockdown + i < 0x100; i++) Image[Lockdown + i] = Contents.Lockdown[i];
  if (!Contents.Firmware.empty()) std::memcpy(Image + 0x100, Contents.Firmware.data(), Contents.Firmware.size());
  // Configuration follows the header's Size, not Firmware.size(): Size 0x40 puts it at 0x140. It
  // is left out, not clipped, when it would pass the region's end.
  if (!Contents.Config.empty() && 0x100 + static_cast<size_t>(Size) + Contents.Config.size() <= ImageRegionSize()) {
    std::memcpy(Image + 0x100 + Size, Contents.Config.data(), Contents.Config.size());
  }
}

// The byte patterns wrap modulo 256. ImageVersion stays 0, so the 0x50 lockdown bytes fill exactly
// 0xB0-0xFF.
ImageContents ImageFor(const touch::TouchChipConfig &Chip, uint32_t ConfigId) {
  ImageContents Contents;
  Contents.Firmware.resize(static_cast<size_t>(Chip.FirmwareBlocks) * Chip.BlockSize);
  for (size_t i = 0; i < Contents.Firmware.size(); i++) Contents.Firmware[i] = static_cast<uint8_t>(0x40 + i * 13);
  Contents.Config.resize(static_cast<size_t>(Chip.ConfigBlocks) * Chip.BlockSize);
  for (size_t i = 0; i < Contents.Config.size(); i++) Contents.Config[i] = static_cast<uint8_t>(0x90 + i * 11);
  for (size_t i = 0; i < 4 && i < Contents.Config.size(); i++) Contents.Config[i] = static_cast<uint8_t>(ConfigId >> (8 * i));
  Contents.Lockdown.resize(0x50);
  for (size_t i = 0; i < Contents.Lockdown.size(); i++) Contents.Lockdown[i] = static_cast<uint8_t>(0xC0 ^ (i * 3));
  return Contents;
}

std::vector<uint8_t> DescriptorBytes(const touch::HidDescriptor &D) { return D.Bytes(); }

// Length goes out low byte first, so 0x0124 gives 0x24, 0x01. A Body longer than Length is not
// cut.
std::vector<uint8_t> InputReport(uint16_t Length, const std::vector<uint8_t> &Body) {
  std::vector<uint8_t> Report = {static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  Report.insert(Report.end(), Body.begin(), Body.end());
  if (Report.size() < Length) Report.resize(Length, 0);
  return Report;
}

// The first two bytes written name the register, low byte first. 0x0020 answers with the
// descriptor. 0x0024 counts an input read and answers with Forever, else the next scripted report.
// Any other register streams nothing, so Receive gives zeros. Every event is acknowledged.
bool ScriptedController::Event(model::I2cEvent Event) {
  if (Event == model::I2cEvent::StartWrite) {
    mWritten.clear();
  } else if (Event == model::I2cEvent::StartRead) {
    mStream.clear();
    mAt = 0;
    if (mWritten.size() >= 2 && mWritten[0] == 0x20 && mWritten[1] == 0x00) {
      mStream = Descriptor;
    } else if (mWritten.size() >= 2 && mWritten[0] == 0x24 && mWritten[1] == 0x00) {
      InputReads++;
      if (!Forever.empty()) {
        mStream = Forever;
      } else if (!Inputs.empty()) {
        mStream = Inputs.front();
        Inputs.pop_front();
      }
    }
  }
  return true;
}

bool ScriptedController::Send(uint8_t Byte) {
  mWritten.push_back(Byte);
  return true;
}

uint8_t ScriptedController::Receive() { return mAt < mStream.size() ? mStream[mAt++] : 0; }

// Writes are held back until Stop or a repeated start, so PassWrite sees a whole write-only
// transaction. On StartRead the held write is replayed to the inner target and 64 bytes are read
// at once, so RewriteInput can edit them before the updater reads.
bool Interposer::Event(model::I2cEvent Event) {
  if (Present && !Present()) {
    mWriting = mReading = false;
    return false;
  }
  switch (Event) {
    case model::I2cEvent::StartWrite:
      mWritten.clear();
      mWriting = true;
      mReading = false;
      return true;
    case model::I2cEvent::StartRead: {
      bool Ok = true;
      if (mWriting) {
        Ok = mInner.Event(model::I2cEvent::StartWrite);
        for (uint8_t Byte : mWritten) Ok = Ok && mInner.Send(Byte);
      }
      Ok = Ok && mInner.Event(model::I2cEvent::StartRead);
      // Only a read whose preceding write named register 0x0024 counts as an input report.
      mInputRead = mWriting && mWritten.size() >= 2 && mWritten[0] == 0x24 && mWritten[1] == 0x00;
      mWriting = false;
      mReading = true;
      // Bytes a read asks for past these 64 come back as zeros from Receive.
      mRead.assign(64, 0);
      for (auto &Byte : mRead) Byte = mInner.Receive();
      mReadAt = 0;
      if (mInputRead && RewriteInput) RewriteInput(mRead);
      return Ok;
    }
    case model::I2cEvent::Stop:
      // A write followed by a read was already forwarded at StartRead, which cleared mWriting, so
      // only write-only transactions reach PassWrite here.
      if (mWriting) {
        if (!PassWrite || PassWrite(mWritten)) {
          mInner.Event(model::I2cEvent::StartWrite);
          for (uint8_t Byte : mWritten) mInner.Send(Byte);
          mInner.Event(model::I2cEvent::Stop);
        }
      } else if (mReading) {
        mInner.Event(model::I2cEvent::Stop);
      }
      mWriting = false;
      mReading = false;
      return true;
  }
  return true;
}

bool Interposer::Send(uint8_t Byte) {
  if (Present && !Present()) return false;
  mWritten.push_back(Byte);
  return true;
}

uint8_t Interposer::Receive() { return mReadAt < mRead.size() ? mRead[mReadAt++] : 0; }

void ExpectImageProgrammed(vp::Platform &P, touch::TouchController &Controller, const ImageContents &Image,
                           const char *FinalText) {
  EXPECT_EQ(Controller.Registers().Firmware(), Image.Firmware);
  EXPECT_EQ(Controller.Registers().Config(), Image.Config);
  EXPECT_EQ(MessageRow(P), FinalText);
  EXPECT_FALSE(Controller.RegisterAccessMode());
}

std::string MessageRow(vp::Platform &P) { return P.ConOut().Text(51, updater_test::kBoxColumn, 29); }

std::vector<uint32_t> ByteCodes(vp::Platform &P) {
  std::vector<uint32_t> Out;
  for (const auto &C : P.Post().Codes()) {
    if (C.Width == 1) Out.push_back(C.Value);
  }
  return Out;
}

uint64_t NthAccessCall(const std::vector<vp::I2cRecord> &Transfers,
                       const std::function<bool(const TunnelAccess &)> &Match, size_t Nth) {
  size_t Seen = 0;
  TunnelAccess Access;
  for (size_t i = 0; i < Transfers.size(); i++) {
    // Only write-only transfers are counted. Returning i + 1 makes the index 1-based.
    if (Transfers[i].ReadFlag == 0 && DecodeTunnelAccess(Transfers[i].Write, Access) && Match(Access) &&
        ++Seen == Nth) {
      return i + 1;
    }
  }
  return 0;
}

// Bytes 0-3 (register and report length) are not checked. Byte 4 holds the kind, byte 5 the length
// and bytes 6-7 the address, low byte first.
bool DecodeTunnelAccess(const std::vector<uint8_t> &W, TunnelAccess &Access) {
  if (W.size() < 8) return false;
  const uint16_t Address = static_cast<uint16_t>(W[6] | (W[7] << 8));
  if (W[4] == 0x0A) {
    // A zero byte 5 moves the length to bytes 8-9: 256 is sent as byte 5 = 0 with 00 01, decoding
    // to 256. A write shorter than 10 bytes gives length 0.
    unsigned Length = W[5] != 0 ? W[5] : (W.size() >= 10 ? W[8] | (W[9] << 8) : 0);
    Access = {true, Address, Length, {}};
    return true;
  }
  if (W[4] == 0x09) {
    // Data are clipped to the bytes the write actually holds.
    std::vector<uint8_t> Data(W.begin() + 8, W.begin() + std::min<size_t>(W.size(), 8 + W[5]));
    Access = {false, Address, W[5], Data};
    return true;
  }
  return false;
}

std::vector<TunnelAccess> TunnelAccesses(const std::vector<vp::I2cRecord> &Transfers) {
  std::vector<TunnelAccess> Accesses;
  TunnelAccess Access;
  for (const auto &T : Transfers) {
    if (T.ReadFlag == 0 && DecodeTunnelAccess(T.Write, Access)) Accesses.push_back(Access);
  }
  return Accesses;
}

void TouchBench::Start(model::I2cTarget &Target) {
  // The console calls, pauses and POST codes are cleared after the start, so assertions see only
  // what the test itself causes.
  ForgetModuleState();
  for (int i = 0; i < 6; i++) {
    Buses.push_back(std::make_unique<model::I2cBus>());
    P.AddI2cHandle(Buses.back().get(), "i2c" + std::to_string(i)).SetBitRate(400000);
  }
  Buses[5]->Attach(0x2C, &Target);
  ASSERT_EQ(P.StartModule().Status, EFI_SUCCESS);
  P.ConOut().ClearCalls();
  P.ClearPauses();
  P.Post().Clear();
}

void TouchTest::LoadWith(model::I2cTarget &Target) {
  ForgetModuleState();
  AddI2cHandles(Vp(), 6);
  // The target is attached before the start, so the load already finds it on the bus.
  mBuses[5]->Attach(0x2C, &Target);
  Vp().I2cHandles().at(5)->SetBitRate(400000);
  ASSERT_EQ(StartModule().Status, EFI_SUCCESS);
  ForgetTraces();
  TouchBus().ClearRecords();
}

touch::TouchController &TouchTest::LoadController(const touch::TouchControllerConfig &Config) {
  return LoadController(Config, ImageFor(Config.Chip));
}

touch::TouchController &TouchTest::LoadController(const touch::TouchControllerConfig &Config,
                                                  const ImageContents &Image) {
  // The image is written before the controller is made and the updater is loaded.
  WriteImage(Image);
  mController = std::make_unique<touch::TouchController>(Vp().ModelClock(), Config);
  LoadWith(*mController);
  return *mController;
}

}  // namespace touch_test
