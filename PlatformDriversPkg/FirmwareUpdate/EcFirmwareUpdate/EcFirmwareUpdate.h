/** @file
  EC firmware updater: module-wide definitions.
**/

#ifndef EC_FIRMWARE_UPDATE_H_
#define EC_FIRMWARE_UPDATE_H_

#include "../UpdateScreen/UpdateScreen.h"

extern "C" {
#include <Protocol/EcFirmwareUpdate.h>
#include <Library/PcdLib.h>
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
/// The EC's 7-bit I2C address.
///
#define EC_I2C_ADDRESS  0x20

///
/// Command codes of the EC. Data commands are block writes: the command,
/// a count byte, then that many data bytes.
///
#define EC_CMD_STATUS               0x40
#define EC_CMD_PROBE                0xCE
#define EC_CMD_READ_FLASH_ID        0xC0
#define EC_CMD_SET_FLASH_COMMANDS   0x5A
#define EC_CMD_ENTER_FLASH_MODE     0x10
#define EC_CMD_ERASE                0x80
#define EC_CMD_BEGIN_PROGRAM        0xA0
#define EC_CMD_PROGRAM_DATA         0xB0
#define EC_CMD_EXIT_FLASH_MODE      0x21
#define EC_CMD_EXIT_FLASH_MODE_ALT  0x22

///
/// Status byte of an EC that accepts a command.
///
#define EC_STATUS_READY  0xFA

///
/// Status reads of one readiness poll, made back to back.
///
#define EC_READY_ATTEMPTS  100

///
/// Reply buffer of a counted read: the count byte and up to 33 data bytes.
///
#define EC_COUNTED_REPLY_SIZE  34

///
/// The word the EC's firmware takes as the key to its flash mode.
///
#define EC_FLASH_UNLOCK_WORD  0x4B4C4E55

///
/// Waits around entering flash mode and after the erase, in microseconds.
///
#define EC_FLASH_MODE_WAIT_US  500000
#define EC_ERASE_WAIT_US       1000000

///
/// The EC image: 64 KiB of memory-mapped flash, sent in 32-byte chunks.
///
#define EC_IMAGE_BASE    FixedPcdGet32 (PcdEcImageBase)
#define EC_IMAGE_SIZE    0x10000
#define EC_CHUNK_SIZE    32
#define EC_IMAGE_CHUNKS  (EC_IMAGE_SIZE / EC_CHUNK_SIZE)

///
/// The CMOS byte (upper bank) through which the platform asks for the
/// alternate end of the interactive update, and the value that asks for it.
///
#define EC_EXIT_REQUEST_INDEX      0x0C
#define EC_EXIT_REQUEST_ALTERNATE  0x55

///
/// Pauses of the interactive update after it succeeded, in microseconds, and
/// how often the wait text blinks.
///
#define EC_SUCCESS_PAUSE_US  3000000
#define EC_WAIT_BLINK_US     1000000
#define EC_WAIT_BLINKS       15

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
  Polls the EC's status until it reads ready, at most EC_READY_ATTEMPTS
  times, back to back.

  @retval EFI_SUCCESS  The EC accepts a command.
  @retval EFI_TIMEOUT  It did not read ready (failed transfers count as
                       attempts).
**/
EFI_STATUS
EcWaitReady (
  VOID
  );

/**
  Reads a counted block from the EC into a zeroed EC_COUNTED_REPLY_SIZE-byte
  buffer: first the count alone, then the count and the data.

  @param[in]  Command  The command that asks for the block.
  @param[out] Reply    EC_COUNTED_REPLY_SIZE bytes: count, then the data.

  @retval EFI_SUCCESS  Reply holds the block (the data cut to what fits).
  @retval EFI_TIMEOUT  The EC was not ready.
  @return              The status of a failed transfer.
**/
EFI_STATUS
EcReadCounted (
  IN  UINT8  Command,
  OUT UINT8  *Reply
  );

/**
  Asks the EC whether it is there (counted read 0xCE; the data is not used).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcProbe (
  VOID
  );

/**
  Reads the flash identification from the EC and compares it with the
  descriptor's.

  @retval EFI_SUCCESS    The EC has the expected flash part.
  @retval EFI_NOT_FOUND  Its identification differs.
  @return                EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcCheckFlashId (
  VOID
  );

/**
  Gives the EC the SPI opcodes of its flash part (0x5A frame).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcSetFlashCommands (
  VOID
  );

/**
  Puts the EC in flash mode with the unlock word (0x10 frame), with a pause
  before and after.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcEnterFlashMode (
  VOID
  );

/**
  Erases the EC flash (0x80 frame), showing the erasing text, and waits for
  the erase.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcEraseFlash (
  VOID
  );

/**
  Starts programming at flash address 0 (0xA0 frame).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcBeginProgram (
  VOID
  );

/**
  Sends the next EC_CHUNK_SIZE bytes to program (0xB0 frame).

  @param[in] Chunk  EC_CHUNK_SIZE bytes of the image.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcSendProgramData (
  IN CONST UINT8  *Chunk
  );

/**
  Ends flash mode the normal way (0x21).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcExitFlashMode (
  VOID
  );

/**
  Ends flash mode the alternate way (0x22).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcExitFlashModeAlternate (
  VOID
  );

/**
  Programs the whole image: 0xA0, then one 0xB0 frame per chunk with the
  progress bar drawn before each.

  @return EFI_SUCCESS or the status of the first step that failed.
**/
EFI_STATUS
EcProgramFlash (
  VOID
  );

/**
  Ends the interactive update: the alternate way when the platform asked for
  it in CMOS (the request is cleared first), else the normal way.

  @return The status of the exit command.
**/
EFI_STATUS
EcFinishUpdate (
  VOID
  );

/**
  Reads the CMOS byte through which the platform asks for the alternate end.

  @return The byte.
**/
UINT8
ReadEcExitRequest (
  VOID
  );

/**
  Clears the CMOS byte through which the platform asks for the alternate end.
**/
VOID
ClearEcExitRequest (
  VOID
  );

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
