// Transmit: the header and the short-frame fill, the media header from the arguments, the refusals in
// their order, the 2048-byte limit, USB failures and the buffer handed back.
#include <cstring>
#include <memory>
#include <set>

#include "FrameFixture.h"
#include "vp/Events.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

using Frame = std::vector<uint8_t>;
constexpr std::array<uint8_t, 6> kPeer = {0x02, 0xEE, 0x00, 0x00, 0x00, 0x01};

EFI_MAC_ADDRESS Mac(const std::array<uint8_t, 6> &A) {
  EFI_MAC_ADDRESS m{};
  std::memcpy(m.Addr, A.data(), A.size());
  return m;
}

class TarnTransmit : public TarnFrameTest {};

TEST_F(TarnTransmit, ShortArpRequestGoesOutFilledTo60BytesBehindItsHeader) {
  Ready();
  // A longer frame first, so the fill of the short one cannot come from stale buffer bytes.
  Frame big(100, 0xCC);
  ASSERT_EQ(Snp()->Transmit(Snp(), 0, big.size(), big.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);

  Frame arp(42, 0);
  for (size_t i = 14; i < arp.size(); i++) {
    arp[i] = static_cast<uint8_t>(i);
  }
  const Frame before = arp;
  EFI_MAC_ADDRESS dest = Mac(kBroadcastMac);
  UINT16 type = 0x0806;
  ASSERT_EQ(Snp()->Transmit(Snp(), 14, arp.size(), arp.data(), nullptr, &dest, &type), EFI_SUCCESS);

  const std::vector<vp::UsbTransfer> out = Bulk(0x03);
  ASSERT_EQ(out.size(), 2u);
  const vp::UsbTransfer &t = out[1];
  EXPECT_EQ(t.TimeoutMs, 1000u);
  ASSERT_EQ(t.Data.size(), 68u);
  EXPECT_EQ(Frame(t.Data.begin(), t.Data.begin() + 8), (Frame{60, 0, 0, 0, 0, 0, 0, 0}));
  Frame expected = arp;
  std::copy(kBroadcastMac.begin(), kBroadcastMac.end(), expected.begin());
  const std::array<uint8_t, 6> station = Station();  // NULL source: the current address
  std::copy(station.begin(), station.end(), expected.begin() + 6);
  expected[12] = 0x08;
  expected[13] = 0x06;
  expected.resize(60, 0);
  EXPECT_EQ(Frame(t.Data.begin() + 8, t.Data.end()), expected);
  EXPECT_EQ(arp, before) << "the caller's buffer is never modified";
  ASSERT_EQ(Frames().Sent().size(), 2u);
  EXPECT_EQ(Frames().Sent()[1], expected);
  EXPECT_TRUE(Frames().Refusals().empty());
  VOID *tx = nullptr;
  EXPECT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, big.data());
  EXPECT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, arp.data());
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

struct MediaCase {
  const char *Name;
  UINTN HeaderSize;
  bool GiveSource;
  UINT16 Protocol;
  bool NewStation;  // the station address was changed first (StationAddress)
};

