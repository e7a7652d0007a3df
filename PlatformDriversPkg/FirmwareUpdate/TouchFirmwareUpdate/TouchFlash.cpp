/** @file
  The flash-programming steps of the touch update: the bootloader ID
  handshake, entering flash programming, the lockdown, firmware and
  configuration blocks, the wait for the controller's interrupt after each
  flash command, the flash status check and the final reset.

  None of these stops the update: a failure is shown as a POST code with a
  pause and the sequence goes on with the next block or step. Only a block
  that cannot be sent (it lies outside the image, one register write cannot
  carry it, the controller has stopped answering, or its waits have fallen
  too far behind) ends its loop; the run then goes on to the reset. Every
  failure is also remembered in mUpdateFailed, so that the run ends with the
  fail screen rather than the success screen.
**/

#include "TouchFirmwareUpdate.h"

UINT8  mBootloaderId[2];

///
/// Waits in a row, up to TOUCH_MAX_SILENT_WAITS, that timed out without any
/// poll being answered.
///
UINT8  mSilentWaits;

///
/// The timeouts of the waits for the controller's interrupt that the run has
/// begun, and what those waits and the flash status checks took (polling,
/// and 5 s for each failure they showed), in milliseconds. Blocks are no
/// longer sent once the second is more than TOUCH_MAX_WAIT_OVERRUN_MS above
/// the first.
///
UINT32  mWaitAllowanceMs;
UINT32  mWaitSpentMs;

///
/// Set by every failure the run sees: each failure POST code (0xE1, 0xE2,
/// 0xE4, 0xE5, 0xE6), a block left out, a block whose writes or status read
/// returned a transfer error, a geometry without blocks. The run then ends
/// with the fail screen.
///
BOOLEAN  mUpdateFailed;

/**
  Shows a failure's POST code through the checkpoint routine, pauses 5 s so
  that it can be read, and remembers the failure for the end of the run.

  @param[in] Code  The POST code.
**/
STATIC
VOID
ShowTouchFailure (
  IN UINT32  Code
  )
{
  mUpdateFailed = TRUE;
  PostCheckpoint (Code);
  gBS->Stall (TOUCH_FAILURE_PAUSE_US);
}

/**
  Tells whether the waits of the run have fallen more than
  TOUCH_MAX_WAIT_OVERRUN_MS behind the timeouts they were given.

  @retval TRUE   They have.
  @retval FALSE  They have not.
**/
STATIC
BOOLEAN
WaitsTooFarBehind (
  VOID
  )
{
  return (BOOLEAN)((mWaitSpentMs > mWaitAllowanceMs) &&
                   (mWaitSpentMs - mWaitAllowanceMs > TOUCH_MAX_WAIT_OVERRUN_MS));
}

/**
  Writes one flash command byte to the flash command register.

  @param[in] Command  The command.
**/
STATIC
VOID
WriteFlashCommand (
  IN UINT8  Command
  )
{
  WriteTouchRegister (mFlashLayout.FlashCommandRegister, &Command, 1);
}

/**
  Writes a 16-bit block number, low byte first, to the block number register.

  @param[in] BlockNumber  The block number.
**/
STATIC
VOID
WriteBlockNumber (
  IN UINT16  BlockNumber
  )
{
  UINT8  Bytes[2];

  Bytes[0] = (UINT8)BlockNumber;
  Bytes[1] = (UINT8)(BlockNumber >> 8);
  WriteTouchRegister (mFlashLayout.BlockNumberRegister, Bytes, sizeof (Bytes));
}

/**
  Tells whether the block at Data can be sent. A block that would be read
  from outside the image, or that one register write cannot carry, is not
  sent at all (neither its block number, its data, its command nor the wait):
  the command without the data would program whatever the controller's block
  data register held. The check
  before the update refuses such a geometry, so only a controller whose
  geometry changes during the update (the walks after command 0x0F and after
  the reset read it again) gets here. No block is sent either once the
  controller has let TOUCH_MAX_SILENT_WAITS waits in a row pass without
  answering, or once the waits have fallen more than
  TOUCH_MAX_WAIT_OVERRUN_MS behind the time their commands were given. A
  block left out is a failure of the run (mUpdateFailed). The later blocks of
  the loop are left out with the first: their addresses lie further on and
  the controller has not changed.

  @param[in] Data  Physical address of the block in the image.

  @retval TRUE   The block can be sent.
  @retval FALSE  It cannot; the caller ends its loop.
**/
STATIC
BOOLEAN
BlockCanBeSent (
  IN UINT32  Data
  )
{
  if ((mSilentWaits < TOUCH_MAX_SILENT_WAITS) &&
      !WaitsTooFarBehind () &&
      (mFlashLayout.BlockSize != 0) &&
      TouchImageHolds (Data, mFlashLayout.BlockSize) &&
      (mFlashLayout.BlockSize <= TouchWriteCapacity ()))
  {
    return TRUE;
  }

  mUpdateFailed = TRUE;
  return FALSE;
}

