/** @file
  Finding the on-chip I2C host controller: its register base from the PCI
  BARs, or from the platform global NVS area when the controller is hidden
  from PCI; the function-disable register; and the checks every address taken
  from outside SMRAM passes before use.

  The operating system can write the NVS area, the controller's BARs and the
  platform control block's base. A register window or register at such an
  address is used only when it is memory-mapped I/O as the platform described
  it at the end of DXE (SmmIsMmioValid) and outside SMRAM (SmramCheckIsOutside),
  and a base only when it is aligned to the register window. Such checks
  still accept any device's registers (PCI configuration space, the local
  APIC, flash), so before the driver writes at a base it reads the window's
  component type register: only a window that identifies itself as this kind
  of I2C host controller is written. The NVS value itself is read only
  where SmmIsBufferOutsideSmmValid allows it; a refused read fails the command
  instead of passing for "nothing recorded".

  Boot services are used only at load time and at the end of DXE, to take the
  NVS area pointer.
**/

#include "SwSmiI2cCommand.h"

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
// The controller's private registers, written when it is found on PCI.
//
#define I2C_REG_PRIVATE_CLOCK      0x800
#define I2C_REG_PRIVATE_RESET      0x804
#define I2C_PRIVATE_RESET_RELEASE  3
#define I2C_PRIVATE_CLOCK_VALUE    0x80020003u

//
// The controller's component type register: a read-only identity of this
// kind of I2C host controller.
//
#define I2C_REG_COMPONENT_TYPE    0xFC
#define I2C_COMPONENT_TYPE_VALUE  0x44570140u

