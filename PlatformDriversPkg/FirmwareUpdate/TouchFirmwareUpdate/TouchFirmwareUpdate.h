/** @file
  Touch controller firmware updater: module-wide definitions.
**/

#ifndef TOUCH_FIRMWARE_UPDATE_H_
#define TOUCH_FIRMWARE_UPDATE_H_

#include "../UpdateScreen/UpdateScreen.h"

extern "C" {
#include <Protocol/TouchFirmwareUpdate.h>
}

///
/// The touch controller's bus is behind the sixth instance of the platform
/// I2C service.
///
#define TOUCH_I2C_HANDLE_INDEX  5

///
/// POST code: the platform I2C service is missing, the updater does not load.
///
#define TOUCH_POST_NO_I2C  0x22

///
/// Pause after TOUCH_POST_NO_I2C so that the code can be read, in
/// microseconds.
///
#define TOUCH_NO_I2C_PAUSE_US  1000000

/**
  Checks the touch controller's firmware and reprograms it when it is older
  than the image in flash.

  @param[in] This  Not read.

  @return The status of the update.
**/
EFI_STATUS
EFIAPI
UpdateTouchFirmware (
  IN TOUCH_FIRMWARE_UPDATE_PROTOCOL  *This
  );

#endif
