// The Simple Network control members' own rules on an Initialized interface: receive filters and their
// list, the station address, statistics, multicast mapping, NV data, and GetStatus with the link.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "TarnFixture.h"
#include "vp/Events.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"

namespace tarn {
namespace {

using model::AdapterPhy;
using State = EFI_SIMPLE_NETWORK_STATE;

EFI_MAC_ADDRESS Mac(std::initializer_list<uint8_t> Bytes, uint8_t Fill = 0) {
  EFI_MAC_ADDRESS m;
  std::memset(&m, Fill, sizeof m);
  std::copy(Bytes.begin(), Bytes.end(), m.Addr);
  return m;
}

class TarnSnpControl : public TarnSnpTest {
 protected:
  void SetUp() override {
    TarnSnpTest::SetUp();
    StartAndInitialize();
  }
  EFI_STATUS Filters(UINT32 Enable, UINT32 Disable, BOOLEAN Reset, UINTN Count, EFI_MAC_ADDRESS *List) {
    return mSnp->ReceiveFilters(mSnp, Enable, Disable, Reset, Count, List);
  }
  size_t Traffic() const { return mAdapter.VendorLog().size(); }
  // GetStatus until the link is seen up (the default partner answers within seconds of virtual time).
  void SeeLinkUp() {
    for (int i = 0; i < 100 && !(mDevice->LinkUp && mDevice->AutoNegComplete); i++) {
      ASSERT_EQ(GetStatus(), EFI_SUCCESS);
      Vp().AdvanceClock(100ull * 1000 * 1000);
    }
    ASSERT_TRUE(mDevice->LinkUp && mDevice->AutoNegComplete);
  }
};

TEST_F(TarnSnpControl, ReceiveFiltersListRules) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  EFI_MAC_ADDRESS list[9];
  for (int i = 0; i < 9; i++) list[i] = Mac({0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<uint8_t>(i + 1)}, 0xA0);
  // A list of two with multicast on: stored whole (32 bytes each), hashed into the adapter.
  ASSERT_EQ(Filters(kMulticast | kBroadcast, 0, FALSE, 2, list), EFI_SUCCESS);
  EXPECT_EQ(Mode()->ReceiveFilterSetting, kUnicast | kMulticast | kBroadcast);
  EXPECT_EQ(Mode()->MCastFilterCount, 2u);
  EXPECT_EQ(std::memcmp(Mode()->MCastFilter, list, 2 * sizeof(EFI_MAC_ADDRESS)), 0);
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0298);
  const auto hash = mAdapter.Chip().MulticastArray();
  EXPECT_NE(hash, (std::array<uint8_t, 8>{}));

  struct Case {
    const char *What;
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Status;
    UINT32 Setting;     // afterwards
    UINT32 ListLength;  // afterwards
    bool Touches;       // reaches the adapter
  };
  const UINT32 on = kUnicast | kMulticast | kBroadcast;
  EFI_MAC_ADDRESS individual[2] = {list[5], Mac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})};
  const Case cases[] = {
      {"an individual address in the list", [&] { return Filters(kMulticast, 0, FALSE, 2, individual); },
       EFI_INVALID_PARAMETER, on, 2, false},
      {"nine entries", [&] { return Filters(kMulticast, 0, FALSE, 9, list); }, EFI_INVALID_PARAMETER, on, 2, false},
      {"a count without a list", [&] { return Filters(kMulticast, 0, FALSE, 1, nullptr); }, EFI_INVALID_PARAMETER, on,
       2, false},
      {"multicast enabled with no list in this call, a list stored before",
       [&] { return Filters(kMulticast, 0, FALSE, 0, nullptr); }, EFI_INVALID_PARAMETER, on, 2, false},
      {"nothing to change", [&] { return Filters(0, 0, FALSE, 0, nullptr); }, EFI_SUCCESS, on, 2, false},
      {"broadcast both enabled and disabled: disabled", [&] { return Filters(kBroadcast, kBroadcast, FALSE, 0, nullptr); },
       EFI_SUCCESS, kUnicast | kMulticast, 2, true},
      {"a new list of eight replaces the old", [&] { return Filters(0, 0, FALSE, 8, list + 1); }, EFI_SUCCESS,
       kUnicast | kMulticast, 8, true},
      {"reset of the list while multicast is on: multicast goes off",
       [&] { return Filters(0, 0, TRUE, 5, list); }, EFI_SUCCESS, kUnicast, 0, true},
      {"reset of the list with multicast off: no adapter access", [&] { return Filters(0, 0, TRUE, 0, nullptr); },
       EFI_SUCCESS, kUnicast, 0, false},
      {"reset of the list enabling multicast: refused, the list stays emptied",
       [&] { return Filters(kMulticast, 0, TRUE, 2, list); }, EFI_INVALID_PARAMETER, kUnicast, 0, false},
      {"reset of the list with broadcast on", [&] { return Filters(kBroadcast, 0, TRUE, 0, nullptr); }, EFI_SUCCESS,
       kUnicast | kBroadcast, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    const size_t before = Traffic();
    const EFI_MAC_ADDRESS firstStored = Mode()->MCastFilter[0];
    EXPECT_EQ(vp::StatusName(c.Call()), vp::StatusName(c.Status));
    EXPECT_EQ(Mode()->ReceiveFilterSetting, c.Setting);
    EXPECT_EQ(Mode()->MCastFilterCount, c.ListLength);
    EXPECT_EQ(Traffic() != before, c.Touches);
    if (c.Status != EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(&Mode()->MCastFilter[0], &firstStored, sizeof firstStored), 0) << "refused list stored";
    }
  }
  // The list of eight went to the adapter as a hash of those eight, and the reset cleared the filter bit.
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0288);
}

