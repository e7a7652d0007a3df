// Receive: batches read whole or in pieces, the completeness rule, one frame per call with its outputs,
// a buffer too small, exclusive mode, idle adapters, malformed packets and bus failures.
#include <cstring>

#include "FrameFixture.h"
#include "vp/Events.h"
#include "vp/Faults.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

using Frame = std::vector<uint8_t>;
using model::BatchFault;
using model::BatchFaultKind;

class TarnReceive : public TarnFrameTest {
 protected:
  // Frames addressed to the station, put on the adapter's wire.
  std::vector<Frame> Arrive(const std::vector<size_t> &Lengths, uint16_t Type = 0x88B5) {
    std::vector<Frame> frames;
    for (size_t i = 0; i < Lengths.size(); i++) {
      frames.push_back(MakeFrame(Lengths[i], Station(), Type, static_cast<uint8_t>(i * 16)));
      EXPECT_TRUE(mAdapter.FrameIn(frames.back()));
    }
    return frames;
  }
  // A batch in the adapter's layout, sent as raw bulk-in transfers of the given sizes.
  void QueueBatch(const std::vector<uint8_t> &Batch, const std::vector<size_t> &Pieces) {
    size_t at = 0;
    for (size_t piece : Pieces) {
      mAdapter.QueueBulkIn(std::vector<uint8_t>(Batch.begin() + at, Batch.begin() + at + piece));
      at += piece;
    }
  }
};

