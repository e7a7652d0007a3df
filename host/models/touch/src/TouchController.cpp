/*
 * Carries the register tunnel over HID over I2C. Send collects each write transaction's bytes, and
 * at a stop FinishWrite routes them by register address to OutputReport or Command. A start of a
 * read builds the whole read stream up front (descriptor bytes or the next input report), and
 * Receive hands it out byte by byte. Register reads asked for in access mode are done at once
 * through TouchRegisters and queued in mInput as data reports. Event and RegisterAccessMode first
 * call SyncRestart, so a chip restart that completed on the clock drops the access mode and its
 * pending reports.
 */
#include "touch/TouchController.h"

#include <algorithm>

namespace touch {

namespace {

constexpr uint8_t kReportWrite = 0x09;
constexpr uint8_t kReportReadRequest = 0x0A;
constexpr uint8_t kReportData = 0x0B;
constexpr uint8_t kReportAccessMode = 0x0F;
constexpr uint8_t kOpcodeReset = 0x01;
constexpr uint8_t kOpcodeSetReport = 0x03;
constexpr uint8_t kReportTypeFeature = 0x03;
constexpr size_t kMaxReadRequest = 0xFFFF;

// Little-endian 16-bit value at At; each caller checks the vector's size first.
uint16_t Le16(const std::vector<uint8_t> &B, size_t At) {
  return static_cast<uint16_t>(B[At] | (B[At + 1] << 8));
}

}  // namespace

// Serialises the 15 fields in declaration order, low byte first: 30 bytes, the length
// HidDescLength gives by default.
std::vector<uint8_t> HidDescriptor::Bytes() const {
  const uint16_t Fields[15] = {HidDescLength, BcdVersion,      ReportDescLength, ReportDescRegister, InputRegister,
                               MaxInputLength, OutputRegister, MaxOutputLength,  CommandRegister,    DataRegister,
                               VendorId,       ProductId,      VersionId,        Reserved[0],        Reserved[1]};
  std::vector<uint8_t> Out;
  for (uint16_t F : Fields) {
    Out.push_back(static_cast<uint8_t>(F));
    Out.push_back(static_cast<uint8_t>(F >> 8));
  }
  return Out;
}

TouchController::TouchController(const model::Clock &Clock, const TouchControllerConfig &Config)
    : mConfig(Config), mRegisters(Clock, Config.Chip) {}

// Only real transitions are recorded, so a reset command while the mode is already off adds no
// entry. Turning the mode off always drops queued data reports, so data from an earlier request
// cannot surface later.
void TouchController::SetMode(bool On) {
  if (mAccessMode != On) {
    mAccessMode = On;
    mModeChanges.push_back(On);
  }
  if (!On) {
    mInput.clear();
  }
}

// TakeRestarted is true once per completed restart, so the mode is dropped once for it.
void TouchController::SyncRestart() {
  if (mRegisters.TakeRestarted()) {
    SetMode(false);
  }
}

bool TouchController::RegisterAccessMode() {
  SyncRestart();
  return mAccessMode;
}

bool TouchController::Event(model::I2cEvent Event) {
  SyncRestart();
  switch (Event) {
    case model::I2cEvent::StartWrite:
      mWriting = true;
      mWritten.clear();
      return true;
    case model::I2cEvent::StartRead: {
      // A repeated start after a register address reads that register; a read on its own reads the
      // next input report.
      mReadStream.clear();
      mReadAt = 0;
      const HidDescriptor &D = mConfig.Descriptor;
      // Only a write of at least the 2-byte register address followed by a repeated start selects
      // a register. Any other register, or a shorter write, gives an empty stream, which Receive
      // answers with zeros.
      if (mWriting && mWritten.size() >= 2) {
        const uint16_t Register = Le16(mWritten, 0);
        if (Register == mConfig.DescriptorRegister) {
          mReadStream = D.Bytes();
        } else if (Register == D.InputRegister) {
          mReadStream = NextInputReport();
        }
      } else if (!mWriting) {
        mReadStream = NextInputReport();
      }
      // The write phase is used up by the read, so the Stop that follows does not pass it to
      // FinishWrite.
      mWriting = false;
      return true;
    }
    case model::I2cEvent::Stop:
      if (mWriting) {
        FinishWrite();
      }
      mWriting = false;
      return true;
  }
  return true;
}

bool TouchController::Send(uint8_t Byte) {
  mWritten.push_back(Byte);
  return true;
}

// Past the end of the stream the bus gets zeros.
uint8_t TouchController::Receive() {
  return mReadAt < mReadStream.size() ? mReadStream[mReadAt++] : 0;
}

// A report is prefixed with MaxInputLength, not with its own size, and padded to it. For example,
// with 36 and a data report holding 4 bytes: 36 0, 0x0B 4, the four bytes, then 28 zeros.
std::vector<uint8_t> TouchController::NextInputReport() {
  const uint16_t Length = mConfig.Descriptor.MaxInputLength;
  std::vector<uint8_t> Out(2, 0);  // length 0: nothing pending
  if (!mInput.empty()) {
    const std::vector<uint8_t> Report = mInput.front();
    mInput.pop_front();
    mInputReports++;
    Out = {static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
    Out.insert(Out.end(), Report.begin(), Report.end());
    if (Out.size() < Length) {
      Out.resize(Length, 0);
    }
  }
  return Out;
}

// Fewer than 2 bytes carry no register address and are dropped. A bare address write to another
// register (the setup for a read) is not refused.
void TouchController::FinishWrite() {
  if (mWritten.size() < 2) {
    return;
  }
  const uint16_t Register = Le16(mWritten, 0);
  const std::vector<uint8_t> Body(mWritten.begin() + 2, mWritten.end());
  const HidDescriptor &D = mConfig.Descriptor;
  if (Register == D.OutputRegister) {
    OutputReport(Body);
  } else if (Register == D.CommandRegister) {
    Command(Body);
  } else if (!Body.empty()) {
    Refuse("write to register " + std::to_string(Register));
  }
}

void TouchController::Command(const std::vector<uint8_t> &Body) {
  if (Body.size() < 2) {
    Refuse("short command");
    return;
  }
  // Byte 0 holds the report ID in bits 0-3 and the report type in bits 4-5; byte 1 holds the
  // opcode in bits 0-3. A reset is taken whatever else the command holds.
  const uint8_t Opcode = Body[1] & 0x0F;
  const uint8_t ReportType = (Body[0] >> 4) & 0x03;
  if (Opcode == kOpcodeReset) {
    SetMode(false);
    return;
  }
  size_t At = 2;
  uint8_t ReportId = Body[0] & 0x0F;
  if (ReportId == 0x0F) {  // report IDs of 15 and above follow in a byte of their own
    if (Body.size() < 3) {
      Refuse("short command");
      return;
    }
    ReportId = Body[2];
    At = 3;
  }
  if (Opcode != kOpcodeSetReport || ReportType != kReportTypeFeature || ReportId != kReportAccessMode) {
    Refuse("command not taken");
    return;
  }
  // Data register, 2-byte length (including itself), report ID, value.
  if (Body.size() != At + 6 || Le16(Body, At) != mConfig.Descriptor.DataRegister || Le16(Body, At + 2) != 4 ||
      Body[At + 4] != kReportAccessMode) {
    Refuse("malformed SET_REPORT");
    return;
  }
  // The only accepted form is nine bytes: 0x3F 0x03 0x0F (ID 0x0F in byte 0 means the ID follows
  // in byte 2), the data register low byte first, 0x04 0x00, 0x0F, then the value.
  const uint8_t Value = Body[At + 5];
  if (Value == 2) {
    SetMode(true);
  } else if (Value == 0) {
    SetMode(false);
  } else {
    Refuse("access mode value " + std::to_string(Value));
  }
}

void TouchController::OutputReport(const std::vector<uint8_t> &Body) {
  // Body[0..1] counts itself and must equal the bytes after the register address. For example,
  // writing two bytes to 0x0100 is 08 00 09 02 00 01 b0 b1. The length is checked before the mode,
  // and a write or read report that is too short falls through to "unknown output report".
  if (Body.size() < 3 || Le16(Body, 0) != Body.size() || Body.size() > mConfig.Descriptor.MaxOutputLength) {
    Refuse("output report of the wrong length");
    return;
  }
  if (!mAccessMode) {
    Refuse("vendor report outside register access mode");
    return;
  }
  const uint8_t Id = Body[2];
  if (Id == kReportWrite && Body.size() >= 6) {
    const size_t Count = Body[3];
    const uint16_t Address = Le16(Body, 4);
    if (6 + Count > Body.size()) {
      Refuse("write report longer than its report");
      return;
    }
    mRegisters.Write(Address, std::vector<uint8_t>(Body.begin() + 6, Body.begin() + 6 + Count));
  } else if (Id == kReportReadRequest && Body.size() >= 8) {
    size_t Count = Body[3];
    // A count byte of 0 takes a 16-bit count from bytes 6-7, so one request can ask for more than
    // 255 bytes.
    if (Count == 0) {
      Count = Le16(Body, 6);
    }
    QueueRead(Le16(Body, 4), Count);
  } else {
    Refuse("unknown output report");
  }
}

// The registers are read now, so the reports hold the values as of the request and the read's side
// effects happen now. A new request discards reports left from an earlier one. Each report carries
// at most MaxInputLength minus 4 bytes: 36 gives 32, so 70 bytes become reports of 32, 32 and 6.
// With MaxInputLength at 4 or less the registers are still read, but nothing is queued.
void TouchController::QueueRead(uint16_t Address, size_t Length) {
  if (Length == 0 || Length > kMaxReadRequest) {
    Refuse("read request length");
    return;
  }
  const std::vector<uint8_t> Data = mRegisters.Read(Address, Length);
  const size_t PerReport = mConfig.Descriptor.MaxInputLength > 4 ? mConfig.Descriptor.MaxInputLength - 4u : 0u;
  if (PerReport == 0) {
    return;
  }
  mInput.clear();
  for (size_t At = 0; At < Data.size(); At += PerReport) {
    const size_t Count = std::min(PerReport, Data.size() - At);
    std::vector<uint8_t> Report = {kReportData, static_cast<uint8_t>(Count)};
    Report.insert(Report.end(), Data.begin() + At, Data.begin() + At + Count);
    mInput.push_back(Report);
  }
}

}  // namespace touch
