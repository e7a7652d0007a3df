/** @file
  Touch firmware update protocol: installed by the touch firmware updater on
  its image handle; a platform component calls UpdateTouchFirmware to
  reprogram the touch controller's flash when its firmware is out of date.
**/

#ifndef TOUCH_FIRMWARE_UPDATE_PROTOCOL_H_
#define TOUCH_FIRMWARE_UPDATE_PROTOCOL_H_

#define TOUCH_FIRMWARE_UPDATE_PROTOCOL_GUID \
  { 0x89e107e3, 0xf806, 0x444d, { 0xb9, 0x1e, 0x45, 0x51, 0x48, 0xc0, 0x7b, 0xef } }

typedef struct _TOUCH_FIRMWARE_UPDATE_PROTOCOL TOUCH_FIRMWARE_UPDATE_PROTOCOL;

/**
  Checks the touch controller's firmware and reprograms it when it is older
  than the image in flash, showing progress on the console.

  The run always goes to its end: a controller that does not answer, a flash
  command that fails or a controller or image the updater refuses is shown
  only on the console and as POST codes on port 0x80, never in the result.

  @param[in] This  The protocol instance; not read by the implementation.

  @retval EFI_SUCCESS  In every case, whether the controller was updated, was
                       already up to date or could not be updated.
**/
typedef
EFI_STATUS
(EFIAPI *TOUCH_FIRMWARE_UPDATE)(
  IN TOUCH_FIRMWARE_UPDATE_PROTOCOL  *This
  );

struct _TOUCH_FIRMWARE_UPDATE_PROTOCOL {
  TOUCH_FIRMWARE_UPDATE    UpdateTouchFirmware;
};

extern EFI_GUID  gTouchFirmwareUpdateProtocolGuid;

#endif
