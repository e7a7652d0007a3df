/*
 * Sits between a bus and a TouchController, passing events and bytes through while able to go
 * silent and to put attention reports ahead of data reports. Answering stops the device once the
 * controller has logged mHangAfter flash commands. A start-read that is a bare read, or that
 * follows a write of the input register address, goes to StartInputRead. That function pulls the
 * controller's next report, holds a data report behind mAttentionBeforeData synthetic attention
 * reports, and Receive serves the answer byte by byte.
 */
#include "touch/TouchTestAids.h"

namespace touch {

namespace {

constexpr uint8_t kReportData = 0x0B;
constexpr uint8_t kReportAttention = 0x0C;

}  // namespace

bool TouchTestAids::Answering() {
  // Zero disables the hang; once the count is reached presence is cleared, and nothing here sets
  // it back.
  if (mHangAfter != 0 && mController.Registers().FlashCommands().size() >= mHangAfter) {
    mPresent = false;
  }
  return mPresent;
}

bool TouchTestAids::InputRead() const {
  const uint16_t Input = mController.Descriptor().InputRegister;
  if (!mWriting) return true;  // a read on its own reads the next input report
  return mWritten.size() == 2 && mWritten[0] == static_cast<uint8_t>(Input) &&
         mWritten[1] == static_cast<uint8_t>(Input >> 8);
}

void TouchTestAids::StartInputRead() {
  const uint16_t Length = mController.Descriptor().MaxInputLength;
  if (mHeld.empty()) {
    // Take the controller's next report; a data report waits behind its attention reports.
    std::vector<uint8_t> Report(Length);
    mController.Event(model::I2cEvent::StartRead);
    for (uint8_t &Byte : Report) Byte = mController.Receive();
    // A data report needs its length word equal to MaxInputLength and kind 0x0B (for length 36:
    // bytes 36, 0, 0x0B); anything else, including an all-zero report, passes through unchanged.
    const bool Data = Report.size() >= 3 && (Report[0] | (Report[1] << 8)) == Length && Report[2] == kReportData;
    if (!Data) {
      mAnswer = Report;
      return;
    }
    mHeld = Report;
    mAttentionLeft = mAttentionBeforeData;
  }
  if (mAttentionLeft > 0) {
    mAttentionLeft--;
    mAttentionReports++;
    // Attention report: the full length, kind 0x0C, byte 3 set to 1, the rest zeros.
    mAnswer.assign(Length, 0);
    mAnswer[0] = static_cast<uint8_t>(Length);
    mAnswer[1] = static_cast<uint8_t>(Length >> 8);
    mAnswer[2] = kReportAttention;
    mAnswer[3] = 0x01;
    return;
  }
  mAnswer = mHeld;
  mHeld.clear();
}

bool TouchTestAids::Event(model::I2cEvent Event) {
  if (!Answering()) return false;
  switch (Event) {
    case model::I2cEvent::StartWrite:
      mWriting = true;
      mWritten.clear();
      mAnswering = false;
      return mController.Event(Event);
    case model::I2cEvent::StartRead:
      // Intercepts only when attention insertion is on and the read targets the input register;
      // otherwise the controller answers.
      mAnswering = mAttentionBeforeData != 0 && InputRead();
      if (mAnswering) {
        mAnswer.clear();
        mAnswerAt = 0;
        StartInputRead();
        mWriting = false;
        return true;
      }
      mWriting = false;
      return mController.Event(Event);
    case model::I2cEvent::Stop:
      // A write of its own (a request, a command) makes the controller drop what it had queued.
      if (mWriting && !InputRead()) mHeld.clear();
      mWriting = false;
      mAnswering = false;
      return mController.Event(Event);
  }
  return true;
}

bool TouchTestAids::Send(uint8_t Byte) {
  if (!Answering()) return false;
  mWritten.push_back(Byte);
  return mController.Send(Byte);
}

uint8_t TouchTestAids::Receive() {
  if (!mAnswering) return mController.Receive();
  // Reads past the prepared answer return 0.
  return mAnswerAt < mAnswer.size() ? mAnswer[mAnswerAt++] : 0;
}

}  // namespace touch
