// End to end on the host: a small IPv4 peer on the adapter's wire and the driver exchange frames through
// the Simple Network protocol, and the receive filters programmed through it decide what arrives.
#include <cstring>

#include "FrameFixture.h"
#include "adapter/EthernetPeer.h"

namespace tarn {
namespace {

using Frame = std::vector<uint8_t>;
using model::EthernetPeer;

const model::MacAddress kPeerMac = {0x02, 0xEE, 0x00, 0x00, 0x00, 0x01};
const model::Ipv4Address kPeerIp = {192, 168, 7, 1};
const model::Ipv4Address kOurIp = {192, 168, 7, 2};

class TarnEndToEnd : public TarnFrameTest {
 protected:
  void SetUp() override {
    TarnFrameTest::SetUp();
    mPeer.Attach(mAdapter.Model());
  }
  // Polls Receive a few times (the peer's frames are already on the wire, so one batch holds them).
  Received Next() {
    Received r{};
    for (int i = 0; i < 3; i++) {
      r = Receive();
      if (r.Status != EFI_NOT_READY) {
        break;
      }
    }
    return r;
  }
  EFI_STATUS Filters(UINT32 Enable, UINT32 Disable, std::vector<model::MacAddress> Groups = {}) {
    std::vector<EFI_MAC_ADDRESS> list(Groups.size());
    for (size_t i = 0; i < Groups.size(); i++) {
      std::memcpy(list[i].Addr, Groups[i].data(), 6);
    }
    return mSnp->ReceiveFilters(mSnp, Enable, Disable, FALSE, list.size(), list.empty() ? nullptr : list.data());
  }
  EthernetPeer mPeer{kPeerMac, kPeerIp};
};

TEST_F(TarnEndToEnd, ThePeersArpRequestIsAnsweredAndAPingMakesTheRoundTrip) {
  Ready();
  const model::MacAddress station = Station();

  // The peer asks who has our address; the request arrives through Receive.
  ASSERT_TRUE(mPeer.SendArpRequest(kOurIp));
  Received request = Next();
  ASSERT_EQ(request.Status, EFI_SUCCESS);
  EXPECT_EQ(request.Protocol, EthernetPeer::kEtherTypeArp);
  EXPECT_EQ(Frame(request.Dest.Addr, request.Dest.Addr + 6), Frame(kBroadcastMac.begin(), kBroadcastMac.end()));
  EXPECT_EQ(Frame(request.Src.Addr, request.Src.Addr + 6), Frame(kPeerMac.begin(), kPeerMac.end()));
  ASSERT_GE(request.Frame.size(), 42u);
  EXPECT_EQ(Frame(request.Frame.begin() + 38, request.Frame.begin() + 42), Frame(kOurIp.begin(), kOurIp.end()));

  // The reply goes out with its media header filled from the arguments (source: the current address).
  Frame reply = EthernetPeer::Arp(EthernetPeer::kArpReply, {}, {}, kOurIp, kPeerMac, kPeerIp);
  std::copy(station.begin(), station.end(), reply.begin() + 22);  // sender hardware address
  EFI_MAC_ADDRESS dest{};
  std::memcpy(dest.Addr, request.Src.Addr, 6);
  UINT16 arpType = EthernetPeer::kEtherTypeArp;
  ASSERT_EQ(mSnp->Transmit(mSnp, 14, reply.size(), reply.data(), nullptr, &dest, &arpType), EFI_SUCCESS);
  EXPECT_EQ(mPeer.ArpLookup(kOurIp), station);
  VOID *done = nullptr;
  ASSERT_EQ(GetStatus(nullptr, &done), EFI_SUCCESS);
  EXPECT_EQ(done, reply.data()) << "the transmitted buffer is handed back";

  // A ping to the peer and its answer.
  const Frame payload = {'e', 'c', 'h', 'o', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  Frame ping = EthernetPeer::IcmpEcho(EthernetPeer::kIcmpEchoRequest, kPeerMac, station, kOurIp, kPeerIp, 0x4242,
                                      1, payload);
  ASSERT_EQ(mSnp->Transmit(mSnp, 0, ping.size(), ping.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(mPeer.EchoRepliesSent(), 1u);
  EXPECT_TRUE(mPeer.Malformed().empty());

  Received pong = Next();
  ASSERT_EQ(pong.Status, EFI_SUCCESS);
  EXPECT_EQ(pong.Protocol, EthernetPeer::kEtherTypeIpv4);
  EXPECT_EQ(Frame(pong.Dest.Addr, pong.Dest.Addr + 6), Frame(station.begin(), station.end()));
  const Frame expected = EthernetPeer::IcmpEcho(EthernetPeer::kIcmpEchoReply, station, kPeerMac, kPeerIp, kOurIp,
                                                0x4242, 1, payload);
  ASSERT_GE(pong.Frame.size(), expected.size());
  EXPECT_EQ(Frame(pong.Frame.begin(), pong.Frame.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  EXPECT_EQ(Receive().Status, EFI_NOT_READY) << "nothing else arrived";
}

TEST_F(TarnEndToEnd, TheReceiveFiltersDecideWhatArrives) {
  Ready();
  const model::MacAddress group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
  const model::MacAddress otherGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const model::MacAddress otherStation = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  auto sendTo = [&](const model::MacAddress &Dest, uint8_t Tag) {
    Frame f = MakeFrame(64, Dest, 0x88B5, Tag);
    mPeer.Send(f);
  };
  // Which of the tagged frames sent to these destinations arrive, in order.
  auto arrivals = [&]() {
    sendTo(Station(), 1);
    sendTo(kBroadcastMac, 2);
    sendTo(group, 3);
    sendTo(otherGroup, 4);
    sendTo(otherStation, 5);
    std::vector<uint8_t> tags;
    for (Received r = Next(); r.Status == EFI_SUCCESS; r = Next()) {
      tags.push_back(static_cast<uint8_t>(r.Frame[14] - 14));  // MakeFrame counts from the tag
    }
    return tags;
  };
  using Tags = std::vector<uint8_t>;
  EXPECT_EQ(arrivals(), (Tags{1, 2}));

  ASSERT_EQ(Filters(EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, {group}), EFI_SUCCESS);
  EXPECT_EQ(arrivals(), (Tags{1, 3})) << "multicast by the hash of the listed group, no broadcast";

  ASSERT_EQ(Filters(EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST),
            EFI_SUCCESS);
  EXPECT_EQ(arrivals(), (Tags{1, 3, 4}));

  ASSERT_EQ(Filters(EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0), EFI_SUCCESS);
  EXPECT_EQ(arrivals(), (Tags{1, 2, 3, 4, 5}));
}

// A lockstep exchange, as a TFTP download makes one per block (a frame out, the peer's answer back before
// the next Receive), costs one batch announcement, one bulk-in read and one bulk-out, and nothing more: the
// link is not read again once it is up, and a back-off left by an idle poll never holds back the answer.
// Sent buffers are taken back only when Transmit finds no room, as the managed network driver does.
struct ExchangeCase {
  const char *Name;
  int IdlePollsBefore;  // Receive calls that find nothing before each frame goes out
};

class TarnLockstep : public TarnEndToEnd, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(TarnLockstep, EachExchangeCostsOneWriteOneReadAndOneSend) {
  Ready();
  const model::MacAddress station = Station();
  constexpr int kExchanges = 100;
  const Frame payload(1400, 0x5A);
  size_t getStatusTransfers = 0;
  for (int i = 0; i < kExchanges; i++) {
    for (int poll = 0; poll < GetParam().IdlePollsBefore; poll++) {
      ASSERT_EQ(Receive().Status, EFI_NOT_READY);
    }
    Frame ping = EthernetPeer::IcmpEcho(EthernetPeer::kIcmpEchoRequest, kPeerMac, station, kOurIp, kPeerIp, 0x4242,
                                        static_cast<uint16_t>(i), payload);
    EFI_STATUS sent = mSnp->Transmit(mSnp, 0, ping.size(), ping.data(), nullptr, nullptr, nullptr);
    if (sent == EFI_NOT_READY) {
      const size_t before = mUsb->Transfers().size();
      for (VOID *done = nullptr; GetStatus(nullptr, &done) == EFI_SUCCESS && done != nullptr; done = nullptr) {
      }
      getStatusTransfers += mUsb->Transfers().size() - before;
      sent = mSnp->Transmit(mSnp, 0, ping.size(), ping.data(), nullptr, nullptr, nullptr);
    }
    ASSERT_EQ(sent, EFI_SUCCESS) << "exchange " << i;
    Received pong = Receive();
    ASSERT_EQ(pong.Status, EFI_SUCCESS) << "the answer is read by the first Receive after the frame left, exchange "
                                        << i;
    ASSERT_EQ(pong.Protocol, EthernetPeer::kEtherTypeIpv4);
  }
  const size_t polls = static_cast<size_t>(kExchanges) * (1 + GetParam().IdlePollsBefore);
  EXPECT_EQ(mUsb->TransfersOf("UsbControlTransfer").size() - getStatusTransfers, polls)
      << "one batch announcement per batch read, no other control traffic";
  EXPECT_EQ(Bulk(0x82).size(), polls);
  EXPECT_EQ(Bulk(0x03).size(), static_cast<size_t>(kExchanges));
}

INSTANTIATE_TEST_SUITE_P(Exchanges, TarnLockstep,
                         ::testing::Values(ExchangeCase{"AnswerAlwaysWaiting", 0},
                                           ExchangeCase{"AfterAnIdlePoll", 1}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace tarn