class TarnTransmitMedia : public TarnFrameTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(TarnTransmitMedia, MediaHeaderComesFromTheArgumentsOnlyWithAHeaderSize) {
  const MediaCase &c = GetParam();
  Ready();
  const std::array<uint8_t, 6> source = {0x02, 0x33, 0x44, 0x55, 0x66, 0x77};
  Frame frame = MakeFrame(1514, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 0x1234, 7);
  EFI_MAC_ADDRESS src = Mac(source);
  EFI_MAC_ADDRESS dest = Mac(kPeer);
  UINT16 type = c.Protocol;
  const std::array<uint8_t, 6> station = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  if (c.NewStation) {
    EFI_MAC_ADDRESS fresh = Mac(station);
    ASSERT_EQ(Snp()->StationAddress(Snp(), FALSE, &fresh), EFI_SUCCESS);
  }
  ASSERT_EQ(Snp()->Transmit(Snp(), c.HeaderSize, frame.size(), frame.data(), c.GiveSource ? &src : nullptr, &dest,
                            &type),
            EFI_SUCCESS);
  ASSERT_EQ(Frames().Sent().size(), 1u);
  Frame expected = frame;
  if (c.HeaderSize != 0) {
    const std::array<uint8_t, 6> from = c.GiveSource ? source : c.NewStation ? station : Station();
    std::copy(kPeer.begin(), kPeer.end(), expected.begin());
    std::copy(from.begin(), from.end(), expected.begin() + 6);
    expected[12] = static_cast<uint8_t>(c.Protocol >> 8);
    expected[13] = static_cast<uint8_t>(c.Protocol);
  }
  EXPECT_EQ(Frames().Sent()[0], expected);
  EXPECT_EQ(Bulk(0x03)[0].Data.size(), 1522u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TarnTransmitMedia,
                         ::testing::Values(MediaCase{"GivenSourceIpv4", 14, true, 0x0800, false},
                                           MediaCase{"CurrentAddressForNullSource", 14, false, 0x86DD, false},
                                           MediaCase{"ChangedCurrentAddressForNullSource", 14, false, 0x0806, true},
                                           MediaCase{"NoHeaderSizeSendsTheBufferAsItIs", 0, true, 0x0800, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct RefusalCase {
  const char *Name;
  UINT32 State;
  bool LinkUp;
  bool AutoNeg;
  UINTN HeaderSize;
  UINTN BufferSize;
  bool Buffer;
  bool Dest;
  bool Protocol;
  EFI_STATUS Expected;
};

constexpr UINT32 kInit = EfiSimpleNetworkInitialized;

class TarnTransmitRefusal : public TarnFrameTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each case breaks one rule, and the earlier-checked rule wins when a case breaks two. A link the record
// has not seen up is read from the PHY (control transfers only) before it refuses.
TEST_P(TarnTransmitRefusal, IsRefusedWithoutCopyingOrSending) {
  const RefusalCase &c = GetParam();
  Ready();
  mDev->SimpleNetworkMode.State = c.State;
  mDev->LinkUp = c.LinkUp;
  mDev->AutoNegComplete = c.AutoNeg;
  mAdapter.Chip().Phy().SetLink(c.LinkUp, model::AdapterPhy::Speed::Mbps1000, true, c.AutoNeg);
  Frame frame(4096, 0x11);
  EFI_MAC_ADDRESS dest = Mac(kPeer);
  UINT16 type = 0x0800;
  std::memset(mDev->TxBuffer, 0x77, USB_NIC_FRAME_BUFFER_SIZE);
  EXPECT_EQ(vp::StatusName(Snp()->Transmit(Snp(), c.HeaderSize, c.BufferSize, c.Buffer ? frame.data() : nullptr,
                                           nullptr, c.Dest ? &dest : nullptr, c.Protocol ? &type : nullptr)),
            vp::StatusName(c.Expected));
  EXPECT_TRUE(Bulk(0x03).empty());
  EXPECT_EQ(mUsb->Transfers().empty(), c.LinkUp && c.AutoNeg);
  EXPECT_EQ(Frame(mDev->TxBuffer, mDev->TxBuffer + USB_NIC_FRAME_BUFFER_SIZE), Frame(USB_NIC_FRAME_BUFFER_SIZE, 0x77));
  VOID *handedBack = nullptr;
  EXPECT_EQ(GetStatus(nullptr, &handedBack), c.State == kInit ? EFI_SUCCESS : c.Expected);
  EXPECT_EQ(handedBack, nullptr) << "a refused frame's buffer is handed back";
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnTransmitRefusal,
    ::testing::Values(
        RefusalCase{"Stopped", EfiSimpleNetworkStopped, true, true, 12, 60, true, true, true, EFI_NOT_STARTED},
        RefusalCase{"Started", EfiSimpleNetworkStarted, true, true, 12, 60, true, true, true, EFI_DEVICE_ERROR},
        RefusalCase{"LinkDown", kInit, false, false, 12, 60, true, true, true, EFI_NOT_READY},
        RefusalCase{"AutoNegIncomplete", kInit, true, false, 12, 60, true, true, true, EFI_NOT_READY},
        RefusalCase{"HeaderSize12", kInit, true, true, 12, 60, false, false, false, EFI_INVALID_PARAMETER},
        RefusalCase{"HeaderSize12And13Bytes", kInit, true, true, 12, 13, true, true, true, EFI_INVALID_PARAMETER},
        RefusalCase{"NoHeader13Bytes", kInit, true, true, 0, 13, true, true, true, EFI_BUFFER_TOO_SMALL},
        RefusalCase{"Header13Bytes", kInit, true, true, 14, 13, true, true, true, EFI_BUFFER_TOO_SMALL},
        RefusalCase{"13BytesWithoutBuffer", kInit, true, true, 14, 13, false, false, false, EFI_BUFFER_TOO_SMALL},
        RefusalCase{"NullBuffer", kInit, true, true, 0, 60, false, true, true, EFI_INVALID_PARAMETER},
        RefusalCase{"NullDest", kInit, true, true, 14, 60, true, false, true, EFI_INVALID_PARAMETER},
        RefusalCase{"NullProtocol", kInit, true, true, 14, 60, true, true, false, EFI_INVALID_PARAMETER},
        RefusalCase{"Over2048", kInit, true, true, 0, 2049, true, true, true, EFI_INVALID_PARAMETER},
        RefusalCase{"Over2048WithHeader", kInit, true, true, 14, 4096, true, true, true, EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TarnTransmit, NullThisOrModeIsAnInvalidParameter) {
  Ready();
  Frame frame(60, 0);
  EXPECT_EQ(Snp()->Transmit(nullptr, 0, frame.size(), frame.data(), nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EFI_SIMPLE_NETWORK_MODE *mode = Snp()->Mode;
  Snp()->Mode = nullptr;
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  Snp()->Mode = mode;
  EXPECT_TRUE(mUsb->Transfers().empty());
}

TEST_F(TarnTransmit, A2048ByteFrameStillFitsTheBuffer) {
  Ready();
  Frame frame = MakeFrame(2048, kPeer);
  ASSERT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  const std::vector<vp::UsbTransfer> out = Bulk(0x03);
  ASSERT_EQ(out.size(), 1u);
  const Frame &sent = out[0].Data;
  ASSERT_EQ(sent.size(), 2056u);
  EXPECT_EQ(Frame(sent.begin(), sent.begin() + 4), (Frame{0x00, 0x08, 0, 0}));
  EXPECT_EQ(Frame(sent.begin() + 8, sent.end()), frame);
}

// Every sent buffer is kept until GetStatus hands it back, oldest first and once; a failed transmit keeps
// nothing, and with every slot taken Transmit refuses until the caller recycles.
TEST_F(TarnTransmit, SentBuffersAreHandedBackOnceEachInTheOrderSent) {
  Ready();
  std::vector<Frame> frames;
  for (int i = 0; i < 3; i++) frames.push_back(MakeFrame(60 + i, kPeer));
  for (Frame &f : frames) {
    ASSERT_EQ(Snp()->Transmit(Snp(), 0, f.size(), f.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  }
  mAdapter.FailBulk(0x03, {model::UsbFaultKind::Timeout});
  Frame failed = MakeFrame(70, kPeer);
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, failed.size(), failed.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  for (Frame &f : frames) {
    VOID *tx = nullptr;
    ASSERT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
    EXPECT_EQ(tx, f.data());
  }
  VOID *tx = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, nullptr) << "handed back twice, or *TxBuf left as it was with nothing to hand back";

  // Every slot taken: refused without sending; one buffer handed back makes room for one frame.
  std::vector<Frame> many(USB_NIC_TX_RECYCLE_SLOTS + 1, MakeFrame(60, kPeer));
  for (int i = 0; i < USB_NIC_TX_RECYCLE_SLOTS; i++) {
    ASSERT_EQ(Snp()->Transmit(Snp(), 0, 60, many[i].data(), nullptr, nullptr, nullptr), EFI_SUCCESS) << i;
  }
  const size_t sent = Bulk(0x03).size();
  Frame &last = many.back();
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, 60, last.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(Bulk(0x03).size(), sent);
  ASSERT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, many[0].data());
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, 60, last.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  for (int i = 1; i <= USB_NIC_TX_RECYCLE_SLOTS; i++) {
    ASSERT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
    EXPECT_EQ(tx, many[i].data()) << i;
  }
}

// A consumer that uses the interface as EDK2's managed network driver does: a pool of transmit buffers
// grown 32 at a time, recycled through GetStatus only when the pool has none free, and on a refused
// transmit before one retry. No buffer may be lost for good, so the pool never grows past its first 32.
TEST_F(TarnTransmit, APooledConsumerGetsEveryBufferBackAndItsPoolStaysAtItsFirstSize) {
  Ready();
  std::vector<std::unique_ptr<Frame>> pool;
  std::vector<Frame *> free;
  std::set<const void *> outstanding;
  auto recycle = [&] {
    for (;;) {
      VOID *tx = nullptr;
      ASSERT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
      if (tx == nullptr) return;
      ASSERT_EQ(outstanding.erase(tx), 1u) << "handed back a buffer not outstanding";
      for (auto &b : pool) {
        if (b->data() == tx) free.push_back(b.get());
      }
    }
  };
  auto alloc = [&]() -> Frame * {
    if (free.empty()) recycle();
    if (free.empty()) {
      for (int i = 0; i < 32; i++) {
        pool.push_back(std::make_unique<Frame>(MakeFrame(100, kPeer)));
        free.push_back(pool.back().get());
      }
    }
    Frame *b = free.back();
    free.pop_back();
    return b;
  };
  for (int i = 0; i < 500; i++) {
    Frame *b = alloc();
    EFI_STATUS status = Snp()->Transmit(Snp(), 0, b->size(), b->data(), nullptr, nullptr, nullptr);
    if (status == EFI_NOT_READY) {
      recycle();
      status = Snp()->Transmit(Snp(), 0, b->size(), b->data(), nullptr, nullptr, nullptr);
    }
    ASSERT_EQ(status, EFI_SUCCESS) << i;
    outstanding.insert(b->data());
  }
  recycle();
  EXPECT_EQ(pool.size(), 32u);
  EXPECT_TRUE(outstanding.empty()) << outstanding.size() << " buffers never handed back";
  EXPECT_EQ(Frames().Sent().size(), 500u);
}

// A host controller that reports a transfer error only in the status word: the frame counts as not sent
// (its buffer is not kept), and as no device error it does not reset the adapter.
TEST_F(TarnTransmit, AnErrorInTheUsbStatusWordIsNotReady) {
  Ready();
  const unsigned resets = mAdapter.Chip().ResetCommands();
  ReportUsbStatus(0x03, EFI_USB_ERR_CRC);
  Frame frame = MakeFrame(60, kPeer);
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  VOID *tx = nullptr;
  EXPECT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, nullptr);
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), resets);
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
}

// Right after Initialize, with the link already up on the wire, Transmit reads the link itself: no
// GetStatus call is needed before the first frame.
TEST_F(TarnTransmit, TheFirstFrameRightAfterInitializeOrResetGoesOut) {
  mAdapter.Chip().Phy().SetLink(true, model::AdapterPhy::Speed::Mbps1000, true);
  StartAndInitialize();
  Frame frame = MakeFrame(60, kPeer);
  ASSERT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Frames().Sent().size(), 1u);
  EXPECT_EQ(Frames().Sent()[0], frame);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0137) << "the medium mode follows the link before the frame";
  // Reset forgets the link without waiting for it: Transmit reads it itself.
  mAdapter.Chip().Phy().SetLink(true, model::AdapterPhy::Speed::Mbps100, true);
  ASSERT_EQ(Snp()->Reset(Snp(), FALSE), EFI_SUCCESS);
  ASSERT_FALSE(Mode()->MediaPresent);
  ASSERT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Frames().Sent().size(), 2u);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0336);
  EXPECT_TRUE(Mode()->MediaPresent);
}

// A chip that never takes the frame (its bulk-out NAKed for ever) holds the caller for the transfer's
// second, not for weeks; the frame is reported not sent and the adapter is not reset for it.
TEST_F(TarnTransmit, AnAdapterThatNeverTakesTheFrameHoldsTransmitForOneSecond) {
  Ready();
  const unsigned resets = mAdapter.Chip().ResetCommands();
  mAdapter.FailBulk(0x03, {model::UsbFaultKind::Timeout});
  Frame frame = MakeFrame(60, kPeer);
  const uint64_t start = Vp().NowNs();
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(Vp().NowNs() - start, 1000ull * 1000 * 1000);
  VOID *sent = nullptr;
  EXPECT_EQ(Snp()->GetStatus(Snp(), nullptr, &sent), EFI_SUCCESS);
  EXPECT_EQ(sent, nullptr) << "an unsent frame is not handed back";
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), resets);
}

