// The Simple Network control members on a bound adapter: the status of every member in every state,
// parameter checks in their order, and the state each call leaves.
#include <functional>
#include <string>

#include "TarnFixture.h"
#include "vp/Events.h"
#include "vp/HandleDatabase.h"

namespace tarn {
namespace {

using State = EFI_SIMPLE_NETWORK_STATE;
// Short aliases for the three protocol states, so the tables below fit on one line per row.
constexpr State kStopped = EfiSimpleNetworkStopped, kStarted = EfiSimpleNetworkStarted,
                kInitialized = EfiSimpleNetworkInitialized;

// Any value other than Stopped or Started is named "Initialized"; the name is used only in trace
// and failure messages.
const char *Name(UINT32 S) { return S == kStopped ? "Stopped" : S == kStarted ? "Started" : "Initialized"; }

class TarnSnpState : public TarnSnpTest {
 protected:
  // Moves the interface to S through the members themselves.
  void Enter(State S) {
    // Each pass takes one step along Stopped, Started, Initialized, so Initialized to Stopped goes
    // Shutdown then Stop, and Stopped to Initialized goes Start then Initialize.
    while (Mode()->State != S) {
      EFI_STATUS status;
      switch (Mode()->State) {
        case kStopped: status = Start(); break;
        // From Started, Stop is chosen only when Stopped is the target; any other target needs
        // Initialize.
        case kStarted: status = S == kStopped ? Stop() : Initialize(); break;
        // Only Initialized reaches here, and it is never the target at this point, because the
        // loop would already have ended.
        default: status = Shutdown(); break;
      }
      // ASSERT returns from Enter on failure; without that, a refused step would leave the state
      // unchanged and the loop would spin forever.
      ASSERT_EQ(vp::StatusName(status), vp::StatusName(EFI_SUCCESS)) << "on the way to " << Name(S);
    }
  }
};

// One row per protocol member: a call with valid arguments and the status expected while Stopped,
// Started and Initialized.
struct Member {
  const char *Name;
  // The table and This are passed apart so the same member can be reached through mSnp while This
  // is null or a copy without a mode.
  std::function<EFI_STATUS(EFI_SIMPLE_NETWORK_PROTOCOL *, EFI_SIMPLE_NETWORK_PROTOCOL *)> Call;  // (table, This), valid parameters
  EFI_STATUS InStopped, InStarted, InInitialized;
};

// File-scope buffers let the capture-free lambdas in kMembers pass valid pointers.
EFI_MAC_ADDRESS gMac;
EFI_IP_ADDRESS gGroupIp = {{239, 255, 255, 250}};
// NvData is expected to give EFI_UNSUPPORTED in every state, so this word is only a valid two-byte
// buffer.
UINT16 gNvWord = 0x1234;

// Every member but Start, Stop and NvData answers EFI_NOT_STARTED while Stopped. Those needing the
// adapter answer EFI_DEVICE_ERROR while Started, and Initialize and Stop answer EFI_NOT_STARTED
// while Initialized.
const Member kMembers[] = {
    {"Start", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->Start(S); }, EFI_SUCCESS, EFI_ALREADY_STARTED,
     EFI_ALREADY_STARTED},
    {"Stop", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->Stop(S); }, EFI_NOT_STARTED, EFI_SUCCESS,
     EFI_NOT_STARTED},
    {"Initialize", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->Initialize(S, 0, 0); }, EFI_NOT_STARTED,
     EFI_SUCCESS, EFI_NOT_STARTED},
    {"Reset", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->Reset(S, TRUE); }, EFI_NOT_STARTED, EFI_NOT_STARTED,
     EFI_SUCCESS},
    {"Shutdown", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->Shutdown(S); }, EFI_NOT_STARTED, EFI_NOT_STARTED,
     EFI_SUCCESS},
    {"ReceiveFilters",
     [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) {
       // Only broadcast is enabled and no list is given, so a count of 0 with a null list is a
       // valid call.
       return T->ReceiveFilters(S, EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE, 0, nullptr);
     },
     EFI_NOT_STARTED, EFI_DEVICE_ERROR, EFI_SUCCESS},
    {"StationAddress", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->StationAddress(S, TRUE, nullptr); },
     EFI_NOT_STARTED, EFI_DEVICE_ERROR, EFI_SUCCESS},
    {"Statistics",
     [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) {
       // The size covers one full table, so the EFI_UNSUPPORTED expected while Initialized does
       // not come from a short buffer.
       UINTN size = sizeof(EFI_NETWORK_STATISTICS);
       EFI_NETWORK_STATISTICS table;
       return T->Statistics(S, FALSE, &size, &table);
     },
     EFI_NOT_STARTED, EFI_DEVICE_ERROR, EFI_UNSUPPORTED},
    {"MCastIpToMac", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->MCastIpToMac(S, FALSE, &gGroupIp, &gMac); },
     EFI_NOT_STARTED, EFI_DEVICE_ERROR, EFI_SUCCESS},
    {"NvData", [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) { return T->NvData(S, FALSE, 0, 2, &gNvWord); }, EFI_UNSUPPORTED,
     EFI_UNSUPPORTED, EFI_UNSUPPORTED},
    {"GetStatus",
     [](EFI_SIMPLE_NETWORK_PROTOCOL *T, EFI_SIMPLE_NETWORK_PROTOCOL *S) {
       // All bits are set, so a status that is not written would stand out.
       UINT32 interrupts = 0xFFFFFFFF;
       return T->GetStatus(S, &interrupts, nullptr);
     },
     EFI_NOT_STARTED, EFI_DEVICE_ERROR, EFI_SUCCESS},
};

