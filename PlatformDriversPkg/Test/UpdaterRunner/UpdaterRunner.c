/** @file
  The platform component of the firmware test: finds the I2C bus handles and
  both updater protocols and calls their members, printing what each returns.

  Options (any combination, in the command line):
    -buses    the order of the I2C handles and which of them reach the EC
              (0x20) and the touch controller (0x2C) by an address-only write
    -scratch  a long write and read-back through the bridge with the scratch
              memory at 0x50 on bus 3, and a read from an absent address
    -touch    UpdateTouchFirmware
    -ec       CheckFlashId, NoOperation, then UpdateEcFirmware

  Every line starts with "UpdaterRunner: "; the last one is
  "UpdaterRunner: done".

  Test image only; not a deliverable.
**/

#include <Uefi.h>
#include <Protocol/EcFirmwareUpdate.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PlatformI2c.h>
#include <Protocol/TouchFirmwareUpdate.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#include "../I2cBridge/I2cBusDevicePath.h"

#define EC_ADDRESS              0x20
#define TOUCH_ADDRESS           0x2C
#define SCRATCH_BUS             3
#define SCRATCH_ADDRESS         0x50
#define ABSENT_ADDRESS          0x51
#define SCRATCH_OFFSET          0x0123
#define SCRATCH_SIZE            300
#define UNTOUCHED_PATTERN       0xA5

STATIC UINT8  mScratchOut[2 + SCRATCH_SIZE];
STATIC UINT8  mScratchIn[SCRATCH_SIZE];

/**
  Tells whether the command line holds an option.

  @param[in] Options  The command line (may be NULL).
  @param[in] Option   The option.

  @retval TRUE  It is there.
**/
STATIC
BOOLEAN
HasOption (
  IN CONST CHAR16  *Options,
  IN CONST CHAR16  *Option
  )
{
  return (BOOLEAN)(Options != NULL && StrStr (Options, Option) != NULL);
}

/**
  The bus index a handle's device path carries.

  @param[in] Handle  An I2C bus handle.

  @return The index, or MAX_UINT32 when the handle has no bus node.
**/
STATIC
UINT32
BusIndexOf (
  IN EFI_HANDLE  Handle
  )
{
  STATIC CONST EFI_GUID     BusGuid = I2C_BUS_DEVICE_PATH_GUID;
  I2C_BUS_DEVICE_PATH_NODE  *Node;

  if (EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Node))) {
    return MAX_UINT32;
  }

  if ((Node->Vendor.Header.Type != HARDWARE_DEVICE_PATH) || (Node->Vendor.Header.SubType != HW_VENDOR_DP) ||
      !CompareGuid (&Node->Vendor.Guid, &BusGuid))
  {
    return MAX_UINT32;
  }

  return Node->BusIndex;
}

/**
  An address-only write: does a device answer at Address?

  @return The status of the transfer.
**/
STATIC
EFI_STATUS
Probe (
  IN PLATFORM_I2C_PROTOCOL  *I2c,
  IN UINTN                  Address
  )
{
  UINTN  WriteLength;
  UINTN  ReadLength;
  UINT8  Byte;

  WriteLength = 0;
  ReadLength  = 0;
  return I2c->Transfer (I2c, Address, &WriteLength, &Byte, &ReadLength, NULL, 0);
}

/**
  Prints the order of the I2C handles and which devices each one reaches.
**/
STATIC
VOID
ReportBuses (
  IN EFI_HANDLE  *Handles,
  IN UINTN       Count
  )
{
  PLATFORM_I2C_PROTOCOL  *I2c;
  UINTN                  Index;

  Print (L"UpdaterRunner: I2C handles %u, bus order", Count);
  for (Index = 0; Index < Count; Index++) {
    Print (L" %d", (INT32)BusIndexOf (Handles[Index]));
  }

  Print (L"\n");
  for (Index = 0; Index < Count; Index++) {
    if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gPlatformI2cProtocolGuid, (VOID **)&I2c))) {
      continue;
    }

    Print (L"UpdaterRunner: handle index %u probe 0x20 %r\n", Index, Probe (I2c, EC_ADDRESS));
    Print (L"UpdaterRunner: handle index %u probe 0x2C %r\n", Index, Probe (I2c, TOUCH_ADDRESS));
  }
}

