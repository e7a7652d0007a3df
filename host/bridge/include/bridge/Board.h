// The test platform's I2C buses as the firmware test sees them, served by the bridge: six buses, with
//  - bus 0: the EC model at 0x20, busy for its first three status reads, for 0.4 s after entering flash
//    mode and 0.8 s after the erase (the firmware's time);
//  - bus 3: a scratch memory at 0x50 for checks of the link itself;
//  - bus 5: the touch controller model at 0x2C, at configuration ID "IC03", flash function version 1,
//    64 firmware and 4 configuration blocks of 16 bytes, lockdown capable, its flash commands taking
//    their time.
// The images are made here too (the touch image brings "IC05" and three lockdown blocks). Each transfer
// runs as one transaction on its bus; every request is counted per bus. At the end the board reports, as
// JSON, what the devices hold and what happened on each bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <I2cBridgeFrame.h>
#include <ec/EmbeddedController.h>
#include <model/Clock.h>
#include <model/I2c.h>
#include <touch/TouchController.h>

#include "bridge/BridgeSession.h"
#include "bridge/ScratchMemory.h"

namespace bridge {

// The device models' time: the firmware's own, as each request carries it. It never goes back.
class FirmwareClock : public model::Clock {
 public:
  uint64_t NowNs() const override { return mNowNs; }
  void Set(uint64_t Ns) {
    if (Ns > mNowNs) mNowNs = Ns;
  }

 private:
  uint64_t mNowNs = 0;
};

struct BusCounts {
  uint64_t Transfers = 0;
  uint64_t AddressNaks = 0;
  uint64_t DataNaks = 0;
  uint64_t BytesWritten = 0;
  uint64_t BytesRead = 0;
  std::vector<uint32_t> ConfigureValues;
};

class Board : public RequestHandler {
 public:
  static constexpr uint8_t kEcBus = 0;
  static constexpr uint8_t kScratchBus = 3;
  static constexpr uint8_t kTouchBus = 5;

  Board();

  uint8_t Transfer(uint8_t Bus, uint8_t Address, const std::vector<uint8_t> &Write, size_t ReadLength,
                   std::vector<uint8_t> &Read, size_t &WrittenAcked) override;
  uint8_t Configure(uint8_t Bus, uint32_t Value) override;
  void Hello() override { mHellos++; }
  void FirmwareTime(uint64_t Ns) override { mClock.Set(Ns); }

  model::I2cBus &Bus(uint8_t Index) { return mBuses[Index]; }
  const BusCounts &Counts(uint8_t Index) const { return mCounts[Index]; }
  ScratchMemory &Scratch() { return mScratch; }
  model::EmbeddedController &Ec() { return mEc; }
  touch::TouchController &Touch() { return mTouch; }
  // The images the updaters are given (the bridge writes them for the firmware).
  const std::vector<uint8_t> &TouchImage() const { return mTouchImage; }
  const std::vector<uint8_t> &EcImage() const { return mEcImage; }

  // The outcome as a JSON object: the link's counts (from Session), each bus's counts, and the devices;
  // Lossy (a JSON object, when not empty) under "lossy".
  std::string ResultJson(const SessionCounts &Session, const std::string &Lossy = std::string());

 private:
  static touch::TouchControllerConfig TouchConfig();
  std::string TouchJson();
  std::string EcJson() const;

  FirmwareClock mClock;
  model::I2cBus mBuses[I2C_BRIDGE_BUS_COUNT];
  BusCounts mCounts[I2C_BRIDGE_BUS_COUNT];
  ScratchMemory mScratch;
  model::EmbeddedController mEc;
  touch::TouchController mTouch;
  std::vector<uint8_t> mTouchImage;
  std::vector<uint8_t> mEcImage;
  uint64_t mHellos = 0;
};

}  // namespace bridge
