// The status box of the updater linked into this executable: what each screen operation asks of the
// console, and what a person then sees in rows 48 to 52, columns 35 to 63.
#include <functional>

#include "UpdaterTest.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/Faults.h"

namespace updater_test {
namespace {

using Rows = std::vector<std::pair<uint8_t, std::string>>;

class ScreenTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    LoadUpdater();
  }
};
using UPDATER_SUITE(Screen) = ScreenTest;

std::vector<Draw> DrawRows(const Rows &RowList, unsigned FirstRow, unsigned Column = kBoxColumn, unsigned Top = kBoxTop) {
  std::vector<Draw> Draws;
  for (size_t i = 0; i < RowList.size(); i++) {
    Draws.push_back(Draw{Column, Top + (FirstRow - kBoxTop) + static_cast<unsigned>(i), RowList[i].first,
                         RowList[i].second});
  }
  return Draws;
}

// A whole update as the user follows it: every operation draws exactly its rows in ascending order
// (and nothing else), and the box on the screen reads as expected after each one. Only the fail
// screen pauses.
TEST_F(UPDATER_SUITE(Screen), EachScreenDrawsItsRowsAndTheBoxShowsIt) {
  const std::string Title = kExpected.Title;
  const Rows StartBox = {{kAttrBlank, kBlank},
                         {kAttrNormal, Title},
                         {kAttrBlank, kBlank},
                         {kAttrNormal, kExpected.StartText},
                         {kAttrBlank, kBlank}};
  auto BoxWith = [&](uint8_t Attr, const std::string &Message) {
    Rows Box = StartBox;
    Box[3] = {Attr, Message};
    return Box;
  };

  struct Step {
    const char *Name;
    std::function<void()> Operation;
    std::vector<Draw> Draws;
    Rows Shown;
    std::vector<uint64_t> StallsUs;
  };
  std::vector<Step> Steps = {
      {"ShowUpdateStart", [] { ShowUpdateStart(); }, DrawRows(StartBox, 48), StartBox, {}},
      {"ShowProgress(0)", [] { ShowProgress(0); }, {{kBoxColumn, 51, kAttrNormal, ProgressText(0)}},
       BoxWith(kAttrNormal, "         ..........          "), {}},
      {"ShowProgress(10)", [] { ShowProgress(10); }, {{kBoxColumn, 51, kAttrNormal, ProgressText(10)}},
       BoxWith(kAttrNormal, "         oooooooooo          "), {}},
      {"ShowProgress(11)", [] { ShowProgress(11); }, {},
       BoxWith(kAttrNormal, "         oooooooooo          "), {}},
      {"ShowErasing", [] { ShowErasing(); },
       DrawRows({{kAttrBlank, kBlank}, {kAttrNormal, kErasing}, {kAttrBlank, kBlank}}, 50),
       BoxWith(kAttrNormal, "         Erasing...          "), {}},
      {"ShowUpdateSuccess", [] { ShowUpdateSuccess(); },
       DrawRows({{kAttrBlank, kBlank}, {kAttrSuccess, kExpected.SuccessText}, {kAttrBlank, kBlank}}, 50),
       BoxWith(kAttrSuccess, kExpected.SuccessText), {}},
  };
  Rows FailRows = {{kAttrBlank, kBlank}, {kAttrFail, kExpected.FailText}, {kAttrBlank, kBlank}};
  std::vector<Draw> FailDraws = DrawRows(FailRows, 50);
  if (kExpected.FailDrawsWholeBox) {
    FailDraws = DrawRows({{kAttrBlank, kBlank}, {kAttrNormal, Title}, FailRows[0], FailRows[1], FailRows[2]}, 48);
  }
  Steps.push_back({"ShowUpdateFail", [] { ShowUpdateFail(); }, FailDraws, BoxWith(kAttrFail, kExpected.FailText),
                   {5000000}});

  for (const Step &S : Steps) {
    SCOPED_TRACE(S.Name);
    Vp().ConOut().ClearCalls();
    Vp().ClearPauses();
    S.Operation();
    EXPECT_EQ(DrawsOf(Vp().ConOut()), S.Draws);
    EXPECT_EQ(PictureAt(Vp().ConOut()), Picture(S.Shown));
    EXPECT_EQ(Stalls(), S.StallsUs);
    EXPECT_EQ(Vp().TotalPausedNs(), S.StallsUs.empty() ? 0 : S.StallsUs[0] * 1000);
  }
}

