// The bridge's link protocol: requests run once, retransmissions replayed, damaged frames refused,
// bytes read reach the firmware only on success; and the board's buses.
#include <gtest/gtest.h>

#include <I2cBridgeFrame.h>

#include "bridge/Board.h"
#include "bridge/BridgeSession.h"

namespace bridge {
namespace {

// One transfer as the handler received it, so each test can check bus, address, written bytes and
// read length exactly as the session passed them on.
struct Call {
  uint8_t Bus;
  uint8_t Address;
  std::vector<uint8_t> Write;
  size_t ReadLength;
};

// Answers every transfer with Outcome and the bytes 0x10, 0x11, ...; records what it was asked.
class FakeHandler : public RequestHandler {
 public:
  // Appends ReadLength counting bytes to Read and acks every written byte even when Outcome is a
  // failure, so a test can show the session drops bytes read on a failed transfer.
  uint8_t Transfer(uint8_t Bus, uint8_t Address, const std::vector<uint8_t> &Write, size_t ReadLength,
                   std::vector<uint8_t> &Read, size_t &WrittenAcked) override {
    Calls.push_back({Bus, Address, Write, ReadLength});
    for (size_t i = 0; i < ReadLength; i++) Read.push_back(static_cast<uint8_t>(0x10 + i));
    WrittenAcked = Write.size();
    return Outcome;
  }
  uint8_t Configure(uint8_t Bus, uint32_t Value) override {
    Configures.push_back({Bus, Value});
    return I2C_BRIDGE_STATUS_OK;
  }
  void Hello() override { Hellos++; }
  void FirmwareTime(uint64_t Ns) override { Times.push_back(Ns); }

