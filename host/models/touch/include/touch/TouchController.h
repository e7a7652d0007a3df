// The touch controller on its I2C bus (7-bit address 0x2C by default), speaking HID over I2C:
//  - the 30-byte HID descriptor at register 0x0020;
//  - input reports at the descriptor's input register (and on a plain read), each the descriptor's
//    maximum input length long with its 2-byte length first; length 0 when nothing is pending;
//  - output reports written to the output register: 2-byte length (which must equal the bytes that
//    follow the register address), report ID, payload;
//  - commands at the command register; SET_REPORT of feature 0x0F with value 2 or 0 turns its register
//    access mode on or off, anything else there is ignored.
// In register access mode, output report 0x09 (count, address, data) writes registers and output report
// 0x0A (count or 0, address, 16-bit count when the first is 0) asks for a read, answered by data reports
// 0x0B (count, data) at the input register. Outside that mode the vendor reports are ignored. A restart of the chip (reset, entry to its bootloader) turns
// the mode off.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <model/Clock.h>
#include <model/I2c.h>

#include "touch/TouchRegisters.h"

namespace touch {

// The HID descriptor's fields, in their order on the wire.
struct HidDescriptor {
  uint16_t HidDescLength = 30;
  uint16_t BcdVersion = 0x0100;
  uint16_t ReportDescLength = 0x01A4;
  uint16_t ReportDescRegister = 0x0021;
  uint16_t InputRegister = 0x0024;
  uint16_t MaxInputLength = 36;
  uint16_t OutputRegister = 0x0025;
  uint16_t MaxOutputLength = 38;
  uint16_t CommandRegister = 0x0022;
  uint16_t DataRegister = 0x0023;
  uint16_t VendorId = 0x1A5C;
  uint16_t ProductId = 0x7311;
  uint16_t VersionId = 0x0203;
  uint16_t Reserved[2] = {0, 0};

  std::vector<uint8_t> Bytes() const;
};

struct TouchControllerConfig {
  TouchChipConfig Chip;
  HidDescriptor Descriptor;
  uint16_t DescriptorRegister = 0x0020;
};

class TouchController : public model::I2cTarget {
 public:
  static constexpr uint8_t kAddress = 0x2C;

  TouchController(const model::Clock &Clock, const TouchControllerConfig &Config = {});

  bool Event(model::I2cEvent Event) override;
  bool Send(uint8_t Byte) override;
  uint8_t Receive() override;

  TouchRegisters &Registers() { return mRegisters; }
  HidDescriptor &Descriptor() { return mConfig.Descriptor; }

  bool RegisterAccessMode();
  // Every change of the register access mode, in order (true = on).
  const std::vector<bool> &AccessModeChanges() const { return mModeChanges; }
  // Writes the controller did not take (malformed reports or commands), described for a test.
  const std::vector<std::string> &Refusals() const { return mRefusals; }
  // Input reports handed out, data reports among them.
  uint64_t InputReports() const { return mInputReports; }

 private:
  void SyncRestart();
  void FinishWrite();
  void OutputReport(const std::vector<uint8_t> &Body);
  void Command(const std::vector<uint8_t> &Body);
  void Refuse(const std::string &What) { mRefusals.push_back(What); }
  void SetMode(bool On);
  std::vector<uint8_t> NextInputReport();
  void QueueRead(uint16_t Address, size_t Length);

  TouchControllerConfig mConfig;
  TouchRegisters mRegisters;
  bool mAccessMode = false;
  std::vector<bool> mModeChanges;
  std::vector<std::string> mRefusals;
  // The transaction on the wire.
  bool mWriting = false;
  std::vector<uint8_t> mWritten;
  std::vector<uint8_t> mReadStream;
  size_t mReadAt = 0;
  std::deque<std::vector<uint8_t>> mInput;  // pending input reports (report ID and body)
  uint64_t mInputReports = 0;
};

}  // namespace touch
