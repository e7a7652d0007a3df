/** @file
  The EC command channel: every exchange with the embedded controller over
  the platform I2C service.

  Each command is preceded by a readiness poll (status command 0x40, up to
  100 attempts back to back, ready when the EC answers 0xFA) and sent as one
  write-only transfer. Frames are built on the stack; nothing is kept between
  operations but mI2c and mEcFlashDescriptor. A failed transfer is handed up
  unchanged; only the readiness poll retries.
**/

#include "EcFirmwareUpdate.h"

/**
  One write-only transfer of a frame to the EC.

  @param[in] Frame   The bytes to send.
  @param[in] Length  Their number.

  @return The status of the transfer.
**/
STATIC
EFI_STATUS
EcWriteFrame (
  IN CONST UINT8  *Frame,
  IN UINTN        Length
  )
{
  UINTN  WriteLength;
  UINTN  ReadLength;

  WriteLength = Length;
  ReadLength  = 0;
  return mI2c->Transfer (mI2c, EC_I2C_ADDRESS, &WriteLength, (VOID *)Frame, &ReadLength, NULL, 0);
}

/**
  One write-then-read transfer: the command byte, then Length bytes into
  Buffer.

  @param[in]  Command  The command byte.
  @param[in]  Length   Bytes to read.
  @param[out] Buffer   Where they go.

  @return The status of the transfer.
**/
STATIC
EFI_STATUS
EcReadAfterCommand (
  IN  UINT8  Command,
  IN  UINTN  Length,
  OUT UINT8  *Buffer
  )
{
  UINTN  WriteLength;
  UINTN  ReadLength;

  WriteLength = 1;
  ReadLength  = Length;
  return mI2c->Transfer (mI2c, EC_I2C_ADDRESS, &WriteLength, &Command, &ReadLength, Buffer, 1);
}

/**
  The readiness poll followed by one write-only transfer of a frame.

  @param[in] Frame   The bytes to send.
  @param[in] Length  Their number.

  @retval EFI_TIMEOUT  The EC was not ready; nothing was sent.
  @return              The status of the transfer.
**/
STATIC
EFI_STATUS
EcSendFrame (
  IN CONST UINT8  *Frame,
  IN UINTN        Length
  )
{
  EFI_STATUS  Status;

  Status = EcWaitReady ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return EcWriteFrame (Frame, Length);
}

/**
  Polls the EC's status until it reads ready, at most EC_READY_ATTEMPTS
  times, back to back. Every attempt is a transfer of its own
  (EcReadAfterCommand sets its lengths afresh): the I2C service may write
  back what it moved (0 after a failed transfer), and the next attempt must
  still write one byte and read one.

  @retval EFI_SUCCESS  The EC accepts a command.
  @retval EFI_TIMEOUT  It did not read ready (failed transfers count as
                       attempts).
**/
EFI_STATUS
EcWaitReady (
  VOID
  )
{
  UINT8       EcStatus;
  UINTN       Attempt;
  EFI_STATUS  Status;

  for (Attempt = 0; Attempt < EC_READY_ATTEMPTS; Attempt++) {
    EcStatus = 0;
    Status   = EcReadAfterCommand (EC_CMD_STATUS, 1, &EcStatus);
    if (!EFI_ERROR (Status) && (EcStatus == EC_STATUS_READY)) {
      return EFI_SUCCESS;
    }
  }

  return EFI_TIMEOUT;
}

/**
  Reads a counted block from the EC: after the readiness poll, the command
  with a one-byte read gives the count N, then the command again with a read
  of N + 1 bytes gives the count and the data.

  A count above 33 would run the second read past the reply buffer. Such a
  count is not refused: the read is cut to the buffer, so the first 33 data
  bytes arrive as usual and the rest is not read (an I2C read may stop early).
  Reply[0] then still holds the count the EC announced.

  @param[in]  Command  The command that asks for the block.
  @param[out] Reply    EC_COUNTED_REPLY_SIZE bytes: count, then the data; bytes
                       the EC did not send stay zero.

  @retval EFI_SUCCESS  Reply holds the block.
  @retval EFI_TIMEOUT  The EC was not ready.
  @return              The status of a failed transfer.
**/
EFI_STATUS
EcReadCounted (
  IN  UINT8  Command,
  OUT UINT8  *Reply
  )
{
  EFI_STATUS  Status;
  UINTN       Length;

  ZeroMem (Reply, EC_COUNTED_REPLY_SIZE);
  Status = EcWaitReady ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = EcReadAfterCommand (Command, 1, Reply);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Length = (UINTN)Reply[0] + 1;
  if (Length > EC_COUNTED_REPLY_SIZE) {
    Length = EC_COUNTED_REPLY_SIZE;
  }

  return EcReadAfterCommand (Command, Length, Reply);
}