TEST_F(TarnSnpControl, AReceiveFilterUpdateTheAdapterRefusesKeepsTheNewSettingInTheMode) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  // A device error (the adapter stalls the receive-control write) comes back.
  mAdapter.FailControl({model::UsbFaultKind::Stall}, {0x40, 0x01, 0x0B, -1});
  EXPECT_EQ(Filters(kBroadcast, 0, FALSE, 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Mode()->ReceiveFilterSetting, kUnicast | kBroadcast);
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0280);
  // So does any other failure; the mode keeps the setting either way, and the next reset programs it.
  Vp().Faults().FailFrom("UsbControlTransfer", Vp().Faults().Count("UsbControlTransfer") + 1, EFI_NO_RESPONSE);
  EXPECT_EQ(Filters(0, kBroadcast, FALSE, 0, nullptr), EFI_NO_RESPONSE);
  EXPECT_EQ(Mode()->ReceiveFilterSetting, kUnicast);
  Vp().Faults().Clear();
  ASSERT_EQ(Filters(kBroadcast, 0, FALSE, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Reset(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0288);
}

TEST_F(TarnSnpControl, StationAddressNewAndBackToPermanent) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  const auto permanent = model::AdapterChip::kDefaultStationAddress;
  EFI_MAC_ADDRESS fresh = Mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x77);
  ASSERT_EQ(mSnp->StationAddress(mSnp, FALSE, &fresh), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Mode()->CurrentAddress, &fresh, sizeof fresh), 0) << "all 32 bytes are taken";
  EXPECT_EQ(mAdapter.Chip().NodeId(), (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(mAdapter.VendorLog().back().SetupBytes(), (std::array<uint8_t, 8>{0x40, 0x01, 0x10, 0, 6, 0, 6, 0}));

  ASSERT_EQ(mSnp->StationAddress(mSnp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Mode()->CurrentAddress, &Mode()->PermanentAddress, sizeof(EFI_MAC_ADDRESS)), 0);
  EXPECT_EQ(mAdapter.Chip().NodeId(), permanent);

  // The permanent address stays the one read when the adapter was bound, through a stop and a new
  // start; the current address is what the adapter holds, and Reset TRUE still restores the factory one.
  ASSERT_EQ(mSnp->StationAddress(mSnp, FALSE, &fresh), EFI_SUCCESS);
  ASSERT_EQ(Shutdown(), EFI_SUCCESS);
  ASSERT_EQ(Stop(), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mode()->PermanentAddress.Addr, permanent.data(), 6), 0);
  EXPECT_EQ(std::memcmp(Mode()->CurrentAddress.Addr, fresh.Addr, 6), 0);
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  ASSERT_EQ(mSnp->StationAddress(mSnp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().NodeId(), permanent);
  EXPECT_EQ(std::memcmp(Mode()->CurrentAddress.Addr, permanent.data(), 6), 0);

  // The adapter refuses the write: the error comes back and the mode keeps the new address.
  mAdapter.FailControl({model::UsbFaultKind::Stall});
  EXPECT_EQ(mSnp->StationAddress(mSnp, FALSE, &fresh), EFI_DEVICE_ERROR);
  EXPECT_EQ(std::memcmp(&Mode()->CurrentAddress, &fresh, sizeof fresh), 0);
  EXPECT_EQ(mAdapter.Chip().NodeId(), permanent);
}

TEST_F(TarnSnpControl, StatisticsAndMulticastMappingWriteOnlyWhatTheyShould) {
  // No counters are kept: every request with room for something is unsupported and writes nothing; a
  // size of 0 asks how much room a table needs, and stays 0.
  struct StatisticsCase {
    bool Size;
    UINTN In;
    bool Table;
    EFI_STATUS Status;
  };
  const StatisticsCase statistics[] = {{true, sizeof(EFI_NETWORK_STATISTICS), true, EFI_UNSUPPORTED},
                                       {true, 8, true, EFI_UNSUPPORTED},
                                       {true, 1, true, EFI_UNSUPPORTED},
                                       {false, 0, false, EFI_UNSUPPORTED},
                                       {true, 0, false, EFI_BUFFER_TOO_SMALL},
                                       {true, 0, true, EFI_BUFFER_TOO_SMALL}};
  for (const StatisticsCase &c : statistics) {
    SCOPED_TRACE("size " + std::to_string(c.In) + (c.Size ? "" : " (none)"));
    for (BOOLEAN reset : {FALSE, TRUE}) {
      EFI_NETWORK_STATISTICS table;
      std::memset(&table, 0xA5, sizeof table);
      UINTN size = c.In;
      EXPECT_EQ(vp::StatusName(mSnp->Statistics(mSnp, reset, c.Size ? &size : nullptr, c.Table ? &table : nullptr)),
                vp::StatusName(c.Status));
      EXPECT_EQ(size, c.In);
      EXPECT_EQ(table.RxTotalFrames, 0xA5A5A5A5A5A5A5A5ull) << "the table was written";
    }
  }

  struct Case {
    std::array<uint8_t, 4> Ip;
    std::array<uint8_t, 6> Mac;
  };
  const Case cases[] = {{{239, 255, 255, 250}, {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}},
                        {{224, 0, 0, 1}, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
                        {{230, 128, 1, 2}, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x02}}};
  for (const Case &c : cases) {
    EFI_IP_ADDRESS ip = {};
    std::copy(c.Ip.begin(), c.Ip.end(), ip.v4.Addr);
    EFI_MAC_ADDRESS mac = Mac({}, 0xEE);
    ASSERT_EQ(mSnp->MCastIpToMac(mSnp, FALSE, &ip, &mac), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(mac.Addr, c.Mac.data(), 6), 0) << unsigned(c.Ip[0]) << "." << unsigned(c.Ip[1]);
    EXPECT_EQ(mac.Addr[6], 0xEE) << "bytes past the address were written";
    EXPECT_EQ(mac.Addr[31], 0xEE);
  }
  for (uint8_t first : {223, 240, 0}) {
    EFI_IP_ADDRESS ip = {{first, 0, 0, 1}};
    EFI_MAC_ADDRESS mac = Mac({}, 0xEE);
    EXPECT_EQ(mSnp->MCastIpToMac(mSnp, FALSE, &ip, &mac), EFI_INVALID_PARAMETER) << unsigned(first);
    EXPECT_EQ(mac.Addr[0], 0xEE);
  }
}

TEST_F(TarnSnpControl, NvDataRefusesEveryRequestWithoutTouchingBufferOrAdapter) {
  struct Case {
    BOOLEAN Read;
    UINTN Offset, Size;
    bool NullBuffer;
    EFI_STATUS Status;
  };
  const Case cases[] = {
      {TRUE, 0, 0, false, EFI_INVALID_PARAMETER},   {FALSE, 0, 0, false, EFI_UNSUPPORTED},
      {TRUE, 1, 2, false, EFI_INVALID_PARAMETER},   {TRUE, 510, 2, false, EFI_UNSUPPORTED},
      {TRUE, 510, 4, false, EFI_INVALID_PARAMETER}, {TRUE, 512, 2, false, EFI_INVALID_PARAMETER},
      {TRUE, 0, 3, false, EFI_INVALID_PARAMETER},   {TRUE, 0, 512, false, EFI_UNSUPPORTED},
      {FALSE, 0, 514, false, EFI_INVALID_PARAMETER}, {FALSE, 2, 2, true, EFI_INVALID_PARAMETER},
      {FALSE, 256, 256, false, EFI_UNSUPPORTED},    {TRUE, 2, ~static_cast<UINTN>(1), false, EFI_INVALID_PARAMETER},
      {TRUE, 512, 0, false, EFI_INVALID_PARAMETER}, {FALSE, 512, 0, false, EFI_INVALID_PARAMETER},
  };
  UINT8 buffer[520];
  for (State s : {EfiSimpleNetworkInitialized, EfiSimpleNetworkStarted, EfiSimpleNetworkStopped}) {
    if (s == EfiSimpleNetworkStarted) ASSERT_EQ(Shutdown(), EFI_SUCCESS);
    if (s == EfiSimpleNetworkStopped) ASSERT_EQ(Stop(), EFI_SUCCESS);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.Read ? "read " : "write ") + std::to_string(c.Size) + " at " +
                   std::to_string(c.Offset) + " in state " + std::to_string(s));
      std::memset(buffer, 0x5C, sizeof buffer);
      const size_t traffic = mAdapter.VendorLog().size();
      EXPECT_EQ(vp::StatusName(mSnp->NvData(mSnp, c.Read, c.Offset, c.Size, c.NullBuffer ? nullptr : buffer)),
                vp::StatusName(c.Status));
      EXPECT_EQ(mAdapter.VendorLog().size(), traffic);
      EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](UINT8 b) { return b == 0x5C; }));
    }
  }
}

