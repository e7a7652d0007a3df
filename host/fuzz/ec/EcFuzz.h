// What the EC fuzz targets share: an EC whose every answer comes from the input, the updater loaded
// once on a platform that every input reuses (loading it anew per input would cost more than most
// runs), a platform I2C service that writes the counts back, and the checks of what went over the wire.
//
// Script format (after the target's own leading bytes): per I2C transaction, one control byte (bit 7:
// address not acknowledged, bit 6: read phase not acknowledged, bit 5: written bytes not
// acknowledged), followed by the bytes the EC returns for a read. When the script runs out the EC
// stops answering.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <model/I2c.h>

#include "vp/I2c.h"
#include "vp/PlatformCore.h"

#include "EcFirmwareUpdate.h"

namespace ec_fuzz {

class ScriptedEc : public model::I2cTarget {
 public:
  void Load(const uint8_t *Data, size_t Size) {
    mData = Data;
    mSize = Size;
    mPosition = 0;
    mControl = 0;
  }
  bool Event(model::I2cEvent Event) override {
    switch (Event) {
      case model::I2cEvent::StartWrite:
        if (mPosition >= mSize) return false;
        mControl = mData[mPosition++];
        return (mControl & 0x80) == 0;
      case model::I2cEvent::StartRead:
        return (mControl & 0x40) == 0;
      case model::I2cEvent::Stop:
        return true;
    }
    return false;
  }
  bool Send(uint8_t) override { return (mControl & 0x20) == 0; }
  uint8_t Receive() override { return mPosition < mSize ? mData[mPosition++] : 0xFF; }

 private:
  const uint8_t *mData = nullptr;
  size_t mSize = 0;
  size_t mPosition = 0;
  uint8_t mControl = 0;
};

[[noreturn]] inline void Fail(const char *Target, const char *What) {
  std::fprintf(stderr, "%s: %s\n", Target, What);
  std::abort();
}

// The platform with the EC updater loaded and its EC bus, built on the first input and kept.
struct Bench {
  vp::Platform P;
  model::I2cBus Bus;
  ScriptedEc Ec;
  vp::I2cHandle *Handle = nullptr;
  EC_FIRMWARE_UPDATE_PROTOCOL *Protocol = nullptr;
};

Bench &TheBench(const char *Target);

// Starts one input: the EC answers from Script, the records of the last input are forgotten, and the
// I2C service writes back what each transfer moved (0 after a failure) when WritesBack is set.
void StartInput(Bench &B, const uint8_t *Script, size_t Size, bool WritesBack);

// Checks the transfers of one run, which either succeeded or failed in its last step:
//  - a status poll writes 0x40 and reads one byte; at most 100 unanswered polls in a row, the 100th
//    ends the step;
//  - every command (write-only transfer) and every counted read comes right after a status poll that
//    read 0xFA, or (the data half of a counted read) right after the count read of the same command;
//  - the data read asks for the count + 1 bytes, never more than the 34-byte reply buffer;
//  - nothing follows a failed step, except that when FlashCommandsMayResume is set a refused 0x5A frame
//    is followed by the flash-mode step of an EC that may still be in flash mode;
// Returns whether a step failed.
bool CheckWire(const char *Target, const std::vector<vp::I2cRecord> &Transfers, bool FlashCommandsMayResume);

// The platform saw no rule broken and the updater holds nothing but its protocol table.
void CheckPlatform(const char *Target, Bench &B);

}  // namespace ec_fuzz