/**
  Asks the EC whether it is there (counted read 0xCE; the data is not used).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcProbe (
  VOID
  )
{
  UINT8  Reply[EC_COUNTED_REPLY_SIZE];

  return EcReadCounted (EC_CMD_PROBE, Reply);
}

/**
  Reads the flash identification from the EC (counted read 0xC0) and compares
  its first five data bytes with the descriptor's manufacturer/device ID and
  JEDEC ID. Bytes the EC did not send are zero and take part.

  @retval EFI_SUCCESS    The EC has the expected flash part.
  @retval EFI_NOT_FOUND  Its identification differs.
  @return                EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcCheckFlashId (
  VOID
  )
{
  UINT8       Expected[sizeof (mEcFlashDescriptor->ManufacturerDeviceId) + sizeof (mEcFlashDescriptor->JedecId)];
  UINT8       Reply[EC_COUNTED_REPLY_SIZE];
  EFI_STATUS  Status;

  CopyMem (Expected, mEcFlashDescriptor->ManufacturerDeviceId, sizeof (mEcFlashDescriptor->ManufacturerDeviceId));
  CopyMem (
    Expected + sizeof (mEcFlashDescriptor->ManufacturerDeviceId),
    mEcFlashDescriptor->JedecId,
    sizeof (mEcFlashDescriptor->JedecId)
    );

  Status = EcReadCounted (EC_CMD_READ_FLASH_ID, Reply);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (CompareMem (Reply + 1, Expected, sizeof (Expected)) != 0) {
    return EFI_NOT_FOUND;
  }

  return Status;
}

/**
  Gives the EC the SPI opcodes of its flash part: read ID, the two prefix
  opcodes (second first), read status, write status, page program and block
  erase, then five constant parameter bytes.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcSetFlashCommands (
  VOID
  )
{
  UINT8  Frame[14];

  Frame[0]  = EC_CMD_SET_FLASH_COMMANDS;
  Frame[1]  = sizeof (Frame) - 2;
  Frame[2]  = mEcFlashDescriptor->Opcodes[0];
  Frame[3]  = mEcFlashDescriptor->PrefixOpcodes[1];
  Frame[4]  = mEcFlashDescriptor->PrefixOpcodes[0];
  Frame[5]  = mEcFlashDescriptor->Opcodes[5];
  Frame[6]  = mEcFlashDescriptor->Opcodes[3];
  Frame[7]  = mEcFlashDescriptor->Opcodes[2];
  Frame[8]  = mEcFlashDescriptor->Opcodes[1];
  Frame[9]  = 0x01;
  Frame[10] = 0x00;
  Frame[11] = 0xFF;
  Frame[12] = 0x08;
  Frame[13] = 0x00;
  return EcSendFrame (Frame, sizeof (Frame));
}

/**
  Builds a block frame of a command with one 32-bit little-endian value.

  @param[out] Frame    6 bytes.
  @param[in]  Command  The command.
  @param[in]  Value    The value.
**/
STATIC
VOID
EcBuildWordFrame (
  OUT UINT8   *Frame,
  IN  UINT8   Command,
  IN  UINT32  Value
  )
{
  Frame[0] = Command;
  Frame[1] = sizeof (UINT32);
  Frame[2] = (UINT8)Value;
  Frame[3] = (UINT8)(Value >> 8);
  Frame[4] = (UINT8)(Value >> 16);
  Frame[5] = (UINT8)(Value >> 24);
}

/**
  Puts the EC in flash mode with the unlock word. The EC gets 500 ms before
  the readiness poll and 500 ms after the command; the second pause is
  skipped when the command failed.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcEnterFlashMode (
  VOID
  )
{
  UINT8       Frame[6];
  EFI_STATUS  Status;

  EcBuildWordFrame (Frame, EC_CMD_ENTER_FLASH_MODE, EC_FLASH_UNLOCK_WORD);
  gBS->Stall (EC_FLASH_MODE_WAIT_US);
  Status = EcSendFrame (Frame, sizeof (Frame));
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gBS->Stall (EC_FLASH_MODE_WAIT_US);
  return Status;
}

/**
  Erases the EC flash. The erasing text is drawn once the EC is ready, just
  before the command; after a sent command the erase gets 1 s.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcEraseFlash (
  VOID
  )
{
  UINT8       Frame[6];
  EFI_STATUS  Status;

  EcBuildWordFrame (Frame, EC_CMD_ERASE, 0);
  Status = EcWaitReady ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ShowErasing ();
  Status = EcWriteFrame (Frame, sizeof (Frame));
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gBS->Stall (EC_ERASE_WAIT_US);
  return Status;
}

/**
  Starts programming at flash address 0.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcBeginProgram (
  VOID
  )
{
  UINT8  Frame[6];

  EcBuildWordFrame (Frame, EC_CMD_BEGIN_PROGRAM, 0);
  return EcSendFrame (Frame, sizeof (Frame));
}

/**
  Sends the next EC_CHUNK_SIZE bytes to program, in address order.

  @param[in] Chunk  EC_CHUNK_SIZE bytes of the image.

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcSendProgramData (
  IN CONST UINT8  *Chunk
  )
{
  UINT8  Frame[2 + EC_CHUNK_SIZE];

  Frame[0] = EC_CMD_PROGRAM_DATA;
  Frame[1] = EC_CHUNK_SIZE;
  CopyMem (Frame + 2, Chunk, EC_CHUNK_SIZE);
  return EcSendFrame (Frame, sizeof (Frame));
}

/**
  Ends flash mode the normal way (0x21).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcExitFlashMode (
  VOID
  )
{
  UINT8  Command;

  Command = EC_CMD_EXIT_FLASH_MODE;
  return EcSendFrame (&Command, 1);
}

/**
  Ends flash mode the alternate way (0x22).

  @return EFI_SUCCESS, EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EcExitFlashModeAlternate (
  VOID
  )
{
  UINT8  Command;

  Command = EC_CMD_EXIT_FLASH_MODE_ALT;
  return EcSendFrame (&Command, 1);
}
