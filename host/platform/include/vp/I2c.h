// PLATFORM_I2C_PROTOCOL handles backed by model::I2cBus. Handles are created in the order a test adds
// them, so LocateHandleBuffer(ByProtocol) returns them in that order (the touch updater uses index 5,
// the EC updater index 0).
//
// Transfer(This, SlaveAddress, *WriteLength, WriteBuffer, *ReadLength, ReadBuffer, ReadFlag):
//   ReadFlag 0: start+write of *WriteLength bytes, stop.
//   ReadFlag 1: start+write (when *WriteLength > 0), repeated start+read of *ReadLength bytes, stop.
//   The transaction is model::I2cTransaction::WriteRead. Address not acknowledged (or no device):
//   EFI_NO_RESPONSE; a written byte, or the address after the repeated start, not acknowledged:
//   EFI_DEVICE_ERROR. On failure ReadBuffer is left untouched: bytes reach it only from an acknowledged
//   read phase. NULL WriteLength, ReadFlag other than 0/1, ReadFlag 1 with a NULL or zero ReadLength or a
//   NULL ReadBuffer, or an address above 0x7F: EFI_INVALID_PARAMETER (nothing on the bus, no time). The
//   counts are not written back.
//   Wire time: every transfer that reaches the bus advances the virtual clock by its bit times at the
//   handle's bus speed (model/I2c.h: start 1, address or data byte with acknowledge 9, repeated start 1,
//   stop 1); device models see the clock move phase by phase. A faulted call takes no time.
// Configure(This, Value): selects the handle's bus speed: 0 standard mode (100 kHz), 1 fast mode
//   (400 kHz), 2 fast mode plus (1 MHz): EFI_SUCCESS. Other values: EFI_UNSUPPORTED, speed unchanged.
//   A handle starts at standard mode; SetBitRate sets any speed directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <model/I2c.h>

#include "vp/Edk2.h"

namespace vp {

class Platform;

struct I2cRecord {
  std::string Member;          // "I2cTransfer" or "I2cConfigure"
  UINTN Value;                 // Configure: the value
  UINTN SlaveAddress;          // Transfer
  UINTN ReadFlag;              // Transfer
  std::vector<uint8_t> Write;  // bytes sent
  size_t ReadRequested;        // bytes asked for
  std::vector<uint8_t> Read;   // bytes received (empty on failure)
  EFI_STATUS Status;
  uint64_t TimeNs;             // clock when the call came
  uint64_t WireNs;             // Transfer: time the bus took
  bool Faulted;
};

class I2cHandle {
 public:
  I2cHandle(Platform &Owner, model::I2cBus *Bus, const std::string &Name);
  ~I2cHandle();
  I2cHandle(const I2cHandle &) = delete;
  I2cHandle &operator=(const I2cHandle &) = delete;

  EFI_HANDLE Handle() const { return mHandle; }
  PLATFORM_I2C_PROTOCOL *Protocol() { return &mProtocol; }
  model::I2cBus *Bus() const { return mBus; }
  void SetBus(model::I2cBus *Bus) { mBus = Bus; }
  static constexpr uint64_t kStandardModeHz = 100000;
  static constexpr uint64_t kFastModeHz = 400000;
  static constexpr uint64_t kFastModePlusHz = 1000000;
  // Bus speed for the wire time of each transfer (0 = transfers take no time). Default: standard mode.
  void SetBitRate(uint64_t Hz) { mBitRateHz = Hz; }
  uint64_t BitRate() const { return mBitRateHz; }

  // Every Transfer and Configure call in order.
  const std::vector<I2cRecord> &Records() const { return mRecords; }
  std::vector<I2cRecord> Transfers() const;
  std::vector<UINTN> ConfigureValues() const;
  void ClearRecords() { mRecords.clear(); }

  // ---- Protocol semantics ----
  EFI_STATUS Transfer(UINTN SlaveAddress, UINTN *WriteLength, void *WriteBuffer, UINTN *ReadLength,
                      void *ReadBuffer, UINTN ReadFlag, I2cRecord &Record);
  EFI_STATUS Configure(UINTN Value);
  I2cRecord &Add(const char *Member);

 private:
  Platform &mOwner;
  model::I2cBus *mBus;
  model::I2cBus mNobody;  // what a handle without a bus drives: no target answers
  uint64_t mBitRateHz = kStandardModeHz;
  PLATFORM_I2C_PROTOCOL mProtocol;
  EFI_HANDLE mHandle = nullptr;
  std::vector<I2cRecord> mRecords;
};

}  // namespace vp
