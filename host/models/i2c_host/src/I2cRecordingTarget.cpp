/*
 * Records what one target sees as a space-separated framing string per transfer, such as "S W ED
 * Sr W 01 P", along with the bytes it accepted. Each start, stop, written byte and read byte
 * appends a token to the newest transfer. A "!" marks a refusal, which follows the address-ack and
 * NAK-index settings.
 */
#include "i2c_host/I2cRecordingTarget.h"

#include <cstdio>

namespace model {

void I2cRecordingTarget::Append(const std::string &Token) {
  // Precondition: a transfer already exists. Every caller pushes one before appending.
  std::string &framing = mTransfers.back().Framing;
  if (!framing.empty()) {
    framing += ' ';
  }
  framing += Token;
}

bool I2cRecordingTarget::Event(I2cEvent Event) {
  if (Event == I2cEvent::Stop) {
    if (mOpen) {
      Append("P");
      mTransfers.back().Stopped = true;
      mOpen = false;
    }
    return true;
  }
  std::string direction = Event == I2cEvent::StartWrite ? "W" : "R";
  if (!mAddressAck) {
    direction += '!';
  }
  if (mOpen) {
    Append("Sr " + direction);
  } else {
    mTransfers.push_back({});
    mOpen = true;
    mBytesInTransfer = 0;
    Append("S " + direction);
  }
  return mAddressAck;
}

bool I2cRecordingTarget::Send(uint8_t Byte) {
  if (!mOpen) {
    // A byte outside any transfer: record it in a transfer of its own so that a test sees it.
    mTransfers.push_back({});
    mOpen = true;
    mBytesInTransfer = 0;
    Append("?");
  }
  // Bytes are counted from zero within a transfer, and a repeated start does not reset the count.
  // With SetNakByteAt(1), ED is accepted and F0 is refused as "F0!".
  bool ack = mBytesInTransfer != mNakByteAt;
  mBytesInTransfer++;
  char text[4];
  std::snprintf(text, sizeof(text), "%02X", Byte);
  Append(std::string(text) + (ack ? "" : "!"));
  if (ack) {
    mTransfers.back().Written.push_back(Byte);
  }
  return ack;
}

uint8_t I2cRecordingTarget::Receive() {
  if (mOpen) {
    Append("rd");
  }
  // The byte read is always 0xFF. "rd" is recorded only inside a transfer.
  return 0xFF;
}

}  // namespace model