  std::vector<uint64_t> Times;
  // Defaults to success; a test sets another status here to make every transfer fail the same way.
  uint8_t Outcome = I2C_BRIDGE_STATUS_OK;
  std::vector<Call> Calls;
  std::vector<std::pair<uint8_t, uint32_t>> Configures;
  int Hellos = 0;
};

// Sets the read flag only when there is something to read, because the session refuses a read flag
// with a zero read length (see the malformed-request cases).
std::vector<uint8_t> Request(uint8_t Seq, uint8_t Bus, uint8_t Address, const std::vector<uint8_t> &Write,
                             uint16_t ReadLength, uint8_t Type = I2C_BRIDGE_TYPE_TRANSFER, uint64_t TimeNs = 0) {
  return BuildRequest(Type, Seq, Bus, Address, ReadLength ? I2C_BRIDGE_FLAG_READ : 0, Write, ReadLength, TimeNs);
}

struct Response {
  uint8_t Type, Seq, Outcome;
  std::vector<uint8_t> Data;
  uint16_t Acked;
};

// Splits the bytes into response frames, checking sync and CRC of each.
std::vector<Response> Responses(const std::vector<uint8_t> &Bytes) {
  std::vector<Response> out;
  size_t at = 0;
  while (at < Bytes.size()) {
    EXPECT_EQ(Bytes[at], I2C_BRIDGE_RESPONSE_SYNC);
    EXPECT_GE(Bytes.size() - at, static_cast<size_t>(I2C_BRIDGE_RESPONSE_HEADER_SIZE + I2C_BRIDGE_CRC_SIZE));
    // The data length sits little-endian at offsets 4 and 5, after sync, type, sequence and
    // outcome; the acked count follows at 6 and 7.
    const size_t size = Bytes[at + 4] | (Bytes[at + 5] << 8);
    const size_t end = at + I2C_BRIDGE_RESPONSE_HEADER_SIZE + size;
    // The CRC covers everything from the type byte to the last data byte, leaving out the sync
    // byte, and is stored little-endian right after the data.
    const uint16_t crc = FrameCrc(&Bytes[at + 1], end - at - 1, I2C_BRIDGE_CRC_INIT);
    EXPECT_EQ(Bytes[end] | (Bytes[end + 1] << 8), crc);
    out.push_back({Bytes[at + 1], Bytes[at + 2], Bytes[at + 3],
                   std::vector<uint8_t>(Bytes.begin() + static_cast<long>(at + I2C_BRIDGE_RESPONSE_HEADER_SIZE),
                                        Bytes.begin() + static_cast<long>(end)),
                   static_cast<uint16_t>(Bytes[at + 6] | (Bytes[at + 7] << 8))});
    at = end + I2C_BRIDGE_CRC_SIZE;
  }
  return out;
}

std::vector<uint8_t> Feed(BridgeSession &Session, const std::vector<uint8_t> &Bytes) {
  return Session.Feed(Bytes.data(), Bytes.size());
}

TEST(BridgeSession, CrcIsTheCcittFalseCheckValue) {
  const std::string check = "123456789";
  // This pins both the polynomial and the initial value: "123456789" must give 0x29B1 with
  // I2C_BRIDGE_CRC_INIT as the start value.
  EXPECT_EQ(FrameCrc(reinterpret_cast<const uint8_t *>(check.data()), check.size(), I2C_BRIDGE_CRC_INIT), 0x29B1);
}

TEST(BridgeSession, TransferRunsOnceAndAnswersWithTheBytesRead) {
  FakeHandler handler;
  BridgeSession session(handler);
  const auto out =
      Responses(Feed(session, Request(7, 5, 0x2C, {0x20, 0x00}, 3, I2C_BRIDGE_TYPE_TRANSFER, 0x0123456789ABCDEFull)));
  EXPECT_EQ(handler.Times, std::vector<uint64_t>{0x0123456789ABCDEFull}) << "the firmware's time stamp";
  ASSERT_EQ(handler.Calls.size(), 1u);
  EXPECT_EQ(handler.Calls[0].Bus, 5);
  EXPECT_EQ(handler.Calls[0].Address, 0x2C);
  EXPECT_EQ(handler.Calls[0].Write, (std::vector<uint8_t>{0x20, 0x00}));
  EXPECT_EQ(handler.Calls[0].ReadLength, 3u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Seq, 7);
  EXPECT_EQ(out[0].Outcome, I2C_BRIDGE_STATUS_OK);
  EXPECT_EQ(out[0].Data, (std::vector<uint8_t>{0x10, 0x11, 0x12}));
  // Acked echoes WrittenAcked, here the two written bytes.
  EXPECT_EQ(out[0].Acked, 2);
}

TEST(BridgeSession, ReplyToAOneByteReadFitsTheUartTriggerLevel) {
  FakeHandler handler;
  BridgeSession session(handler);
  // The bound covers the header, the one data byte and the CRC.
  EXPECT_LE(Feed(session, Request(1, 0, 0x20, {0x40}, 1)).size(), 14u);
}

TEST(BridgeSession, RetransmissionIsReplayedNotRunAgain) {
  FakeHandler handler;
  BridgeSession session(handler);
  const auto request = Request(1, 0, 0x20, {0xB0, 1, 2, 3}, 0);
  const auto first = Feed(session, request);
  const auto again = Feed(session, request);
  // The replay is byte for byte the first answer; the handler is not called a second time.
  EXPECT_EQ(first, again);
  EXPECT_EQ(handler.Calls.size(), 1u);
  EXPECT_EQ(session.Counts().Replays, 1u);
  // The same bytes under the next sequence number are a new request.
  Feed(session, Request(2, 0, 0x20, {0xB0, 1, 2, 3}, 0));
  EXPECT_EQ(handler.Calls.size(), 2u);
}

TEST(BridgeSession, DamagedFrameIsRefusedAndNotRun) {
  FakeHandler handler;
  BridgeSession session(handler);
  auto request = Request(9, 0, 0x20, {0x10, 0x55, 0x4E, 0x4C, 0x4B}, 0);
  // Only a payload byte changes, so the header still parses and the frame is refused on its CRC
  // alone.
  request[I2C_BRIDGE_HEADER_SIZE + 2] ^= 0x04;  // one payload bit flipped on the way
  const auto out = Responses(Feed(session, request));
  EXPECT_TRUE(handler.Calls.empty());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Outcome, I2C_BRIDGE_STATUS_BAD_FRAME);
  EXPECT_EQ(session.Counts().BadFrames, 1u);
  // The sender's retransmission, intact, then runs.
  request[I2C_BRIDGE_HEADER_SIZE + 2] ^= 0x04;
  // A refused frame does not mark its sequence number as served, so the intact copy under the same
  // number runs rather than being replayed.
  EXPECT_EQ(Responses(Feed(session, request))[0].Outcome, I2C_BRIDGE_STATUS_OK);
  EXPECT_EQ(handler.Calls.size(), 1u);
}

TEST(BridgeSession, NoiseAndStraySyncBytesAreSkippedAndFramesMaySplitAnywhere) {
  FakeHandler handler;
  BridgeSession session(handler);
  // Noise, then a sync byte whose "header" claims an impossible length, then two requests.
  std::vector<uint8_t> stream = {0x00, 0x37, I2C_BRIDGE_REQUEST_SYNC, 1, 1, 0, 0x20, 0, 0xFF, 0xFF, 0, 0};
  const auto a = Request(1, 0, 0x20, {0x40}, 1);
  const auto b = Request(2, 1, 0x21, {}, 0);
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  std::vector<uint8_t> out;
  // Feeding single bytes checks that a frame split at any point is reassembled and answered only
  // once it is complete.
  for (uint8_t byte : stream) {  // one byte at a time, as a UART may deliver them
    const auto part = session.Feed(&byte, 1);
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto responses = Responses(out);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].Seq, 1);
  EXPECT_EQ(responses[1].Seq, 2);
  EXPECT_EQ(handler.Calls.size(), 2u);
  // At least the two noise bytes ahead of the false sync are counted as skipped.
  EXPECT_GT(session.Counts().SkippedBytes, 0u);
}

