// Transmit: the header and the short-frame fill, the media header from the arguments, the refusals in
// their order, the 2048-byte limit, USB failures and the buffer handed back.
#include <cstring>

#include "FrameFixture.h"

namespace tarn {
namespace {

using Frame = std::vector<uint8_t>;
constexpr std::array<uint8_t, 6> kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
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
  EFI_MAC_ADDRESS dest = Mac(kBroadcast);
  UINT16 type = 0x0806;
  ASSERT_EQ(Snp()->Transmit(Snp(), 14, arp.size(), arp.data(), nullptr, &dest, &type), EFI_SUCCESS);

  const std::vector<vp::UsbTransfer> out = Bulk(0x03);
  ASSERT_EQ(out.size(), 2u);
  const vp::UsbTransfer &t = out[1];
  EXPECT_EQ(t.TimeoutMs, 0xFFFFFFFEu);
  ASSERT_EQ(t.Data.size(), 68u);
  EXPECT_EQ(Frame(t.Data.begin(), t.Data.begin() + 8), (Frame{60, 0, 0, 0, 0, 0, 0, 0}));
  Frame expected = arp;
  std::copy(kBroadcast.begin(), kBroadcast.end(), expected.begin());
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
  EXPECT_EQ(mDev->LastTxBuffer, arp.data());
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

struct MediaCase {
  const char *Name;
  UINTN HeaderSize;
  bool GiveSource;
  UINT16 Protocol;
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
  ASSERT_EQ(Snp()->Transmit(Snp(), c.HeaderSize, frame.size(), frame.data(), c.GiveSource ? &src : nullptr, &dest,
                            &type),
            EFI_SUCCESS);
  ASSERT_EQ(Frames().Sent().size(), 1u);
  Frame expected = frame;
  if (c.HeaderSize != 0) {
    const std::array<uint8_t, 6> from = c.GiveSource ? source : Station();
    std::copy(kPeer.begin(), kPeer.end(), expected.begin());
    std::copy(from.begin(), from.end(), expected.begin() + 6);
    expected[12] = static_cast<uint8_t>(c.Protocol >> 8);
    expected[13] = static_cast<uint8_t>(c.Protocol);
  }
  EXPECT_EQ(Frames().Sent()[0], expected);
  EXPECT_EQ(Bulk(0x03)[0].Data.size(), 1522u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TarnTransmitMedia,
                         ::testing::Values(MediaCase{"GivenSourceIpv4", 14, true, 0x0800},
                                           MediaCase{"CurrentAddressForNullSource", 14, false, 0x86DD},
                                           MediaCase{"NoHeaderSizeSendsTheBufferAsItIs", 0, true, 0x0800}),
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

class TarnTransmitRefusal : public TarnFrameTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each case breaks one rule, and the earlier-checked rule wins when a case breaks two.
TEST_P(TarnTransmitRefusal, IsRefusedWithoutCopyingOrSending) {
  const RefusalCase &c = GetParam();
  Ready();
  mDev->SimpleNetworkMode.State = c.State;
  mDev->LinkUp = c.LinkUp;
  mDev->AutoNegComplete = c.AutoNeg;
  Frame frame(4096, 0x11);
  EFI_MAC_ADDRESS dest = Mac(kPeer);
  UINT16 type = 0x0800;
  std::memset(mDev->TxBuffer, 0x77, USB_NIC_FRAME_BUFFER_SIZE);
  EXPECT_EQ(Snp()->Transmit(Snp(), c.HeaderSize, c.BufferSize, c.Buffer ? frame.data() : nullptr, nullptr,
                            c.Dest ? &dest : nullptr, c.Protocol ? &type : nullptr),
            c.Expected);
  EXPECT_TRUE(mUsb->Transfers().empty());
  EXPECT_EQ(Frame(mDev->TxBuffer, mDev->TxBuffer + USB_NIC_FRAME_BUFFER_SIZE), Frame(USB_NIC_FRAME_BUFFER_SIZE, 0x77));
  EXPECT_EQ(mDev->LastTxBuffer, nullptr);
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

constexpr UINT32 kInit = EfiSimpleNetworkInitialized;
INSTANTIATE_TEST_SUITE_P(
    Cases, TarnTransmitRefusal,
    ::testing::Values(
        RefusalCase{"Stopped", EfiSimpleNetworkStopped, true, true, 12, 60, true, true, true, EFI_NOT_STARTED},
        RefusalCase{"Started", EfiSimpleNetworkStarted, true, true, 12, 60, true, true, true, EFI_DEVICE_ERROR},
        RefusalCase{"LinkDown", kInit, false, true, 12, 60, true, true, true, EFI_NOT_READY},
        RefusalCase{"AutoNegIncomplete", kInit, true, false, 12, 60, true, true, true, EFI_NOT_READY},
        RefusalCase{"HeaderSize12", kInit, true, true, 12, 60, false, false, false, EFI_INVALID_PARAMETER},
        RefusalCase{"NoHeader13Bytes", kInit, true, true, 0, 13, true, true, true, EFI_INVALID_PARAMETER},
        RefusalCase{"Header13Bytes", kInit, true, true, 14, 13, true, true, true, EFI_INVALID_PARAMETER},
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

TEST_F(TarnTransmit, TheLastSentBufferIsKeptForGetStatusAndAFailureLeavesIt) {
  Ready();
  Frame first = MakeFrame(60, kPeer);
  Frame second = MakeFrame(61, kPeer);
  ASSERT_EQ(Snp()->Transmit(Snp(), 0, first.size(), first.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mDev->LastTxBuffer, first.data());
  ASSERT_EQ(Snp()->Transmit(Snp(), 0, second.size(), second.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mDev->LastTxBuffer, second.data()) << "a second transmit replaces a buffer not yet handed back";
  mAdapter.FailBulk(0x03, {model::UsbFaultKind::Timeout});
  EXPECT_EQ(Snp()->Transmit(Snp(), 0, first.size(), first.data(), nullptr, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(mDev->LastTxBuffer, second.data());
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
  EXPECT_EQ(mDev->LastTxBuffer, nullptr);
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
