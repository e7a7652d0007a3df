// Every control transfer of Initialize, Reset, Shutdown and ReceiveFilters failing once, each on a fresh
// platform: the member's status and the state it leaves, the caller's filter setting kept, the TPL
// restored, and nothing leaked once the adapter is disconnected. Also the TPL every member runs its
// adapter accesses at.
#include <functional>
#include <memory>
#include <string>

#include "TarnFixture.h"
#include "vp/CallLog.h"
#include "vp/Events.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

struct SnpWorld {
  model::TestAdapter Adapter;
  vp::UsbIoDevice *Usb = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  PoolLevel Idle{};
  EFI_STATUS Result = EFI_NOT_STARTED;
  std::function<void(uint64_t)> Advance;  // moves the platform's clock on (nanoseconds)
};

enum class Before { Started, Initialized };

// Sweeps every control transfer of Member, called in the given state, each failing once with Status.
// Check sees the world, the setup packet of the failed transfer and the member's result.
void Sweep(Before In, const std::function<EFI_STATUS(EFI_SIMPLE_NETWORK_PROTOCOL *)> &Member, EFI_STATUS Status,
           const std::function<void(SnpWorld &, const EFI_USB_DEVICE_REQUEST &)> &Check, size_t ExpectedPoints) {
  std::unique_ptr<SnpWorld> w;
  vp::SweepOptions options;
  options.Services = {"UsbControlTransfer"};
  options.StatusFor = [&](const std::string &) { return Status; };
  const auto points = vp::SweepFaults(
      [&](vp::Platform &P) {
        w = std::make_unique<SnpWorld>();
        LoadDriver(P);
        w->Adapter.Chip().AttachClock(&P.ModelClock());
        // A partner that negotiates in 100 ms keeps Initialize's wait for the link short.
        model::AdapterPhy::LinkPartner partner;
        partner.NegotiationNs = 100ull * 1000 * 1000;
        w->Adapter.Chip().Phy().SetPartner(partner);
        w->Idle = Pool(P);
        w->Advance = [&P](uint64_t Ns) { P.AdvanceClock(Ns); };
        w->Usb = &P.AddUsbDevice(w->Adapter, {});
        ASSERT_EQ(P.ConnectController(w->Usb->Handle()), EFI_SUCCESS);
        w->Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(
            P.Handles().Interface(Children(P).at(0), gEfiSimpleNetworkProtocolGuid));
        ASSERT_EQ(w->Snp->Start(w->Snp), EFI_SUCCESS);
        if (In == Before::Initialized) {
          ASSERT_EQ(w->Snp->Initialize(w->Snp, 0, 0), EFI_SUCCESS);
        }
        P.Faults().Mark();
        w->Result = Member(w->Snp);
      },
      [&](vp::Platform &P, const vp::FaultPoint &) {
        ASSERT_EQ(P.Faults().Fired().size(), 1u);
        EFI_USB_DEVICE_REQUEST failed = {};
        for (const auto &t : w->Usb->Transfers()) {
          if (t.Faulted) failed = t.Setup;
        }
        SCOPED_TRACE("failed request " + std::to_string(failed.Request) + " value " + std::to_string(failed.Value) +
                     " index " + std::to_string(failed.Index));
        Check(*w, failed);
        EXPECT_EQ(P.Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
        EXPECT_EQ(P.DisconnectController(w->Usb->Handle()), EFI_SUCCESS);
        EXPECT_EQ(Pool(P), w->Idle) << Describe(Pool(P)) << " live";
      },
      options);
  EXPECT_EQ(points.size(), ExpectedPoints);
}

// Initialize fails with the transfer of its reset that failed and stays Started. A transfer of the wait for
// the link that follows the reset (the PHY reads and the medium mode at link-up) failing ends the wait:
// the interface is Initialized with MediaPresent FALSE, nothing was sent after the failure, and GetStatus
// reads the link again.
TEST(TarnSnpFaults, InitializeFailsWithItsTransferAndStaysStarted) {
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_NO_RESPONSE}) {
    // Reset command, eight reset writes, medium-mode read and write, receive control, PHY restart; then
    // the link read at 0, 50 and 100 ms (three registers once up) and the medium mode.
    Sweep(
        Before::Started, [](auto *S) { return S->Initialize(S, 0, 0); }, status,
        [&](SnpWorld &W, const EFI_USB_DEVICE_REQUEST &) {
          const auto transfers = W.Usb->Transfers();
          size_t failed = 0, restart = transfers.size();
          for (size_t i = 0; i < transfers.size(); i++) {
            const EFI_USB_DEVICE_REQUEST &s = transfers[i].Setup;
            if (transfers[i].Faulted) failed = i;
            if (s.RequestType == 0x40 && s.Request == 0x02 && s.Index == 0) restart = i;
          }
          EXPECT_EQ(W.Snp->Mode->ReceiveFilterSetting, kUnicast);
          if (failed <= restart) {
            EXPECT_EQ(vp::StatusName(W.Result), vp::StatusName(status));
            EXPECT_EQ(W.Snp->Mode->State, EfiSimpleNetworkStarted);
            return;
          }
          EXPECT_EQ(vp::StatusName(W.Result), vp::StatusName(EFI_SUCCESS));
          EXPECT_EQ(W.Snp->Mode->State, EfiSimpleNetworkInitialized);
          EXPECT_FALSE(W.Snp->Mode->MediaPresent);
          EXPECT_EQ(failed + 1, transfers.size()) << "the wait went on after a failed transfer";
          UINT32 interrupts;
          W.Advance(100ull * 1000 * 1000);
          EXPECT_EQ(vp::StatusName(W.Snp->GetStatus(W.Snp, &interrupts, nullptr)), vp::StatusName(EFI_SUCCESS));
          EXPECT_TRUE(W.Snp->Mode->MediaPresent);
        },
        13 + 6);
  }
}

