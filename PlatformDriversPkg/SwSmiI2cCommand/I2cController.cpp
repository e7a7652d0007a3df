/** @file
  Programming the on-chip I2C host controller and writing bytes through it.

  Runs inside the software-SMI handler. The controller is (re)programmed when
  the base the platform records moves, and also when it does not show the
  driver's target and an enabled state: the chip takes a new target only
  while disabled, so another agent that left it enabled with its own target
  (or disabled) would otherwise receive, or swallow, the command. A base is
  programmed only after I2cCheckController accepted it (I2cLocation.cpp), and the
  base programmed before is written again only while it still shows the
  controller's identity.

  A command is one transfer: an abort left by an earlier transfer is dropped
  before the command byte, and the data byte follows only a command byte that
  went out without error; on its own it would reach the target as a command
  of its own.
**/

#include "SwSmiI2cCommand.h"

#define I2C_TARGET_ADDRESS  0x66

//
// Controller registers (offsets from the base).
//
#define I2C_REG_CONTROL          0x00
#define I2C_REG_TARGET_ADDRESS   0x04
#define I2C_REG_DATA_COMMAND     0x10
#define I2C_REG_STD_HIGH_COUNT   0x14
#define I2C_REG_STD_LOW_COUNT    0x18
#define I2C_REG_FAST_HIGH_COUNT  0x1C
#define I2C_REG_FAST_LOW_COUNT   0x20
#define I2C_REG_INTERRUPT_MASK   0x30
#define I2C_REG_RAW_INTERRUPT    0x34
#define I2C_REG_RX_THRESHOLD     0x38
#define I2C_REG_TX_THRESHOLD     0x3C
#define I2C_REG_CLEAR_TX_ABORT   0x54
#define I2C_REG_ENABLE           0x6C
#define I2C_REG_STATUS           0x70
#define I2C_REG_TX_LEVEL         0x74
#define I2C_REG_SDA_HOLD         0x7C
#define I2C_REG_ENABLE_STATUS    0x9C

//
// Values of the programming step: fast-speed 7-bit master with restarts, the
// SCL high and low counts of both speed modes and the SDA hold time (in
// controller input clocks), every interrupt masked, FIFO thresholds at 0.
//
#define I2C_CONTROL_FAST_MASTER     0x65
#define I2C_STD_SCL_HIGH_COUNT      532
#define I2C_STD_SCL_LOW_COUNT       626
#define I2C_FAST_SCL_HIGH_COUNT     80
#define I2C_FAST_SCL_LOW_COUNT      173
#define I2C_SDA_HOLD_COUNT          50
#define I2C_INTERRUPTS_MASKED       0
#define I2C_RX_FIFO_THRESHOLD       0
#define I2C_TX_FIFO_THRESHOLD       0
#define I2C_ENABLE_OFF              0
#define I2C_ENABLE_ON               1

#define I2C_DATA_STOP              0x200
#define I2C_DATA_RESTART           0x400
#define I2C_INTERRUPT_TX_ABORT     BIT6
#define I2C_STATUS_TX_NOT_FULL     BIT1
#define I2C_STATUS_MASTER_ACTIVE   BIT5
#define I2C_ENABLE_STATUS_ENABLED  BIT0

//
// The target-address register bits that decide the address phase: the
// address itself and the bits that turn it into a general call, a start byte
// or a 10-bit address.
//
#define I2C_TARGET_ADDRESS_MASK  0x1FFF

//
// Waits: 10 us steps while preparing (for the bus to go idle, and for the
// enable status to follow a disable or an enable), 2 us steps while sending.
// The room check gets the drain's bound.
//
#define I2C_PREPARE_POLL_US       10
#define I2C_PREPARE_MAX_WAITS     10000
#define I2C_SEND_POLL_US          2
#define I2C_DRAIN_MAX_PASSES      1024
#define I2C_ROOM_CHECK_MAX_WAITS  1024

//
// The base at which the controller was last programmed; 0 until then.
//
STATIC UINT32  mI2cBase;

/**
  Waits, in I2C_PREPARE_POLL_US steps and at most I2C_PREPARE_MAX_WAITS
  times, while (register AND Mask) differs from Value.

  @param[in] Register  Register offset from mI2cBase.
  @param[in] Mask      Bits to look at.
  @param[in] Value     Value to wait for.

  @retval TRUE   The register reached the value.
  @retval FALSE  The waits ran out.
**/
STATIC
BOOLEAN
I2cWaitRegister (
  IN UINT32  Register,
  IN UINT32  Mask,
  IN UINT32  Value
  )
{
  UINTN  Waits;

  for (Waits = 0; (MmioRead32 (mI2cBase + Register) & Mask) != Value; Waits++) {
    if (Waits == I2C_PREPARE_MAX_WAITS) {
      return FALSE;
    }

    MicroSecondDelay (I2C_PREPARE_POLL_US);
  }

  return TRUE;
}