TEST_F(TarnSnpControl, GetStatusHandsATransmittedBufferBackOnceWhateverTheState) {
  SeeLinkUp();
  UINT8 frames[3][60] = {};
  for (auto &f : frames) ASSERT_EQ(mSnp->Transmit(mSnp, 0, sizeof f, f, nullptr, nullptr, nullptr), EFI_SUCCESS);
  UINT32 interrupts = 0xFFFFFFFF;
  VOID *tx = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(GetStatus(&interrupts, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, frames[0]);
  EXPECT_EQ(interrupts, 0u);
  // Only TxBuf: fine.
  EXPECT_EQ(mSnp->GetStatus(mSnp, nullptr, &tx), EFI_SUCCESS);
  EXPECT_EQ(tx, frames[1]);
  // Neither output: refused at once, nothing handed back, the caller's TPL restored.
  EXPECT_EQ(mSnp->GetStatus(mSnp, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

  // While Stopped: handed back, the state refused, the interrupt status cleared.
  ASSERT_EQ(Shutdown(), EFI_SUCCESS);
  ASSERT_EQ(Stop(), EFI_SUCCESS);
  tx = nullptr;
  interrupts = 0xFFFFFFFF;
  EXPECT_EQ(GetStatus(&interrupts, &tx), EFI_NOT_STARTED);
  EXPECT_EQ(tx, frames[2]);
  EXPECT_EQ(interrupts, 0u);
  tx = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(GetStatus(&interrupts, &tx), EFI_NOT_STARTED);
  EXPECT_EQ(tx, nullptr) << "handed back twice, or *TxBuf left as it was with nothing to hand back";
}

TEST_F(TarnSnpControl, GetStatusFollowsTheNegotiationAndAppliesTheMediumModeOnceTheLinkIsUp) {
  // The partner negotiates 100 Mbit/s half duplex, two seconds after the restart Initialize made.
  AdapterPhy::LinkPartner partner;
  partner.LinkSpeed = AdapterPhy::Speed::Mbps100;
  partner.FullDuplex = false;
  partner.NegotiationNs = 2000ull * 1000 * 1000;
  mAdapter.Chip().Phy().SetPartner(partner);
  ASSERT_EQ(Reset(), EFI_SUCCESS);
  const size_t start = mAdapter.VendorLog().size();
  auto requests = [&] {
    std::vector<std::array<uint8_t, 8>> out;
    const auto log = mAdapter.VendorLog();
    for (size_t i = start; i < log.size(); i++) out.push_back(log[i].SetupBytes());
    return out;
  };
  const std::array<uint8_t, 8> phy17 = {0xC0, 0x02, 0x03, 0, 17, 0, 2, 0}, phy1 = {0xC0, 0x02, 0x03, 0, 1, 0, 2, 0},
                               medium = {0x40, 0x01, 0x22, 0, 2, 0, 2, 0};
  EXPECT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_FALSE(mDevice->LinkUp);
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{phy17}));
  Vp().AdvanceClock(2000ull * 1000 * 1000);
  EXPECT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{phy17, phy17, phy1, phy17, medium}));
  EXPECT_TRUE(mDevice->LinkUp && mDevice->AutoNegComplete && mDevice->Link100Mbps && !mDevice->FullDuplex);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0304);
  EXPECT_EQ(mDevice->CurrentMediumMode, 0x0304);
  // Seen up: no more PHY reads.
  EXPECT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_EQ(requests().size(), 5u);
  // The next restart uses the negotiated speed.
  ASSERT_EQ(Reset(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().Phy().Writes().back(), (std::pair<uint8_t, uint16_t>{0, 0x3200}));
}

