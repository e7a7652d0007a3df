// Request frames in, response frames out; see BridgeSession.h.
#include "bridge/BridgeSession.h"

#include <I2cBridgeFrame.h>

#include <cstdint>

namespace bridge {

namespace {

// Reads little-endian; the bytes {0x34, 0x12} give 0x1234.
uint16_t Le16(const uint8_t *Bytes) { return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8)); }

// Works down from Bytes[7], so Bytes[0] ends up as the lowest byte of the value.
uint64_t Le64(const uint8_t *Bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | Bytes[i];
  return value;
}

}  // namespace

// Works MSB first, with no reflection and no final XOR. Passing the previous result as Crc
// continues one CRC across separate pieces of data.
uint16_t FrameCrc(const uint8_t *Data, size_t Size, uint16_t Crc) {
  for (size_t i = 0; i < Size; i++) {
    // Each data byte is XORed into the top 8 bits before its 8 shift steps.
    Crc ^= static_cast<uint16_t>(Data[i] << 8);
    for (int bit = 0; bit < 8; bit++) {
      Crc = static_cast<uint16_t>((Crc & 0x8000) ? (Crc << 1) ^ I2C_BRIDGE_CRC_POLY : Crc << 1);
    }
  }
  return Crc;
}

namespace {

// Appends the CRC of everything after the sync byte.
std::vector<uint8_t> Sealed(std::vector<uint8_t> Frame) {
  // The CRC covers everything after the sync byte and is appended low byte first, which is the
  // order IntactAt reads it back with Le16.
  const uint16_t crc = FrameCrc(Frame.data() + 1, Frame.size() - 1, I2C_BRIDGE_CRC_INIT);
  Frame.push_back(static_cast<uint8_t>(crc));
  Frame.push_back(static_cast<uint8_t>(crc >> 8));
  return Frame;
}

}  // namespace

std::vector<uint8_t> BuildRequest(uint8_t Type, uint8_t Seq, uint8_t Bus, uint8_t Address, uint8_t Flags,
                                  const std::vector<uint8_t> &Payload, uint16_t ReadLength, uint64_t TimeNs) {
  // The layout is: sync, type, seq, bus, address, flags, payload length (LE16 at offset 6), read
  // length (LE16 at offset 8), then the 8-byte time stamp. That makes 18 header bytes before the
  // payload. FrameSizeAt and Run read the same offsets.
  std::vector<uint8_t> frame = {I2C_BRIDGE_REQUEST_SYNC,
                                Type,
                                Seq,
                                Bus,
                                Address,
                                Flags,
                                static_cast<uint8_t>(Payload.size()),
                                static_cast<uint8_t>(Payload.size() >> 8),
                                static_cast<uint8_t>(ReadLength),
                                static_cast<uint8_t>(ReadLength >> 8)};
  for (int i = 0; i < 8; i++) frame.push_back(static_cast<uint8_t>(TimeNs >> (8 * i)));
  frame.insert(frame.end(), Payload.begin(), Payload.end());
  return Sealed(frame);
}

std::vector<uint8_t> BuildResponse(uint8_t Type, uint8_t Seq, uint8_t Outcome, const std::vector<uint8_t> &Data,
                                   uint16_t WrittenAcked) {
  // The layout is: sync, type, seq, outcome, data length (LE16 at offset 4), written-acked count
  // (LE16 at offset 6), then the data and the CRC.
  std::vector<uint8_t> frame = {I2C_BRIDGE_RESPONSE_SYNC,
                                Type,
                                Seq,
                                Outcome,
                                static_cast<uint8_t>(Data.size()),
                                static_cast<uint8_t>(Data.size() >> 8),
                                static_cast<uint8_t>(WrittenAcked),
                                static_cast<uint8_t>(WrittenAcked >> 8)};
  frame.insert(frame.end(), Data.begin(), Data.end());
  return Sealed(frame);
}

