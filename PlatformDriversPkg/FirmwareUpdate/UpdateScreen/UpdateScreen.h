/** @file
  Status box, POST codes and driver frame shared by the firmware updaters.

  Both updaters draw the same five-row box on the firmware console while they
  reprogram a device, and both find the platform I2C service the same way at
  load time. The code here is built into each updater; each supplies its own
  texts in mUpdateScreenTexts.
**/

#ifndef UPDATE_SCREEN_H_
#define UPDATE_SCREEN_H_

extern "C" {
#include <Uefi.h>
#include <Protocol/PlatformI2c.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

///
/// Every text of the box is this many characters long (without its NUL), so
/// that a later text fully covers an earlier one on the same row.
///
#define UPDATE_SCREEN_TEXT_LENGTH  29

///
/// Turns a wide string literal into a box text, refusing at compile time any
/// literal that is not exactly UPDATE_SCREEN_TEXT_LENGTH characters long.
///
#define UPDATE_SCREEN_TEXT(Literal)                                             \
  ((CONST CHAR16 *)(Literal) +                                                  \
   0 * sizeof (char[(sizeof (Literal) ==                                        \
                     sizeof (CHAR16) * (UPDATE_SCREEN_TEXT_LENGTH + 1)) ? 1 : -1]))

///
/// Where the box belongs: rows 48 to 52, starting at column 35. It needs a
/// text mode of at least 64 columns and 53 rows; see UpdateScreen.cpp for
/// smaller consoles.
///
#define UPDATE_BOX_COLUMN           35
#define UPDATE_BOX_ROW_TOP_EDGE     48
#define UPDATE_BOX_ROW_TITLE        49
#define UPDATE_BOX_ROW_SPACER       50
#define UPDATE_BOX_ROW_MESSAGE      51
#define UPDATE_BOX_ROW_BOTTOM_EDGE  52
#define UPDATE_BOX_HEIGHT           5

///
/// Attributes of the box, all on a light-grey background.
///
#define UPDATE_ATTR_BLANK     EFI_TEXT_ATTR (EFI_WHITE, EFI_LIGHTGRAY)
#define UPDATE_ATTR_NORMAL    EFI_TEXT_ATTR (EFI_LIGHTBLUE, EFI_LIGHTGRAY)
#define UPDATE_ATTR_FAIL      EFI_TEXT_ATTR (EFI_LIGHTRED, EFI_LIGHTGRAY)
#define UPDATE_ATTR_SUCCESS   EFI_TEXT_ATTR (EFI_LIGHTGREEN, EFI_LIGHTGRAY)
#define UPDATE_ATTR_WAIT_ALT  EFI_TEXT_ATTR (EFI_LIGHTCYAN, EFI_LIGHTGRAY)

///
/// Highest step of the progress bar (the full bar).
///
#define UPDATE_PROGRESS_MAX_STEP  10

///
/// Pause after the fail screen, in microseconds.
///
#define UPDATE_FAIL_PAUSE_US  5000000

///
/// The texts of one updater.
///
typedef struct {
  CONST CHAR16    *Title;
  CONST CHAR16    *StartText;
  CONST CHAR16    *FailText;
  CONST CHAR16    *SuccessText;
  ///
  /// TRUE when the fail screen draws the whole box (it may be the first
  /// screen shown); FALSE when it repaints only rows 50 to 52.
  ///
  BOOLEAN         FailDrawsWholeBox;
} UPDATE_SCREEN_TEXTS;

///
/// Position of the box on the current console.
///
typedef struct {
  UINTN    Column;
  UINTN    TopRow;
} UPDATE_BOX_ORIGIN;

///
/// The texts of this updater; defined by each updater.
///
extern CONST UPDATE_SCREEN_TEXTS  mUpdateScreenTexts;

///
/// The text of the wait after an EC update. Only an updater with a wait
/// screen defines it, and the wait screen operations (WaitScreen.cpp) refer
/// to it: an updater built with them but without this text does not link.
///
extern CONST CHAR16 *CONST  mUpdateWaitText;

///
/// The platform I2C service through which the updater reaches its device;
/// set by LocatePlatformI2c.
///
extern PLATFORM_I2C_PROTOCOL  *mI2c;

/**
  Finds where the box goes on the current console mode.

  @param[out] Origin  Column and top row of the box.
**/
VOID
LocateUpdateBox (
  OUT UPDATE_BOX_ORIGIN  *Origin
  );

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
  );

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
  );