// Once seen up, the link is checked by GetStatus on one call in USB_NIC_LINK_WATCH_CALLS (one PHY read;
// Transmit never reads it): a pulled cable is noticed, MediaPresent follows, nothing is sent while it is
// out, and a link that comes back, or renegotiates between two checks, gets the medium mode of its speed.
TEST_F(TarnSnpControl, ALinkThatDropsIsNoticedAndComesBackAtAnotherSpeed) {
  auto send = [&] {
    UINT8 frame[60] = {};
    return mSnp->Transmit(mSnp, 0, sizeof frame, frame, nullptr, nullptr, nullptr);
  };
  auto recycle = [&] {
    VOID *tx = nullptr;
    while (GetStatus(nullptr, &tx) == EFI_SUCCESS && tx != nullptr) {
    }
  };
  ASSERT_TRUE(mDevice->LinkUp && mDevice->AutoNegComplete) << "Initialize waits for the default partner";
  EXPECT_TRUE(Mode()->MediaPresentSupported);
  EXPECT_TRUE(Mode()->MediaPresent);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0137);

  // Up: 40 GetStatus calls read the PHY ten times, one register each; 40 frames read nothing.
  size_t reads = PhyReads();
  for (int i = 0; i < 40; i++) ASSERT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_EQ(PhyReads() - reads, 40u / USB_NIC_LINK_WATCH_CALLS);
  reads = PhyReads();
  for (int i = 0; i < 30; i++) ASSERT_EQ(send(), EFI_SUCCESS);
  EXPECT_EQ(PhyReads(), reads);
  recycle();
  EXPECT_TRUE(Mode()->MediaPresent);

  // Pulled: noticed within USB_NIC_LINK_WATCH_CALLS calls; nothing goes out while the cable is out.
  AdapterPhy::LinkPartner partner;
  partner.NegotiationNs = 1000ull * 1000 * 1000;
  partner.Present = false;
  mAdapter.Chip().Phy().SetPartner(partner);
  unsigned calls = 0;
  while (Mode()->MediaPresent && calls < 2 * USB_NIC_LINK_WATCH_CALLS) {
    ASSERT_EQ(GetStatus(), EFI_SUCCESS);
    calls++;
  }
  EXPECT_FALSE(Mode()->MediaPresent);
  EXPECT_LE(calls, static_cast<unsigned>(USB_NIC_LINK_WATCH_CALLS));
  EXPECT_FALSE(mDevice->LinkUp || mDevice->AutoNegComplete);
  const size_t sent = mAdapter.Frames().Sent().size();
  EXPECT_EQ(send(), EFI_NOT_READY);
  EXPECT_EQ(mAdapter.Frames().Sent().size(), sent);
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(GetStatus(), EFI_SUCCESS);
    Vp().AdvanceClock(500ull * 1000 * 1000);
  }
  EXPECT_FALSE(Mode()->MediaPresent);

  // Plugged back at 100 Mbit/s: seen once negotiated, with the medium mode of that speed.
  partner.Present = true;
  partner.LinkSpeed = AdapterPhy::Speed::Mbps100;
  mAdapter.Chip().Phy().SetPartner(partner);
  ASSERT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_FALSE(Mode()->MediaPresent);
  Vp().AdvanceClock(1000ull * 1000 * 1000);
  ASSERT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(Mode()->MediaPresent);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0336);
  EXPECT_EQ(send(), EFI_SUCCESS);

  // Renegotiated at 1000 Mbit/s half duplex between two checks, the drop never seen: the next check finds
  // the new speed and programs its medium mode.
  partner.LinkSpeed = AdapterPhy::Speed::Mbps1000;
  partner.FullDuplex = false;
  mAdapter.Chip().Phy().SetPartner(partner);
  Vp().AdvanceClock(1000ull * 1000 * 1000);
  for (unsigned i = 0; i < USB_NIC_LINK_WATCH_CALLS; i++) ASSERT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(Mode()->MediaPresent);
  EXPECT_TRUE(mDevice->Link1000Mbps && !mDevice->FullDuplex);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0105);
}

