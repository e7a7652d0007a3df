/** @file
  SMRAM range check for addresses that come from outside SMRAM.

  The controller's register bases come from places the operating system can
  write (the global NVS area, the controller's BARs, the platform control
  block's base). Before the handler reads or writes at such an address it
  makes sure the whole range lies outside SMRAM, so that an outside agent
  cannot make SMM code write into SMRAM on its behalf.

  The ranges are those EFI_SMM_ACCESS2_PROTOCOL reports, copied into SMRAM at
  load time: the same map, and the same overlap test, that SmmMemLib's
  SmmIsBufferOutsideSmmValid applies. That library function is not used for
  register windows because, once SMM is locked, it also demands that the
  range be memory listed in the UEFI memory map, which device registers are
  not; the controller would then be refused for good from the moment the
  operating system runs.
**/

#include "SwSmiI2cCommand.h"

STATIC EFI_SMRAM_DESCRIPTOR  *mSmramRanges;
STATIC UINTN                 mSmramRangeCount;

EFI_STATUS
SmramCheckInitialize (
  VOID
  )
{
  EFI_SMM_ACCESS2_PROTOCOL  *SmmAccess;
  EFI_SMRAM_DESCRIPTOR      *Ranges;
  EFI_STATUS                Status;
  UINTN                     Size;

  Status = gBS->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size   = 0;
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  Ranges = (EFI_SMRAM_DESCRIPTOR *)AllocatePool (Size);
  if (Ranges == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, Ranges);
  if (EFI_ERROR (Status)) {
    FreePool (Ranges);
    return Status;
  }

  mSmramRanges     = Ranges;
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

VOID
SmramCheckRelease (
  VOID
  )
{
  if (mSmramRanges != NULL) {
    FreePool (mSmramRanges);
  }

  mSmramRanges     = NULL;
  mSmramRangeCount = 0;
}

BOOLEAN
SmramCheckIsOutside (
  IN UINT64  Base,
  IN UINT64  Length
  )
{
  UINTN   Index;
  UINT64  End;
  UINT64  RangeStart;
  UINT64  RangeEnd;

  if ((Length == 0) || (Base > BASE_4GB) || (Length > BASE_4GB - Base)) {
    return FALSE;
  }

  End = Base + Length;
  for (Index = 0; Index < mSmramRangeCount; Index++) {
    RangeStart = mSmramRanges[Index].CpuStart;
    RangeEnd   = RangeStart + mSmramRanges[Index].PhysicalSize;
    if ((Base < RangeEnd) && (RangeStart < End)) {
      return FALSE;
    }
  }

  return TRUE;
}
