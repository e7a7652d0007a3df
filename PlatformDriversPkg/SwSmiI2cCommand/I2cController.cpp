/** @file
  Access to the on-chip I2C host controller: finding its register base (PCI
  BARs, or the platform global NVS area when the controller is hidden from
  PCI), bringing it into a known configuration, and writing bytes.

  Runs inside the software-SMI handler. Every address taken from outside SMRAM
  is checked before use: register windows and the function-disable register
  with SmramCheckIsOutside, the NVS area with SmmIsBufferOutsideSmmValid. A
  base of 0 is never programmed. Boot services are used only at load time
  (I2cInitializeAccess).
**/

#include "SwSmiI2cCommand.h"

#define I2C_CONTROLLER_COUNT  8
#define I2C_CONTROLLER_INDEX  1
#define I2C_TARGET_ADDRESS    0x66

//
// Memory-mapped PCI configuration access.
//
#define PCI_EXPRESS_BASE  0xE0000000u
#define PCI_ECAM_ADDRESS(Bus, Device, Function, Register) \
  (PCI_EXPRESS_BASE + ((Bus) << 20) + ((Device) << 15) + ((Function) << 12) + (Register))

#define PCI_VENDOR_DEVICE_OFFSET  0x00
#define PCI_COMMAND_OFFSET_32     0x04
#define PCI_BAR0_OFFSET           0x10
#define PCI_BAR1_OFFSET           0x14
#define PCI_COMMAND_MEMORY_SPACE  BIT1
#define PCI_COMMAND_BUS_MASTER    BIT2
#define PCI_FUNCTION_ABSENT       0xFFFFFFFFu
#define PCI_BAR_ADDRESS_MASK      0xFFFFF000u

//
// Function-disable register: offset 0x34 of the platform control block whose
// base is the dword at offset 0x44 of bus 0, device 31, function 0.
//
#define CONTROL_BLOCK_BASE_ADDRESS  PCI_ECAM_ADDRESS (0, 31, 0, 0x44)
#define CONTROL_BLOCK_BASE_MASK     0xFFFFFE00u
#define FUNCTION_DISABLE_OFFSET     0x34
#define I2C_FUNCTION_DISABLE_BIT(Index)  (1u << (24 + (Index)))

//
// Controller registers (offsets from the base).
//
#define I2C_REG_CONTROL            0x00
#define I2C_REG_TARGET_ADDRESS     0x04
#define I2C_REG_DATA_COMMAND       0x10
#define I2C_REG_STD_HIGH_COUNT     0x14
#define I2C_REG_STD_LOW_COUNT      0x18
#define I2C_REG_FAST_HIGH_COUNT    0x1C
#define I2C_REG_FAST_LOW_COUNT     0x20
#define I2C_REG_INTERRUPT_MASK     0x30
#define I2C_REG_RAW_INTERRUPT      0x34
#define I2C_REG_RX_THRESHOLD       0x38
#define I2C_REG_TX_THRESHOLD       0x3C
#define I2C_REG_CLEAR_TX_ABORT     0x54
#define I2C_REG_ENABLE             0x6C
#define I2C_REG_STATUS             0x70
#define I2C_REG_TX_LEVEL           0x74
#define I2C_REG_SDA_HOLD           0x7C
#define I2C_REG_ENABLE_STATUS      0x9C
#define I2C_REG_PRIVATE_CLOCK      0x800
#define I2C_REG_PRIVATE_RESET      0x804
#define I2C_REGISTER_WINDOW_SIZE   0x1000

#define I2C_CONTROL_FAST_MASTER    0x65
#define I2C_DATA_STOP              0x200
#define I2C_DATA_RESTART           0x400
#define I2C_INTERRUPT_TX_ABORT     BIT6
#define I2C_STATUS_TX_NOT_FULL     BIT1
#define I2C_STATUS_MASTER_ACTIVE   BIT5
#define I2C_ENABLE_STATUS_ENABLED  BIT0
#define I2C_PRIVATE_RESET_RELEASE  3
#define I2C_PRIVATE_CLOCK_VALUE    0x80020003u

//
// Waits: 10 us steps while preparing, 2 us steps while sending. The room
// check gets the drain's bound.
//
#define I2C_PREPARE_POLL_US        10
#define I2C_PREPARE_MAX_WAITS      10000
#define I2C_SEND_POLL_US           2
#define I2C_DRAIN_MAX_PASSES       1024
#define I2C_ROOM_CHECK_MAX_WAITS   1024

