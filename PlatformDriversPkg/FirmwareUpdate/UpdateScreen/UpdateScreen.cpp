/** @file
  The updaters' status box on the firmware console.

  The box is five rows of 29 characters on a light-grey panel: a blank top
  edge, the title, a blank row, the message or progress bar, and a blank
  bottom edge. Each screen operation repaints only the rows it owns, in
  ascending row order, and leaves the cursor and attribute where the last row
  put them; whatever was on the other rows stays.
**/

#include "UpdateScreen.h"

///
/// The texts common to both updaters.
///
STATIC CONST CHAR16  *CONST  mBlankText   = UPDATE_SCREEN_TEXT (L"                             ");
STATIC CONST CHAR16  *CONST  mErasingText = UPDATE_SCREEN_TEXT (L"         Erasing...          ");

///
/// Progress bar of each step: one "o" per tenth done, a full stop per tenth
/// to go.
///
STATIC CONST CHAR16  *CONST  mProgressTexts[UPDATE_PROGRESS_MAX_STEP + 1] = {
  UPDATE_SCREEN_TEXT (L"         ..........          "),
  UPDATE_SCREEN_TEXT (L"         o.........          "),
  UPDATE_SCREEN_TEXT (L"         oo........          "),
  UPDATE_SCREEN_TEXT (L"         ooo.......          "),
  UPDATE_SCREEN_TEXT (L"         oooo......          "),
  UPDATE_SCREEN_TEXT (L"         ooooo.....          "),
  UPDATE_SCREEN_TEXT (L"         oooooo....          "),
  UPDATE_SCREEN_TEXT (L"         ooooooo...          "),
  UPDATE_SCREEN_TEXT (L"         oooooooo..          "),
  UPDATE_SCREEN_TEXT (L"         ooooooooo.          "),
  UPDATE_SCREEN_TEXT (L"         oooooooooo          ")
};

/**
  Finds where the box goes on the current console mode.

  The box belongs at rows 48 to 52 from column 35, which takes a text mode of
  at least 64 columns and 53 rows. The drivers never change the mode, and the
  usual firmware consoles are smaller (80 x 25, 100 x 31): there the box's rows
  do not exist and it would never be seen. So on a console with too few rows
  the box is moved up until its bottom edge is the last row, and on one with
  too few columns it is moved left; a moved box keeps the last column free,
  because writing that column wraps the cursor and, on the last row, scrolls
  the whole screen. A console large enough gets the box exactly in its place,
  and so does one whose size cannot be queried; on a console of exactly
  64 x 53 the box in place would end in the screen's last cell, so it moves
  one column left there.

  @param[out] Origin  Column and top row of the box.
**/
VOID
LocateUpdateBox (
  OUT UPDATE_BOX_ORIGIN  *Origin
  )
{
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *ConOut;
  UINTN                            Columns;
  UINTN                            Rows;
  EFI_STATUS                       Status;

  Origin->Column = UPDATE_BOX_COLUMN;
  Origin->TopRow = UPDATE_BOX_ROW_TOP_EDGE;

  ConOut = gST->ConOut;
  if (ConOut->Mode == NULL) {
    return;
  }

  Status = ConOut->QueryMode (ConOut, (UINTN)ConOut->Mode->Mode, &Columns, &Rows);
  if (EFI_ERROR (Status)) {
    return;
  }

  //
  // In place when the rows and columns are there, unless the box's last cell
  // would be the screen's last cell (exactly 64 x 53): writing it scrolls the
  // screen, so that console gets the moved box too.
  //
  if ((Rows >= UPDATE_BOX_ROW_BOTTOM_EDGE + 1) && (Columns >= UPDATE_BOX_COLUMN + UPDATE_SCREEN_TEXT_LENGTH) &&
      ((Rows > UPDATE_BOX_ROW_BOTTOM_EDGE + 1) || (Columns > UPDATE_BOX_COLUMN + UPDATE_SCREEN_TEXT_LENGTH)))
  {
    return;
  }

  //
  // Moved: the bottom edge no lower than the last row, the right edge left of
  // the last column.
  //
  if (Rows < UPDATE_BOX_ROW_BOTTOM_EDGE + 1) {
    Origin->TopRow = (Rows > UPDATE_BOX_HEIGHT) ? Rows - UPDATE_BOX_HEIGHT : 0;
  }

  if (Columns < UPDATE_BOX_COLUMN + UPDATE_SCREEN_TEXT_LENGTH + 1) {
    Origin->Column = (Columns > UPDATE_SCREEN_TEXT_LENGTH + 1) ? Columns - UPDATE_SCREEN_TEXT_LENGTH - 1 : 0;
  }
}

