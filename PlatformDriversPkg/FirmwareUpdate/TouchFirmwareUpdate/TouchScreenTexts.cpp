/** @file
  Texts of the touch updater's status box.
**/

#include "../UpdateScreen/UpdateScreen.h"

///
/// The touch updater can fail before it has drawn anything (a controller that
/// does not answer), so its fail screen draws the whole box.
///
CONST UPDATE_SCREEN_TEXTS  mUpdateScreenTexts = {
  UPDATE_SCREEN_TEXT (L" -- Update Touch Firmware -- "),
  UPDATE_SCREEN_TEXT (L"    Touch FW update start    "),
  UPDATE_SCREEN_TEXT (L"     Touch update fail!      "),
  UPDATE_SCREEN_TEXT (L"   Touch FW update success   "),
  TRUE
};