/**
  Draws the whole box with the title and the start text.
**/
VOID
ShowUpdateStart (
  VOID
  );

/**
  Draws the fail text (with the whole box when this updater's fail screen may
  come first) and pauses 5 s so that it can be read.
**/
VOID
ShowUpdateFail (
  VOID
  );

/**
  Draws the success text in the lower part of the box.
**/
VOID
ShowUpdateSuccess (
  VOID
  );

/**
  Draws the erasing text in the lower part of the box.
**/
VOID
ShowErasing (
  VOID
  );

/**
  Draws the wait text in light green in the lower part of the box (only in
  an updater that defines mUpdateWaitText).
**/
VOID
ShowWaitForEcReady (
  VOID
  );

/**
  Redraws the wait text in light cyan on the message row only, the second
  phase of its blinking (only in an updater that defines mUpdateWaitText).
**/
VOID
ShowWaitForEcReadyAlternate (
  VOID
  );

/**
  Draws the progress bar of Step on the message row.

  @param[in] Step  0 (empty bar) to 10 (full bar); larger values draw nothing.
**/
VOID
ShowProgress (
  IN UINT8  Step
  );

/**
  Writes a POST code to port 0x80 and stops the processor when the code equals
  the checkpoint that a debugging engineer left in CMOS bytes 0x48-0x4B
  (touch updater).

  @param[in] Code  The POST code.

  @return Code (only when it is not the checkpoint).
**/
UINT32
PostCheckpoint (
  IN UINT32  Code
  );

///
/// The two CMOS banks: ports 0x70/0x71 (whose index port also carries the
/// NMI-disable bit) and ports 0x72/0x73.
///
typedef enum {
  CMOS_BANK_LOWER,
  CMOS_BANK_UPPER
} CMOS_BANK;

/**
  Reads one CMOS byte with interrupts held off for the index and data access;
  the interrupt flag is left as it was, the NMI-disable bit too.

  @param[in] Bank   CMOS_BANK_LOWER (ports 0x70/0x71) or CMOS_BANK_UPPER
                    (ports 0x72/0x73).
  @param[in] Index  Byte index in the bank, 0 to 0x7F.

  @return The byte.
**/
UINT8
ReadCmosByte (
  IN CMOS_BANK  Bank,
  IN UINT8      Index
  );

/**
  Writes one CMOS byte with interrupts held off for the index and data access;
  the interrupt flag is left as it was, the NMI-disable bit too.

  @param[in] Bank   CMOS_BANK_LOWER (ports 0x70/0x71) or CMOS_BANK_UPPER
                    (ports 0x72/0x73).
  @param[in] Index  Byte index in the bank, 0 to 0x7F.
  @param[in] Value  The byte to store.
**/
VOID
WriteCmosByte (
  IN CMOS_BANK  Bank,
  IN UINT8      Index,
  IN UINT8      Value
  );

/**
  Finds the platform I2C service and keeps its interface in mI2c.

  @param[in] HandleIndex  Which of the handles carrying the service leads to
                          this updater's device.

  @retval EFI_SUCCESS    mI2c is set.
  @retval EFI_NOT_FOUND  Fewer than HandleIndex + 1 handles carry the service.
  @return                The status of LocateHandleBuffer or HandleProtocol
                         when it failed.
**/
EFI_STATUS
LocatePlatformI2c (
  IN UINTN  HandleIndex
  );

#endif