/**
  Draws one row of the box: cursor, attribute, then the text. The console's
  statuses are ignored.

  @param[in] Origin     Position of the box, from LocateUpdateBox.
  @param[in] Row        Row of the box, UPDATE_BOX_ROW_TOP_EDGE to
                        UPDATE_BOX_ROW_BOTTOM_EDGE.
  @param[in] Attribute  Text attribute.
  @param[in] Text       UPDATE_SCREEN_TEXT_LENGTH characters.
**/
VOID
DrawUpdateBoxRow (
  IN CONST UPDATE_BOX_ORIGIN  *Origin,
  IN UINTN                    Row,
  IN UINTN                    Attribute,
  IN CONST CHAR16             *Text
  )
{
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *ConOut;

  ConOut = gST->ConOut;
  ConOut->SetCursorPosition (ConOut, Origin->Column, Origin->TopRow + (Row - UPDATE_BOX_ROW_TOP_EDGE));
  ConOut->SetAttribute (ConOut, Attribute);
  ConOut->OutputString (ConOut, (CHAR16 *)Text);
}

/**
  Draws the lower part of the box: the blank row, Text on the message row,
  and the bottom edge.

  @param[in] Origin     Position of the box.
  @param[in] Attribute  Attribute of Text.
  @param[in] Text       The message.
**/
VOID
DrawUpdateBoxMessage (
  IN CONST UPDATE_BOX_ORIGIN  *Origin,
  IN UINTN                    Attribute,
  IN CONST CHAR16             *Text
  )
{
  DrawUpdateBoxRow (Origin, UPDATE_BOX_ROW_SPACER, UPDATE_ATTR_BLANK, mBlankText);
  DrawUpdateBoxRow (Origin, UPDATE_BOX_ROW_MESSAGE, Attribute, Text);
  DrawUpdateBoxRow (Origin, UPDATE_BOX_ROW_BOTTOM_EDGE, UPDATE_ATTR_BLANK, mBlankText);
}

/**
  Draws the whole box: top edge, title, then the lower part with Text.

  @param[in] Origin     Position of the box.
  @param[in] Attribute  Attribute of Text.
  @param[in] Text       The message.
**/
STATIC
VOID
DrawUpdateBox (
  IN CONST UPDATE_BOX_ORIGIN  *Origin,
  IN UINTN                    Attribute,
  IN CONST CHAR16             *Text
  )
{
  DrawUpdateBoxRow (Origin, UPDATE_BOX_ROW_TOP_EDGE, UPDATE_ATTR_BLANK, mBlankText);
  DrawUpdateBoxRow (Origin, UPDATE_BOX_ROW_TITLE, UPDATE_ATTR_NORMAL, mUpdateScreenTexts.Title);
  DrawUpdateBoxMessage (Origin, Attribute, Text);
}

/**
  Draws the whole box with the title and the start text.
**/
VOID
ShowUpdateStart (
  VOID
  )
{
  UPDATE_BOX_ORIGIN  Origin;

  LocateUpdateBox (&Origin);
  DrawUpdateBox (&Origin, UPDATE_ATTR_NORMAL, mUpdateScreenTexts.StartText);
}

/**
  Draws the fail text (with the whole box when this updater's fail screen may
  come first) and pauses 5 s so that it can be read.
**/
VOID
ShowUpdateFail (
  VOID
  )
{
  UPDATE_BOX_ORIGIN  Origin;

  LocateUpdateBox (&Origin);
  if (mUpdateScreenTexts.FailDrawsWholeBox) {
    DrawUpdateBox (&Origin, UPDATE_ATTR_FAIL, mUpdateScreenTexts.FailText);
  } else {
    DrawUpdateBoxMessage (&Origin, UPDATE_ATTR_FAIL, mUpdateScreenTexts.FailText);
  }

  gBS->Stall (UPDATE_FAIL_PAUSE_US);
}

/**
  Draws the success text in the lower part of the box.
**/
VOID
ShowUpdateSuccess (
  VOID
  )
{
  UPDATE_BOX_ORIGIN  Origin;

  LocateUpdateBox (&Origin);
  DrawUpdateBoxMessage (&Origin, UPDATE_ATTR_SUCCESS, mUpdateScreenTexts.SuccessText);
}

/**
  Draws the erasing text in the lower part of the box.
**/
VOID
ShowErasing (
  VOID
  )
{
  UPDATE_BOX_ORIGIN  Origin;

  LocateUpdateBox (&Origin);
  DrawUpdateBoxMessage (&Origin, UPDATE_ATTR_NORMAL, mErasingText);
}

/**
  Draws the progress bar of Step on the message row.

  @param[in] Step  0 (empty bar) to 10 (full bar); larger values draw nothing.
**/
VOID
ShowProgress (
  IN UINT8  Step
  )
{
  UPDATE_BOX_ORIGIN  Origin;

  if (Step > UPDATE_PROGRESS_MAX_STEP) {
    return;
  }

  LocateUpdateBox (&Origin);
  DrawUpdateBoxRow (&Origin, UPDATE_BOX_ROW_MESSAGE, UPDATE_ATTR_NORMAL, mProgressTexts[Step]);
}