/**
  Writes a long block to the scratch memory, reads it back, and reads from
  an absent address into a buffer that must stay as it was.
**/
STATIC
VOID
CheckScratch (
  IN EFI_HANDLE  *Handles,
  IN UINTN       Count
  )
{
  PLATFORM_I2C_PROTOCOL  *I2c;
  UINTN                  Index;
  UINTN                  WriteLength;
  UINTN                  ReadLength;
  EFI_STATUS             Status;

  I2c = NULL;
  for (Index = 0; Index < Count; Index++) {
    if (BusIndexOf (Handles[Index]) == SCRATCH_BUS) {
      gBS->HandleProtocol (Handles[Index], &gPlatformI2cProtocolGuid, (VOID **)&I2c);
    }
  }

  if (I2c == NULL) {
    Print (L"UpdaterRunner: scratch bus not found\n");
    return;
  }

  mScratchOut[0] = (UINT8)(SCRATCH_OFFSET >> 8);
  mScratchOut[1] = (UINT8)SCRATCH_OFFSET;
  for (Index = 0; Index < SCRATCH_SIZE; Index++) {
    mScratchOut[2 + Index] = (UINT8)(Index * 7 + 3);
  }

  WriteLength = sizeof (mScratchOut);
  ReadLength  = 0;
  Status      = I2c->Transfer (I2c, SCRATCH_ADDRESS, &WriteLength, mScratchOut, &ReadLength, NULL, 0);
  Print (L"UpdaterRunner: scratch write %u bytes %r\n", WriteLength, Status);

  SetMem (mScratchIn, sizeof (mScratchIn), UNTOUCHED_PATTERN);
  WriteLength = 2;
  ReadLength  = sizeof (mScratchIn);
  Status      = I2c->Transfer (I2c, SCRATCH_ADDRESS, &WriteLength, mScratchOut, &ReadLength, mScratchIn, 1);
  Print (
    L"UpdaterRunner: scratch read %u bytes %r, %a\n",
    ReadLength,
    Status,
    CompareMem (mScratchIn, mScratchOut + 2, SCRATCH_SIZE) == 0 ? "same" : "different"
    );

  SetMem (mScratchIn, sizeof (mScratchIn), UNTOUCHED_PATTERN);
  Status = I2c->Transfer (I2c, ABSENT_ADDRESS, &WriteLength, mScratchOut, &ReadLength, mScratchIn, 1);
  for (Index = 0; Index < SCRATCH_SIZE && mScratchIn[Index] == UNTOUCHED_PATTERN; Index++) {
  }

  Print (L"UpdaterRunner: absent read %r, buffer %a\n", Status, Index == SCRATCH_SIZE ? "untouched" : "written");
}

/**
  Gives the next update a clean console, as the machine's user would see it
  at boot: the usual colours, an empty screen and one line naming what runs.

  @param[in] What  What runs next.
**/
STATIC
VOID
PrepareConsole (
  IN CONST CHAR16  *What
  )
{
  gST->ConOut->SetAttribute (gST->ConOut, EFI_TEXT_ATTR (EFI_LIGHTGRAY, EFI_BLACK));
  gST->ConOut->ClearScreen (gST->ConOut);
  Print (L"UpdaterRunner: running %s\n", What);
}

/**
  After an update: the updaters leave the box's colours and the cursor at
  the box, so the usual colours come back and the report goes on below the
  first line.
**/
STATIC
VOID
RestoreConsole (
  VOID
  )
{
  gST->ConOut->SetAttribute (gST->ConOut, EFI_TEXT_ATTR (EFI_LIGHTGRAY, EFI_BLACK));
  gST->ConOut->SetCursorPosition (gST->ConOut, 0, 1);
}

/**
  Runs the touch update.
**/
STATIC
VOID
RunTouchUpdate (
  VOID
  )
{
  TOUCH_FIRMWARE_UPDATE_PROTOCOL  *Touch;
  EFI_STATUS                      Status;

  Status = gBS->LocateProtocol (&gTouchFirmwareUpdateProtocolGuid, NULL, (VOID **)&Touch);
  Print (L"UpdaterRunner: LocateProtocol touch %r\n", Status);
  if (!EFI_ERROR (Status)) {
    PrepareConsole (L"UpdateTouchFirmware");
    Status = Touch->UpdateTouchFirmware (Touch);
    RestoreConsole ();
    Print (L"UpdaterRunner: UpdateTouchFirmware returned %r\n", Status);
  }
}

/**
  Runs the EC members: the identification check, the empty member and the
  interactive update.
**/
STATIC
VOID
RunEcUpdate (
  VOID
  )
{
  EC_FIRMWARE_UPDATE_PROTOCOL  *Ec;
  EFI_STATUS                   Status;

  Status = gBS->LocateProtocol (&gEcFirmwareUpdateProtocolGuid, NULL, (VOID **)&Ec);
  Print (L"UpdaterRunner: LocateProtocol EC %r\n", Status);
  if (!EFI_ERROR (Status)) {
    Print (L"UpdaterRunner: CheckFlashId returned %r\n", Ec->CheckFlashId (Ec));
    Print (L"UpdaterRunner: NoOperation returned %r\n", Ec->NoOperation (Ec));
    PrepareConsole (L"UpdateEcFirmware");
    Status = Ec->UpdateEcFirmware (Ec);
    RestoreConsole ();
    Print (L"UpdaterRunner: UpdateEcFirmware returned %r\n", Status);
  }
}

/**
  Application entry.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Always; the results are in the printed lines.
**/
EFI_STATUS
EFIAPI
UpdaterRunnerMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  CONST CHAR16               *Options;
  EFI_HANDLE                 *Handles;
  UINTN                      Count;
  EFI_STATUS                 Status;

  Options = NULL;
  if (!EFI_ERROR (gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage)) &&
      (LoadedImage->LoadOptionsSize >= sizeof (CHAR16)))
  {
    Options = LoadedImage->LoadOptions;
  }

  Handles = NULL;
  Count   = 0;
  Status  = gBS->LocateHandleBuffer (ByProtocol, &gPlatformI2cProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR (Status)) {
    Print (L"UpdaterRunner: LocateHandleBuffer I2C %r\n", Status);
  } else {
    if (HasOption (Options, L"-buses")) {
      ReportBuses (Handles, Count);
    }

    if (HasOption (Options, L"-scratch")) {
      CheckScratch (Handles, Count);
    }

    FreePool (Handles);
  }

  if (HasOption (Options, L"-touch")) {
    RunTouchUpdate ();
  }

  if (HasOption (Options, L"-ec")) {
    RunEcUpdate ();
  }

  Print (L"UpdaterRunner: done\n");
  return EFI_SUCCESS;
}