//
// The controllers of the platform; Bar0 and Bar1 of the record in use are
// overwritten with the values found.
//
STATIC I2C_CONTROLLER_INFO  mI2cControllers[I2C_CONTROLLER_COUNT] = {
  { 0, 0x18, 0, 0xFE900000, 0xFE908000 },
  { 0, 0x18, 1, 0xFE910000, 0xFE918000 },
  { 0, 0x18, 2, 0xFE920000, 0xFE928000 },
  { 0, 0x18, 3, 0xFE930000, 0xFE938000 },
  { 0, 0x18, 4, 0xFE940000, 0xFE948000 },
  { 0, 0x18, 5, 0xFE950000, 0xFE958000 },
  { 0, 0x18, 6, 0xFE960000, 0xFE968000 },
  { 0, 0x18, 7, 0xFE970000, 0xFE978000 }
};

//
// Offset of each controller's base address in the global NVS area.
//
STATIC CONST UINT32  mI2cNvsBarOffset[I2C_CONTROLLER_COUNT] = {
  0x1D0, 0x1E0, 0x1F0, 0x200, 0x210, 0x220, 0x230, 0x240
};

//
// The base at which the controller was last programmed; 0 until then.
//
STATIC UINT32  mI2cBase;

//
// The platform global NVS area, taken at load time; NULL when the platform
// had not published it.
//
STATIC VOID  *mI2cNvsArea;

EFI_STATUS
I2cInitializeAccess (
  VOID
  )
{
  PLATFORM_GLOBAL_NVS_PROTOCOL  *GlobalNvs;
  EFI_STATUS                    Status;

  Status = SmramCheckInitialize ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mI2cNvsArea = NULL;
  Status      = gBS->LocateProtocol (&gPlatformGlobalNvsProtocolGuid, NULL, (VOID **)&GlobalNvs);
  if (!EFI_ERROR (Status) && (GlobalNvs != NULL)) {
    mI2cNvsArea = GlobalNvs->Area;
  }

  return EFI_SUCCESS;
}

VOID
I2cReleaseAccess (
  VOID
  )
{
  SmramCheckRelease ();
  mI2cNvsArea = NULL;
}

/**
  Reads a 32-bit register of the controller's PCI configuration space.

  @param[in] Register  Dword-aligned offset.

  @return The value (0xFFFFFFFF when the function is hidden).
**/
STATIC
UINT32
I2cConfigRead (
  IN UINT32  Register
  )
{
  CONST I2C_CONTROLLER_INFO  *Info;

  Info = &mI2cControllers[I2C_CONTROLLER_INDEX];
  return MmioRead32 (PCI_ECAM_ADDRESS (Info->Bus, Info->Device, Info->Function, Register));
}

/**
  Writes a 32-bit register of the controller's PCI configuration space.

  @param[in] Register  Dword-aligned offset.
  @param[in] Value     Value to write.
**/
STATIC
VOID
I2cConfigWrite (
  IN UINT32  Register,
  IN UINT32  Value
  )
{
  CONST I2C_CONTROLLER_INFO  *Info;

  Info = &mI2cControllers[I2C_CONTROLLER_INDEX];
  MmioWrite32 (PCI_ECAM_ADDRESS (Info->Bus, Info->Device, Info->Function, Register), Value);
}

/**
  Reads the controller's base address from the global NVS area, once, after
  checking that the value read lies outside SMRAM.

  @param[out] Base  The value read.

  @retval TRUE   The area is available; *Base holds its value (may be 0).
  @retval FALSE  No area, or the value's location fails the check.
**/
STATIC
BOOLEAN
I2cReadNvsBase (
  OUT UINT32  *Base
  )
{
  volatile UINT32  *Entry;

  if (mI2cNvsArea == NULL) {
    return FALSE;
  }

  Entry = (volatile UINT32 *)((UINT8 *)mI2cNvsArea + mI2cNvsBarOffset[I2C_CONTROLLER_INDEX]);
  if (!SmmIsBufferOutsideSmmValid ((EFI_PHYSICAL_ADDRESS)(UINTN)Entry, sizeof (UINT32))) {
    return FALSE;
  }

  *Base = *Entry;
  return TRUE;
}

/**
  Tells whether a register base may be programmed: not 0, and its whole
  register window below 4 GiB and outside SMRAM.

  @param[in] Base  The base address.

  @retval EFI_SUCCESS        It may be programmed.
  @retval EFI_NOT_READY      It is 0 (the platform records no base).
  @retval EFI_ACCESS_DENIED  Its window overlaps SMRAM or leaves 4 GiB.
**/
STATIC
EFI_STATUS
I2cCheckBase (
  IN UINT32  Base
  )
{
  if (Base == 0) {
    return EFI_NOT_READY;
  }

  if (!SmramCheckIsOutside (Base, I2C_REGISTER_WINDOW_SIZE)) {
    return EFI_ACCESS_DENIED;
  }

  return EFI_SUCCESS;
}