// Frames are drained until TakeFrame needs more bytes. A partial frame stays in mInput for the
// next call, and the responses come out concatenated in request order.
std::vector<uint8_t> BridgeSession::Feed(const uint8_t *Data, size_t Size) {
  mInput.insert(mInput.end(), Data, Data + Size);
  std::vector<uint8_t> out;
  while (TakeFrame(out)) {
  }
  return out;
}

// Only counts as abandoned when bytes were actually pending.
void BridgeSession::Idle() {
  if (!mInput.empty()) {
    mCounts.Abandoned++;
    mInput.clear();
  }
}

// The size comes from the write length alone, because read data travels in the response. The read
// length is only range-checked. For example, a write length of 4 gives header + 4 + 2 CRC bytes.
// Callers pass At below mInput.size(), so the unsigned subtraction cannot wrap.
size_t BridgeSession::FrameSizeAt(size_t At) const {
  if (mInput.size() - At < I2C_BRIDGE_HEADER_SIZE) return 0;
  const size_t writeLength = Le16(&mInput[At + 6]);
  const size_t readLength = Le16(&mInput[At + 8]);
  if (writeLength > I2C_BRIDGE_MAX_PAYLOAD || readLength > I2C_BRIDGE_MAX_PAYLOAD) return SIZE_MAX;
  return I2C_BRIDGE_HEADER_SIZE + writeLength + I2C_BRIDGE_CRC_SIZE;
}

bool BridgeSession::IntactAt(size_t At) const {
  const size_t size = FrameSizeAt(At);
  if (size == 0 || size == SIZE_MAX || mInput.size() - At < size) return false;
  // The CRC runs from the byte after the sync byte up to the stored CRC, which it is then compared
  // with.
  const uint16_t crc = FrameCrc(&mInput[At + 1], size - 1 - I2C_BRIDGE_CRC_SIZE, I2C_BRIDGE_CRC_INIT);
  return Le16(&mInput[At + size - I2C_BRIDGE_CRC_SIZE]) == crc;
}

// The To dropped bytes count as skipped, and the whole drop counts as one resync.
void BridgeSession::Resync(size_t To) {
  mCounts.Resyncs++;
  mCounts.SkippedBytes += To;
  mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(To));
}

// Returns true whenever something was consumed, so Feed loops again. It returns false only when
// the front of mInput must wait for more bytes.
bool BridgeSession::TakeFrame(std::vector<uint8_t> &Out) {
  size_t skip = 0;
  // Bytes before the first request sync byte can never start a frame, so they are dropped first.
  while (skip < mInput.size() && mInput[skip] != I2C_BRIDGE_REQUEST_SYNC) {
    skip++;
  }
  mCounts.SkippedBytes += skip;
  mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(skip));
  const size_t frameSize = FrameSizeAt(0);
  // Empty input or a header that is not yet complete: wait.
  if (frameSize == 0) {
    return false;
  }
  if (frameSize == SIZE_MAX) {
    // Not a header: a stray sync byte. Look again from the byte after it.
    Resync(1);
    return true;
  }
  if (mInput.size() < frameSize) {
    // A false start (a stray sync byte, or a damaged length) waits for bytes that may never come; a
    // later sync byte that already starts an intact frame shows it, and that frame is served now.
    for (size_t at = 1; at < mInput.size(); at++) {
      if (mInput[at] == I2C_BRIDGE_REQUEST_SYNC && IntactAt(at)) {
        Resync(at);
        return true;
      }
    }
    // No intact frame found later on. The bytes stay until more arrive or Idle() drops them.
    return false;
  }
  if (!IntactAt(0)) {
    // A damaged request, or a false start whose span covers the next request: answer it as damaged
    // (its sender, if it was one, sends it again at once) and look again from the byte after its sync
    // byte, so that a request inside the span is still found.
    mCounts.BadFrames++;
    // The refusal echoes the type and seq bytes exactly as received, even if the damage hit them.
    // The indices are safe because at least frameSize bytes, a whole header, are present.
    const std::vector<uint8_t> refusal = BuildResponse(mInput[1], mInput[2], I2C_BRIDGE_STATUS_BAD_FRAME, {}, 0);
    Out.insert(Out.end(), refusal.begin(), refusal.end());
    Resync(1);
    return true;
  }
  std::vector<uint8_t> frame(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(frameSize));
  mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(frameSize));
  const std::vector<uint8_t> response = Run(frame);
  Out.insert(Out.end(), response.begin(), response.end());
  return true;
}

