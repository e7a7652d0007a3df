/** @file
  Touch controller firmware updater: module-wide definitions.

  The touch controller sits at I2C address 0x2C and speaks HID over I2C. Its
  registers (16-bit addresses, the high byte being the register page) are
  reached through a register access mode that tunnels reads and writes in
  vendor HID reports. A table of function descriptors at the top of pages 0
  and 1 tells where the device-control and flash-programming functions keep
  their registers. The image to program lies in memory-mapped flash at
  PcdTouchImageBase and is read in place.
**/

#ifndef TOUCH_FIRMWARE_UPDATE_H_
#define TOUCH_FIRMWARE_UPDATE_H_

#include "../UpdateScreen/UpdateScreen.h"

extern "C" {
#include <Protocol/TouchFirmwareUpdate.h>
#include <Library/PcdLib.h>
}

///
/// The touch controller's bus is behind the sixth instance of the platform
/// I2C service.
///
#define TOUCH_I2C_HANDLE_INDEX  5

///
/// The controller's 7-bit I2C address.
///
#define TOUCH_I2C_ADDRESS  0x2C

///
/// POST codes (port 0x80) and the pauses that follow them, in microseconds.
///
#define TOUCH_POST_NO_I2C             0x22
#define TOUCH_POST_NO_ATTENTION       0xE1
#define TOUCH_POST_FLASH_ERROR_V0     0xE1
#define TOUCH_POST_FLASH_ERROR_V1     0xE2
#define TOUCH_POST_NOT_PROGRAMMING    0xE4
#define TOUCH_POST_NO_LOCKDOWN        0xE5
#define TOUCH_POST_STILL_PROGRAMMING  0xE6
#define TOUCH_POST_READ_OVERRUN       0xE7
#define TOUCH_POST_WRITE_TOO_LONG     0xE8
#define TOUCH_POST_RESET_DONE         0x87

#define TOUCH_NO_I2C_PAUSE_US      1000000
#define TOUCH_FAILURE_PAUSE_US     5000000
#define TOUCH_RESET_DONE_PAUSE_US  1000000

///
/// Fixed HID over I2C registers of the controller.
///
#define TOUCH_HID_DESCRIPTOR_REGISTER  0x0020
#define TOUCH_INPUT_REGISTER           0x0024
#define TOUCH_HID_DESCRIPTOR_LENGTH    30

///
/// HID report IDs of the register tunnel.
///
#define TOUCH_REPORT_WRITE         0x09
#define TOUCH_REPORT_READ_REQUEST  0x0A
#define TOUCH_REPORT_DATA          0x0B
#define TOUCH_REPORT_ATTENTION     0x0C
#define TOUCH_REPORT_ACCESS_MODE   0x0F

///
/// Size of the buffers that hold one output or input report.
///
#define TOUCH_REPORT_BUFFER_SIZE  40

///
/// Most data bytes one register write carries.
///
#define TOUCH_MAX_WRITE_DATA  32

///
/// Read attempts that a report of the wrong length or kind uses up.
///
#define TOUCH_READ_RETRIES  3

///
/// Input reports in a row that bring no data (attention reports, data
/// reports with no byte) after which a register read gives up: a controller
/// that sends nothing else would otherwise keep the read going for ever.
///
#define TOUCH_MAX_IDLE_REPORTS  16

///
/// Function descriptor table: function numbers, and where the table lies in
/// each page (descriptors at 0xE9 downward in steps of 6, above 0xC0).
///
#define TOUCH_FUNCTION_DEVICE_CONTROL  0x01
#define TOUCH_FUNCTION_FLASH           0x34
#define TOUCH_TABLE_FIRST_ENTRY        0xE9
#define TOUCH_TABLE_ENTRY_SIZE         6
#define TOUCH_TABLE_LOWEST_ADDRESS     0xC0
#define TOUCH_TABLE_PAGES              2

#define TOUCH_PAGE_SELECT_REGISTER  0x00FF

///
/// Bits of the device-control registers.
///
#define TOUCH_STATUS_FLASH_PROGRAMMING  0x40
#define TOUCH_DEVICE_COMMAND_RESET      0x01

