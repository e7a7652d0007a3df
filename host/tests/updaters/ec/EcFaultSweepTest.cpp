// Fault sweep over a whole interactive update (the platform's windowed sweep: the window starts once
// the updater is loaded; every I2C transfer call site fails at its first and last occurrence, and every
// 128th transfer besides). A failed status read is only one attempt of its readiness poll, so the
// update still succeeds; any other failed transfer ends the update in its step, with the fail screen,
// the transfer's status, nothing sent afterwards (no exit command; after failed flash commands only the
// refused erase of a flash mode that may be open), no memory held, and the CMOS
// request byte untouched unless the failure came in the final step.
#include <algorithm>
#include <set>

#include "EcTest.h"
#include "vp/CallLog.h"
#include "vp/Cmos.h"
#include "vp/Console.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/Memory.h"

namespace updater_test {
namespace {

using EcSweep = EcUpdaterTest;

TEST_F(EcSweep, EachTransferSiteOfAnUpdateFailingOnce) {
  struct State {
    std::unique_ptr<model::I2cBus> Bus;
    std::unique_ptr<model::EmbeddedController> Ec;
    vp::I2cHandle *Handle = nullptr;
    EFI_STATUS Status = EFI_NOT_STARTED;
  } S;
  const Bytes GoodRun = {0x5A, 0x10, 0x80, 0xA0};

  auto Flow = [&](vp::Platform &P) {
    S = State();
    S.Bus = std::make_unique<model::I2cBus>();
    S.Ec = std::make_unique<model::EmbeddedController>(&P.ModelClock());
    S.Bus->Attach(0x20, S.Ec.get());
    S.Handle = &P.AddI2cHandle(S.Bus.get(), "ec");
    P.Cmos().Set(1, 0x0C, 0x55);
    ASSERT_EQ(P.StartModule().Status, EFI_SUCCESS);
    auto *Protocol = static_cast<EC_FIRMWARE_UPDATE_PROTOCOL *>(P.Handles().Interface(
        P.Handles().HandlesWith(gEcFirmwareUpdateProtocolGuid).at(0), gEcFirmwareUpdateProtocolGuid));
    P.ConOut().ClearCalls();
    P.Faults().Mark();
    S.Status = Protocol->UpdateEcFirmware(Protocol);
  };

  std::set<std::string> SitesFailed;
  auto Check = [&](vp::Platform &P, const vp::FaultPoint &Point) {
    const auto T = S.Handle->Transfers();
    const auto Failed = std::find_if(T.begin(), T.end(), [](const vp::I2cRecord &R) { return R.Faulted; });
    ASSERT_NE(Failed, T.end());
    const size_t Index = static_cast<size_t>(Failed - T.begin());
    EXPECT_EQ(P.Memory().Live().size(), 1u) << "only the protocol table stays allocated";
    std::vector<std::string> Texts;
    for (const auto &C : P.ConOut().Calls()) {
      if (C.Member == "OutputString") Texts.push_back(C.Narrow());
    }
    if (IsStatusPoll(*Failed)) {
      EXPECT_EQ(S.Status, EFI_SUCCESS);
      EXPECT_TRUE(Bytes(S.Ec->Flash().begin(), S.Ec->Flash().end()) == mImage->Bytes());
      EXPECT_EQ(S.Ec->Exits(), Bytes{0x22});
      EXPECT_EQ(P.Cmos().Get(1, 0x0C), 0x00);
      ASSERT_FALSE(Texts.empty());
      EXPECT_EQ(Texts.back(), kWaitText);
      return;
    }
    EXPECT_EQ(S.Status, Point.Status);
    if (Failed->Write[0] == 0x5A && Failed->ReadFlag == 0) {
      // Refused flash commands: the erase is tried in a flash mode that may be open, and refused.
      ASSERT_EQ(T.size(), Index + 3);
      EXPECT_TRUE(IsStatusPoll(T[Index + 1]));
      EXPECT_EQ(T[Index + 2].Write[0], 0x80);
      EXPECT_TRUE(EFI_ERROR(T[Index + 2].Status));
    } else {
      EXPECT_EQ(T.size(), Index + 1) << "nothing is sent after the failed transfer";
    }
    const auto &Done = S.Ec->Executed();
    EXPECT_EQ(std::count(Done.begin(), Done.end(), 0x21) + std::count(Done.begin(), Done.end(), 0x22), 0);
    EXPECT_TRUE(std::equal(Done.begin(), Done.begin() + std::min(Done.size(), GoodRun.size()), GoodRun.begin()));
    EXPECT_EQ(P.Cmos().Get(1, 0x0C), Failed->Write[0] == 0x22 ? 0x00 : 0x55);
    ASSERT_GE(Texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(Texts.end() - 3, Texts.end()),
              (std::vector<std::string>{kBlank, kExpected.FailText, kBlank}));
    const auto Stalls = P.StallsUs();
    ASSERT_FALSE(Stalls.empty());
    EXPECT_EQ(Stalls.back(), 5000000u);
    SitesFailed.insert(std::to_string(Failed->Write[0]) + (Failed->ReadFlag ? " read" : " write"));
  };

  vp::SweepOptions Options;
  Options.Services = {"I2cTransfer"};
  Options.Stride = 128;
  Options.Isolate = false;
  const auto Points = vp::SweepFaults(Flow, Check, Options);
  EXPECT_GT(Points.size(), 32u);
  // The probe's two reads and every command's frame failed at least once.
  EXPECT_EQ(SitesFailed, (std::set<std::string>{"206 read", "90 write", "16 write", "128 write", "160 write",
                                                "176 write", "34 write"}));
}

}  // namespace
}  // namespace updater_test
