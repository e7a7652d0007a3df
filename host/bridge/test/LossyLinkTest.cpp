// The lossy line with the bridge session behind it and, in front, the firmware's way of using the link
// (drain, send, take the first intact answer to this request, skip stale ones, send again on a damaged
// or missing one, three attempts): every kind of damage happens, every request runs exactly once and
// gets its own answer.
#include <gtest/gtest.h>

#include <I2cBridgeFrame.h>

#include "bridge/BridgeSession.h"
#include "bridge/LossyLink.h"

namespace bridge {
namespace {

// Echoes each written payload back as the bytes read; records every run.
class EchoHandler : public RequestHandler {
 public:
  uint8_t Transfer(uint8_t, uint8_t, const std::vector<uint8_t> &Write, size_t ReadLength, std::vector<uint8_t> &Read,
                   size_t &WrittenAcked) override {
    Runs.push_back(Write);
    Read.assign(Write.begin(), Write.begin() + static_cast<std::ptrdiff_t>(std::min(ReadLength, Write.size())));
    WrittenAcked = Write.size();
    return I2C_BRIDGE_STATUS_OK;
  }
  uint8_t Configure(uint8_t, uint32_t) override { return I2C_BRIDGE_STATUS_OK; }
  void Hello() override {}
  void FirmwareTime(uint64_t) override {}
  std::vector<std::vector<uint8_t>> Runs;
};

// One request as the firmware's bridge driver makes it. Returns the data of the answer, or false after
// three attempts.
bool FirmwareRequest(LossyLink &Link, uint8_t Seq, const std::vector<uint8_t> &Payload, std::vector<uint8_t> &Data) {
  const auto request = BuildRequest(I2C_BRIDGE_TYPE_TRANSFER, Seq, 0, 0x20, I2C_BRIDGE_FLAG_READ, Payload,
                                    static_cast<uint16_t>(Payload.size()));
  for (int attempt = 0; attempt < 3; attempt++) {
    const auto in = Link.Feed(request.data(), request.size());  // whatever came before was drained
    size_t at = 0;
    for (;;) {
      while (at < in.size() && in[at] != I2C_BRIDGE_RESPONSE_SYNC) at++;
      if (in.size() - at < I2C_BRIDGE_RESPONSE_HEADER_SIZE) break;
      const size_t size = in[at + 4] | (in[at + 5] << 8);
      if (size > Payload.size()) {
        at += I2C_BRIDGE_RESPONSE_HEADER_SIZE;
        continue;
      }
      const size_t end = at + I2C_BRIDGE_RESPONSE_HEADER_SIZE + size;
      if (in.size() < end + I2C_BRIDGE_CRC_SIZE) break;
      const uint16_t crc = FrameCrc(&in[at + 1], end - at - 1, I2C_BRIDGE_CRC_INIT);
      if ((in[end] | (in[end + 1] << 8)) != crc) break;  // damaged: send again
      if (in[at + 1] == I2C_BRIDGE_TYPE_TRANSFER && in[at + 2] == Seq) {
        if (in[at + 3] == I2C_BRIDGE_STATUS_BAD_FRAME) break;
        Data.assign(in.begin() + static_cast<std::ptrdiff_t>(at + I2C_BRIDGE_RESPONSE_HEADER_SIZE),
                    in.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
      }
      at = end + I2C_BRIDGE_CRC_SIZE;  // an intact answer to another request: stale
    }
  }
  return false;
}

TEST(LossyLink, EveryDamageHappensAndEveryRequestRunsOnceWithItsOwnAnswer) {
  EchoHandler handler;
  BridgeSession session(handler);
  LossyLink link(session, 21, 12);
  constexpr size_t kRequests = 3000;
  for (size_t i = 0; i < kRequests; i++) {
    std::vector<uint8_t> payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xB5, 0x5B};
    payload.resize(4 + i % 30, static_cast<uint8_t>(i * 7));
    std::vector<uint8_t> data;
    ASSERT_TRUE(FirmwareRequest(link, static_cast<uint8_t>(i + 1), payload, data)) << "request " << i;
    ASSERT_EQ(data, payload) << "request " << i;
    ASSERT_EQ(handler.Runs.size(), i + 1) << "request " << i << " ran once";
  }
  for (const LossCounts *c : {&link.Requests(), &link.Responses()}) {
    EXPECT_GT(c->Dropped, 0u);
    EXPECT_GT(c->Corrupted, 0u);
    EXPECT_GT(c->Duplicated, 0u);
    EXPECT_GT(c->Delayed, 0u);
    EXPECT_GT(c->StraySyncs, 0u);
  }
  EXPECT_GT(session.Counts().Replays, 0u);
  EXPECT_GT(session.Counts().BadFrames, 0u);
  EXPECT_GT(session.Counts().Resyncs, 0u);
}

// Without damage the line passes every frame as it is.
TEST(LossyLink, AnUndamagedFramePassesAsItIs) {
  EchoHandler handler;
  BridgeSession plain(handler);
  BridgeSession behind(handler);
  LossyLink link(behind, 5, UINT32_MAX);
  const auto request = BuildRequest(I2C_BRIDGE_TYPE_TRANSFER, 1, 0, 0x20, I2C_BRIDGE_FLAG_READ, {1, 2, 3}, 3);
  EXPECT_EQ(link.Feed(request.data(), request.size()), plain.Feed(request.data(), request.size()));
  EXPECT_EQ(link.Requests().Frames, 1u);
  EXPECT_EQ(link.Responses().Frames, 1u);
}

}  // namespace
}  // namespace bridge