// The fail screen may be the first thing shown: on an untouched console the touch updater's draws the
// whole box with its title, the EC updater's changes only rows 50 to 52. Either returns only after
// 5 s of virtual time.
TEST_F(UPDATER_SUITE(Screen), FailScreenOnBlankConsole) {
  uint64_t Before = Vp().NowNs();
  ShowUpdateFail();
  uint64_t After = Vp().NowNs();

  Rows Expected = {{kAttrBlank, kBlank},
                   {kAttrNormal, kExpected.Title},
                   {kAttrBlank, kBlank},
                   {kAttrFail, kExpected.FailText},
                   {kAttrBlank, kBlank}};
  if (!kExpected.FailDrawsWholeBox) {
    Rows Untouched = BlankRows(2);
    Expected[0] = Untouched[0];
    Expected[1] = Untouched[1];
  }
  EXPECT_EQ(PictureAt(Vp().ConOut()), Picture(Expected));
  EXPECT_EQ(Stalls(), std::vector<uint64_t>{5000000});
  EXPECT_GE(After - Before, 5000000000ull);
}

TEST_F(UPDATER_SUITE(Screen), ProgressDrawsStepsUpToTenAndNothingAbove) {
  for (unsigned Step = 0; Step <= 10; Step++) {
    SCOPED_TRACE(Step);
    Vp().ConOut().ClearCalls();
    ShowProgress(static_cast<UINT8>(Step));
    EXPECT_EQ(DrawsOf(Vp().ConOut()), (std::vector<Draw>{{kBoxColumn, 51, kAttrNormal, ProgressText(Step)}}));
    EXPECT_EQ(Vp().ConOut().Text(51, kBoxColumn, kBoxWidth), ProgressText(Step));
  }
  for (unsigned Step : {11u, 12u, 128u, 255u}) {
    SCOPED_TRACE(Step);
    Vp().ConOut().ClearCalls();
    ShowProgress(static_cast<UINT8>(Step));
    EXPECT_TRUE(Vp().ConOut().Calls().empty());
  }
  EXPECT_TRUE(Stalls().empty());
}

// Consoles without rows 48 to 52 (the usual firmware modes are 80 x 25 and 100 x 31): the box moves
// up so that it ends on the last row, and left when the console is narrow, keeping the last column
// free so that nothing wraps or scrolls. Large enough consoles, and consoles whose mode cannot be
// queried, get the box in its own place; exactly 64 x 53, where the box's last cell would be the
// screen's last cell, gets it one column left.
TEST_F(UPDATER_SUITE(Screen), BoxStaysVisibleOnSmallConsoles) {
  struct Case {
    unsigned Columns, Rows;
    bool QueryFails;
    unsigned Column, Top;
  };
  const Case Cases[] = {
      {80, 53, false, 35, 48},  {132, 60, false, 35, 48}, {64, 60, false, 35, 48}, {100, 31, false, 35, 26},
      {80, 25, false, 35, 20},  {64, 31, false, 34, 26},  {50, 60, false, 20, 48}, {40, 20, false, 10, 15},
      {80, 53, true, 35, 48},   {64, 53, false, 34, 48},  {65, 53, false, 35, 48}, {64, 54, false, 35, 48},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Columns) + "x" + std::to_string(C.Rows) + (C.QueryFails ? " QueryMode fails" : ""));
    vp::Platform Fresh;  // a new console; the driver's tables forward to the newest platform
    Fresh.ConOut().SetSize(C.Columns, C.Rows);
    if (C.QueryFails) {
      Fresh.Faults().FailFrom("QueryMode", 1, EFI_DEVICE_ERROR);
    }
    // A mark in the top-left corner shows whether the screen scrolled.
    Fresh.ConOut().SetCursorPosition(0, 0);
    Fresh.ConOut().OutputString(reinterpret_cast<const CHAR16 *>(u"mark"));
    Fresh.ConOut().ClearCalls();

    ShowUpdateStart();
    ShowProgress(4);

    Rows Expected = {{kAttrBlank, kBlank},
                     {kAttrNormal, kExpected.Title},
                     {kAttrBlank, kBlank},
                     {kAttrNormal, ProgressText(4)},
                     {kAttrBlank, kBlank}};
    Rows Start = Expected;
    Start[3] = {kAttrNormal, kExpected.StartText};
    std::vector<Draw> Draws = DrawRows(Start, 48, C.Column, C.Top);
    Draws.push_back(Draw{C.Column, C.Top + 3, kAttrNormal, ProgressText(4)});
    EXPECT_EQ(DrawsOf(Fresh.ConOut()), Draws);
    EXPECT_EQ(PictureAt(Fresh.ConOut(), C.Column, C.Top), Picture(Expected));
    EXPECT_EQ(Fresh.ConOut().Text(0, 0, 4), "mark");
  }
}

}  // namespace
}  // namespace updater_test
