/** @file
  EC firmware update protocol: installed by the EC firmware updater on its
  image handle; a platform component calls its members to check, erase,
  program or fully update the embedded controller's flash.

  Every member ignores its argument; This is declared so that callers can use
  the usual protocol calling convention.
**/

#ifndef EC_FIRMWARE_UPDATE_PROTOCOL_H_
#define EC_FIRMWARE_UPDATE_PROTOCOL_H_

#define EC_FIRMWARE_UPDATE_PROTOCOL_GUID \
  { 0x4473d0cf, 0x966c, 0x4c11, { 0x9c, 0xbf, 0x62, 0xa8, 0x7c, 0xf9, 0xbf, 0xf4 } }

typedef struct _EC_FIRMWARE_UPDATE_PROTOCOL EC_FIRMWARE_UPDATE_PROTOCOL;

/**
  One EC flash operation.

  @param[in] This  The protocol instance; not read by the implementation.

  @retval EFI_SUCCESS  The operation completed.
  @return              The status of the step that failed.
**/
typedef
EFI_STATUS
(EFIAPI *EC_FIRMWARE_UPDATE_OPERATION)(
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  );

struct _EC_FIRMWARE_UPDATE_PROTOCOL {
  ///
  /// Compares the EC's flash identification with the expected one
  /// (EFI_NOT_FOUND when it differs).
  ///
  EC_FIRMWARE_UPDATE_OPERATION    CheckFlashId;
  ///
  /// Erases the EC flash (enter flash mode, erase, leave flash mode).
  ///
  EC_FIRMWARE_UPDATE_OPERATION    EraseFlash;
  ///
  /// Programs the EC flash from the image (enter flash mode, program, leave).
  ///
  EC_FIRMWARE_UPDATE_OPERATION    ProgramFlash;
  ///
  /// Does nothing and returns EFI_SUCCESS.
  ///
  EC_FIRMWARE_UPDATE_OPERATION    NoOperation;
  ///
  /// The interactive update: probe, erase, program and finish, with the
  /// status box on the console.
  ///
  EC_FIRMWARE_UPDATE_OPERATION    UpdateEcFirmware;
};

extern EFI_GUID  gEcFirmwareUpdateProtocolGuid;

#endif
