/** @file
  EC firmware updater: module-wide definitions.
**/

#ifndef EC_FIRMWARE_UPDATE_H_
#define EC_FIRMWARE_UPDATE_H_

#include "../UpdateScreen/UpdateScreen.h"

extern "C" {
#include <Protocol/EcFirmwareUpdate.h>
}

///
/// The EC's bus is behind the first instance of the platform I2C service.
///
#define EC_I2C_HANDLE_INDEX  0

///
/// Value given to the I2C service's Configure before the first transfer.
///
#define EC_I2C_CONFIGURATION  1

///
/// The serial flash part that the EC programs.
///
typedef struct {
  ///
  /// Manufacturer and device identification, as read-ID opcode 0x90 returns
  /// them.
  ///
  UINT8    ManufacturerDeviceId[2];
  ///
  /// JEDEC identification: manufacturer, memory type, capacity.
  ///
  UINT8    JedecId[3];
  ///
  /// SPI opcodes: read ID, block erase, page program, write status register,
  /// read data, read status register, two empty entries.
  ///
  UINT8    Opcodes[8];
  ///
  /// Prefix opcodes 0 and 1 (write enable).
  ///
  UINT8    PrefixOpcodes[2];
} EC_FLASH_DESCRIPTOR;

///
/// The flash part in use; set by the entry point before the protocol is
/// installed.
///
extern CONST EC_FLASH_DESCRIPTOR  *mEcFlashDescriptor;

///
/// The built-in description of the flash part.
///
extern CONST EC_FLASH_DESCRIPTOR  mBuiltInEcFlashDescriptor;

/**
  Compares the EC's flash identification with the flash descriptor.

  @param[in] This  Not read.

  @return The status of the check.
**/
EFI_STATUS
EFIAPI
EcUpdaterCheckFlashId (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  );

/**
  Erases the EC flash: flash commands, enter flash mode, erase, leave.

  @param[in] This  Not read.

  @return The status of the last step run.
**/
EFI_STATUS
EFIAPI
EcUpdaterEraseFlash (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  );

/**
  Programs the EC flash from the image: flash commands, enter flash mode,
  program, leave.

  @param[in] This  Not read.

  @return The status of the last step run.
**/
EFI_STATUS
EFIAPI
EcUpdaterProgramFlash (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  );

/**
  Does nothing.

  @param[in] This  Not read.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
EcUpdaterNoOperation (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  );

/**
  The interactive update with the status box.

  @param[in] This  Not read.

  @return EFI_SUCCESS or the status of the step that failed.
**/
EFI_STATUS
EFIAPI
UpdateEcFirmware (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  );

#endif
