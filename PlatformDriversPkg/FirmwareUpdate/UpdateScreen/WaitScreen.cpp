/** @file
  The wait screen of an updater that waits for its device after the update
  (the EC updater). It is a source of its own so that only such an updater
  builds it; it uses the updater's mUpdateWaitText, which an updater without
  a wait screen does not define.
**/

#include "UpdateScreen.h"

/**
  Draws the wait text in light green in the lower part of the box.
**/
VOID
ShowWaitForEcReady (
  VOID
  )
{
  UPDATE_BOX_ORIGIN  Origin;

  LocateUpdateBox (&Origin);
  DrawUpdateBoxMessage (&Origin, UPDATE_ATTR_SUCCESS, mUpdateWaitText);
}

/**
  Redraws the wait text in light cyan on the message row only, the second
  phase of its blinking.
**/
VOID
ShowWaitForEcReadyAlternate (
  VOID
  )
{
  UPDATE_BOX_ORIGIN  Origin;

  LocateUpdateBox (&Origin);
  DrawUpdateBoxRow (&Origin, UPDATE_BOX_ROW_MESSAGE, UPDATE_ATTR_WAIT_ALT, mUpdateWaitText);
}