TEST_F(TarnReceive, HandsOutABatchOneFramePerCallWithItsAddressesAndType) {
  Ready();
  const std::vector<Frame> frames = Arrive({60, 1514, 61, 100, 1000}, 0x0806);
  for (const Frame &f : frames) {
    Received r = Receive();
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Frame, f);
    EXPECT_EQ(r.BufferSize, f.size());
    EXPECT_EQ(r.HeaderSize, 14u);
    EXPECT_EQ(Frame(r.Dest.Addr, r.Dest.Addr + 6), Frame(f.begin(), f.begin() + 6));
    EXPECT_EQ(Frame(r.Src.Addr, r.Src.Addr + 6), Frame(f.begin() + 6, f.begin() + 12));
    EXPECT_EQ(r.Protocol, 0x0806);
  }
  // One batch: the batch start announced once, one bulk-in read, nothing between the frames.
  EXPECT_EQ(MacWrites(), (std::vector<std::pair<uint8_t, Frame>>{{0x26, {0x30, 0x00}}}));
  ASSERT_EQ(Bulk(0x82).size(), 1u);
  EXPECT_EQ(Bulk(0x82)[0].Requested, 8192u);
  EXPECT_EQ(mDev->RxPacketsLeft, 0);

  // Used up: the next call starts a new batch.
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(MacWrites().size(), 2u);
  EXPECT_EQ(Bulk(0x82).size(), 2u);
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(TarnReceive, OutputsAreOptionalAndTheMinimumAndMaximumFramesAdvanceByTheirRoundedLength) {
  Ready();
  const std::vector<Frame> frames = Arrive({60, 1514, 60});
  for (const Frame &f : frames) {
    const uint8_t *before = mDev->RxDataCursor;
    Frame buffer(1514, 0);
    UINTN size = buffer.size();
    ASSERT_EQ(Snp()->Receive(Snp(), nullptr, &size, buffer.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(size, f.size());
    EXPECT_EQ(Frame(buffer.begin(), buffer.begin() + size), f);
    if (before != nullptr) {
      // A batch was current before this call: the cursor moved by the packet's rounded length.
      EXPECT_EQ(static_cast<size_t>(mDev->RxDataCursor - before), f.size() == 60 ? 64u : 1520u);
    }
  }
}

class TarnReceiveSplit : public TarnReceive, public ::testing::WithParamInterface<size_t> {};

TEST_P(TarnReceiveSplit, ABatchSplitAcrossReadsIsReassembled) {
  const size_t limit = GetParam();
  Ready();
  Frames().SetTransferLimit(limit);
  const std::vector<Frame> frames = Arrive({1514, 1514, 1514, 1514, 1514});
  for (const Frame &f : frames) {
    Received r = Receive();
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Frame, f);
  }
  const size_t batch = Frames().Batches().at(0).size();
  const std::vector<vp::UsbTransfer> reads = Bulk(0x82);
  ASSERT_EQ(reads.size(), (batch + limit - 1) / limit);
  size_t asked = 8192;
  for (const vp::UsbTransfer &t : reads) {
    EXPECT_EQ(t.Requested, asked) << "each read asks for the room left";
    asked -= t.Data.size();
  }
  EXPECT_EQ(MacWrites().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(TransferLimits, TarnReceiveSplit, ::testing::Values(512u, 1024u, 3072u));

struct CompletenessCase {
  const char *Name;
  std::vector<size_t> Pieces;  // bulk-in transfers, in bytes
  uint16_t Count;
  uint16_t HdrOff;
  bool Complete;
  size_t Reads;  // bulk-in reads of the first Receive
};

class TarnReceiveCompleteness : public TarnReceive, public ::testing::WithParamInterface<CompletenessCase> {};

// Raw transfers whose trailer (Count, HdrOff) sits in their last 4 bytes. Packets are not looked at
// here: only whether the batch counts as whole.
TEST_P(TarnReceiveCompleteness, ABatchIsWholeExactlyWhenItsTrailerSaysSo) {
  const CompletenessCase &c = GetParam();
  Ready();
  size_t total = 0;
  for (size_t p : c.Pieces) {
    total += p;
  }
  std::vector<uint8_t> bytes(total, 0);
  bytes[total - 4] = static_cast<uint8_t>(c.Count);
  bytes[total - 3] = static_cast<uint8_t>(c.Count >> 8);
  bytes[total - 2] = static_cast<uint8_t>(c.HdrOff);
  bytes[total - 1] = static_cast<uint8_t>(c.HdrOff >> 8);
  QueueBatch(bytes, c.Pieces);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);  // whole or not, the packets are zeros: nothing delivered
  EXPECT_EQ(Bulk(0x82).size(), c.Reads);
  // A whole batch sets the cursors (its zero-length first packet then ends it); a broken one leaves them.
  EXPECT_EQ(mDev->RxHeaderCursor, c.Complete ? mDev->BulkInBuffer + c.HdrOff : nullptr);
  EXPECT_EQ(mDev->RxPacketsLeft, 0);
  if (c.Complete) {
    EXPECT_EQ(Frame(mDev->BulkInBuffer + total - 4, mDev->BulkInBuffer + total), Frame(4, 0))
        << "the trailer is wiped once read";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnReceiveCompleteness,
    ::testing::Values(CompletenessCase{"Count3At0x200", {0x210}, 3, 0x200, true, 1},
                      CompletenessCase{"Count2At0x200WithFill", {0x210}, 2, 0x200, true, 1},
                      CompletenessCase{"Count2WithoutFill", {0x20C}, 2, 0x200, false, 1},
                      CompletenessCase{"WholeAfterThreeReads", {512, 512, 0x110}, 3, 0x500, true, 3},
                      CompletenessCase{"ShortReadWithoutTrailer", {700}, 3, 0x100, false, 1},
                      // No packet: the fill word and the trailer end the batch at a whole bulk packet,
                      // so only counting the fill tells it from the start of a longer transfer.
                      CompletenessCase{"NoPacketWithItsFillWord", {512}, 0, 504, true, 1},
                      CompletenessCase{"ShortReadAfterWholePackets", {1024, 300}, 1, 0x100, false, 2},
                      CompletenessCase{"BufferFullAfter16Reads",
                                       {512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512},
                                       1, 0x10,
                                       false, 16}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TarnReceive, AnIncompleteBatchIsDroppedAndTheNextOneStartsAtTheBufferStart) {
  Ready();
  mAdapter.QueueBulkIn(std::vector<uint8_t>(700, 0xEE));
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  const std::vector<Frame> frames = Arrive({200, 300});
  for (const Frame &f : frames) {
    Received r = Receive();
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Frame, f);
  }
  EXPECT_EQ(MacWrites().size(), 2u);
}

TEST_F(TarnReceive, ABufferTooSmallKeepsThePacketForTheNextCall) {
  Ready();
  const std::vector<Frame> frames = Arrive({1514, 60});
  Received small = Receive(100);
  EXPECT_EQ(small.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.BufferSize, 100u);
  EXPECT_EQ(small.Frame, Frame(100, 0x5A)) << "nothing copied";
  Received r = Receive(1514);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frames[0]);
  r = Receive(60);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frames[1]);
  EXPECT_EQ(Bulk(0x82).size(), 1u);
}

TEST_F(TarnReceive, ATaggedCallerClaimsTheReceivePathForGood) {
  Ready();
  const std::vector<Frame> frames = Arrive({80, 90, 100});
  Received tagged = Receive(1514, RX_EXCLUSIVE_TAG);
  ASSERT_EQ(tagged.Status, EFI_SUCCESS);
  EXPECT_EQ(tagged.Frame, frames[0]);
  EXPECT_EQ(tagged.HeaderSize, RX_EXCLUSIVE_TAG) << "a tagged caller's HeaderSize keeps the tag";
  EXPECT_TRUE(mDev->RxExclusiveMode);

  const size_t reads = Bulk(0x82).size();
  Frame buffer(1514);
  UINTN size = buffer.size();
  EXPECT_EQ(Snp()->Receive(Snp(), nullptr, &size, buffer.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(Receive(1514, 14).Status, EFI_NOT_READY);
  EXPECT_EQ(Receive(1514, 0).Status, EFI_NOT_READY);
  EXPECT_EQ(mDev->RxPacketsLeft, 2) << "untagged callers consume nothing";
  EXPECT_EQ(Bulk(0x82).size(), reads);

  tagged = Receive(1514, RX_EXCLUSIVE_TAG);
  ASSERT_EQ(tagged.Status, EFI_SUCCESS);
  EXPECT_EQ(tagged.Frame, frames[1]);
}

// The read that opens a batch is short; an empty answer and its time-out both find the adapter idle.
// A whole batch without packets is no idle answer: the next call reads again at once.
TEST_F(TarnReceive, AnIdleAdapterAnswersEmptyOrLetsTheOpeningReadTimeOut) {
  Ready();
  mAdapter.QueueBulkIn({0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  ASSERT_EQ(Bulk(0x82).size(), 1u);

  uint64_t start = Vp().NowNs();
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Vp().NowNs() - start, 0u) << "an empty transfer answers at once";
  ASSERT_EQ(Bulk(0x82).size(), 2u);
  EXPECT_EQ(Bulk(0x82).back().TimeoutMs, 10u);

  Frames().SetIdleAnswer(model::AdapterFrames::IdleAnswer::Silent);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Bulk(0x82).size(), 2u) << "one call backed off";
  start = Vp().NowNs();
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Vp().NowNs() - start, 10 * kMs) << "a NAKing chip holds the read only for its 10 ms";
  EXPECT_EQ(Bulk(0x82).size(), 3u);
}

// A chip that NAKs while it has nothing: the bus holds the opening read, and a frame that arrives during
// it ends it at that moment; a frame that comes later waits in the chip for a later read.
TEST_F(TarnReceive, ANakedOpeningReadEndsWhenAFrameArrivesOrAtItsTimeout) {
  Ready();
  Frames().SetIdleAnswer(model::AdapterFrames::IdleAnswer::Silent);
  const Frame frame = MakeFrame(100, Station());
  uint64_t start = Vp().NowNs();
  mAdapter.ScheduleFrame(start + 4 * kMs, frame);
  Received r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frame);
  EXPECT_EQ(Vp().NowNs() - start, 4 * kMs) << "the read ends when the frame arrives";
  ASSERT_EQ(Bulk(0x82).size(), 1u) << "one read, held by the bus";

  start = Vp().NowNs();
  mAdapter.ScheduleFrame(start + 300 * kMs, frame);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Vp().NowNs() - start, 10 * kMs);
  Vp().AdvanceClock(300 * kMs);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY) << "backing off: the frame waits in the chip";
  r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frame);
}

