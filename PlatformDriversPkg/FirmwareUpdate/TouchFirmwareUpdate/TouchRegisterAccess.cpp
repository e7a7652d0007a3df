/** @file
  The touch controller's register tunnel over HID over I2C: the descriptor
  read, the register access mode switch, and register reads and writes
  carried in vendor reports.

  Every exchange is one I2C transaction whose status is not examined: the
  updater judges each answer by the bytes that arrived, so every receive
  buffer is cleared first and an absent answer reads as zeros.
**/

#include "TouchFirmwareUpdate.h"

HID_I2C_DESCRIPTOR  mHidDescriptor;

///
/// Transactions whose I2C transfer returned an error, counted for the
/// update's verdict (a block whose data or number may not have arrived);
/// the tunnel itself judges the answers by their bytes alone.
///
UINT32  mTransferErrors;

/**
  Runs one I2C transaction with the controller: a write, then a read when
  ReadBuffer is given. A transfer that returns an error is counted in
  mTransferErrors and otherwise ignored.

  @param[in]  WriteBuffer  Bytes to send.
  @param[in]  WriteLength  Number of bytes to send.
  @param[out] ReadBuffer   Receives the bytes read; NULL for a write only.
  @param[in]  ReadLength   Number of bytes to read.
**/
STATIC
VOID
TouchTransfer (
  IN  CONST VOID  *WriteBuffer,
  IN  UINTN       WriteLength,
  OUT VOID        *ReadBuffer  OPTIONAL,
  IN  UINTN       ReadLength
  )
{
  UINTN       WriteCount;
  UINTN       ReadCount;
  EFI_STATUS  Status;

  WriteCount = WriteLength;
  if (ReadBuffer == NULL) {
    ReadCount = 0;
    Status    = mI2c->Transfer (mI2c, TOUCH_I2C_ADDRESS, &WriteCount, (VOID *)WriteBuffer, &ReadCount, NULL, 0);
  } else {
    ReadCount = ReadLength;
    Status    = mI2c->Transfer (mI2c, TOUCH_I2C_ADDRESS, &WriteCount, (VOID *)WriteBuffer, &ReadCount, ReadBuffer, 1);
  }

  if (EFI_ERROR (Status)) {
    mTransferErrors++;
  }
}

/**
  Stores a 16-bit value low byte first.

  @param[out] Bytes  Two bytes.
  @param[in]  Value  The value.
**/
STATIC
VOID
PutLe16 (
  OUT UINT8   *Bytes,
  IN  UINT16  Value
  )
{
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
}

/**
  Tells whether the reports the descriptor declares fit the report buffers:
  an output transaction of wMaxOutputLength + 2 bytes and an input report of
  wMaxInputLength bytes. A controller whose reports do not fit is not
  tunnelled to at all, so nothing is assembled or received past a buffer.

  @retval TRUE   They fit.
  @retval FALSE  They do not.
**/
STATIC
BOOLEAN
TouchReportsFit (
  VOID
  )
{
  return (BOOLEAN)(((UINT32)mHidDescriptor.wMaxOutputLength + 2 <= TOUCH_REPORT_BUFFER_SIZE) &&
                   (mHidDescriptor.wMaxInputLength <= TOUCH_REPORT_BUFFER_SIZE));
}

/**
  Tells how many data bytes one register write can carry with the current
  descriptor: 32 at most, and no more than the output report has room for
  after its 8 bytes of header (wMaxOutputLength + 2 bytes in all).

  @return The number of bytes.
**/
UINT16
TouchWriteCapacity (
  VOID
  )
{
  if (!TouchReportsFit () || (mHidDescriptor.wMaxOutputLength < 6)) {
    return 0;
  }

  return (UINT16)MIN (TOUCH_MAX_WRITE_DATA, mHidDescriptor.wMaxOutputLength - 6);
}