/**
  Programs one block from the image: its block number when asked for, its
  data to the block data register, then Command, the wait for the
  controller's interrupt and the status check. The caller has checked with
  BlockCanBeSent.

  A transfer error on the block's writes (its number, data or command may
  not have arrived) or on its status read (an error it reports may not have
  been seen) is a failure of the run. The polls of the wait are not judged
  so: a lost poll is answered by the next one, or the wait times out and
  shows its failure.

  @param[in] WriteNumber  TRUE to write Number to the block number register
                          first.
  @param[in] Number       The block number.
  @param[in] Data         Physical address of the block in the image.
  @param[in] Command      The flash command that programs it.
  @param[in] TimeoutMs    How long to wait for the interrupt.
**/
STATIC
VOID
ProgramBlock (
  IN BOOLEAN  WriteNumber,
  IN UINT16   Number,
  IN UINT32   Data,
  IN UINT8    Command,
  IN UINT32   TimeoutMs
  )
{
  UINT32   Errors;
  BOOLEAN  Sent;

  Errors = mTransferErrors;
  if (WriteNumber) {
    WriteBlockNumber (Number);
  }

  WriteTouchRegister (mFlashLayout.BlockDataRegister, TouchImageAt (Data), mFlashLayout.BlockSize);
  WriteFlashCommand (Command);
  Sent = (BOOLEAN)(mTransferErrors == Errors);

  WaitForAttention (TimeoutMs, (UINT16)(mDeviceControlFunction.DataBase + 1));

  Errors = mTransferErrors;
  CheckFlashStatus ();
  if (!Sent || (mTransferErrors != Errors)) {
    mUpdateFailed = TRUE;
  }
}

/**
  Polls Register every 50 ms until it reads non-zero or TimeoutMs has passed;
  on timeout shows POST code 0xE1 for 5 s and then reads Register once more,
  which clears an interrupt raised during the pause (a controller that
  finished just after the timeout): left standing, it would end the next
  wait at once and the next command would reach a controller still busy.
  A register already non-zero at the first poll ends the wait without a
  pause. Counts in mSilentWaits the waits in a row that timed out with none
  of their polls answered, and adds the timeout to mWaitAllowanceMs and the
  polling and pause to mWaitSpentMs.

  @param[in] TimeoutMs  Timeout in milliseconds.
  @param[in] Register   Register to poll.

  @retval TRUE   The register read non-zero.
  @retval FALSE  Timeout.
**/
BOOLEAN
WaitForAttention (
  IN UINT32  TimeoutMs,
  IN UINT16  Register
  )
{
  UINT32   Polls;
  UINT32   Count;
  UINT8    Value;
  BOOLEAN  Answered;

  Polls             = TimeoutMs / TOUCH_POLL_INTERVAL_MS;
  Count             = 0;
  Answered          = FALSE;
  mWaitAllowanceMs += TimeoutMs;
  do {
    if (ReadTouchRegister (&Value, 1, Register)) {
      Answered = TRUE;
    }

    if (Value != 0) {
      mSilentWaits = 0;
      return TRUE;
    }

    gBS->Stall (TOUCH_POLL_INTERVAL_MS * 1000);
    mWaitSpentMs += TOUCH_POLL_INTERVAL_MS;
    Count++;
  } while (Count < Polls);

  if (Answered) {
    mSilentWaits = 0;
  } else if (mSilentWaits < TOUCH_MAX_SILENT_WAITS) {
    mSilentWaits++;
  }

  ShowTouchFailure (TOUCH_POST_NO_ATTENTION);
  mWaitSpentMs += TOUCH_FAILURE_PAUSE_US / 1000;
  ReadTouchRegister (&Value, 1, Register);
  return FALSE;
}