TEST_F(TarnSnpState, EveryMemberInEveryStateAndWithoutAnInstance) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  for (const Member &m : kMembers) {
    for (State s : {kStopped, kStarted, kInitialized}) {
      SCOPED_TRACE(std::string(m.Name) + " while " + Name(s));
      // Enter works from whatever state the previous member left, which may have been changed by a
      // successful call.
      Enter(s);
      const EFI_STATUS expected = s == kStopped ? m.InStopped : s == kStarted ? m.InStarted : m.InInitialized;
      // The vendor log length before the call shows whether a refused call sent anything to the
      // adapter.
      const size_t traffic = mAdapter.VendorLog().size();
      const EFI_STATUS status = m.Call(mSnp, mSnp);
      EXPECT_EQ(vp::StatusName(status), vp::StatusName(expected));
      // Only refused calls are held to the old state; a successful Start, Stop, Initialize or
      // Shutdown moves it.
      if (EFI_ERROR(status)) {
        EXPECT_EQ(Mode()->State, s) << "a refused call changed the state";
        EXPECT_EQ(mAdapter.VendorLog().size(), traffic) << "a refused call reached the adapter";
      }
      // Refused or not, each call must leave the TPL at the test's TPL_APPLICATION.
      EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
    }
    // No instance, or one without its mode: refused before anything else.
    SCOPED_TRACE(m.Name);
    // Both checks run in whatever state the last inner pass left, and are refused whatever that
    // state is.
    EXPECT_EQ(vp::StatusName(m.Call(mSnp, nullptr)), vp::StatusName(EFI_INVALID_PARAMETER));
    // The copy keeps every function pointer of the real table, so only the null Mode can cause the
    // refusal.
    EFI_SIMPLE_NETWORK_PROTOCOL modeless = *mSnp;
    modeless.Mode = nullptr;
    EXPECT_EQ(vp::StatusName(m.Call(mSnp, &modeless)), vp::StatusName(EFI_INVALID_PARAMETER));
  }
  // The states the successful calls lead to.
  struct Move {
    State From;
    const char *Member;
    State To;
  };
  // Reset leaves the interface Initialized, and Shutdown leads back to Started, not Stopped.
  const Move moves[] = {{kStopped, "Start", kStarted},       {kStarted, "Stop", kStopped},
                        {kStarted, "Initialize", kInitialized}, {kInitialized, "Reset", kInitialized},
                        {kInitialized, "Shutdown", kStarted}};
  for (const Move &mv : moves) {
    SCOPED_TRACE(mv.Member);
    Enter(mv.From);
    // Members are matched by name, so a move naming a member not in kMembers would call nothing
    // and only the state check would catch it.
    for (const Member &m : kMembers) {
      if (std::string(m.Name) == mv.Member) {
        ASSERT_EQ(m.Call(mSnp, mSnp), EFI_SUCCESS);
      }
    }
    EXPECT_EQ(Mode()->State, mv.To);
  }
}