/**
  Reads the controller's HID descriptor into mHidDescriptor and switches the
  register access mode on.

  A controller whose descriptor declares reports longer than the report
  buffers is refused like one that does not answer (fail screen, FALSE), but
  its descriptor is kept, so that the run can still switch the mode off at
  its register.

  @retval TRUE   The descriptor was read and the mode switched on.
  @retval FALSE  The controller did not answer with a 30-byte descriptor, or
                 its reports do not fit the report buffers; the fail screen
                 has been shown.
**/
BOOLEAN
ReadHidDescriptor (
  VOID
  )
{
  STATIC CONST UINT8  Register[2] = {
    (UINT8)TOUCH_HID_DESCRIPTOR_REGISTER, (UINT8)(TOUCH_HID_DESCRIPTOR_REGISTER >> 8)
  };
  UINT8               Bytes[TOUCH_HID_DESCRIPTOR_LENGTH];
  UINT16              *Fields;
  UINTN               Index;

  ZeroMem (&mHidDescriptor, sizeof (mHidDescriptor));

  ZeroMem (Bytes, sizeof (Bytes));
  TouchTransfer (Register, sizeof (Register), Bytes, 2);
  if (Bytes[0] != TOUCH_HID_DESCRIPTOR_LENGTH) {
    ShowUpdateFail ();
    return FALSE;
  }

  ZeroMem (Bytes, sizeof (Bytes));
  TouchTransfer (Register, sizeof (Register), Bytes, sizeof (Bytes));
  Fields = (UINT16 *)&mHidDescriptor;
  for (Index = 0; Index < TOUCH_HID_DESCRIPTOR_LENGTH / 2; Index++) {
    Fields[Index] = (UINT16)(Bytes[2 * Index + 1] * 256 + Bytes[2 * Index]);
  }

  if (!TouchReportsFit ()) {
    ShowUpdateFail ();
    return FALSE;
  }

  return SetRegisterAccessMode (TRUE);
}

/**
  Switches the controller's register access mode on or off: a HID over I2C
  SET_REPORT of feature report 0x0F to the command register, with the data
  register and the 2-byte report (ID, mode) in the same write.

  @param[in] Enable  TRUE for on (mode 2), FALSE for off (mode 0).

  @retval TRUE  Always.
**/
BOOLEAN
SetRegisterAccessMode (
  IN BOOLEAN  Enable
  )
{
  UINT8  Command[11];

  PutLe16 (&Command[0], mHidDescriptor.wCommandRegister);
  Command[2] = 0x3F;                        // feature report, ID in the next byte
  Command[3] = 0x03;                        // SET_REPORT
  Command[4] = TOUCH_REPORT_ACCESS_MODE;
  PutLe16 (&Command[5], mHidDescriptor.wDataRegister);
  Command[7]  = 0x04;                       // data length, these two bytes included
  Command[8]  = 0x00;
  Command[9]  = TOUCH_REPORT_ACCESS_MODE;
  Command[10] = Enable ? 2 : 0;
  TouchTransfer (Command, sizeof (Command), NULL, 0);
  return TRUE;
}

/**
  Starts an output report in a cleared report buffer: output register,
  report length and report ID.

  @param[out] Report    TOUCH_REPORT_BUFFER_SIZE bytes.
  @param[in]  ReportId  The report ID.
**/
STATIC
VOID
StartOutputReport (
  OUT UINT8  *Report,
  IN  UINT8  ReportId
  )
{
  ZeroMem (Report, TOUCH_REPORT_BUFFER_SIZE);
  PutLe16 (&Report[0], mHidDescriptor.wOutputRegister);
  PutLe16 (&Report[2], mHidDescriptor.wMaxOutputLength);
  Report[4] = ReportId;
}

/**
  Sends an output report: always wMaxOutputLength + 2 bytes, padded with the
  zeros of the cleared buffer.

  @param[in] Report  The report buffer.
**/
STATIC
VOID
SendOutputReport (
  IN CONST UINT8  *Report
  )
{
  TouchTransfer (Report, (UINTN)mHidDescriptor.wMaxOutputLength + 2, NULL, 0);
}

