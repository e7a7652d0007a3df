// Seeded damage to whole frames between the firmware and the bridge session; see LossyLink.h.
#include "bridge/LossyLink.h"

#include <I2cBridgeFrame.h>

#include <sstream>

namespace bridge {

namespace {

// kDamages counts the kinds, so mRandom() % kDamages picks one of them. StraySync is reached
// through the default case.
enum Damage { Drop, Corrupt, Duplicate, Delay, StraySync, kDamages };

constexpr unsigned kDelayFrames = 2;

std::string CountsJson(const LossCounts &C) {
  std::ostringstream json;
  json << "{\"frames\": " << C.Frames << ", \"dropped\": " << C.Dropped << ", \"corrupted\": " << C.Corrupted
       << ", \"duplicated\": " << C.Duplicated << ", \"delayed\": " << C.Delayed
       << ", \"stray_syncs\": " << C.StraySyncs << "}";
  return json.str();
}

}  // namespace

// OneIn of 0 is taken as 1, which means every frame outside a clean stretch is hit. It also keeps
// the % in Pass from dividing by zero.
LossyLink::LossyLink(BridgeSession &Session, uint32_t Seed, unsigned OneIn)
    : mSession(Session), mRandom(Seed), mOneIn(OneIn == 0 ? 1 : OneIn) {}

// Unlike BridgeSession::FrameSizeAt, an over-long length counts here as an empty payload, so the
// splitting never stalls on a damaged header. For example, a response with 3 data bytes measures
// header + 3 + 2.
size_t LossyLink::FrameSize(const std::vector<uint8_t> &Bytes, size_t HeaderSize, size_t LengthOffset,
                            size_t Trailer) {
  if (Bytes.size() < HeaderSize) return 0;
  const size_t payload = Bytes[LengthOffset] | (Bytes[LengthOffset + 1] << 8);
  const size_t size = HeaderSize + (payload > I2C_BRIDGE_MAX_PAYLOAD ? 0 : payload) + Trailer;
  return Bytes.size() < size ? 0 : size;
}

void LossyLink::Pass(Direction &D, const std::vector<uint8_t> &Frame, std::vector<uint8_t> &Out) {
  D.Counts.Frames++;
  // Each frame passing in this direction counts the held frames down. A held frame that reaches
  // zero goes out ahead of the current frame, even when the current frame is then dropped.
  for (auto late = D.Held.begin(); late != D.Held.end();) {
    if (--late->FramesToPass == 0) {
      Out.insert(Out.end(), late->Frame.begin(), late->Frame.end());
      late = D.Held.erase(late);
    } else {
      ++late;
    }
  }
  // The clean stretch is used up per direction. A hit resets both directions, so the answer to a
  // damaged request also passes untouched.
  if (D.Clean > 0) {
    D.Clean--;
  } else if (mRandom() % mOneIn == 0) {
    mUp.Clean = mDown.Clean = kCleanAfterFault;
    switch (mRandom() % kDamages) {
      case Drop:
        D.Counts.Dropped++;
        return;
      case Corrupt: {
        D.Counts.Corrupted++;
        std::vector<uint8_t> damaged = Frame;
        // One random bit of one random byte is flipped. This can land in the sync byte, the
        // header, the payload or the CRC.
        damaged[mRandom() % damaged.size()] ^= static_cast<uint8_t>(1u << (mRandom() % 8));
        Out.insert(Out.end(), damaged.begin(), damaged.end());
        return;
      }
      // The break falls through to the final insert, so the frame goes out twice.
      case Duplicate:
        D.Counts.Duplicated++;
        Out.insert(Out.end(), Frame.begin(), Frame.end());
        break;
      case Delay:
        D.Counts.Delayed++;
        D.Held.push_back({Frame, kDelayFrames});
        return;
      default:
        D.Counts.StraySyncs++;
        // The direction's sync byte goes out alone, just before the frame itself.
        Out.push_back(D.Sync);
        break;
    }
  }
  Out.insert(Out.end(), Frame.begin(), Frame.end());
}

// Each pass of the loop hands the session one request frame, or one stray byte, then splits the
// session's answer into frames for the downward direction. The loop stops when no complete frame
// is at the front.
std::vector<uint8_t> LossyLink::Feed(const uint8_t *Data, size_t Size) {
  mInput.insert(mInput.end(), Data, Data + Size);
  std::vector<uint8_t> out;
  for (;;) {
    std::vector<uint8_t> toSession;
    // These bytes are passed on without damage and are not counted in Frames.
    if (!mInput.empty() && mInput[0] != I2C_BRIDGE_REQUEST_SYNC) {
      // The firmware sends whole frames; anything else goes on as it came.
      toSession.push_back(mInput[0]);
      mInput.erase(mInput.begin());
    } else {
      // Offset 6 is where BuildRequest puts the payload length.
      const size_t size = FrameSize(mInput, I2C_BRIDGE_HEADER_SIZE, 6, I2C_BRIDGE_CRC_SIZE);
      if (size == 0) break;
      const std::vector<uint8_t> frame(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(size));
      mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(size));
      Pass(mUp, frame, toSession);
    }
    std::vector<uint8_t> responses = mSession.Feed(toSession.data(), toSession.size());
    while (size_t size = FrameSize(responses, I2C_BRIDGE_RESPONSE_HEADER_SIZE, I2C_BRIDGE_RESPONSE_LENGTH_OFFSET,
                                   I2C_BRIDGE_CRC_SIZE)) {
      const std::vector<uint8_t> frame(responses.begin(), responses.begin() + static_cast<std::ptrdiff_t>(size));
      responses.erase(responses.begin(), responses.begin() + static_cast<std::ptrdiff_t>(size));
      Pass(mDown, frame, out);
    }
    // Any bytes left over that do not form a whole frame go out as they are.
    out.insert(out.end(), responses.begin(), responses.end());
  }
  return out;
}

std::string LossyLink::Json() const {
  return "{\"requests\": " + CountsJson(mRequests) + ", \"responses\": " + CountsJson(mResponses) + "}";
}

}  // namespace bridge