// All fields are decoded before the replay check, but only the whole-frame comparison decides a
// replay. Since only the last request is remembered, a retransmission that comes after a different
// request is run again.
std::vector<uint8_t> BridgeSession::Run(const std::vector<uint8_t> &Frame) {
  const uint8_t type = Frame[1];
  const uint8_t seq = Frame[2];
  const uint8_t bus = Frame[3];
  const uint8_t address = Frame[4];
  const uint8_t flags = Frame[5];
  const uint64_t timeNs = Le64(&Frame[I2C_BRIDGE_TIME_OFFSET]);
  const size_t payloadSize = Frame.size() - I2C_BRIDGE_HEADER_SIZE - I2C_BRIDGE_CRC_SIZE;
  if (Frame == mLastRequest) {
    mCounts.Replays++;
    return mLastResponse;
  }

  const std::vector<uint8_t> payload(Frame.begin() + I2C_BRIDGE_HEADER_SIZE,
                                     Frame.begin() + static_cast<std::ptrdiff_t>(I2C_BRIDGE_HEADER_SIZE + payloadSize));
  // The read length counts only with the READ flag set. Without it, a nonzero read length in the
  // header is ignored.
  const size_t readLength = (flags & I2C_BRIDGE_FLAG_READ) ? Le16(&Frame[8]) : 0;
  // Anything not matched below stays a bad request. That covers an unknown type, a transfer to an
  // address above 0x7F, READ with zero length, and a configure whose payload is not exactly 4
  // bytes.
  uint8_t outcome = I2C_BRIDGE_STATUS_BAD_REQUEST;
  std::vector<uint8_t> read;
  size_t acked = 0;
  // The time stamp goes to the handler before every request, including ones that are then refused.
  mHandler.FirmwareTime(timeNs);
  if (type == I2C_BRIDGE_TYPE_HELLO) {
    mHandler.Hello();
    outcome = I2C_BRIDGE_STATUS_OK;
  } else if (bus >= I2C_BRIDGE_BUS_COUNT) {
    outcome = I2C_BRIDGE_STATUS_BAD_REQUEST;
  } else if (type == I2C_BRIDGE_TYPE_TRANSFER && address <= 0x7F &&
             !((flags & I2C_BRIDGE_FLAG_READ) && readLength == 0)) {
    outcome = mHandler.Transfer(bus, address, payload, readLength, read, acked);
  } else if (type == I2C_BRIDGE_TYPE_CONFIGURE && payload.size() == 4) {
    // Little-endian 32-bit value; the payload {0x01, 0x00, 0x00, 0x00} gives 1.
    outcome = mHandler.Configure(bus, static_cast<uint32_t>(payload[0] | (payload[1] << 8) | (payload[2] << 16) |
                                                            (static_cast<uint32_t>(payload[3]) << 24)));
  }
  // Any handler outcome other than BAD_REQUEST counts as a request run, NAKs included.
  if (outcome == I2C_BRIDGE_STATUS_BAD_REQUEST) {
    mCounts.BadRequests++;
  } else {
    mCounts.Requests++;
  }
  // Data is returned only for an OK outcome with exactly the requested length. Otherwise the
  // response carries the outcome with an empty payload.
  if (outcome != I2C_BRIDGE_STATUS_OK || read.size() != readLength) {
    read.clear();
  }
  // Refused and failed requests are remembered as well, so their retransmissions are replayed too.
  // Frames with a bad CRC never reach Run and are never remembered.
  mLastRequest = Frame;
  mLastResponse = BuildResponse(type, seq, outcome, read, static_cast<uint16_t>(acked));
  return mLastResponse;
}

}  // namespace bridge