/**
  Tests the flash status register for errors: bits 4-6 for flash function
  version 0 (POST code 0xE1), bits 0-5 for version 1 (POST code 0xE2), each
  followed by a 5 s pause (added to mWaitSpentMs). Other versions have no
  status to test.

  @retval TRUE   No error.
  @retval FALSE  The controller reports an error.
**/
BOOLEAN
CheckFlashStatus (
  VOID
  )
{
  UINT8  Status;

  ReadTouchRegister (&Status, 1, mFlashLayout.FlashStatusRegister);
  if ((mFlashFunction.Version == 0) && ((Status & TOUCH_FLASH_STATUS_ERRORS_V0) != 0)) {
    ShowTouchFailure (TOUCH_POST_FLASH_ERROR_V0);
    mWaitSpentMs += TOUCH_FAILURE_PAUSE_US / 1000;
    return FALSE;
  }

  if ((mFlashFunction.Version == 1) && ((Status & TOUCH_FLASH_STATUS_ERRORS_V1) != 0)) {
    ShowTouchFailure (TOUCH_POST_FLASH_ERROR_V1);
    mWaitSpentMs += TOUCH_FAILURE_PAUSE_US / 1000;
    return FALSE;
  }

  return TRUE;
}

/**
  Reads the controller's 2-byte bootloader ID into mBootloaderId.
**/
VOID
ReadBootloaderId (
  VOID
  )
{
  ReadTouchRegister (mBootloaderId, sizeof (mBootloaderId), mFlashLayout.BootloaderIdRegister);
}

/**
  Writes mBootloaderId to the block data register: the handshake the
  controller asks for before it enables flash programming or erases.
**/
VOID
WriteBootloaderId (
  VOID
  )
{
  WriteTouchRegister (mFlashLayout.BlockDataRegister, mBootloaderId, sizeof (mBootloaderId));
}

/**
  Puts the controller in flash programming mode: the handshake, command 0x0F
  and a 5 s pause while it restarts into its bootloader; then the tunnel is
  set up again and the function table walked again, since the bootloader's
  register map may differ.

  @retval TRUE   The controller is in flash programming mode.
  @retval FALSE  Its function table is incomplete (no POST code), or it is not
                 in flash programming mode (POST code 0xE4 and a 5 s pause).
**/
BOOLEAN
EnterFlashProgramming (
  VOID
  )
{
  UINT8  DeviceStatus;

  ReadBootloaderId ();
  WriteBootloaderId ();
  WriteFlashCommand (TOUCH_FLASH_ENABLE);
  gBS->Stall (TOUCH_ENABLE_PAUSE_US);

  ReadHidDescriptor ();
  if (!ScanFunctionTable ()) {
    return FALSE;
  }

  CheckFlashStatus ();

  ReadTouchRegister (&DeviceStatus, 1, mDeviceControlFunction.DataBase);
  if ((DeviceStatus & TOUCH_STATUS_FLASH_PROGRAMMING) != 0) {
    return TRUE;
  }

  ShowTouchFailure (TOUCH_POST_NOT_PROGRAMMING);
  return FALSE;
}

/**
  Writes the image's lockdown blocks when its lockdown flag is set, each
  preceded by its block number, then enters flash programming again. A
  controller without the lockdown capability (flash properties bit 1) gets
  POST code 0xE5 and a 5 s pause instead, and no second entry. A block that
  cannot be sent ends the blocks (BlockCanBeSent).
**/
VOID
WriteLockdownBlocks (
  VOID
  )
{
  UINT8   Properties;
  UINT16  Block;
  UINT32  Data;

  if (TouchImageAt (mImageLayout.Header)[TOUCH_IMAGE_LOCKDOWN_OFFSET] == 0) {
    return;
  }

  ReadTouchRegister (&Properties, 1, mFlashLayout.FlashPropertiesRegister);
  if ((Properties & TOUCH_FLASH_PROPERTY_LOCKDOWN) == 0) {
    ShowTouchFailure (TOUCH_POST_NO_LOCKDOWN);
    return;
  }

  for (Block = 0; Block < mImageLayout.LockdownBlockCount; Block++) {
    Data = mImageLayout.LockdownData + (UINT32)Block * mFlashLayout.BlockSize;
    if (!BlockCanBeSent (Data)) {
      break;
    }

    ProgramBlock (TRUE, Block, Data, TOUCH_FLASH_WRITE_LOCKDOWN, TOUCH_LOCKDOWN_TIMEOUT_MS);
  }

  EnterFlashProgramming ();
}