struct UsbFailureCase {
  const char *Name;
  bool Injected;  // failed by the platform (the call never reached the device)
  model::UsbFaultKind Kind;
  EFI_STATUS InjectedStatus;
  bool Resets;
};

class TarnTransmitUsbFailure : public TarnFrameTest, public ::testing::WithParamInterface<UsbFailureCase> {};

TEST_P(TarnTransmitUsbFailure, IsNotReadyAndOnlyADeviceErrorResetsTheAdapter) {
  const UsbFailureCase &c = GetParam();
  Ready();
  const unsigned resets = mAdapter.Chip().ResetCommands();
  if (c.Injected) {
    Vp().Faults().FailNth("UsbBulkTransfer", Vp().Faults().Count("UsbBulkTransfer") + 1, c.InjectedStatus);
  } else {
    mAdapter.FailBulk(0x03, {c.Kind});
  }
  Frame frame = MakeFrame(60, kPeer);
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, frame.size(), frame.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  VOID *tx = nullptr;
  EXPECT_EQ(GetStatus(nullptr, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, nullptr);
  EXPECT_TRUE(Frames().Sent().empty());
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), resets + (c.Resets ? 1u : 0u));
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnTransmitUsbFailure,
    ::testing::Values(UsbFailureCase{"Stall", false, model::UsbFaultKind::Stall, 0, true},
                      UsbFailureCase{"Timeout", false, model::UsbFaultKind::Timeout, 0, false},
                      UsbFailureCase{"InjectedDeviceError", true, {}, EFI_DEVICE_ERROR, true},
                      UsbFailureCase{"InjectedNoResponse", true, {}, EFI_NO_RESPONSE, false},
                      UsbFailureCase{"InjectedOutOfResources", true, {}, EFI_OUT_OF_RESOURCES, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace tarn
