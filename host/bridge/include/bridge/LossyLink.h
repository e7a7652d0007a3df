// A lossy line in front of the bridge session, for a firmware test of the link's recovery: the
// firmware's requests and the session's responses pass through it as whole frames, and a seeded
// pseudo-random choice drops, damages (one bit), duplicates or delays one now and then, or sends a
// stray sync byte before it. A delayed frame arrives after the second frame that follows it from the
// other side: a late request after the firmware sent it again, a late response after the firmware
// moved on to its next request. After each damaged frame the next kCleanAfterFault frames in each
// direction pass untouched, so no request meets three faults in a row (the firmware's attempts) and
// every loss is one the link must recover from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bridge/BridgeSession.h"

namespace bridge {

struct LossCounts {
  uint64_t Frames = 0;
  uint64_t Dropped = 0;
  uint64_t Corrupted = 0;
  uint64_t Duplicated = 0;
  uint64_t Delayed = 0;
  uint64_t StraySyncs = 0;
};

class LossyLink {
 public:
  static constexpr unsigned kCleanAfterFault = 4;

  // OneIn: on average one frame in OneIn is hit (in each direction).
  LossyLink(BridgeSession &Session, uint32_t Seed, unsigned OneIn);

  // Bytes from the firmware; returns the bytes to send back.
  std::vector<uint8_t> Feed(const uint8_t *Data, size_t Size);
  // The line was quiet: handed on to the session.
  void Idle() { mSession.Idle(); }

  const LossCounts &Requests() const { return mRequests; }
  const LossCounts &Responses() const { return mResponses; }
  // The counts as JSON.
  std::string Json() const;

 private:
  struct Late {
    std::vector<uint8_t> Frame;
    unsigned FramesToPass;  // frames still to pass before it
  };
  struct Direction {
    LossCounts &Counts;
    uint8_t Sync;
    std::vector<Late> Held;  // delayed frames
    unsigned Clean = 0;
  };
  // Passes one frame through, maybe damaged, into Out (late frames that are due first).
  void Pass(Direction &D, const std::vector<uint8_t> &Frame, std::vector<uint8_t> &Out);
  // Size of the frame at the front of Bytes (0: incomplete); Header/LengthOffset per direction.
  static size_t FrameSize(const std::vector<uint8_t> &Bytes, size_t HeaderSize, size_t LengthOffset, size_t Trailer);

  BridgeSession &mSession;
  std::mt19937 mRandom;
  unsigned mOneIn;
  LossCounts mRequests;
  LossCounts mResponses;
  Direction mUp{mRequests, 0xB5, {}, 0};
  Direction mDown{mResponses, 0x5B, {}, 0};
  std::vector<uint8_t> mInput;
};

}  // namespace bridge
