/** @file
  Update screen and driver frame shared by the firmware updaters.

  Not implemented yet.
**/

#include "UpdateScreen.h"