/**
  Disables the controller, programs speed, timing, target and FIFO
  thresholds, and enables it again. The chip takes configuration only once
  its enable status shows it disabled, and queues bytes only once it shows it
  enabled, hence the two waits; a transmit abort left pending from before is
  dropped at the end, else it would fail the next byte.
**/
STATIC
VOID
I2cProgramController (
  VOID
  )
{
  MmioWrite32 (mI2cBase + I2C_REG_ENABLE, I2C_ENABLE_OFF);
  I2cWaitRegister (I2C_REG_ENABLE_STATUS, I2C_ENABLE_STATUS_ENABLED, 0);

  MmioWrite32 (mI2cBase + I2C_REG_STD_HIGH_COUNT, I2C_STD_SCL_HIGH_COUNT);
  MmioWrite32 (mI2cBase + I2C_REG_STD_LOW_COUNT, I2C_STD_SCL_LOW_COUNT);
  MmioWrite32 (mI2cBase + I2C_REG_FAST_HIGH_COUNT, I2C_FAST_SCL_HIGH_COUNT);
  MmioWrite32 (mI2cBase + I2C_REG_FAST_LOW_COUNT, I2C_FAST_SCL_LOW_COUNT);
  MmioWrite32 (mI2cBase + I2C_REG_SDA_HOLD, I2C_SDA_HOLD_COUNT);
  MmioWrite32 (mI2cBase + I2C_REG_INTERRUPT_MASK, I2C_INTERRUPTS_MASKED);
  MmioWrite32 (mI2cBase + I2C_REG_TARGET_ADDRESS, I2C_TARGET_ADDRESS);
  MmioWrite32 (mI2cBase + I2C_REG_RX_THRESHOLD, I2C_RX_FIFO_THRESHOLD);
  MmioWrite32 (mI2cBase + I2C_REG_TX_THRESHOLD, I2C_TX_FIFO_THRESHOLD);
  MmioWrite32 (mI2cBase + I2C_REG_CONTROL, I2C_CONTROL_FAST_MASTER);
  MmioWrite32 (mI2cBase + I2C_REG_ENABLE, I2C_ENABLE_ON);

  I2cWaitRegister (I2C_REG_ENABLE_STATUS, I2C_ENABLE_STATUS_ENABLED, I2C_ENABLE_STATUS_ENABLED);
  MmioRead32 (mI2cBase + I2C_REG_CLEAR_TX_ABORT);
}

/**
  Tells whether the controller at mI2cBase is set up for the command: it
  shows the driver's target and is enabled. The target register takes writes
  only while the controller is disabled, so the write before this check may
  have been ignored.

  @retval TRUE   Bytes written now go to I2C_TARGET_ADDRESS.
  @retval FALSE  The controller needs the full programming step.
**/
STATIC
BOOLEAN
I2cIsSetUpForTarget (
  VOID
  )
{
  return ((MmioRead32 (mI2cBase + I2C_REG_TARGET_ADDRESS) & I2C_TARGET_ADDRESS_MASK) == I2C_TARGET_ADDRESS) &&
         ((MmioRead32 (mI2cBase + I2C_REG_ENABLE_STATUS) & I2C_ENABLE_STATUS_ENABLED) != 0);
}