TEST(TarnSnpFaults, ResetFailsWithItsTransferAndStaysInitialized) {
  // Reset command, eight reset writes, medium-mode read and write (the chip's reset changed it), receive
  // control (forgotten at the reset), PHY restart.
  Sweep(
      Before::Initialized, [](auto *S) { return S->Reset(S, FALSE); }, EFI_NO_RESPONSE,
      [&](SnpWorld &W, const EFI_USB_DEVICE_REQUEST &) {
        EXPECT_EQ(vp::StatusName(W.Result), vp::StatusName(EFI_NO_RESPONSE));
        EXPECT_EQ(W.Snp->Mode->State, EfiSimpleNetworkInitialized);
      },
      13);
}

TEST(TarnSnpFaults, ShutdownStopsOnADeviceErrorStaysInitializedOnOthersAndKeepsTheFilters) {
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_NO_RESPONSE}) {
    // Reset command, eight reset writes, receive control with no filter, PHY restart.
    Sweep(
        Before::Initialized, [](auto *S) { return S->Shutdown(S); }, status,
        [&](SnpWorld &W, const EFI_USB_DEVICE_REQUEST &) {
          EXPECT_EQ(vp::StatusName(W.Result), vp::StatusName(status));
          EXPECT_EQ(W.Snp->Mode->State,
                    status == EFI_DEVICE_ERROR ? EfiSimpleNetworkStopped : EfiSimpleNetworkInitialized);
          EXPECT_EQ(W.Snp->Mode->ReceiveFilterSetting, kUnicast);
        },
        11);
  }
}

TEST(TarnSnpFaults, ReceiveFiltersReportsEveryFailedTransferAndKeepsTheNewSetting) {
  static EFI_MAC_ADDRESS groups[2] = {{{0x01, 0x00, 0x5E, 0, 0, 1}}, {{0x01, 0x00, 0x5E, 0, 0, 2}}};
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_NO_RESPONSE, EFI_INVALID_PARAMETER}) {
    // Medium-mode read, multicast hash, receive control.
    Sweep(
        Before::Initialized,
        [](auto *S) { return S->ReceiveFilters(S, kMulticast | kBroadcast, 0, FALSE, 2, groups); }, status,
        [&](SnpWorld &W, const EFI_USB_DEVICE_REQUEST &Failed) {
          // Whichever transfer failed, the failure comes back, though the later transfers succeeded; the
          // hash and the receive control are still written.
          EXPECT_EQ(vp::StatusName(W.Result), vp::StatusName(status));
          EXPECT_EQ(W.Adapter.Chip().RxControl(), Failed.Value == 0x0B ? 0x0280 : 0x0298);
          EXPECT_EQ(W.Adapter.Chip().MulticastArray() != (std::array<uint8_t, 8>{}), Failed.Value != 0x16);
          EXPECT_EQ(W.Snp->Mode->ReceiveFilterSetting, kUnicast | kMulticast | kBroadcast);
          EXPECT_EQ(W.Snp->Mode->MCastFilterCount, 2u);
          EXPECT_EQ(W.Snp->Mode->State, EfiSimpleNetworkInitialized);
        },
        3);
  }
}