/**
  Erases the controller's firmware and configuration: the handshake, command
  0x03, the wait of up to 10 s for the interrupt, and the status check.
**/
VOID
EraseTouchFlash (
  VOID
  )
{
  ReadBootloaderId ();
  WriteBootloaderId ();
  WriteFlashCommand (TOUCH_FLASH_ERASE_ALL);
  WaitForAttention (TOUCH_ERASE_TIMEOUT_MS, (UINT16)(mDeviceControlFunction.DataBase + 1));
  CheckFlashStatus ();
}

/**
  Writes every firmware block. Only the first is preceded by its block
  number (the controller moves on to the next block by itself). After each
  block the progress bar shows Block × 10 / count, so it starts at step 0 and
  ends at step 9 at most. A block that cannot be sent ends the loop
  (BlockCanBeSent).
**/
VOID
WriteFirmwareBlocks (
  VOID
  )
{
  UINT16  Block;
  UINT32  Data;

  for (Block = 0; Block < mFlashLayout.FirmwareBlockCount; Block++) {
    Data = mImageLayout.FirmwareData + (UINT32)Block * mFlashLayout.BlockSize;
    if (!BlockCanBeSent (Data)) {
      break;
    }

    ProgramBlock ((BOOLEAN)(Block == 0), 0, Data, TOUCH_FLASH_WRITE_FIRMWARE, TOUCH_BLOCK_TIMEOUT_MS);
    ShowProgress ((UINT8)(((UINT32)Block * 10) / mFlashLayout.FirmwareBlockCount));
  }
}

/**
  Writes every configuration block, each preceded by its block number. No
  progress is drawn. A block that cannot be sent ends the loop
  (BlockCanBeSent).
**/
VOID
WriteConfigBlocks (
  VOID
  )
{
  UINT16  Block;
  UINT32  Data;

  for (Block = 0; Block < mFlashLayout.ConfigBlockCount; Block++) {
    Data = mImageLayout.ConfigData + (UINT32)Block * mFlashLayout.BlockSize;
    if (!BlockCanBeSent (Data)) {
      break;
    }

    ProgramBlock (TRUE, Block, Data, TOUCH_FLASH_WRITE_CONFIG, TOUCH_BLOCK_TIMEOUT_MS);
  }
}

/**
  Resets the controller, waits 18.3 s for it to restart, sets up the tunnel
  and walks the function table again, and checks that it left flash
  programming mode: POST code 0x87 and a 1 s pause when it did, 0xE6 and a
  5 s pause when it did not. A controller whose descriptor or device status
  does not arrive after the reset has not shown that it left: 0xE6 as well
  (its status would read as zeros, which look like a controller that left).
**/
VOID
ResetAndVerify (
  VOID
  )
{
  UINT8    Command;
  UINT8    DeviceStatus;
  BOOLEAN  Answered;

  Command = TOUCH_DEVICE_COMMAND_RESET;
  WriteTouchRegister (mDeviceControlFunction.CommandBase, &Command, 1);
  gBS->Stall (TOUCH_RESET_PAUSE_1_US);
  gBS->Stall (TOUCH_RESET_PAUSE_2_US);
  gBS->Stall (TOUCH_RESET_PAUSE_3_US);

  Answered = ReadHidDescriptor ();
  ScanFunctionTable ();

  if (!ReadTouchRegister (&DeviceStatus, 1, mDeviceControlFunction.DataBase)) {
    Answered = FALSE;
  }

  if (!Answered || ((DeviceStatus & TOUCH_STATUS_FLASH_PROGRAMMING) != 0)) {
    ShowTouchFailure (TOUCH_POST_STILL_PROGRAMMING);
  } else {
    PostCheckpoint (TOUCH_POST_RESET_DONE);
    gBS->Stall (TOUCH_RESET_DONE_PAUSE_US);
  }
}