///
/// Flash commands.
///
#define TOUCH_FLASH_WRITE_FIRMWARE  0x02
#define TOUCH_FLASH_ERASE_ALL       0x03
#define TOUCH_FLASH_WRITE_LOCKDOWN  0x04
#define TOUCH_FLASH_WRITE_CONFIG    0x06
#define TOUCH_FLASH_ENABLE          0x0F

#define TOUCH_FLASH_STATUS_ERRORS_V0  0x70
#define TOUCH_FLASH_STATUS_ERRORS_V1  0x3F
#define TOUCH_FLASH_PROPERTY_LOCKDOWN  0x02

///
/// Timeouts of the waits for the controller's interrupt, in milliseconds, and
/// the polling interval in microseconds.
///
#define TOUCH_ERASE_TIMEOUT_MS     10000
#define TOUCH_BLOCK_TIMEOUT_MS     2000
#define TOUCH_LOCKDOWN_TIMEOUT_MS  1000
#define TOUCH_POLL_INTERVAL_MS     50

///
/// Waits in a row that time out without the controller answering a single
/// poll, after which it is taken to have stopped answering and no further
/// block is sent. The waits are not examined otherwise, so a controller that
/// drops off the bus in the middle of the firmware would cost 2 s of polling
/// and 5 s of POST code pause for every block it still reports: days of
/// firmware time for tens of thousands of small blocks. A working controller
/// answers its polls, also when it does not raise its interrupt in time (that
/// wait still shows 0xE1 and the blocks go on), and a lost transaction costs
/// one poll, not a wait. (One lost transaction does silence the tunnel: the
/// switch into register access mode after command 0x0F, without which the
/// controller ignores every vendor report. No block could be programmed then
/// either, and it is treated as a controller that stopped answering.) Three
/// silent waits are at least 120 unanswered polls over 21 s of firmware time,
/// longer than the erase, the slowest command the controller is given time
/// for (10 s and the 5 s pause), and they bound an abandoned run to a few
/// minutes whatever the controller reports.
///
#define TOUCH_MAX_SILENT_WAITS  3

///
/// How far the waits of an update may fall behind the time their commands
/// are given, in milliseconds. Each wait for the controller's interrupt is
/// given its timeout (10 s for the erase, 1 s for a lockdown block, 2 s for a
/// firmware or configuration block); what the waits and the status checks
/// after them take is their polling plus 5 s for every failure they show.
/// A controller that completes its commands in time never falls behind. One
/// that answers every poll but never raises its interrupt falls 5 s behind
/// per block, and one that reports an error for every block 3 s: with
/// tens of thousands of small blocks either would keep the update going
/// for days. Once the waits are more than a minute behind, no further block
/// is sent. A minute lets a short update show every failure of a controller
/// that raises no interrupt at all (the erase and 10 blocks are 55 s behind),
/// and bounds the failures of any longer one to about a dozen blocks.
///
#define TOUCH_MAX_WAIT_OVERRUN_MS  60000

///
/// Reads of the interrupt status at the end of a table walk, which clears an
/// interrupt left standing (that of command 0x0F after the walk that follows
/// it), while the answer does not arrive. A read lost before it reached the
/// controller leaves the interrupt standing: the next wait would end at once,
/// the next command reach a controller still busy with the last one, and the
/// firmware be shifted by one block without any POST code. On a sound bus the
/// first read arrives and nothing more is sent.
///
#define TOUCH_CLEAR_INTERRUPT_ATTEMPTS  3

///
/// Pauses of the sequence, in microseconds.
///
#define TOUCH_ENABLE_PAUSE_US    5000000
#define TOUCH_RESET_PAUSE_1_US   8150000
#define TOUCH_RESET_PAUSE_2_US   150000
#define TOUCH_RESET_PAUSE_3_US   10000000

///
/// The configuration ID tag from which on a controller is up to date: "IC04"
/// read as a little-endian number.
///
#define TOUCH_CONFIG_ID_CURRENT  0x34304349

///
/// The image header.
///
#define TOUCH_IMAGE_VERSION_OFFSET   0x07
#define TOUCH_IMAGE_FW_SIZE_OFFSET   0x08
#define TOUCH_IMAGE_LOCKDOWN_OFFSET  0x1E
#define TOUCH_IMAGE_HEADER_SIZE      0x100