// A batch read before a Reset or a Shutdown is still handed out after it: the chip's reset does not
// touch the driver's buffer, and the link has to be seen up again first.
TEST_F(TarnReceive, ABatchSurvivesResetAndShutdown) {
  Ready();
  const std::vector<Frame> frames = Arrive({100, 200, 300});
  Received r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frames[0]);
  ASSERT_EQ(mDev->RxPacketsLeft, 2);

  ASSERT_EQ(Reset(), EFI_SUCCESS);
  EXPECT_FALSE(mDev->LinkUp && mDev->AutoNegComplete) << "a reset restarts the negotiation";
  for (int i = 0; i < 100 && !(mDev->LinkUp && mDev->AutoNegComplete); i++) {
    Vp().AdvanceClock(100ull * 1000 * 1000);
    ASSERT_EQ(GetStatus(), EFI_SUCCESS);
  }
  const size_t reads = Bulk(0x82).size();
  r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frames[1]);

  ASSERT_EQ(Shutdown(), EFI_SUCCESS);
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  for (int i = 0; i < 100 && !(mDev->LinkUp && mDev->AutoNegComplete); i++) {
    Vp().AdvanceClock(100ull * 1000 * 1000);
    ASSERT_EQ(GetStatus(), EFI_SUCCESS);
  }
  r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frames[2]);
  EXPECT_EQ(Bulk(0x82).size(), reads) << "the pending packets came from the batch read before";
}