I2C_CONTROLLER_INFO  mI2cControllers[I2C_CONTROLLER_COUNT] = {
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
// The platform global NVS area, taken while boot services run; NULL while
// the platform has not published it.
//
STATIC VOID  *mI2cNvsArea;

//
// Registration of the SMM end-of-DXE notification.
//
STATIC VOID  *mI2cEndOfDxeRegistration;

/**
  Takes the platform global NVS area pointer if it is not taken yet and the
  platform has published its protocol. Boot-phase only.
**/
STATIC
VOID
I2cTakeNvsArea (
  VOID
  )
{
  PLATFORM_GLOBAL_NVS_PROTOCOL  *GlobalNvs;
  EFI_STATUS                    Status;

  if (mI2cNvsArea != NULL) {
    return;
  }

  Status = gBS->LocateProtocol (&gPlatformGlobalNvsProtocolGuid, NULL, (VOID **)&GlobalNvs);
  if (!EFI_ERROR (Status) && (GlobalNvs != NULL)) {
    mI2cNvsArea = GlobalNvs->Area;
  }
}

/**
  SMM end-of-DXE notification: boot services still run, so the NVS area
  pointer of a protocol published after this driver loaded is taken here.

  @param[in] Protocol   Not used.
  @param[in] Interface  Not used.
  @param[in] Handle     Not used.

  @retval EFI_SUCCESS  Always.
**/
STATIC
EFI_STATUS
EFIAPI
I2cEndOfDxeNotify (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  I2cTakeNvsArea ();
  return EFI_SUCCESS;
}

EFI_STATUS
I2cInitializeAccess (
  VOID
  )
{
  EFI_STATUS  Status;

  Status = SmramCheckInitialize ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mI2cNvsArea = NULL;
  I2cTakeNvsArea ();
  Status = gSmst->SmmRegisterProtocolNotify (
                    &gEfiSmmEndOfDxeProtocolGuid,
                    I2cEndOfDxeNotify,
                    &mI2cEndOfDxeRegistration
                    );
  if (EFI_ERROR (Status)) {
    mI2cEndOfDxeRegistration = NULL;
    I2cReleaseAccess ();
    return Status;
  }

  return EFI_SUCCESS;
}

VOID
I2cReleaseAccess (
  VOID
  )
{
  if (mI2cEndOfDxeRegistration != NULL) {
    gSmst->SmmRegisterProtocolNotify (&gEfiSmmEndOfDxeProtocolGuid, NULL, &mI2cEndOfDxeRegistration);
    mI2cEndOfDxeRegistration = NULL;
  }

  SmramCheckRelease ();
  mI2cNvsArea = NULL;
}

BOOLEAN
I2cCheckMmio (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  return SmmIsMmioValid (Address, Length, NULL) && SmramCheckIsOutside (Address, Length);
}

EFI_STATUS
I2cCheckBase (
  IN UINT32  Base
  )
{
  if (Base == 0) {
    return EFI_NOT_READY;
  }

  if (((Base & (I2C_REGISTER_WINDOW_SIZE - 1)) != 0) || !I2cCheckMmio (Base, I2C_REGISTER_WINDOW_SIZE)) {
    return EFI_ACCESS_DENIED;
  }

  return EFI_SUCCESS;
}

BOOLEAN
I2cShowsIdentity (
  IN UINT32  Base
  )
{
  return MmioRead32 (Base + I2C_REG_COMPONENT_TYPE) == I2C_COMPONENT_TYPE_VALUE;
}

EFI_STATUS
I2cCheckController (
  IN UINT32  Base
  )
{
  EFI_STATUS  Status;

  Status = I2cCheckBase (Base);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return I2cShowsIdentity (Base) ? EFI_SUCCESS : EFI_NOT_FOUND;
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
  checking that the value may be read from SMM.

  @param[out] Base  The value read.

  @retval EFI_SUCCESS        *Base holds the value (may be 0).
  @retval EFI_NOT_FOUND      The platform has no NVS area.
  @retval EFI_ACCESS_DENIED  SmmIsBufferOutsideSmmValid refuses the value's
                             location; nothing was read.
**/
STATIC
EFI_STATUS
I2cReadNvsBase (
  OUT UINT32  *Base
  )
{
  volatile UINT32  *Entry;

  if (mI2cNvsArea == NULL) {
    return EFI_NOT_FOUND;
  }

  Entry = (volatile UINT32 *)((UINT8 *)mI2cNvsArea + mI2cNvsBarOffset[I2C_CONTROLLER_INDEX]);
  if (!SmmIsBufferOutsideSmmValid ((EFI_PHYSICAL_ADDRESS)(UINTN)Entry, sizeof (UINT32))) {
    return EFI_ACCESS_DENIED;
  }

  *Base = *Entry;
  return EFI_SUCCESS;
}

/**
  Tells whether the controller is switched off in the function-disable
  register. The register's address comes from a PCI register, so it passes
  I2cCheckMmio before it is read.

  @param[out] Disabled  TRUE when the controller's bit is set.

  @retval EFI_SUCCESS        *Disabled is set.
  @retval EFI_ACCESS_DENIED  The register's address fails the check; not read.
**/
STATIC
EFI_STATUS
I2cReadFunctionDisable (
  OUT BOOLEAN  *Disabled
  )
{
  UINT32  Address;

  Address = (MmioRead32 (CONTROL_BLOCK_BASE_ADDRESS) & CONTROL_BLOCK_BASE_MASK) + FUNCTION_DISABLE_OFFSET;
  if (!I2cCheckMmio (Address, sizeof (UINT32))) {
    return EFI_ACCESS_DENIED;
  }

  *Disabled = (MmioRead32 (Address) & I2C_FUNCTION_DISABLE_BIT (I2C_CONTROLLER_INDEX)) != 0;
  return EFI_SUCCESS;
}

EFI_STATUS
I2cReadCurrentBase (
  OUT UINT32  *Base
  )
{
  I2C_CONTROLLER_INFO  *Info;
  EFI_STATUS           Status;
  UINT32               Recorded;

  Info   = &mI2cControllers[I2C_CONTROLLER_INDEX];
  Status = I2cReadNvsBase (&Recorded);
  if (Status == EFI_NOT_FOUND) {
    *Base = 0;
    return EFI_SUCCESS;
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Recorded == 0) {
    if ((I2cConfigRead (PCI_VENDOR_DEVICE_OFFSET) != PCI_FUNCTION_ABSENT) &&
        ((I2cConfigRead (PCI_COMMAND_OFFSET_32) & PCI_COMMAND_MEMORY_SPACE) != 0))
    {
      Info->Bar0 = I2cConfigRead (PCI_BAR0_OFFSET);
      Info->Bar1 = I2cConfigRead (PCI_BAR1_OFFSET);
    }

    Recorded = Info->Bar0;
  }

  *Base = Recorded;
  return EFI_SUCCESS;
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
    // Hidden from PCI: the platform records the base in the NVS area. Without
    // an area the last base found (or the default) stays.
    //
    Status = I2cReadNvsBase (&Base);
    if (Status == EFI_ACCESS_DENIED) {
      return Status;
    }

    if (!EFI_ERROR (Status)) {
      Info->Bar0 = Base;
    }

    return EFI_SUCCESS;
  }

  if ((I2cConfigRead (PCI_COMMAND_OFFSET_32) & PCI_COMMAND_MEMORY_SPACE) != 0) {
    Info->Bar0 = I2cConfigRead (PCI_BAR0_OFFSET);
    Info->Bar1 = I2cConfigRead (PCI_BAR1_OFFSET);
    Status     = I2cCheckController (Info->Bar0);
  } else {
    Status = I2cAssignBars ();
    if (!EFI_ERROR (Status)) {
      Status = I2cCheckController (Info->Bar0);
    }
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  MmioWrite32 (Info->Bar0 + I2C_REG_PRIVATE_RESET, I2C_PRIVATE_RESET_RELEASE);
  MmioWrite32 (Info->Bar0 + I2C_REG_PRIVATE_CLOCK, I2C_PRIVATE_CLOCK_VALUE);
  return EFI_SUCCESS;
}
