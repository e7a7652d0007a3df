// Fault sweep over a whole interactive update: each chosen I2C transfer of a good update fails once
// (on a fresh platform each time). A failed status read is only one attempt of its readiness poll, so
// the update still succeeds; any other failed transfer ends the update in its step, with the fail
// screen, the transfer's status, nothing sent afterwards (no exit command), no memory held, and the
// CMOS request byte untouched unless the failure came in the final step.
//
// Every transfer site is covered (each command's poll, frame and counted-read halves), at its first
// and last occurrence, plus every 128th data frame and its poll.
#include <algorithm>
#include <cstdio>
#include <map>

#include "EcTest.h"

namespace updater_test {
namespace {

struct UpdateRun {
  EFI_STATUS Status;
  std::vector<vp::I2cRecord> Transfers;
  Bytes Executed;
  Bytes Flash;
  uint8_t RequestAfter;
  std::vector<std::string> Texts;
  std::vector<uint64_t> Stalls;
  size_t LiveBlocks;
  bool PlatformFailures;
};

// One interactive update on a fresh platform whose FailAt-th transfer (1-based; 0: none) fails.
UpdateRun RunUpdate(uint64_t FailAt) {
  UpdateRun R = {};
  const bool FailuresBefore = ::testing::Test::HasFailure();
  vp::Platform P;
  model::I2cBus Bus;
  model::EmbeddedController Ec(&P.Clock());
  Bus.Attach(0x20, &Ec);
  vp::I2cHandle &Handle = P.AddI2cHandle(&Bus, "ec");
  P.Cmos().Set(1, 0x0C, 0x55);
  if (P.StartModule().Status != EFI_SUCCESS) {
    ADD_FAILURE() << "load failed";
    return R;
  }
  auto *Protocol = static_cast<EC_FIRMWARE_UPDATE_PROTOCOL *>(
      P.Handles().Interface(P.Handles().HandlesWith(gEcFirmwareUpdateProtocolGuid).at(0), gEcFirmwareUpdateProtocolGuid));
  P.ConOut().ClearCalls();
  if (FailAt != 0) {
    P.Faults().FailNth("I2cTransfer", P.Faults().Count("I2cTransfer") + FailAt, EFI_DEVICE_ERROR);
  }
  R.Status = Protocol->UpdateEcFirmware(Protocol);
  R.Transfers = Handle.Transfers();
  R.Executed = Ec.Executed();
  R.Flash.assign(Ec.Flash().begin(), Ec.Flash().end());
  R.RequestAfter = P.Cmos().Get(1, 0x0C);
  for (const auto &C : P.ConOut().Calls()) {
    if (C.Member == "OutputString") R.Texts.push_back(C.Narrow());
  }
  R.Stalls = P.Clock().StallsUs();
  R.LiveBlocks = P.Memory().Live().size();
  R.PlatformFailures = ::testing::Test::HasFailure() && !FailuresBefore;
  return R;
}

// The site of a transfer: which command it belongs to and which part of it it is.
std::string SiteOf(const std::vector<vp::I2cRecord> &T, size_t i) {
  char Name[32];
  if (IsStatusPoll(T[i])) {
    size_t Next = i;
    while (Next < T.size() && IsStatusPoll(T[Next])) Next++;
    std::snprintf(Name, sizeof(Name), "poll before 0x%02X", Next < T.size() ? T[Next].Write[0] : 0);
  } else if (T[i].ReadFlag == 1) {
    std::snprintf(Name, sizeof(Name), "0x%02X %s", T[i].Write[0], T[i].ReadRequested == 1 ? "count" : "data");
  } else {
    std::snprintf(Name, sizeof(Name), "0x%02X frame", T[i].Write[0]);
  }
  return Name;
}

using EcSweep = EcUpdaterTest;

TEST_F(EcSweep, EachTransferOfAnUpdateFailingOnce) {
  const UpdateRun Clean = RunUpdate(0);
  ASSERT_EQ(Clean.Status, EFI_SUCCESS);
  ASSERT_EQ(Clean.Flash, mImage->Bytes());
  const auto &T = Clean.Transfers;

  std::map<std::string, std::pair<size_t, size_t>> Sites;  // first and last index
  std::vector<size_t> Points;
  for (size_t i = 0; i < T.size(); i++) {
    auto It = Sites.insert({SiteOf(T, i), std::make_pair(i, i)}).first;
    It->second.second = i;
    const bool DataFrame = T[i].ReadFlag == 0 && T[i].Write[0] == 0xB0;
    if (DataFrame && ((i - It->second.first) / 2) % 128 == 0) {
      Points.push_back(i);
      Points.push_back(i - 1);
    }
  }
  for (const auto &[Site, Range] : Sites) {
    Points.push_back(Range.first);
    Points.push_back(Range.second);
  }
  std::sort(Points.begin(), Points.end());
  Points.erase(std::unique(Points.begin(), Points.end()), Points.end());
  EXPECT_EQ(Sites.size(), 15u) << "the probe's poll and both counted-read halves, each command's poll and frame";

  for (size_t Index : Points) {
    const std::string Site = SiteOf(T, Index);
    SCOPED_TRACE(::testing::Message() << "transfer " << Index + 1 << " of " << T.size() << " (" << Site << ") fails");
    const UpdateRun R = RunUpdate(Index + 1);
    ASSERT_FALSE(R.PlatformFailures);
    EXPECT_EQ(R.LiveBlocks, 1u) << "only the protocol table stays allocated";
    if (IsStatusPoll(T[Index])) {
      EXPECT_EQ(R.Status, EFI_SUCCESS);
      EXPECT_EQ(R.Flash, mImage->Bytes());
      EXPECT_EQ(R.Executed, Clean.Executed);
      EXPECT_EQ(R.Transfers.size(), T.size() + 1) << "one more status read";
      EXPECT_EQ(R.RequestAfter, 0x00);
      continue;
    }
    EXPECT_EQ(R.Status, EFI_DEVICE_ERROR);
    EXPECT_EQ(R.Transfers.size(), Index + 1) << "nothing is sent after the failed transfer";
    EXPECT_EQ(std::count(R.Executed.begin(), R.Executed.end(), 0x21) +
                  std::count(R.Executed.begin(), R.Executed.end(), 0x22),
              0);
    const bool FinalStep = T[Index].Write[0] == 0x22;
    EXPECT_EQ(R.RequestAfter, FinalStep ? 0x00 : 0x55);
    ASSERT_GE(R.Texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(R.Texts.end() - 3, R.Texts.end()),
              (std::vector<std::string>{kBlank, kExpected.FailText, kBlank}));
    EXPECT_EQ(R.Stalls.back(), 5000000u);
  }
}

}  // namespace
}  // namespace updater_test