// A caller that never calls GetStatus: Receive follows the link itself, reading the PHY on one call in
// ten while the cable is out, and hands out frames once the link is up with its medium mode programmed.
TEST_F(TarnReceive, ACallerThatNeverCallsGetStatusGetsFramesAndAnUnpluggedCableCostsLittle) {
  model::AdapterPhy::LinkPartner partner;
  partner.Present = false;
  mAdapter.Chip().Phy().SetPartner(partner);
  StartAndInitialize();
  mDev = mDevice;
  mAdapter.ClearLog();
  mUsb->ClearTransfers();
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(Receive().Status, EFI_NOT_READY);
    Vp().AdvanceClock(10ull * 1000 * 1000);
  }
  EXPECT_EQ(PhyReads(), 100u) << "one PHY read in ten calls while the cable is out";
  EXPECT_EQ(mAdapter.VendorLog().size(), 100u) << "nothing but the link read";
  EXPECT_TRUE(Bulk(0x82).empty());

  // Plugged in: the partner negotiates 100 Mbit/s full duplex; frames arrive three seconds later.
  partner.Present = true;
  partner.LinkSpeed = model::AdapterPhy::Speed::Mbps100;
  mAdapter.Chip().Phy().SetPartner(partner);
  const Frame frame = MakeFrame(300, Station());
  mAdapter.ScheduleFrame(Vp().NowNs() + 3000ull * 1000 * 1000, frame);
  std::vector<Frame> delivered;
  for (int i = 0; i < 500 && delivered.empty(); i++) {
    Received r = Receive();
    if (r.Status == EFI_SUCCESS) delivered.push_back(r.Frame);
    Vp().AdvanceClock(10ull * 1000 * 1000);
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], frame);
  EXPECT_TRUE(mDev->LinkUp && mDev->AutoNegComplete && mDev->Link100Mbps && mDev->FullDuplex);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0336);
  // Seen up: no more PHY traffic.
  const size_t reads = PhyReads();
  for (int i = 0; i < 20; i++) Receive();
  EXPECT_EQ(PhyReads(), reads);
}

// A host controller that reports a transfer error only in the status word: the bytes it moved are not a
// batch, and the next call starts a new one.
TEST_F(TarnReceive, AnErrorInTheUsbStatusWordDropsTheTransfer) {
  Ready();
  const std::vector<Frame> frames = Arrive({100, 200});
  ReportUsbStatus(0x82, EFI_USB_ERR_CRC);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(mDev->RxPacketsLeft, 0);
  ASSERT_EQ(Bulk(0x82).size(), 1u);
  EXPECT_FALSE(Bulk(0x82)[0].Data.empty()) << "the batch itself came through";
  const std::vector<Frame> later = Arrive({120});
  Received r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, later[0]);
}

