// Media detection as a network stack relies on it: Initialize leaves the link negotiated (waiting a
// bounded time for it) so that MediaPresent read right after it is the truth, and a consumer that detects
// media and restarts its address configuration when the medium comes back, as EDK2's network stack does,
// finds the link, misses no comeback and never waits for ever.
#include <vector>

#include "TarnFixture.h"

namespace tarn {
namespace {

using model::AdapterPhy;

class TarnMedia : public TarnSnpTest {
 protected:
  void Partner(bool Present, uint64_t NegotiationMs, AdapterPhy::Speed Speed = AdapterPhy::Speed::Mbps1000) {
    AdapterPhy::LinkPartner partner;
    partner.Present = Present;
    partner.NegotiationNs = NegotiationMs * kMs;
    partner.LinkSpeed = Speed;
    mAdapter.Chip().Phy().SetPartner(partner);
  }
  EFI_STATUS SendOne() {
    static UINT8 frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return mSnp->Transmit(mSnp, 0, sizeof frame, frame, nullptr, nullptr, nullptr);
  }
};

struct WaitCase {
  const char *What;
  bool Present;
  uint64_t NegotiationMs;
  bool SeenByInitialize;
};

// Initialize resets the chip (about 310 ms of pauses), restarts the negotiation and then reads the link
// every 50 ms for at most 3 s: a partner that answers within that is seen when Initialize returns, within
// one step of the negotiation's end; without one, Initialize still succeeds after the bound, MediaPresent
// FALSE, and GetStatus finds a link that comes later.
TEST_F(TarnMedia, InitializeWaitsABoundedTimeForTheNegotiatedLink) {
  const WaitCase cases[] = {
      {"partner negotiating in 1.5 s", true, 1500, true},
      {"partner negotiating in 2.9 s", true, 2900, true},
      {"no cable", false, 1500, false},
      {"partner slower than the bound (4 s)", true, 4000, false},
  };
  const uint64_t resetMs = 310, boundMs = USB_NIC_LINK_WAIT_STEPS * USB_NIC_LINK_WAIT_STEP_US / 1000,
                 stepMs = USB_NIC_LINK_WAIT_STEP_US / 1000;
  for (const WaitCase &c : cases) {
    SCOPED_TRACE(c.What);
    if (Mode()->State == EfiSimpleNetworkInitialized) ASSERT_EQ(Shutdown(), EFI_SUCCESS);
    if (Mode()->State == EfiSimpleNetworkStarted) ASSERT_EQ(Stop(), EFI_SUCCESS);
    Partner(c.Present, c.NegotiationMs);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_FALSE(Mode()->MediaPresent);
    mAdapter.ClearLog();
    const uint64_t start = Vp().NowNs();
    ASSERT_EQ(Initialize(), EFI_SUCCESS);
    const uint64_t tookMs = (Vp().NowNs() - start) / kMs;
    EXPECT_EQ(Mode()->State, EfiSimpleNetworkInitialized);
    EXPECT_EQ(Mode()->MediaPresent, c.SeenByInitialize);
    EXPECT_EQ(static_cast<bool>(mDevice->LinkUp && mDevice->AutoNegComplete), c.SeenByInitialize);
    if (c.SeenByInitialize) {
      EXPECT_GE(tookMs, resetMs + c.NegotiationMs);
      EXPECT_LE(tookMs, resetMs + c.NegotiationMs + stepMs + 20);
      EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0137) << "the medium mode follows the link";
      EXPECT_EQ(SendOne(), EFI_SUCCESS) << "the first frame goes out at once";
    } else {
      EXPECT_GE(tookMs, resetMs + boundMs);
      EXPECT_LE(tookMs, resetMs + boundMs + 100);
      EXPECT_LE(PhyReads(), static_cast<size_t>(USB_NIC_LINK_WAIT_STEPS + 1)) << "one read per step";
      EXPECT_EQ(SendOne(), EFI_NOT_READY);
    }
    if (c.Present && !c.SeenByInitialize) {
      Vp().AdvanceClock(c.NegotiationMs * kMs);
      EXPECT_EQ(GetStatus(), EFI_SUCCESS);
      EXPECT_TRUE(Mode()->MediaPresent) << "GetStatus finds the link that came later";
    }
  }
}

// A failing link read during the wait ends it (no hammering of a failing adapter): Initialize reports the
// interface initialized, with MediaPresent FALSE, and the next GetStatus reads the link again.
TEST_F(TarnMedia, AFailedLinkReadEndsTheWaitAndGetStatusReadsAgain) {
  Partner(true, 1000);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  mAdapter.FailControl({model::UsbFaultKind::Stall}, {0xC0, 0x02, 0x03, 17}, 3);
  mAdapter.ClearLog();
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_EQ(Mode()->State, EfiSimpleNetworkInitialized);
  EXPECT_FALSE(Mode()->MediaPresent);
  EXPECT_EQ(PhyReads(), 4u) << "the wait stopped at the failed read";
  Vp().AdvanceClock(1000 * kMs);
  EXPECT_EQ(GetStatus(), EFI_SUCCESS);
  EXPECT_TRUE(Mode()->MediaPresent);
}

// What a network stack does with the interface: it starts and initializes it when it binds, detects media
// before it asks for an address (re-initializing the interface when GetStatus reports none, as EDK2's
// network library does, because some drivers update MediaPresent only in Initialize), and polls the mode
// every 500 ms, restarting its address configuration when the medium goes from absent to present.
class StackLikeConsumer {
 public:
  explicit StackLikeConsumer(EFI_SIMPLE_NETWORK_PROTOCOL *Snp) : mSnp(Snp) {}

