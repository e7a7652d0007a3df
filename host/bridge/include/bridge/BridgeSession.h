// The host side of the link to the firmware's I2C bridge driver: takes the bytes that arrive from the
// firmware's UART, finds the request frames in them (sync byte, header, payload, CRC; see
// PlatformDriversPkg/Test/I2cBridge/I2cBridgeFrame.h), runs each request once on a handler and returns
// the response frames to send back.
//
// A damaged request (CRC mismatch) is answered with a bad-frame outcome and not run; bytes that cannot
// start a frame are skipped. A sync byte that starts no intact frame (a stray one, or a damaged header)
// is a false start: the search goes on from the byte after it, so the request behind it is not lost. A request that repeats the last one (same bytes, same sequence number: the
// firmware sending it again because the response got lost) is answered with the previous response and
// not run again, so a retransmitted write never reaches a device twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bridge {

// What runs the requests: the board with its buses and device models.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // One transfer on bus Bus: write Write to Address, then (when ReadLength > 0) read ReadLength bytes
  // with a repeated start. Returns an I2C_BRIDGE_STATUS_* outcome; Read gets the bytes (only used when
  // the outcome is OK) and WrittenAcked the number of data bytes the target acknowledged.
  virtual uint8_t Transfer(uint8_t Bus, uint8_t Address, const std::vector<uint8_t> &Write, size_t ReadLength,
                           std::vector<uint8_t> &Read, size_t &WrittenAcked) = 0;
  // The firmware's Configure(Value) on bus Bus. Returns an outcome.
  virtual uint8_t Configure(uint8_t Bus, uint32_t Value) = 0;
  // The firmware driver started (a new session).
  virtual void Hello() = 0;
  // The firmware's time stamp of the request about to run, in nanoseconds.
  virtual void FirmwareTime(uint64_t Ns) = 0;
};

struct SessionCounts {
  uint64_t Requests = 0;      // requests run
  uint64_t Replays = 0;       // retransmissions answered from the last response
  uint64_t BadFrames = 0;     // requests with a CRC mismatch
  uint64_t BadRequests = 0;   // intact requests the bridge refused (unknown type, bus out of range)
  uint64_t SkippedBytes = 0;  // bytes that could not start a frame
  uint64_t Resyncs = 0;       // false starts: the search for a frame went on from the byte after a sync byte
  uint64_t Abandoned = 0;     // partial frames dropped by Idle()
};

class BridgeSession {
 public:
  explicit BridgeSession(RequestHandler &Handler) : mHandler(Handler) {}

  // Takes bytes from the link; returns the bytes to send back (possibly none).
  std::vector<uint8_t> Feed(const uint8_t *Data, size_t Size);
  // The link was quiet for a while: a partial frame will not be completed (its sender gave up and will
  // send the request again from its sync byte), so it is dropped.
  void Idle();

  const SessionCounts &Counts() const { return mCounts; }

 private:
  // Tries to take one frame from the front of mInput. Returns false when more bytes are needed.
  bool TakeFrame(std::vector<uint8_t> &Out);
  // Size of the frame whose sync byte is at At: 0 while its header is incomplete, SIZE_MAX when the
  // header's lengths are impossible.
  size_t FrameSizeAt(size_t At) const;
  // Whether a complete frame with a good CRC starts at At.
  bool IntactAt(size_t At) const;
  // Drops the bytes before To after a false start.
  void Resync(size_t To);
  std::vector<uint8_t> Run(const std::vector<uint8_t> &Frame);

  RequestHandler &mHandler;
  std::vector<uint8_t> mInput;
  std::vector<uint8_t> mLastRequest;
  std::vector<uint8_t> mLastResponse;
  SessionCounts mCounts;
};

// CRC-16/CCITT-FALSE over Size bytes, continuing from Crc.
uint16_t FrameCrc(const uint8_t *Data, size_t Size, uint16_t Crc);

// Builds one request frame: the header fields, the payload and the CRC.
std::vector<uint8_t> BuildRequest(uint8_t Type, uint8_t Seq, uint8_t Bus, uint8_t Address, uint8_t Flags,
                                  const std::vector<uint8_t> &Payload, uint16_t ReadLength, uint64_t TimeNs = 0);

// Builds one response frame.
std::vector<uint8_t> BuildResponse(uint8_t Type, uint8_t Seq, uint8_t Outcome, const std::vector<uint8_t> &Data,
                                   uint16_t WrittenAcked);

}  // namespace bridge