// Only the opening read is short: a batch whose rest the chip holds back for 500 ms is still read whole.
TEST_F(TarnReceive, ReadsThatContinueABatchWaitTheirWhole2000Ms) {
  Ready();
  const Frame frame = MakeFrame(1514, Station());
  const std::vector<uint8_t> batch = model::AdapterFrames::BuildBatch({frame, frame});
  const uint64_t start = Vp().NowNs();
  mAdapter.QueueBulkIn(std::vector<uint8_t>(batch.begin(), batch.begin() + 1024));
  mAdapter.QueueBulkIn({}, model::UsbResult::Nak);
  mAdapter.QueueBulkIn(std::vector<uint8_t>(batch.begin() + 1024, batch.end()));
  mAdapter.ScheduleFrame(start + 500 * kMs, MakeFrame(60, Station()));  // when the chip moves on
  Received r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frame);
  EXPECT_EQ(Vp().NowNs() - start, 500 * kMs);
  const std::vector<vp::UsbTransfer> reads = Bulk(0x82);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].TimeoutMs, 10u);
  EXPECT_EQ(reads[1].TimeoutMs, 2000u);
}

struct IdleCase {
  const char *Name;
  model::AdapterFrames::IdleAnswer Answer;
  uint64_t TimerNs;
  uint64_t MaxReadNs;  // the most one idle read may cost
};

class TarnReceiveIdle : public TarnReceive, public ::testing::WithParamInterface<IdleCase> {};

// After each idle read the next 1, 2, 4, ... 64 calls answer without touching the adapter (no register
// write, no read), then it stays at 64; a frame that arrives meanwhile waits in the chip.
TEST_P(TarnReceiveIdle, BacksOffOneTwoFourUpToSixtyFourCalls) {
  const IdleCase &c = GetParam();
  Ready();
  Frames().SetIdleAnswer(c.Answer, c.TimerNs);
  std::vector<int> reading;
  uint64_t inside = 0;
  for (int call = 0; call < 300; call++) {
    const size_t reads = Bulk(0x82).size();
    const uint64_t start = Vp().NowNs();
    ASSERT_EQ(Receive().Status, EFI_NOT_READY);
    inside += Vp().NowNs() - start;
    if (Bulk(0x82).size() != reads) {
      reading.push_back(call);
    }
    Vp().AdvanceClock(10 * kMs);  // the stack's poll timer
  }
  EXPECT_EQ(reading, (std::vector<int>{0, 2, 5, 10, 19, 36, 69, 134, 199, 264}));
  EXPECT_EQ(MacWrites().size(), reading.size()) << "no batch announced while backing off";
  EXPECT_LE(inside, reading.size() * c.MaxReadNs) << "each idle read costs at most the opening read's 10 ms";
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

  const std::vector<Frame> frames = Arrive({90});
  int calls = 0;
  Received r;
  do {
    r = Receive();
    calls++;
  } while (r.Status == EFI_NOT_READY && calls < 100);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frames[0]);
  EXPECT_EQ(calls, 264 + 64 + 1 - 300 + 1) << "delivered by the first read after the back-off";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TarnReceiveIdle,
    ::testing::Values(IdleCase{"EmptyTransfer", model::AdapterFrames::IdleAnswer::EmptyTransfer, 0, 0},
                      IdleCase{"NakUntilTimeout", model::AdapterFrames::IdleAnswer::Silent, 0, 10 * kMs},
                      IdleCase{"NakThenEmptyAfter5Ms", model::AdapterFrames::IdleAnswer::EmptyAfterTimer, 5 * kMs,
                               5 * kMs},
                      IdleCase{"NakThenEmptyAfter100Ms", model::AdapterFrames::IdleAnswer::EmptyAfterTimer,
                               100 * kMs, 10 * kMs}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A batch that brings packets, or a frame sent, ends the back-off: the next call needing a batch reads
// at once, and the next idle read backs off by one call again.
TEST_F(TarnReceive, PacketsOrASentFrameEndTheBackOff) {
  Ready();
  // Idle reads at calls 0, 2, 5, 10, 19 and 36: call 40 is inside a back-off of 32 calls.
  for (int i = 0; i < 40; i++) {
    Receive();
  }
  const std::vector<Frame> frames = Arrive({70});
  Received r{};
  r.Status = EFI_NOT_READY;
  for (int i = 0; i < 40 && r.Status != EFI_SUCCESS; i++) {
    r = Receive();
  }
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  size_t reads = Bulk(0x82).size();
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Bulk(0x82).size(), reads + 1) << "read at once after a batch with packets";
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Bulk(0x82).size(), reads + 2) << "backed off by one call";

  for (int i = 0; i < 40; i++) {
    Receive();
  }
  Frame out = MakeFrame(60, {0x02, 0xEE, 0, 0, 0, 1});
  ASSERT_EQ(Snp()->Transmit(Snp(), 0, out.size(), out.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  reads = Bulk(0x82).size();
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Bulk(0x82).size(), reads + 1) << "read at once after a frame left";
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  EXPECT_EQ(Bulk(0x82).size(), reads + 2);
}

