/** @file
  Declarations shared by the source files of the software-SMI I2C command
  service: the SMI entry and handler, finding the I2C host controller,
  programming it and sending bytes, and the SMRAM range check that guards
  every address taken from outside SMRAM.
**/

#ifndef SW_SMI_I2C_COMMAND_H_
#define SW_SMI_I2C_COMMAND_H_

extern "C" {
#include <PiSmm.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmEndOfDxe.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/PlatformGlobalNvs.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmIoLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

///
/// Software-SMI value that the handler is registered for.
///
#define I2C_COMMAND_SW_SMI_VALUE  0xB4

///
/// I/O port that carries the sub-command of the software SMI.
///
#define I2C_COMMAND_SUB_COMMAND_PORT  0xB3

///
/// Sub-commands and the data byte each one sends after the command byte.
///
#define I2C_SUB_COMMAND_SEND_F0  0x07
#define I2C_SUB_COMMAND_SEND_0F  0x08
#define I2C_COMMAND_BYTE         0xED

///
/// One on-chip I2C host controller: its PCI location and the two register
/// bases last found for it.
///
typedef struct {
  UINT32    Bus;
  UINT32    Device;
  UINT32    Function;
  UINT32    Bar0;
  UINT32    Bar1;
} I2C_CONTROLLER_INFO;

///
/// The controllers of the platform, and the one the driver serves.
///
#define I2C_CONTROLLER_COUNT  8
#define I2C_CONTROLLER_INDEX  1

///
/// Size of the controller's register window: a base must be aligned to it.
///
#define I2C_REGISTER_WINDOW_SIZE  0x1000

///
/// The platform's controllers; Bar0 and Bar1 of the record in use are
/// overwritten with the values found.
///
extern I2C_CONTROLLER_INFO  mI2cControllers[I2C_CONTROLLER_COUNT];

/**
  Image entry: registers the software-SMI handler for I2C_COMMAND_SW_SMI_VALUE
  after taking what the handler needs from the boot phase.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @return The status of the dispatch-protocol lookup, of I2cInitializeAccess,
          or of the registration.
**/
extern "C"
EFI_STATUS
EFIAPI
InitializeSwSmiI2cCommand (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Takes, while boot services still exist, what the controller access needs at
  SMI time: the SMRAM map (SmramCheckInitialize) and the platform global NVS
  area pointer. When the platform has not published its NVS protocol yet, the
  pointer is taken at the end of DXE instead (SMM end-of-DXE notification,
  while boot services still run). Called once from the image entry; SMIs never
  reach boot services.

  @retval EFI_SUCCESS  Ready; the NVS area may still be absent.
  @return              The error of SmramCheckInitialize or of the
                       notification's registration; nothing is kept.
**/
EFI_STATUS
I2cInitializeAccess (
  VOID
  );

/**
  Releases what I2cInitializeAccess took (for an entry that fails later).
**/
VOID
I2cReleaseAccess (
  VOID
  );

/**
  Sends the two-byte command I2C_COMMAND_BYTE, *Data to the I2C target in one
  write transfer ended by a stop. A transmit abort left pending by an earlier
  transfer is cleared before the first byte. The second byte is sent only
  when the first went out without error: alone it would be a transfer of its
  own, a different command to the target.

  @param[in] Data  The second byte.

  @return The first byte's error (the second was not sent), else the status
          of the second byte (as I2cWriteByte).
**/
EFI_STATUS
I2cSendCommand (
  IN UINT8  *Data
  );

/**
  Prepares the controller, then queues one byte and waits for the transmit
  FIFO to drain; with Stop, also for the transfer to end, so that a target
  that refuses this last byte is seen here and not by the next transfer.

  @param[in] Byte     The byte to send.
  @param[in] Restart  TRUE: a (repeated) start with the target address first.
  @param[in] Stop     TRUE: a stop after the byte.

  @retval EFI_SUCCESS       The byte was queued and the FIFO drained (with
                            Stop: the transfer ended) without a transmit
                            abort, or the drain bound ran out first.
  @retval EFI_DEVICE_ERROR  A transmit abort before the byte was queued (the
                            byte was not written), while it drained or (with
                            Stop) before the transfer ended.
  @retval EFI_TIMEOUT       The transmit FIFO had no room within the room
                            check's bound; the byte was not written.
  @return                   The error of I2cPrepareController.
**/
EFI_STATUS
I2cWriteByte (
  IN UINT8    *Byte,
  IN BOOLEAN  Restart,
  IN BOOLEAN  Stop
  );

/**
  Makes sure the controller is programmed at the base the platform records
  now and is set up for the command's target: reprograms it when that base
  moved, or when the target or the enable state it shows is not the one the
  driver set (another agent used the controller in between).

  @retval EFI_SUCCESS        The controller is ready at mI2cBase.
  @retval EFI_NOT_READY      The controller is switched off, or its base is 0.
  @retval EFI_ACCESS_DENIED  A register window or register to use is not
                             memory-mapped I/O outside SMRAM, or a base is not
                             aligned to the window, or the NVS area may not be
                             read; nothing was programmed.
  @retval EFI_NOT_FOUND      The window at the base is not this kind of
                             controller (I2cCheckController); nothing was
                             written there.
  @retval EFI_DEVICE_ERROR   The controller stayed busy (master activity).
**/
EFI_STATUS
I2cPrepareController (
  VOID
  );

/**
  Finds the controller's register base: from the platform global NVS area
  when the controller is hidden from PCI, otherwise from its BARs (assigning
  and enabling them when memory space is off, then writing its two private
  registers).

  @retval EFI_SUCCESS        Bar0 (and Bar1) of the record in use are set.
  @retval EFI_NOT_READY      The controller is switched off in the
                             function-disable register, or a BAR value to
                             program is 0; nothing else was touched.
  @retval EFI_ACCESS_DENIED  The function-disable register, or a register
                             window to use, fails I2cCheckMmio or the
                             alignment check, or the NVS area may not be read;
                             nothing else was touched.
  @retval EFI_NOT_FOUND      The window at BAR0 of a controller visible on PCI
                             is not this kind of controller; the private
                             registers were not written.
**/
EFI_STATUS
I2cLocateController (
  VOID
  );

/**
  Reads the base the platform records now for the controller: the NVS area
  value, else BAR0 of a visible controller with memory space on (copied with
  BAR1 into the record in use), else the record's Bar0.

  @param[out] Base  The recorded base; 0 when the platform has no NVS area.

  @retval EFI_SUCCESS        *Base is set.
  @retval EFI_ACCESS_DENIED  The NVS area may not be read (its value does not
                             lie outside SMRAM in memory open to SMM).
**/
EFI_STATUS
I2cReadCurrentBase (
  OUT UINT32  *Base
  );

/**
  Tells whether a register base may be programmed: not 0, aligned to the
  register window, and its whole window memory-mapped I/O outside SMRAM.

  @param[in] Base  The base address.

  @retval EFI_SUCCESS        It may be programmed.
  @retval EFI_NOT_READY      It is 0 (the platform records no base).
  @retval EFI_ACCESS_DENIED  It is not aligned, or I2cCheckMmio refuses it.
**/
EFI_STATUS
I2cCheckBase (
  IN UINT32  Base
  );

/**
  Tells whether the register window at Base identifies itself as this kind of
  I2C host controller: its component type register (offset 0xFC, read only)
  reads 0x44570140. One 32-bit read, at an address that passed I2cCheckBase.

  @param[in] Base  The window's base.

  @retval TRUE   It is such a controller.
  @retval FALSE  It is something else (or nothing).
**/
BOOLEAN
I2cShowsIdentity (
  IN UINT32  Base
  );

/**
  Tells whether the driver may write at a register base: I2cCheckBase accepts
  it and the window there shows the controller's identity.

  @param[in] Base  The base address.

  @retval EFI_SUCCESS        It may be written.
  @retval EFI_NOT_READY      It is 0.
  @retval EFI_ACCESS_DENIED  I2cCheckBase refuses it; nothing was read there.
  @retval EFI_NOT_FOUND      The window is not this kind of controller.
**/
EFI_STATUS
I2cCheckController (
  IN UINT32  Base
  );

/**
  Tells whether device registers at an address taken from outside SMRAM may
  be accessed: the range lies in memory-mapped I/O as the platform described
  it at the end of DXE (SmmIsMmioValid, which accepts any range until SMM is
  locked) and shares no byte with SMRAM.

  @param[in] Address  First address.
  @param[in] Length   Length in bytes (not 0).

  @retval TRUE   The range may be accessed.
  @retval FALSE  It may not.
**/
BOOLEAN
I2cCheckMmio (
  IN UINT64  Address,
  IN UINT64  Length
  );

/**
  Copies the platform's SMRAM map (EFI_SMM_ACCESS2_PROTOCOL) into SMRAM.
  Boot-phase only.

  @retval EFI_SUCCESS  The map is kept.
  @return              The error of the protocol lookup, of GetCapabilities,
                       or EFI_OUT_OF_RESOURCES.
**/
EFI_STATUS
SmramCheckInitialize (
  VOID
  );

/**
  Frees the map taken by SmramCheckInitialize.
**/
VOID
SmramCheckRelease (
  VOID
  );

/**
  Tells whether [Base, Base + Length) lies below 4 GiB and shares no byte
  with any SMRAM range, whatever lives there (memory or device registers).

  @param[in] Base    First address.
  @param[in] Length  Length in bytes (not 0).

  @retval TRUE   The range may be accessed from SMM on an outside request.
  @retval FALSE  It overlaps SMRAM or leaves the 32-bit address space.
**/
BOOLEAN
SmramCheckIsOutside (
  IN UINT64  Base,
  IN UINT64  Length
  );

#endif