/**
  Reads Length bytes from the controller's registers at Address on.

  The read request goes out as output report 0x0A; the data come back in
  data reports 0x0B read from input register 0x0024. A report of the wrong
  length or kind uses up one of three retries; attention reports (0x0C) do
  not. Reports that bring no data (attention reports, data reports of no
  byte) are bounded: after TOUCH_MAX_IDLE_REPORTS of them in a row the read
  gives up. A data report that claims more bytes than it carries uses up a
  retry. A report with more data than the read still expects shows POST code
  0xE7; nothing of it is copied and the read ends. Whichever way it ends, the
  transactions are the same; only the result tells whether everything came.

  @param[out] Buffer   Receives the bytes; cleared first, so bytes that do
                       not arrive read as zeros.
  @param[in]  Length   Number of bytes.
  @param[in]  Address  First register.

  @retval TRUE   All Length bytes arrived.
  @retval FALSE  Not all of them did: the retries ran out, or the
                 controller's answers were refused (POST code 0xE7, reports
                 without data in a row, reports that do not fit the report
                 buffers). Callers that can act on it (the geometry of the
                 table walk) do; the others go on with the zeros.
**/
BOOLEAN
ReadTouchRegister (
  OUT VOID    *Buffer,
  IN  UINT16  Length,
  IN  UINT16  Address
  )
{
  STATIC CONST UINT8  InputRegister[2] = {
    (UINT8)TOUCH_INPUT_REGISTER, (UINT8)(TOUCH_INPUT_REGISTER >> 8)
  };
  UINT8               Report[TOUCH_REPORT_BUFFER_SIZE];
  UINT8               *Position;
  UINT16              Remaining;
  UINTN               Retries;
  UINTN               IdleReports;
  UINT8               Count;

  ZeroMem (Buffer, Length);
  if (!TouchReportsFit ()) {
    return FALSE;
  }

  StartOutputReport (Report, TOUCH_REPORT_READ_REQUEST);
  if (Length <= 255) {
    Report[5] = (UINT8)Length;
  } else {
    PutLe16 (&Report[8], Length);
  }

  PutLe16 (&Report[6], Address);
  SendOutputReport (Report);

  Position    = (UINT8 *)Buffer;
  Remaining   = Length;
  Retries     = TOUCH_READ_RETRIES;
  IdleReports = 0;
  while (Remaining != 0) {
    ZeroMem (Report, sizeof (Report));
    TouchTransfer (InputRegister, sizeof (InputRegister), Report, mHidDescriptor.wMaxInputLength);
    if ((UINT16)(Report[0] | (Report[1] << 8)) != mHidDescriptor.wMaxInputLength) {
      Retries--;
    } else if (Report[2] == TOUCH_REPORT_ATTENTION) {
      IdleReports++;
    } else if (Report[2] != TOUCH_REPORT_DATA) {
      Retries--;
    } else {
      Count = Report[3];
      if ((UINT32)Count + 4 > mHidDescriptor.wMaxInputLength) {
        //
        // More data than the report itself carries.
        //
        Retries--;
      } else if (Count > Remaining) {
        IoWrite8 (0x80, TOUCH_POST_READ_OVERRUN);
        return FALSE;
      } else if (Count == 0) {
        IdleReports++;
      } else {
        CopyMem (Position, &Report[4], Count);
        Position   += Count;
        Remaining   = (UINT16)(Remaining - Count);
        IdleReports = 0;
      }
    }

    if (Retries == 0) {
      break;
    }

    if (IdleReports >= TOUCH_MAX_IDLE_REPORTS) {
      return FALSE;
    }
  }

  return (BOOLEAN)(Remaining == 0);
}

/**
  Writes Length bytes from Data to the controller's registers at Address on,
  as one output report 0x09.

  A write whose data do not fit the report (more than wMaxOutputLength - 6
  bytes, computed as an unsigned 32-bit value) is refused. One that fits the
  report but is longer than 32 bytes shows POST code 0xE8 and is not sent
  either.

  @param[in] Address  First register.
  @param[in] Data     The bytes.
  @param[in] Length   Number of bytes.

  @retval TRUE   The write report was sent.
  @retval FALSE  Nothing was sent.
**/
BOOLEAN
WriteTouchRegister (
  IN UINT16       Address,
  IN CONST VOID   *Data,
  IN UINT16       Length
  )
{
  UINT8  Report[TOUCH_REPORT_BUFFER_SIZE];

  if (!TouchReportsFit ()) {
    return FALSE;
  }

  if ((UINT32)Length > (UINT32)mHidDescriptor.wMaxOutputLength - 6) {
    return FALSE;
  }

  if (Length > TOUCH_MAX_WRITE_DATA) {
    IoWrite8 (0x80, TOUCH_POST_WRITE_TOO_LONG);
    return FALSE;
  }

  StartOutputReport (Report, TOUCH_REPORT_WRITE);
  Report[5] = (UINT8)Length;
  PutLe16 (&Report[6], Address);
  CopyMem (&Report[8], Data, Length);
  SendOutputReport (Report);
  return TRUE;
}