struct MalformedCase {
  const char *Name;
  BatchFault Fault;
  // What four calls return for a batch of four frames with the fault; 'S' success (the expected frame
  // index follows in Delivered), 'N' not ready.
  const char *Outcomes;
  std::vector<int> Delivered;  // frame index per success; -1 = a frame of the next batch
};

class TarnReceiveMalformed : public TarnReceive, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(TarnReceiveMalformed, IsPassedOverWithoutReadingOutsideThePacketArea) {
  const MalformedCase &c = GetParam();
  Ready();
  mAdapter.FaultNextBatch(c.Fault);
  const std::vector<Frame> frames = Arrive({60, 1514, 200, 1514});
  size_t next = 0;
  for (const char *o = c.Outcomes; *o != 0; o++) {
    SCOPED_TRACE(o - c.Outcomes);
    if (*o == 'S' && c.Delivered.at(next) < 0) {
      Arrive({300});
    }
    Received r = Receive();
    if (*o == 'N') {
      EXPECT_EQ(r.Status, EFI_NOT_READY);
      continue;
    }
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    const int index = c.Delivered.at(next++);
    if (index >= 0) {
      EXPECT_EQ(r.Frame, frames[static_cast<size_t>(index)]);
    } else {
      EXPECT_EQ(r.Frame.size(), 300u);
    }
  }
}

// Packet 1 is the 1514-byte frame (length 1516, 1520 rounded); lengths that keep the rounding keep the
// later packets in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, TarnReceiveMalformed,
    ::testing::Values(
        MalformedCase{"BadMarker", {BatchFaultKind::BadMarker, 1}, "SNSS", {0, 2, 3}},
        MalformedCase{"FrameOver1514", {BatchFaultKind::Length, 1, 1517}, "SNSS", {0, 2, 3}},
        MalformedCase{"FrameUnder60", {BatchFaultKind::Length, 0, 61}, "NSSS", {1, 2, 3}},
        MalformedCase{"PastHdrOffDropsTheRest", {BatchFaultKind::PastHdrOff, 1}, "SNS", {0, -1}},
        MalformedCase{"PastBufferDropsTheRest", {BatchFaultKind::PastBuffer, 2}, "SSNS", {0, 1, -1}},
        MalformedCase{"NoRoomForTheMarker", {BatchFaultKind::Length, 2, 1}, "SSNS", {0, 1, -1}},
        MalformedCase{"MalformedTrailer", {BatchFaultKind::MalformedTrailer}, "NS", {-1}},
        MalformedCase{"CutShort", {BatchFaultKind::CutShort, 0, 0, 3000}, "NS", {-1}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TarnReceive, PacketsAreNeverReadPastHdrOffEvenWhenTheBufferHasRoomBeyond) {
  Ready();
  // One packet of 62 bytes (60-byte frame) whose rounded length ends exactly at HdrOff 64: delivered.
  // Then the same with HdrOff 56: the packet would reach past it and is not read.
  for (uint16_t hdrOff : {64, 56}) {
    SCOPED_TRACE(hdrOff);
    std::vector<uint8_t> batch(hdrOff + 8, 0);
    batch[0] = 0xEE;
    batch[1] = 0xEE;
    const Frame frame = MakeFrame(60, Station());
    std::copy(frame.begin(), frame.begin() + std::min<size_t>(60, hdrOff - 2), batch.begin() + 2);
    batch[hdrOff + 2] = 62;
    batch[hdrOff + 4] = 1;
    batch[hdrOff + 6] = static_cast<uint8_t>(hdrOff);
    mAdapter.QueueBulkIn(batch);
    Received r = Receive();
    EXPECT_EQ(r.Status, hdrOff == 64 ? EFI_SUCCESS : EFI_NOT_READY);
  }
}

TEST_F(TarnReceive, BusFailuresAreNotReadyAndAFailedBatchAnnouncementIsReturned) {
  Ready();
  const unsigned resets = mAdapter.Chip().ResetCommands();
  mAdapter.FailBulk(0x82, {model::UsbFaultKind::Stall});
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  Vp().Faults().FailNth("UsbBulkTransfer", Vp().Faults().Count("UsbBulkTransfer") + 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);
  mAdapter.QueueBulkIn({}, model::UsbResult::Babble);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY);

  mAdapter.FailControl({model::UsbFaultKind::Stall}, {0x40, 0x01, 0x26});
  const size_t reads = Bulk(0x82).size();
  EXPECT_EQ(Receive().Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Bulk(0x82).size(), reads) << "no read without the announcement";

  const std::vector<Frame> frames = Arrive({128});
  Received r = Receive();
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Frame, frames[0]);
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), resets) << "receive failures never reset the adapter";
}