/**
  Tells whether the controller is switched off in the function-disable
  register. The register's address comes from a PCI register, so it is
  checked against SMRAM before it is read.

  @param[out] Disabled  TRUE when the controller's bit is set.

  @retval EFI_SUCCESS        *Disabled is set.
  @retval EFI_ACCESS_DENIED  The register's address lies in SMRAM; not read.
**/
STATIC
EFI_STATUS
I2cReadFunctionDisable (
  OUT BOOLEAN  *Disabled
  )
{
  UINT32  Address;

  Address = (MmioRead32 (CONTROL_BLOCK_BASE_ADDRESS) & CONTROL_BLOCK_BASE_MASK) + FUNCTION_DISABLE_OFFSET;
  if (!SmramCheckIsOutside (Address, sizeof (UINT32))) {
    return EFI_ACCESS_DENIED;
  }

  *Disabled = (MmioRead32 (Address) & I2C_FUNCTION_DISABLE_BIT (I2C_CONTROLLER_INDEX)) != 0;
  return EFI_SUCCESS;
}

UINT32
I2cReadCurrentBase (
  VOID
  )
{
  I2C_CONTROLLER_INFO  *Info;
  UINT32               Base;

  Info = &mI2cControllers[I2C_CONTROLLER_INDEX];
  if (!I2cReadNvsBase (&Base)) {
    return 0;
  }

  if (Base != 0) {
    return Base;
  }

  if ((I2cConfigRead (PCI_VENDOR_DEVICE_OFFSET) != PCI_FUNCTION_ABSENT) &&
      ((I2cConfigRead (PCI_COMMAND_OFFSET_32) & PCI_COMMAND_MEMORY_SPACE) != 0))
  {
    Info->Bar0 = I2cConfigRead (PCI_BAR0_OFFSET);
    Info->Bar1 = I2cConfigRead (PCI_BAR1_OFFSET);
  }

  return Info->Bar0;
}