EFI_STATUS
I2cPrepareController (
  VOID
  )
{
  EFI_STATUS  Status;
  UINT32      Base;
  UINT32      Bar0;

  if ((mI2cBase != 0) && I2cShowsIdentity (mI2cBase)) {
    MmioWrite32 (mI2cBase + I2C_REG_TARGET_ADDRESS, I2C_TARGET_ADDRESS);
    if (mI2cBase == mI2cControllers[I2C_CONTROLLER_INDEX].Bar0) {
      Status = I2cReadCurrentBase (&Base);
      if (EFI_ERROR (Status)) {
        return Status;
      }

      if (((Base == 0) || (Base == mI2cBase)) && I2cIsSetUpForTarget ()) {
        return EFI_SUCCESS;
      }
    }
  }

  Status = I2cLocateController ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Bar0   = mI2cControllers[I2C_CONTROLLER_INDEX].Bar0;
  Status = I2cCheckController (Bar0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mI2cBase = Bar0;
  if (!I2cWaitRegister (I2C_REG_STATUS, I2C_STATUS_MASTER_ACTIVE, 0)) {
    return EFI_DEVICE_ERROR;
  }

  I2cProgramController ();
  return EFI_SUCCESS;
}

/**
  Clears a transmit abort the controller shows, with the 16-bit accesses
  used while a byte drains.

  @retval TRUE   An abort was pending; it is cleared.
  @retval FALSE  No abort was pending.
**/
STATIC
BOOLEAN
I2cTakeAbort (
  VOID
  )
{
  if ((MmioRead16 (mI2cBase + I2C_REG_RAW_INTERRUPT) & I2C_INTERRUPT_TX_ABORT) == 0) {
    return FALSE;
  }

  MmioRead16 (mI2cBase + I2C_REG_CLEAR_TX_ABORT);
  return TRUE;
}

/**
  Prepares the controller, then queues one byte and waits for the transmit
  FIFO to drain and, after a byte with a stop, for the transfer to end
  (I2cWriteByte). For the first byte of a transfer an abort seen
  before the byte is queued is an earlier transfer's: it is dropped and the
  byte goes on.

  @param[in] Byte           The byte to send.
  @param[in] Restart        TRUE: a (repeated) start with the target address.
  @param[in] Stop           TRUE: a stop after the byte.
  @param[in] FirstOfCommand TRUE: the byte starts a new transfer.

  @return As I2cWriteByte.
**/
STATIC
EFI_STATUS
I2cSendByte (
  IN UINT8    *Byte,
  IN BOOLEAN  Restart,
  IN BOOLEAN  Stop,
  IN BOOLEAN  FirstOfCommand
  )
{
  EFI_STATUS  Status;
  EFI_STATUS  Result;
  UINTN       Waits;
  UINTN       Pass;
  UINT32      Status32;
  UINT32      Command;

  Status = I2cPrepareController ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Result = EFI_SUCCESS;

  //
  // Room check: a pending abort is cleared; it fails the byte unless it is
  // left from an earlier transfer.
  //
  for (Waits = 0; ; Waits++) {
    Status32 = MmioRead32 (mI2cBase + I2C_REG_STATUS);
    if ((MmioRead32 (mI2cBase + I2C_REG_RAW_INTERRUPT) & I2C_INTERRUPT_TX_ABORT) != 0) {
      MmioRead32 (mI2cBase + I2C_REG_CLEAR_TX_ABORT);
      if (!FirstOfCommand) {
        return EFI_DEVICE_ERROR;
      }
    } else if ((Status32 & I2C_STATUS_TX_NOT_FULL) != 0) {
      break;
    }

    if (Waits == I2C_ROOM_CHECK_MAX_WAITS) {
      return EFI_TIMEOUT;
    }

    MicroSecondDelay (I2C_SEND_POLL_US);
  }

  Command = *Byte;
  if (Restart) {
    Command |= I2C_DATA_RESTART;
  }

  if (Stop) {
    Command |= I2C_DATA_STOP;
  }

  MmioWrite32 (mI2cBase + I2C_REG_DATA_COMMAND, Command);
  MicroSecondDelay (I2C_SEND_POLL_US);

  //
  // Drain: an abort is cleared and remembered; the FIFO is watched until it
  // is empty and, for a byte with a stop, until the transfer has ended (the
  // target's acknowledge of that byte, or its refusal, is known only then),
  // or until the passes run out.
  //
  for (Pass = 0; Pass < I2C_DRAIN_MAX_PASSES; Pass++) {
    if (I2cTakeAbort ()) {
      Result = EFI_DEVICE_ERROR;
    }

    if (MmioRead16 (mI2cBase + I2C_REG_TX_LEVEL) == 0) {
      if (!Stop) {
        break;
      }

      if ((MmioRead32 (mI2cBase + I2C_REG_STATUS) & I2C_STATUS_MASTER_ACTIVE) == 0) {
        //
        // An abort that ended the transfer after the check above shows now.
        //
        if (I2cTakeAbort ()) {
          Result = EFI_DEVICE_ERROR;
        }

        break;
      }
    }

    MicroSecondDelay (I2C_SEND_POLL_US);
  }

  return Result;
}

EFI_STATUS
I2cWriteByte (
  IN UINT8    *Byte,
  IN BOOLEAN  Restart,
  IN BOOLEAN  Stop
  )
{
  return I2cSendByte (Byte, Restart, Stop, FALSE);
}

EFI_STATUS
I2cSendCommand (
  IN UINT8  *Data
  )
{
  EFI_STATUS  Status;
  UINT8       CommandByte;

  CommandByte = I2C_COMMAND_BYTE;
  Status      = I2cSendByte (&CommandByte, TRUE, FALSE, TRUE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return I2cSendByte (Data, FALSE, TRUE, FALSE);
}