TEST_F(TarnSnpState, GetStatusWithoutAnInstanceStillClearsTheInterruptStatus) {
  UINT32 interrupts = 0xFFFFFFFF;
  // Even with a null This, GetStatus writes 0 to the interrupt status before refusing.
  EXPECT_EQ(mSnp->GetStatus(nullptr, &interrupts, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(interrupts, 0u);
}

TEST_F(TarnSnpState, ParameterChecksComeInTheirOrder) {
  EFI_MAC_ADDRESS mac;
  EFI_IP_ADDRESS group = {{224, 0, 0, 251}}, unicast = {{192, 168, 0, 1}};
  UINTN size;
  struct Case {
    const char *What;
    State In;
    std::function<EFI_STATUS(EFI_SIMPLE_NETWORK_PROTOCOL *)> Call;
    EFI_STATUS Status;
  };
  // The order of checks follows from the cases. Initialize(1, 1) while Stopped gives
  // EFI_NOT_STARTED, so the state comes first. StationAddress(FALSE, NULL) is refused even while
  // Stopped, so that argument check comes before the state. MCastIpToMac with IPv6 and a null IP
  // gives EFI_INVALID_PARAMETER, not EFI_UNSUPPORTED.
  const Case cases[] = {
      {"Initialize with extra receive space", kStarted, [](auto *S) { return S->Initialize(S, 1, 0); },
       EFI_UNSUPPORTED},
      {"Initialize with extra transmit space", kStarted, [](auto *S) { return S->Initialize(S, 0, 64); },
       EFI_UNSUPPORTED},
      {"Initialize with extra space while Stopped: the state first", kStopped,
       [](auto *S) { return S->Initialize(S, 1, 1); }, EFI_NOT_STARTED},
      {"StationAddress with neither reset nor address, while Stopped: before the state", kStopped,
       [](auto *S) { return S->StationAddress(S, FALSE, nullptr); }, EFI_INVALID_PARAMETER},
      {"StationAddress with neither reset nor address, while Started", kStarted,
       [](auto *S) { return S->StationAddress(S, FALSE, nullptr); }, EFI_INVALID_PARAMETER},
      {"MCastIpToMac without IP", kInitialized, [&](auto *S) { return S->MCastIpToMac(S, FALSE, nullptr, &mac); },
       EFI_INVALID_PARAMETER},
      {"MCastIpToMac without MAC", kInitialized, [&](auto *S) { return S->MCastIpToMac(S, FALSE, &group, nullptr); },
       EFI_INVALID_PARAMETER},
      {"MCastIpToMac IPv6 without IP: the NULL first", kInitialized,
       [&](auto *S) { return S->MCastIpToMac(S, TRUE, nullptr, &mac); }, EFI_INVALID_PARAMETER},
      {"MCastIpToMac IPv6", kInitialized, [&](auto *S) { return S->MCastIpToMac(S, TRUE, &unicast, &mac); },
       EFI_UNSUPPORTED},
      {"MCastIpToMac 192.168.0.1", kInitialized, [&](auto *S) { return S->MCastIpToMac(S, FALSE, &unicast, &mac); },
       EFI_INVALID_PARAMETER},
      {"MCastIpToMac without IP while Started: the state first", kStarted,
       [&](auto *S) { return S->MCastIpToMac(S, FALSE, nullptr, &mac); }, EFI_DEVICE_ERROR},
      {"Statistics with size 0", kInitialized,
       [&](auto *S) { size = 0; return S->Statistics(S, TRUE, &size, nullptr); }, EFI_BUFFER_TOO_SMALL},
      {"Statistics without a size", kInitialized, [](auto *S) { return S->Statistics(S, TRUE, nullptr, nullptr); },
       EFI_UNSUPPORTED},
      {"Statistics with size 0 while Started", kStarted,
       [&](auto *S) { size = 0; return S->Statistics(S, TRUE, &size, nullptr); }, EFI_DEVICE_ERROR},
      {"GetStatus with neither output", kInitialized, [](auto *S) { return S->GetStatus(S, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"GetStatus with neither output while Stopped", kStopped,
       [](auto *S) { return S->GetStatus(S, nullptr, nullptr); }, EFI_NOT_STARTED},
      {"ReceiveFilters with a bit outside the mask", kInitialized,
       [](auto *S) { return S->ReceiveFilters(S, 0x20, 0, FALSE, 0, nullptr); }, EFI_INVALID_PARAMETER},
      {"ReceiveFilters disabling a bit outside the mask", kInitialized,
       [](auto *S) { return S->ReceiveFilters(S, 0, 0x100, TRUE, 0, nullptr); }, EFI_INVALID_PARAMETER},
      {"ReceiveFilters with a bit outside the mask while Started", kStarted,
       [](auto *S) { return S->ReceiveFilters(S, 0x20, 0, FALSE, 0, nullptr); }, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Enter(c.In);
    EXPECT_EQ(vp::StatusName(c.Call(mSnp)), vp::StatusName(c.Status));
    // No case may move the state, refused or not.
    EXPECT_EQ(Mode()->State, c.In);
  }
  // size is set to 0 before each size-0 case, so this checks only the last one, the Started call
  // refused with EFI_DEVICE_ERROR.
  EXPECT_EQ(size, 0u) << "Statistics changed the size it refused";
}

TEST_F(TarnSnpState, StartRebuildsTheModeAndReadsTheStationAddressAgain) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  const auto permanent = model::AdapterChip::kDefaultStationAddress;
  // Leave traces in the mode that Start must clear.
  Mode()->MCastFilterCount = 3;
  Mode()->MCastFilter[1].Addr[0] = 0x01;
  Mode()->CurrentAddress.Addr[0] = 0x0A;
  Mode()->PermanentAddress.Addr[10] = 0x55;
  Mode()->MediaPresent = TRUE;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Zero-initialized, so every field not set below, the multicast count and list among them, must
  // come back zero from Start.
  EFI_SIMPLE_NETWORK_MODE expected = {};
  expected.State = kStarted;
  expected.HwAddressSize = 6;
  expected.MediaHeaderSize = 14;
  expected.MaxPacketSize = 1500;
  expected.NvRamSize = 512;
  expected.NvRamAccessSize = 2;
  // 0x1F covers the five receive filter bits: unicast, multicast, broadcast, promiscuous and
  // promiscuous multicast.
  expected.ReceiveFilterMask = 0x1F;
  expected.ReceiveFilterSetting = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
  expected.MaxMCastFilterCount = 8;
  std::memcpy(expected.PermanentAddress.Addr, permanent.data(), 6);
  std::memcpy(expected.CurrentAddress.Addr, permanent.data(), 6);
  std::memset(expected.BroadcastAddress.Addr, 0xFF, 6);
  expected.IfType = 1;
  expected.MacAddressChangeable = TRUE;
  expected.MediaPresentSupported = TRUE;
  expected.MediaPresent = FALSE;  // no link seen yet
  EXPECT_EQ(std::memcmp(Mode(), &expected, sizeof expected), 0) << "the mode after Start differs";

  // A failed address read still starts the interface, and the error comes back.
  ASSERT_EQ(Stop(), EFI_SUCCESS);
  // A stalled control transfer makes the address read fail, yet Start still leaves the interface
  // Started with the unicast-only default.
  mAdapter.FailControl({model::UsbFaultKind::Stall});
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Mode()->State, kStarted);
  EXPECT_EQ(Mode()->ReceiveFilterSetting, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST);
}

TEST_F(TarnSnpState, ShutdownKeepsTheCallersFilterSettingAndTheNextInitializeProgramsIt) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  BringUp();
  EFI_MAC_ADDRESS group = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}};
  const UINT32 setting = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                         EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  ASSERT_EQ(mSnp->ReceiveFilters(mSnp, setting, 0, FALSE, 1, &group), EFI_SUCCESS);
  // 0x0298 is the receive control for these three filters; 0x0280 below is the value with no
  // filter.
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0298);

  ASSERT_EQ(Shutdown(), EFI_SUCCESS);
  EXPECT_EQ(Mode()->State, kStarted);
  EXPECT_EQ(Mode()->ReceiveFilterSetting, setting);
  EXPECT_EQ(Mode()->MCastFilterCount, 1u);
  // Shutdown writes the no-filter value to the chip but keeps the caller's setting and group list
  // in the mode.
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0280) << "a shut-down adapter receives with no filter";

  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0298);
  // The one group kept in the mode is hashed back into the chip, setting one bit of the eight-byte
  // array.
  EXPECT_EQ(mAdapter.Chip().MulticastArray(), (std::array<uint8_t, 8>{0, 0, 0, 0x80, 0, 0, 0, 0}));

  // The default setting of a new start (unicast only) is programmed after every reset of the chip,
  // even when the driver wrote the same value before the reset.
  ASSERT_EQ(Shutdown(), EFI_SUCCESS);
  ASSERT_EQ(Stop(), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0280);
  // Reset resets the chip, then writes the unicast-only value again, although the same value was
  // already there before.
  ASSERT_EQ(Reset(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0280) << "the chip was left with its power-on receive control";
  ASSERT_EQ(Shutdown(), EFI_SUCCESS);
  // After a further Shutdown, which writes the no-filter value, Initialize writes the unicast-only
  // setting once more.
  ASSERT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_EQ(mAdapter.Chip().RxControl(), 0x0280);
}

}  // namespace
}  // namespace tarn