// Every member raises to TPL_CALLBACK before its first adapter access, makes every access there, and
// goes back to the caller's TPL on every path, error paths included.
TEST_F(TarnSnpTest, EveryMemberMakesItsAdapterAccessesAtTplCallbackAndRestoresTheCallersTpl) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  EFI_MAC_ADDRESS group = {{0x01, 0x00, 0x5E, 0, 0, 1}}, mac;
  EFI_IP_ADDRESS ip = {{224, 0, 0, 1}};
  UINTN size = 0;
  UINT16 word;
  UINT32 interrupts;
  UINT8 frame[60] = {}, received[1514];
  VOID *sent;
  // The link is up on the wire, so that Transmit and Receive reach the bulk pipes.
  mAdapter.Chip().Phy().SetLink(true);
  const std::pair<const char *, std::function<EFI_STATUS()>> calls[] = {
      {"Start", [&] { return mSnp->Start(mSnp); }},
      {"Initialize", [&] { return mSnp->Initialize(mSnp, 0, 0); }},
      {"GetStatus", [&] { return mSnp->GetStatus(mSnp, &interrupts, nullptr); }},
      {"Transmit", [&] { return mSnp->Transmit(mSnp, 0, sizeof frame, frame, nullptr, nullptr, nullptr); }},
      {"GetStatus handing the buffer back", [&] { return mSnp->GetStatus(mSnp, nullptr, &sent); }},
      {"Receive", [&] {
         UINTN room = sizeof received;
         return mSnp->Receive(mSnp, nullptr, &room, received, nullptr, nullptr, nullptr);
       }},
      {"GetStatus with neither output", [&] { return mSnp->GetStatus(mSnp, nullptr, nullptr); }},
      {"ReceiveFilters", [&] { return mSnp->ReceiveFilters(mSnp, kMulticast, 0, FALSE, 1, &group); }},
      {"StationAddress", [&] { return mSnp->StationAddress(mSnp, TRUE, nullptr); }},
      {"Statistics", [&] { return mSnp->Statistics(mSnp, FALSE, &size, nullptr); }},
      {"MCastIpToMac", [&] { return mSnp->MCastIpToMac(mSnp, FALSE, &ip, &mac); }},
      {"NvData", [&] { return mSnp->NvData(mSnp, TRUE, 0, 2, &word); }},
      {"Reset", [&] { return mSnp->Reset(mSnp, FALSE); }},
      {"Shutdown", [&] { return mSnp->Shutdown(mSnp); }},
      {"Stop", [&] { return mSnp->Stop(mSnp); }},
      {"Start again", [&] { return mSnp->Start(mSnp); }},
      {"Initialize, failing", [&] { mAdapter.FailControl({model::UsbFaultKind::Stall}, {}, 3); return mSnp->Initialize(mSnp, 0, 0); }},
      {"Initialize", [&] { return mSnp->Initialize(mSnp, 0, 0); }},
      {"Shutdown, failing", [&] { mAdapter.FailControl({model::UsbFaultKind::Stall}, {}, 5); return mSnp->Shutdown(mSnp); }},
      {"Stop, refused", [&] { return mSnp->Stop(mSnp); }},
      {"Reset without an instance", [&] { return mSnp->Reset(nullptr, FALSE); }},
  };
  for (EFI_TPL caller : {static_cast<EFI_TPL>(TPL_APPLICATION), static_cast<EFI_TPL>(TPL_CALLBACK)}) {
    for (const auto &[what, call] : calls) {
      SCOPED_TRACE(std::string(what) + " from TPL " + std::to_string(caller));
      const EFI_TPL old = Vp().Events().RaiseTPL(caller);
      const size_t first = Vp().Calls().All().size();
      call();
      const auto &all = Vp().Calls().All();
      ASSERT_GT(all.size(), first);
      EXPECT_STREQ(all[first].Service, "RaiseTPL");
      EXPECT_STREQ(all.back().Service, "RestoreTPL");
      for (size_t i = first; i < all.size(); i++) {
        if (std::string(all[i].Service).rfind("Usb", 0) == 0) {
          EXPECT_EQ(all[i].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK)) << all[i].Service << " #" << i - first;
        }
      }
      EXPECT_EQ(Vp().Events().CurrentTpl(), caller);
      Vp().Events().RestoreTPL(old);
    }
    // Back to Stopped for the second round.
    if (Mode()->State == EfiSimpleNetworkInitialized) ASSERT_EQ(Shutdown(), EFI_SUCCESS);
    if (Mode()->State == EfiSimpleNetworkStarted) ASSERT_EQ(Stop(), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace tarn