enum class Link { Up, Down, NegotiationIncomplete };

struct ReceiveRefusalCase {
  const char *Name;
  UINT32 State;
  Link PhyLink;  // what the PHY reports; the record has not seen the link up
  bool BufferSize;
  bool Buffer;
  EFI_STATUS Expected;
};

class TarnReceiveRefusal : public TarnReceive, public ::testing::WithParamInterface<ReceiveRefusalCase> {};

// A refused call delivers nothing and reads no batch; only a link the record has not seen up is read from
// the PHY (control transfers), and only when the call gets that far.
TEST_P(TarnReceiveRefusal, TouchesNeitherTheAdapterNorThePendingBatch) {
  const ReceiveRefusalCase &c = GetParam();
  Ready();
  Arrive({60, 60});
  ASSERT_EQ(Receive().Status, EFI_SUCCESS);
  mUsb->ClearTransfers();
  mDev->SimpleNetworkMode.State = c.State;
  mDev->LinkUp = c.PhyLink == Link::Up;
  mAdapter.Chip().Phy().SetLink(c.PhyLink != Link::Down, model::AdapterPhy::Speed::Mbps1000, true,
                                c.PhyLink == Link::Up);
  Frame buffer(1514);
  UINTN size = buffer.size();
  EXPECT_EQ(Snp()->Receive(Snp(), nullptr, c.BufferSize ? &size : nullptr, c.Buffer ? buffer.data() : nullptr,
                           nullptr, nullptr, nullptr),
            c.Expected);
  const bool readsLink = c.State == EfiSimpleNetworkInitialized && c.BufferSize && c.Buffer;
  EXPECT_TRUE(Bulk(0x82).empty());
  EXPECT_EQ(mUsb->Transfers().empty(), !readsLink);
  EXPECT_EQ(mDev->RxPacketsLeft, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnReceiveRefusal,
    ::testing::Values(
        ReceiveRefusalCase{"Stopped", EfiSimpleNetworkStopped, Link::Up, false, true, EFI_NOT_STARTED},
        ReceiveRefusalCase{"Started", EfiSimpleNetworkStarted, Link::Up, false, true, EFI_DEVICE_ERROR},
        ReceiveRefusalCase{"NullBufferSize", EfiSimpleNetworkInitialized, Link::Down, false, true,
                           EFI_INVALID_PARAMETER},
        ReceiveRefusalCase{"NullBuffer", EfiSimpleNetworkInitialized, Link::Down, true, false, EFI_INVALID_PARAMETER},
        ReceiveRefusalCase{"LinkDown", EfiSimpleNetworkInitialized, Link::Down, true, true, EFI_NOT_READY},
        ReceiveRefusalCase{"NegotiationIncomplete", EfiSimpleNetworkInitialized, Link::NegotiationIncomplete, true,
                           true, EFI_NOT_READY}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace tarn