// A sync byte that starts no frame (a stray one on the line) right before a request: the search goes
// on from the byte after it, and the request is served once, whether its false header announces more
// bytes than come (a transfer) or a frame that ends inside the request (a hello), and however the bytes
// arrive.
TEST(BridgeSession, RequestBehindAFalseStartIsServedOnce) {
  struct Case {
    const char *What;
    std::vector<uint8_t> Request;
    uint8_t Type;
  };
  const Case cases[] = {
      {"transfer", Request(7, 0, 0x20, {0x40}, 1), I2C_BRIDGE_TYPE_TRANSFER},
      {"data frame", Request(8, 0, 0x20, std::vector<uint8_t>(34, 0xB5), 0), I2C_BRIDGE_TYPE_TRANSFER},
      {"hello", Request(9, 0, 0, {}, 0, I2C_BRIDGE_TYPE_HELLO), I2C_BRIDGE_TYPE_HELLO},
  };
  for (const Case &c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.What << (byteByByte ? ", byte by byte" : ", in one piece"));
      FakeHandler handler;
      BridgeSession session(handler);
      std::vector<uint8_t> stream = {I2C_BRIDGE_REQUEST_SYNC};
      stream.insert(stream.end(), c.Request.begin(), c.Request.end());
      std::vector<uint8_t> out;
      if (byteByByte) {
        for (uint8_t byte : stream) {
          const auto part = session.Feed(&byte, 1);
          out.insert(out.end(), part.begin(), part.end());
        }
      } else {
        out = Feed(session, stream);
      }
      size_t served = 0;
      for (const auto &r : Responses(out)) {
        // Byte 2 of the built request is its sequence number; answers to the false start (if any)
        // are not counted.
        if (r.Type == c.Type && r.Seq == c.Request[2]) {
          EXPECT_EQ(r.Outcome, I2C_BRIDGE_STATUS_OK);
          served++;
        }
      }
      EXPECT_EQ(served, 1u);
      // Exactly one handler call, whether a transfer or a hello, shows the request ran neither
      // zero times nor twice.
      EXPECT_EQ(handler.Calls.size() + static_cast<size_t>(handler.Hellos), 1u);
      // Each case must record at least one resync for the stray sync byte.
      EXPECT_GE(session.Counts().Resyncs, 1u);
    }
  }
}

