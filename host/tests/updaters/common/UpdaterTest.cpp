/*
 * Holds the shared texts, the readers that turn the console's call log and screen into Draw lists
 * and BoxPictures, and the fixture helpers that add I2C handles, load the updater and clear the
 * traces. DrawsOf and PictureAt read the console that a test compares with Picture and DrawRows.
 */
#include "UpdaterTest.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/I2c.h"
#include "vp/Io.h"
#include "vp/PostCodes.h"

#include <cstdio>
#include <ostream>

namespace updater_test {

// 29 spaces, which is kBoxWidth, so it clears a whole row of the box.
const char *const kBlank = "                             ";
const char *const kErasing = "         Erasing...          ";

std::string ProgressText(unsigned Step) {
  // Step must be 0 to 10 because of 10 - Step; for Step 4 this gives 9 spaces, "oooo", "......"
  // and 10 spaces, which makes 29 characters.
  return std::string(9, ' ') + std::string(Step, 'o') + std::string(10 - Step, '.') + std::string(10, ' ');
}

void PrintTo(const Draw &D, std::ostream *Os) {
  char Attr[8];
  // The attribute is printed as two hex digits, such as 0x79, so failures can be compared with the
  // kAttr constants.
  std::snprintf(Attr, sizeof(Attr), "0x%02X", D.Attribute);
  *Os << "(" << D.Column << "," << D.Row << " " << Attr << " \"" << D.Text << "\")";
}

void PrintTo(const BoxPicture &P, std::ostream *Os) {
  *Os << "\n";
  for (size_t i = 0; i < P.Text.size(); i++) {
    *Os << "  |" << P.Text[i] << "|  " << (i < P.Attrs.size() ? P.Attrs[i] : "") << "\n";
  }
}

std::vector<Draw> DrawsOf(const vp::TextConsole &Console) {
  std::vector<Draw> Draws;
  // Asking the console for its size changes nothing on it.
  std::vector<vp::ConsoleCall> Calls;
  for (const auto &Call : Console.Calls()) {
    if (Call.Member != "QueryMode") {
      Calls.push_back(Call);
    }
  }
  // Every draw takes three calls in a fixed order; any other order, or a triple cut short at the
  // end, fails the test and returns the draws found before it.
  for (size_t i = 0; i < Calls.size(); i += 3) {
    if (i + 2 >= Calls.size() || Calls[i].Member != "SetCursorPosition" || Calls[i + 1].Member != "SetAttribute" ||
        Calls[i + 2].Member != "OutputString") {
      std::string Trace;
      for (const auto &Call : Calls) {
        Trace += Call.Member + " ";
      }
      ADD_FAILURE() << "console calls are not SetCursorPosition/SetAttribute/OutputString triples: " << Trace;
      return Draws;
    }
    EXPECT_EQ(Calls[i + 2].Text.size(), kBoxWidth) << "every text covers the whole row of the box";
    // SetCursorPosition's arguments are column then row; SetAttribute's first argument is the
    // attribute byte.
    Draws.push_back(Draw{static_cast<unsigned>(Calls[i].Args.at(0)), static_cast<unsigned>(Calls[i].Args.at(1)),
                         static_cast<uint8_t>(Calls[i + 1].Args.at(0)), Calls[i + 2].Narrow()});
  }
  return Draws;
}

BoxPicture PictureAt(const vp::TextConsole &Console, unsigned Column, unsigned Top) {
  // The bounds are inclusive: rows Top to Top + 4 and columns Column to Column + 28.
  return BoxPicture{Console.Picture(Top, Column, Top + kBoxHeight - 1, Column + kBoxWidth - 1),
                    Console.AttrPicture(Top, Column, Top + kBoxHeight - 1, Column + kBoxWidth - 1)};
}

BoxPicture Picture(const std::vector<std::pair<uint8_t, std::string>> &Rows) {
  BoxPicture P;
  for (const auto &[Attr, Text] : Rows) {
    char Hex[4];
    // Four bytes hold two hex digits and the terminating NUL.
    std::snprintf(Hex, sizeof(Hex), "%02X", Attr);
    std::string Attrs;
    for (size_t i = 0; i < Text.size(); i++) {
      // One hex pair per character, so the attribute row is twice as long as the text row,
      // matching the console's AttrPicture.
      Attrs += Hex;
    }
    P.Text.push_back(Text);
    P.Attrs.push_back(Attrs);
  }
  return P;
}

std::vector<std::pair<uint8_t, std::string>> BlankRows(unsigned Count) {
  // 0x07 is light grey on black, the attribute of an untouched cell.
  return std::vector<std::pair<uint8_t, std::string>>(Count, {0x07, std::string(kBoxWidth, ' ')});
}

std::vector<uint64_t> UpdaterTest::Stalls() { return Vp().StallsUs(); }

void UpdaterTest::AddI2cHandles(vp::Platform &Platform, unsigned Count) {
  for (unsigned i = 0; i < Count; i++) {
    // The unique_ptr keeps each bus at a fixed address while mBuses grows, and the fixture owns
    // every bus.
    mBuses.push_back(std::make_unique<model::I2cBus>());
    Platform.AddI2cHandle(mBuses.back().get(), "i2c" + std::to_string(i));
  }
}

void UpdaterTest::LoadUpdater() {
  // Adds handles up to and including I2cHandleIndex, the handle the updater picks.
  AddI2cHandles(Vp(), kExpected.I2cHandleIndex + 1);
  ASSERT_EQ(StartModule().Status, EFI_SUCCESS);
  // Done after the load so that a test's checks see only the calls made by the test.
  ForgetTraces();
}

void UpdaterTest::ForgetTraces() {
  Vp().ConOut().ClearCalls();
  Vp().ClearPauses();
  Vp().Post().Clear();
  Vp().Io().ClearLog();
  Vp().Calls().Clear();
}

}  // namespace updater_test