///
/// The controller's HID over I2C descriptor, fifteen little-endian words.
///
typedef struct {
  UINT16    wHIDDescLength;
  UINT16    bcdVersion;
  UINT16    wReportDescLength;
  UINT16    wReportDescRegister;
  UINT16    wInputRegister;
  UINT16    wMaxInputLength;
  UINT16    wOutputRegister;
  UINT16    wMaxOutputLength;
  UINT16    wCommandRegister;
  UINT16    wDataRegister;
  UINT16    wVendorID;
  UINT16    wProductID;
  UINT16    wVersionID;
  UINT16    Reserved[2];
} HID_I2C_DESCRIPTOR;

///
/// One entry of the controller's function table, with the page folded into
/// the register bases.
///
typedef struct {
  UINT16    QueryBase;
  UINT16    CommandBase;
  UINT16    ControlBase;
  UINT16    DataBase;
  UINT8     Version;
  UINT8     InterruptSourceCount;
  UINT8     FunctionNumber;
} TOUCH_FUNCTION_DESCRIPTOR;

///
/// The flash-programming registers and geometry, from the latest table walk.
///
typedef struct {
  UINT16    BootloaderIdRegister;
  UINT16    FlashPropertiesRegister;
  UINT16    BlockSizeRegister;
  UINT16    BlockCountRegister;
  UINT16    BlockNumberRegister;
  UINT16    BlockDataRegister;
  UINT16    FlashCommandRegister;
  UINT16    FlashStatusRegister;
  UINT16    BlockSize;
  UINT16    FirmwareBlockCount;
  UINT16    ConfigBlockCount;
} TOUCH_FLASH_LAYOUT;

///
/// Physical addresses of the parts of the image.
///
typedef struct {
  UINT32    Header;
  UINT32    FirmwareData;
  UINT32    ConfigData;
  UINT32    LockdownData;
  UINT16    LockdownBlockCount;
} TOUCH_IMAGE_LAYOUT;

extern HID_I2C_DESCRIPTOR         mHidDescriptor;
extern TOUCH_FUNCTION_DESCRIPTOR  mDeviceControlFunction;
extern TOUCH_FUNCTION_DESCRIPTOR  mFlashFunction;
extern TOUCH_FLASH_LAYOUT         mFlashLayout;
extern TOUCH_IMAGE_LAYOUT         mImageLayout;
extern UINT32                     mConfigId;
extern UINT8                      mBootloaderId[2];
extern UINT8                      mSilentWaits;
extern UINT32                     mWaitAllowanceMs;
extern UINT32                     mWaitSpentMs;
extern UINT32                     mTransferErrors;
extern BOOLEAN                    mUpdateFailed;

/**
  Checks the touch controller's firmware and reprograms it when its
  configuration ID is below "IC04".

  @param[in] This  Not read.

  @retval EFI_SUCCESS  In every case; the outcome shows only on the console
                       and as POST codes.
**/
EFI_STATUS
EFIAPI
UpdateTouchFirmware (
  IN TOUCH_FIRMWARE_UPDATE_PROTOCOL  *This
  );

//
// Register tunnel (TouchRegisterAccess.cpp).
//

/**
  Reads the controller's HID descriptor into mHidDescriptor and switches the
  register access mode on.

  @retval TRUE   The descriptor was read and the mode switched on.
  @retval FALSE  The controller did not answer with a 30-byte descriptor, or
                 its reports do not fit the report buffers; the fail screen
                 has been shown.
**/
BOOLEAN
ReadHidDescriptor (
  VOID
  );

/**
  Switches the controller's register access mode on or off with a SET_REPORT
  of feature report 0x0F.

  @param[in] Enable  TRUE for on.

  @retval TRUE  Always.
**/
BOOLEAN
SetRegisterAccessMode (
  IN BOOLEAN  Enable
  );

/**
  Reads Length bytes from the controller's registers at Address on. Bytes
  that do not arrive read as zeros.

  @param[out] Buffer   Receives the bytes.
  @param[in]  Length   Number of bytes.
  @param[in]  Address  First register.

  @retval TRUE   All Length bytes arrived.
  @retval FALSE  Not all of them did (retries ran out, or the controller's
                 answers were refused: a report with more data than the read
                 expects, endless reports without data, or reports that do
                 not fit the report buffers).
**/
BOOLEAN
ReadTouchRegister (
  OUT VOID    *Buffer,
  IN  UINT16  Length,
  IN  UINT16  Address
  );