  EFI_STATUS Bind() {
    EFI_STATUS status = mSnp->Start(mSnp);
    if (!EFI_ERROR(status)) status = mSnp->Initialize(mSnp, 0, 0);
    mPresent = true;  // what the stack assumes until it has polled
    return status;
  }
  // Detects media as before an address request; returns whether the medium is there.
  bool DetectMedia() {
    UINT32 interrupts;
    if (EFI_ERROR(mSnp->GetStatus(mSnp, &interrupts, nullptr))) return false;
    if (mSnp->Mode->MediaPresent) return true;
    mReinitializations++;
    const UINT32 filters = mSnp->Mode->ReceiveFilterSetting;
    if (EFI_ERROR(mSnp->Shutdown(mSnp)) || EFI_ERROR(mSnp->Stop(mSnp)) || EFI_ERROR(mSnp->Start(mSnp)) ||
        EFI_ERROR(mSnp->Initialize(mSnp, 0, 0))) {
      return false;
    }
    const bool present = mSnp->Mode->MediaPresent;
    mSnp->ReceiveFilters(mSnp, filters, mSnp->Mode->ReceiveFilterMask ^ filters, TRUE, 0, nullptr);
    return present;
  }
  // The 500 ms poll: GetStatus refreshes the mode; absent to present restarts the configuration.
  void Poll() {
    UINT32 interrupts;
    mSnp->GetStatus(mSnp, &interrupts, nullptr);
    const bool present = mSnp->Mode->MediaPresent;
    if (!mPresent && present) mRestarts++;
    if (mPresent != present) mChanges.push_back(present);
    mPresent = present;
  }

  unsigned Reinitializations() const { return mReinitializations; }
  unsigned Restarts() const { return mRestarts; }
  const std::vector<bool> &Changes() const { return mChanges; }

 private:
  EFI_SIMPLE_NETWORK_PROTOCOL *mSnp;
  bool mPresent = true;
  unsigned mReinitializations = 0;
  unsigned mRestarts = 0;
  std::vector<bool> mChanges;
};

TEST_F(TarnMedia, AStackThatWaitsForMediaFindsTheLinkAndRestartsWhenItComesBack) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  StackLikeConsumer stack(mSnp);
  auto pollFor = [&](uint64_t Ms) {
    for (uint64_t t = 0; t < Ms; t += 500) {
      stack.Poll();
      Vp().AdvanceClock(500 * kMs);
    }
  };

  // Cable in: the medium is there as soon as the stack asks, without re-initializing, and its first
  // frame (a DHCP DISCOVER, say) leaves at once.
  ASSERT_EQ(stack.Bind(), EFI_SUCCESS);
  EXPECT_TRUE(stack.DetectMedia());
  EXPECT_EQ(stack.Reinitializations(), 0u);
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), 1u);
  EXPECT_EQ(SendOne(), EFI_SUCCESS);

  // Pulled for five seconds and plugged back: the poll sees the medium go and come back, one restart.
  Partner(false, 1500);
  pollFor(5000);
  EXPECT_EQ(stack.Changes(), (std::vector<bool>{false}));
  Partner(true, 1500, AdapterPhy::Speed::Mbps100);
  pollFor(3000);
  EXPECT_EQ(stack.Changes(), (std::vector<bool>{false, true}));
  EXPECT_EQ(stack.Restarts(), 1u);
  EXPECT_EQ(mAdapter.Chip().MediumMode(), 0x0336);
  EXPECT_EQ(SendOne(), EFI_SUCCESS);

  // Cable out when the stack asks for an address: media detection says so after the bounded wait (the
  // stack then waits for the poll), and a cable plugged in later restarts the configuration.
  Partner(false, 1500);
  pollFor(2500);
  EXPECT_EQ(stack.Changes(), (std::vector<bool>{false, true, false}));
  const uint64_t asked = Vp().NowNs();
  EXPECT_FALSE(stack.DetectMedia());
  EXPECT_EQ(stack.Reinitializations(), 1u);
  EXPECT_LT(Vp().NowNs() - asked, 5000 * kMs) << "detection ends";
  Partner(true, 1500);
  pollFor(2500);
  EXPECT_EQ(stack.Restarts(), 2u);
  EXPECT_TRUE(stack.DetectMedia());
  EXPECT_EQ(SendOne(), EFI_SUCCESS);
}

}  // namespace
}  // namespace tarn
