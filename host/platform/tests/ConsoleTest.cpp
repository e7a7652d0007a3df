// ConOut: the grid a person sees, modes, cursor bounds, wrapping, the call log.
#include <gtest/gtest.h>

#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/PlatformTest.h"

namespace {

class ConsoleTest : public vp::PlatformTest {
 protected:
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return Vp().SystemTable()->ConOut; }
  // Positions the cursor, then sets the attribute, then writes, so the text lands at (Column, Row)
  // in Attribute; each of the three steps is logged as its own call.
  void Draw(UINTN Column, UINTN Row, UINTN Attribute, const char16_t *Text) {
    Out()->SetCursorPosition(Out(), Column, Row);
    Out()->SetAttribute(Out(), Attribute);
    Out()->OutputString(Out(), (CHAR16 *)Text);
  }
};

TEST_F(ConsoleTest, DefaultModeIs80x53AndTheBoxRowsExist) {
  EXPECT_EQ(Vp().ConOut().Columns(), 80u);
  EXPECT_EQ(Vp().ConOut().Rows(), 53u);
  // Mode 3 of four (0 to 3) is current; QueryMode below shows mode 0 is 80x25, mode 1 is refused,
  // mode 2 is 100x31 and mode 4 is past MaxMode.
  EXPECT_EQ(Out()->Mode->Mode, 3);
  EXPECT_EQ(Out()->Mode->MaxMode, 4);
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(Out()->QueryMode(Out(), 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(Out()->QueryMode(Out(), 1, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->QueryMode(Out(), 2, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 100u);
  EXPECT_EQ(rows, 31u);
  EXPECT_EQ(Out()->QueryMode(Out(), 4, &columns, &rows), EFI_UNSUPPORTED);
}

TEST_F(ConsoleTest, ABoxDrawnAtRows48To52ReadsBackAsAPicture) {
  Draw(35, 48, 0x7F, u"                             ");
  Draw(35, 49, 0x79, u" -- Update Touch Firmware -- ");
  Draw(35, 50, 0x7F, u"                             ");
  Draw(35, 51, 0x7C, u"     Touch update fail!      ");
  Draw(35, 52, 0x7F, u"                             ");
  // Picture takes top row, left column, bottom row and right column, all inclusive: 63 - 35 + 1 =
  // 29 columns, the length of each drawn line.
  EXPECT_EQ(Vp().ConOut().Picture(48, 35, 52, 63),
            (std::vector<std::string>{"                             ", " -- Update Touch Firmware -- ",
                                      "                             ", "     Touch update fail!      ",
                                      "                             "}));
  EXPECT_EQ(Vp().ConOut().Attr(49, 35), 0x79);
  EXPECT_EQ(Vp().ConOut().Attr(51, 63), 0x7C);
  EXPECT_EQ(Vp().ConOut().Attr(51, 64), 0x07);  // untouched cell keeps the default
  // Columns 34 and 64 lie just outside the box and stay blank around the drawn text.
  EXPECT_EQ(Vp().ConOut().Row(49).substr(34, 31), "  -- Update Touch Firmware --  ");
  // Two hex digits per cell: column 34 keeps the default 07, and columns 35 and 36 carry the box
  // attribute 7F.
  EXPECT_EQ(Vp().ConOut().AttrPicture(50, 34, 50, 36), std::vector<std::string>{"077F7F"});
  const auto calls = Vp().ConOut().CallsOf("SetCursorPosition");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].Args, (std::vector<int64_t>{35, 49}));
  EXPECT_EQ(Vp().ConOut().CallsOf("OutputString")[1].Narrow(), " -- Update Touch Firmware -- ");
  // The last string leaves the cursor at column 35 + 29 = 64 on row 52, without wrapping.
  EXPECT_EQ(Vp().ConOut().CursorColumn(), 64u);
  EXPECT_EQ(Vp().ConOut().CursorRow(), 52u);
}

TEST_F(ConsoleTest, CursorOutsideTheModeIsUnsupportedLikeRealFirmware) {
  Vp().ConOut().SetSize(100, 31);
  // After shrinking to 100x31, columns run 0..99 and rows 0..30, so row 48 and column 100 are
  // outside the grid, while (99, 30) is its last cell.
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 35, 48), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 100, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 99, 30), EFI_SUCCESS);
  EXPECT_EQ(Out()->SetAttribute(Out(), 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(Vp().ConOut().Calls().back().Status, EFI_UNSUPPORTED);
}

TEST_F(ConsoleTest, TextWrapsAtTheRightEdgeAndScrollsAtTheBottom) {
  Vp().ConOut().SetSize(10, 3);
  Draw(7, 0, 0x0F, u"abcdef");
  EXPECT_EQ(Vp().ConOut().Row(0), "       abc");
  EXPECT_EQ(Vp().ConOut().Row(1), "def       ");
  Draw(8, 2, 0x0F, u"XY");  // fills the last cell of the bottom row: the screen scrolls
  EXPECT_EQ(Vp().ConOut().Row(0), "def       ");
  EXPECT_EQ(Vp().ConOut().Row(1), "        XY");
  EXPECT_EQ(Vp().ConOut().Row(2), "          ");
  EXPECT_EQ(Vp().ConOut().CursorRow(), 2u);
  EXPECT_EQ(Vp().ConOut().CursorColumn(), 0u);
  // The cursor is at (0, 2): "ab" writes row 2, \r returns to column 0 so c overwrites a, and \n
  // on the bottom row scrolls "cb" up to row 1 and keeps column 1, where d lands.
  Out()->OutputString(Out(), (CHAR16 *)u"ab\rc\nd");
  EXPECT_EQ(Vp().ConOut().Row(1), "cb        ");
  EXPECT_EQ(Vp().ConOut().Row(2), " d        ");
}

TEST_F(ConsoleTest, SetModeAndClearScreenBlankTheGrid) {
  Draw(0, 0, 0x1E, u"hello");
  EXPECT_EQ(Out()->SetMode(Out(), 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->SetMode(Out(), 0), EFI_SUCCESS);
  EXPECT_EQ(Vp().ConOut().Rows(), 25u);
  EXPECT_EQ(Vp().ConOut().Row(0), std::string(80, ' '));
  Draw(0, 0, 0x1E, u"hello");
  EXPECT_EQ(Out()->ClearScreen(Out()), EFI_SUCCESS);
  EXPECT_EQ(Vp().ConOut().Row(0), std::string(80, ' '));
  // ClearScreen blanks the text but fills each cell with the attribute last set by Draw.
  EXPECT_EQ(Vp().ConOut().Attr(0, 0), 0x1E);  // cleared in the current attribute
}

}  // namespace