/**
  Assigns the record's bases to the controller's BARs and turns on memory
  space and bus mastering, for a controller visible on PCI with memory space
  off. The windows the BARs will decode, and the register window at Bar0 as
  the driver addresses it, are checked first.

  @retval EFI_SUCCESS  The BARs and the command register are written.
  @return              The I2cCheckBase error of a base; nothing written.
**/
STATIC
EFI_STATUS
I2cAssignBars (
  VOID
  )
{
  I2C_CONTROLLER_INFO  *Info;
  EFI_STATUS           Status;

  Info   = &mI2cControllers[I2C_CONTROLLER_INDEX];
  Status = I2cCheckBase (Info->Bar0 & PCI_BAR_ADDRESS_MASK);
  if (!EFI_ERROR (Status)) {
    Status = I2cCheckBase (Info->Bar0);
  }

  if (!EFI_ERROR (Status)) {
    Status = I2cCheckBase (Info->Bar1 & PCI_BAR_ADDRESS_MASK);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  I2cConfigWrite (PCI_BAR0_OFFSET, Info->Bar0 & PCI_BAR_ADDRESS_MASK);
  I2cConfigWrite (PCI_BAR1_OFFSET, Info->Bar1 & PCI_BAR_ADDRESS_MASK);
  I2cConfigWrite (
    PCI_COMMAND_OFFSET_32,
    I2cConfigRead (PCI_COMMAND_OFFSET_32) | PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER
    );
  return EFI_SUCCESS;
}

EFI_STATUS
I2cLocateController (
  VOID
  )
{
  I2C_CONTROLLER_INFO  *Info;
  EFI_STATUS           Status;
  BOOLEAN              Disabled;
  UINT32               Base;

  Info   = &mI2cControllers[I2C_CONTROLLER_INDEX];
  Status = I2cReadFunctionDisable (&Disabled);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Disabled) {
    return EFI_NOT_READY;
  }

  if (I2cConfigRead (PCI_VENDOR_DEVICE_OFFSET) == PCI_FUNCTION_ABSENT) {
    //
    // Hidden from PCI: the platform records the base in the NVS area.
    //
    if (I2cReadNvsBase (&Base)) {
      Info->Bar0 = Base;
    }

    return EFI_SUCCESS;
  }

  if ((I2cConfigRead (PCI_COMMAND_OFFSET_32) & PCI_COMMAND_MEMORY_SPACE) != 0) {
    Info->Bar0 = I2cConfigRead (PCI_BAR0_OFFSET);
    Info->Bar1 = I2cConfigRead (PCI_BAR1_OFFSET);
    Status     = I2cCheckBase (Info->Bar0);
  } else {
    Status = I2cAssignBars ();
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  MmioWrite32 (Info->Bar0 + I2C_REG_PRIVATE_RESET, I2C_PRIVATE_RESET_RELEASE);
  MmioWrite32 (Info->Bar0 + I2C_REG_PRIVATE_CLOCK, I2C_PRIVATE_CLOCK_VALUE);
  return EFI_SUCCESS;
}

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
  thresholds, and enables it again.
**/
STATIC
VOID
I2cProgramController (
  VOID
  )
{
  MmioWrite32 (mI2cBase + I2C_REG_ENABLE, 0);
  I2cWaitRegister (I2C_REG_ENABLE_STATUS, I2C_ENABLE_STATUS_ENABLED, 0);

  MmioWrite32 (mI2cBase + I2C_REG_STD_HIGH_COUNT, 532);
  MmioWrite32 (mI2cBase + I2C_REG_STD_LOW_COUNT, 626);
  MmioWrite32 (mI2cBase + I2C_REG_FAST_HIGH_COUNT, 80);
  MmioWrite32 (mI2cBase + I2C_REG_FAST_LOW_COUNT, 173);
  MmioWrite32 (mI2cBase + I2C_REG_SDA_HOLD, 50);
  MmioWrite32 (mI2cBase + I2C_REG_INTERRUPT_MASK, 0);
  MmioWrite32 (mI2cBase + I2C_REG_TARGET_ADDRESS, I2C_TARGET_ADDRESS);
  MmioWrite32 (mI2cBase + I2C_REG_RX_THRESHOLD, 0);
  MmioWrite32 (mI2cBase + I2C_REG_TX_THRESHOLD, 0);
  MmioWrite32 (mI2cBase + I2C_REG_CONTROL, I2C_CONTROL_FAST_MASTER);
  MmioWrite32 (mI2cBase + I2C_REG_ENABLE, 1);

  I2cWaitRegister (I2C_REG_ENABLE_STATUS, I2C_ENABLE_STATUS_ENABLED, I2C_ENABLE_STATUS_ENABLED);
  MmioRead32 (mI2cBase + I2C_REG_CLEAR_TX_ABORT);
}

EFI_STATUS
I2cPrepareController (
  VOID
  )
{
  EFI_STATUS  Status;
  UINT32      Base;
  UINT32      Bar0;

  if (mI2cBase != 0) {
    MmioWrite32 (mI2cBase + I2C_REG_TARGET_ADDRESS, I2C_TARGET_ADDRESS);
    if (mI2cBase == mI2cControllers[I2C_CONTROLLER_INDEX].Bar0) {
      Base = I2cReadCurrentBase ();
      if ((Base == 0) || (Base == mI2cBase)) {
        return EFI_SUCCESS;
      }
    }
  }

  Status = I2cLocateController ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Bar0   = mI2cControllers[I2C_CONTROLLER_INDEX].Bar0;
  Status = I2cCheckBase (Bar0);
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

EFI_STATUS
I2cWriteByte (
  IN UINT8    *Byte,
  IN BOOLEAN  Restart,
  IN BOOLEAN  Stop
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
  // Room check: a pending abort is cleared and fails the byte.
  //
  for (Waits = 0; ; Waits++) {
    Status32 = MmioRead32 (mI2cBase + I2C_REG_STATUS);
    if ((MmioRead32 (mI2cBase + I2C_REG_RAW_INTERRUPT) & I2C_INTERRUPT_TX_ABORT) != 0) {
      MmioRead32 (mI2cBase + I2C_REG_CLEAR_TX_ABORT);
      return EFI_DEVICE_ERROR;
    }

    if ((Status32 & I2C_STATUS_TX_NOT_FULL) != 0) {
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
  // is empty or the passes run out.
  //
  for (Pass = 0; Pass < I2C_DRAIN_MAX_PASSES; Pass++) {
    if ((MmioRead16 (mI2cBase + I2C_REG_RAW_INTERRUPT) & I2C_INTERRUPT_TX_ABORT) != 0) {
      MmioRead16 (mI2cBase + I2C_REG_CLEAR_TX_ABORT);
      Result = EFI_DEVICE_ERROR;
    }

    if (MmioRead16 (mI2cBase + I2C_REG_TX_LEVEL) == 0) {
      break;
    }

    MicroSecondDelay (I2C_SEND_POLL_US);
  }

  return Result;
}

EFI_STATUS
I2cSendCommand (
  IN UINT8  *Data
  )
{
  UINT8  CommandByte;

  CommandByte = I2C_COMMAND_BYTE;
  I2cWriteByte (&CommandByte, TRUE, FALSE);
  return I2cWriteByte (Data, FALSE, TRUE);
}