// The check of a link seen up fails: reported, the link no longer counts as up (MediaPresent FALSE), and
// the next GetStatus reads it whole and finds it up again.
TEST_F(TarnSnpControl, AFailedCheckOfALinkSeenUpIsReportedAndTheLinkReadAgain) {
  ASSERT_TRUE(Mode()->MediaPresent);
  mAdapter.FailControl({model::UsbFaultKind::Stall}, {0xC0, 0x02, 0x03, 17});
  EFI_STATUS status = EFI_SUCCESS;
  for (unsigned i = 0; i < USB_NIC_LINK_WATCH_CALLS && status == EFI_SUCCESS; i++) status = GetStatus();
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_FALSE(Mode()->MediaPresent);
  const size_t traffic = mAdapter.VendorLog().size();
  EXPECT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.VendorLog().size(), traffic + 4) << "three PHY reads and the medium mode";
  EXPECT_TRUE(Mode()->MediaPresent);
}

TEST_F(TarnSnpControl, AFailingLinkReadIsReportedAndTheNextCallReadsAgain) {
  mAdapter.Chip().Phy().SetLink(true, AdapterPhy::Speed::Mbps1000, true);
  ASSERT_EQ(Reset(), EFI_SUCCESS);  // the link not yet seen (Initialize saw it)
  mAdapter.FailControl({model::UsbFaultKind::Timeout});
  UINT32 interrupts = 0xFFFFFFFF;
  EXPECT_EQ(GetStatus(&interrupts), EFI_DEVICE_ERROR);
  EXPECT_EQ(interrupts, 0u);
  EXPECT_FALSE(mDevice->LinkUp || mDevice->AutoNegComplete);
  // The medium-mode write at link-up fails: reported, and the link is not yet seen, so the next call
  // reads it again and programs the medium mode.
  mAdapter.FailControl({model::UsbFaultKind::Stall}, {0x40, 0x01, 0x22, -1});
  EXPECT_EQ(GetStatus(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(mDevice->LinkUp && mDevice->AutoNegComplete);
  EXPECT_NE(mAdapter.Chip().MediumMode(), 0x0137);
  EXPECT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(mDevice->LinkUp && mDevice->AutoNegComplete);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0137);
}

// The third PHY read (speed and duplex) fails after the link and the negotiation read as up: the link is
// not taken as up on stale speed flags; the next call reads all three again and programs the medium mode
// for the speed the partner negotiated.
TEST_F(TarnSnpControl, GetStatusAfterAFailedThirdPhyReadReadsTheLinkAgain) {
  mAdapter.Chip().Phy().SetLink(true, AdapterPhy::Speed::Mbps100, false);
  ASSERT_EQ(Reset(), EFI_SUCCESS);  // the link not yet seen (Initialize saw it)
  mAdapter.FailControl({model::UsbFaultKind::Stall}, {0xC0, 0x02, 0x03, 17}, 1);
  EXPECT_EQ(GetStatus(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(mDevice->LinkUp || mDevice->AutoNegComplete);
  const size_t traffic = mAdapter.VendorLog().size();
  EXPECT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.VendorLog().size(), traffic + 4) << "three PHY reads and the medium mode";
  EXPECT_TRUE(mDevice->LinkUp && mDevice->AutoNegComplete && mDevice->Link100Mbps && !mDevice->FullDuplex);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0304);
}

// Reset restarts the negotiation: the link counts as not yet seen, and a partner that now negotiates
// another speed gets its medium mode (no reconnect needed).
TEST_F(TarnSnpControl, AfterAResetTheLinkIsReadAgainAndTheMediumModeFollowsTheNewSpeed) {
  SeeLinkUp();
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0137);
  AdapterPhy::LinkPartner partner;
  partner.LinkSpeed = AdapterPhy::Speed::Mbps100;
  partner.NegotiationNs = 1000ull * 1000 * 1000;
  mAdapter.Chip().Phy().SetPartner(partner);
  ASSERT_EQ(Reset(), EFI_SUCCESS);
  EXPECT_FALSE(mDevice->LinkUp || mDevice->AutoNegComplete);
  for (int i = 0; i < 30 && !(mDevice->LinkUp && mDevice->AutoNegComplete); i++) {
    ASSERT_EQ(GetStatus(), EFI_SUCCESS);
    Vp().AdvanceClock(100ull * 1000 * 1000);
  }
  EXPECT_TRUE(mDevice->Link100Mbps && mDevice->FullDuplex);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0336);
}

}  // namespace
}  // namespace tarn