/**
  Writes Length bytes from Data to the controller's registers at Address on.

  @param[in] Address  First register.
  @param[in] Data     The bytes.
  @param[in] Length   Number of bytes.

  @retval TRUE   The write report was sent.
  @retval FALSE  The write does not fit one report; nothing was sent.
**/
BOOLEAN
WriteTouchRegister (
  IN UINT16       Address,
  IN CONST VOID   *Data,
  IN UINT16       Length
  );

/**
  Tells how many data bytes one register write can carry with the current
  descriptor.

  @return The number of bytes (at most 32).
**/
UINT16
TouchWriteCapacity (
  VOID
  );

//
// Function table (TouchFunctionTable.cpp).
//

/**
  Walks the function table of pages 0 and 1 and derives the flash
  registers and geometry.

  @retval TRUE   Both the device-control and the flash function are known
                 and the flash geometry was read.
  @retval FALSE  One of them has never been found, or the geometry did not
                 arrive whole (an earlier walk's geometry is kept).
**/
BOOLEAN
ScanFunctionTable (
  VOID
  );

/**
  Reads the controller's configuration ID into mConfigId.
**/
VOID
ReadConfigId (
  VOID
  );

//
// The image (TouchImage.cpp).
//

/**
  Fills mImageLayout from the image header.
**/
VOID
ParseImageHeader (
  VOID
  );

/**
  Returns a pointer to the image byte at the physical address Address.

  @param[in] Address  Physical address inside the image.

  @return The pointer.
**/
CONST UINT8 *
TouchImageAt (
  IN UINT32  Address
  );

/**
  Tells whether Length bytes from the physical address Address lie inside
  the image's flash region.

  @param[in] Address  First byte.
  @param[in] Length   Number of bytes.

  @retval TRUE   They do.
  @retval FALSE  Some of them lie outside.
**/
BOOLEAN
TouchImageHolds (
  IN UINT32  Address,
  IN UINT32  Length
  );

/**
  Tells whether every block the controller's geometry asks for lies inside
  the image's flash region.

  @retval TRUE   The image holds them all.
  @retval FALSE  A firmware, configuration or (when the image asks for
                 them) lockdown block would be read from outside it.
**/
BOOLEAN
TouchImageFitsController (
  VOID
  );

//
// Flash programming steps (TouchFlash.cpp).
//

/**
  Polls Register every 50 ms until it reads non-zero or TimeoutMs has passed;
  on timeout shows POST code 0xE1 for 5 s.

  @param[in] TimeoutMs  Timeout in milliseconds.
  @param[in] Register   Register to poll.

  @retval TRUE   The register read non-zero.
  @retval FALSE  Timeout.
**/
BOOLEAN
WaitForAttention (
  IN UINT32  TimeoutMs,
  IN UINT16  Register
  );

/**
  Tests the flash status register; an error shows POST code 0xE1 (flash
  function version 0) or 0xE2 (version 1) for 5 s.

  @retval TRUE   No error.
  @retval FALSE  The controller reports an error.
**/
BOOLEAN
CheckFlashStatus (
  VOID
  );

/**
  Reads the controller's bootloader ID into mBootloaderId.
**/
VOID
ReadBootloaderId (
  VOID
  );

/**
  Writes mBootloaderId to the block data register (the handshake that a
  controller asks for before enabling flash programming and erasing).
**/
VOID
WriteBootloaderId (
  VOID
  );

/**
  Puts the controller in flash programming mode and checks that it is.

  @retval TRUE   The controller is in flash programming mode.
  @retval FALSE  It is not, or its function table is incomplete.
**/
BOOLEAN
EnterFlashProgramming (
  VOID
  );

/**
  Writes the image's lockdown blocks when it asks for them.
**/
VOID
WriteLockdownBlocks (
  VOID
  );

/**
  Erases the controller's firmware and configuration areas.
**/
VOID
EraseTouchFlash (
  VOID
  );

/**
  Writes every firmware block, drawing the progress bar.
**/
VOID
WriteFirmwareBlocks (
  VOID
  );

/**
  Writes every configuration block.
**/
VOID
WriteConfigBlocks (
  VOID
  );

/**
  Resets the controller and checks that it left flash programming mode.
**/
VOID
ResetAndVerify (
  VOID
  );

#endif
