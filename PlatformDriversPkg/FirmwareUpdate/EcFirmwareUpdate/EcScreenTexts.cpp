/** @file
  Texts of the EC updater's status box.
**/

#include "../UpdateScreen/UpdateScreen.h"

///
/// The EC updater always draws the start screen before it can fail, so its
/// fail screen repaints only the lower part of the box.
///
CONST UPDATE_SCREEN_TEXTS  mUpdateScreenTexts = {
  UPDATE_SCREEN_TEXT (L" --  Update EC Firmware   -- "),
  UPDATE_SCREEN_TEXT (L"       EC update start       "),
  UPDATE_SCREEN_TEXT (L"       EC update fail!       "),
  UPDATE_SCREEN_TEXT (L"      EC update success      "),
  FALSE
};

///
/// Shown while the EC restarts after its update.
///
CONST CHAR16 *CONST  mUpdateWaitText = UPDATE_SCREEN_TEXT (L"      Wait for EC Ready      ");
