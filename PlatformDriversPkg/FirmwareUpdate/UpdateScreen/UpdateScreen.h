/** @file
  Update screen and driver frame shared by the firmware updaters.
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

#endif