TEST(BridgeSession, NothingReadReachesTheFirmwareWhenTheTransferFailed) {
  FakeHandler handler;
  handler.Outcome = I2C_BRIDGE_STATUS_DATA_NAK;
  BridgeSession session(handler);
  // The handler fills all 34 requested bytes, yet the answer must carry none because the status is
  // not OK.
  const auto out = Responses(Feed(session, Request(3, 0, 0x20, {0xC0}, 34)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Outcome, I2C_BRIDGE_STATUS_DATA_NAK);
  EXPECT_TRUE(out[0].Data.empty());
}

TEST(BridgeSession, MalformedRequestsAreRefusedWithoutReachingABus) {
  struct Case {
    const char *What;
    std::vector<uint8_t> Frame;
  };
  const Case cases[] = {
      {"bus out of range", Request(1, I2C_BRIDGE_BUS_COUNT, 0x20, {0x40}, 1)},
      {"address above 0x7F", Request(1, 0, 0x80, {0x40}, 1)},
      {"read flag with no bytes to read",
       BuildRequest(I2C_BRIDGE_TYPE_TRANSFER, 1, 0, 0x20, I2C_BRIDGE_FLAG_READ, {0x40}, 0)},
      {"unknown type", Request(1, 0, 0x20, {0x40}, 0, 0x7E)},
      {"configure without its 4-byte value", Request(1, 0, 0, {1}, 0, I2C_BRIDGE_TYPE_CONFIGURE)},
  };
  // A fresh handler and session per case keep one refusal from affecting the next.
  for (const Case &c : cases) {
    FakeHandler handler;
    BridgeSession session(handler);
    const auto out = Responses(Feed(session, c.Frame));
    ASSERT_EQ(out.size(), 1u) << c.What;
    EXPECT_EQ(out[0].Outcome, I2C_BRIDGE_STATUS_BAD_REQUEST) << c.What;
    EXPECT_TRUE(handler.Calls.empty()) << c.What;
    EXPECT_TRUE(handler.Configures.empty()) << c.What;
  }
}

TEST(BridgeSession, IdleDropsAPartialFrameSoTheRetransmissionIsServed) {
  FakeHandler handler;
  BridgeSession session(handler);
  const auto request = Request(4, 0, 0x20, std::vector<uint8_t>(32, 0xAB), 0);
  // Twenty bytes are less than the whole frame, so nothing is answered yet.
  EXPECT_TRUE(session.Feed(request.data(), 20).empty());
  // Idle throws away the fragment; otherwise the retransmission's bytes would be appended to the
  // stale start and the frame would never line up.
  session.Idle();
  const auto out = Responses(Feed(session, request));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Outcome, I2C_BRIDGE_STATUS_OK);
  // The dropped fragment is counted once under Abandoned.
  EXPECT_EQ(session.Counts().Abandoned, 1u);
}

TEST(BridgeSession, ConfigureAndHelloReachTheHandler) {
  FakeHandler handler;
  BridgeSession session(handler);
  Feed(session, Request(1, 0, 0, {}, 0, I2C_BRIDGE_TYPE_HELLO));
  // The four value bytes are little-endian, so 01 00 00 80 arrive as 0x80000001 for bus 0.
  Feed(session, Request(2, 0, 0, {0x01, 0x00, 0x00, 0x80}, 0, I2C_BRIDGE_TYPE_CONFIGURE));
  EXPECT_EQ(handler.Hellos, 1);
  ASSERT_EQ(handler.Configures.size(), 1u);
  EXPECT_EQ(handler.Configures[0], (std::pair<uint8_t, uint32_t>{0, 0x80000001u}));
}

TEST(Board, TransfersReachOnlyTheirBus) {
  Board board;
  std::vector<uint8_t> read;
  size_t acked = 0;
  // The scratch memory answers on its bus, at 0x50: a write, then a read-back from the same address.
  const std::vector<uint8_t> data = {0x01, 0x23, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(board.Transfer(Board::kScratchBus, 0x50, data, 0, read, acked), I2C_BRIDGE_STATUS_OK);
  EXPECT_EQ(acked, data.size());
  // Writing the same two location bytes and reading four returns what was stored.
  EXPECT_EQ(board.Transfer(Board::kScratchBus, 0x50, {0x01, 0x23}, 4, read, acked), I2C_BRIDGE_STATUS_OK);
  EXPECT_EQ(read, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  // Nobody at 0x50 on another bus; nobody at 0x51 on the scratch bus.
  EXPECT_EQ(board.Transfer(2, 0x50, {0x00, 0x00}, 1, read, acked), I2C_BRIDGE_STATUS_ADDRESS_NAK);
  EXPECT_EQ(board.Transfer(Board::kScratchBus, 0x51, {}, 0, read, acked), I2C_BRIDGE_STATUS_ADDRESS_NAK);
  // The scratch bus counts all three of its transfers, the refused one included, while bus 2's
  // refusal is counted on bus 2 only.
  EXPECT_EQ(board.Counts(Board::kScratchBus).Transfers, 3u);
  EXPECT_EQ(board.Counts(Board::kScratchBus).AddressNaks, 1u);
  EXPECT_EQ(board.Counts(2).AddressNaks, 1u);
}

}  // namespace
}  // namespace bridge
