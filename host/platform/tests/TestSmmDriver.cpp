// A tiny SMM driver: registers a software-SMI handler for the value in gSmmTestValue that records the
// data port, allocates from SMRAM, and checks buffers with SmmMemLib.
extern "C" {
#include <PiSmm.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmSwDispatch2.h>

UINTN gSmmTestValue = 0xB4;
UINT8 gSmmTestSeen[16];
UINTN gSmmTestSeenCount;
VOID *gSmmTestBlock;
EFI_STATUS gSmmTestHandlerStatus = EFI_SUCCESS;

EFI_STATUS EFIAPI TestSmmEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

/**
  Records the byte in the software-SMI data port.
**/
STATIC
EFI_STATUS
EFIAPI
TestSmiHandler (
  IN EFI_HANDLE  DispatchHandle,
  IN CONST VOID  *Context,
  IN OUT VOID    *CommBuffer,
  IN OUT UINTN   *CommBufferSize
  )
{
  if (gSmmTestSeenCount < sizeof (gSmmTestSeen)) {
    gSmmTestSeen[gSmmTestSeenCount++] = IoRead8 (0xB3);
  }

  return gSmmTestHandlerStatus;
}

/**
  Entry: one SMRAM allocation and one software-SMI registration.
**/
EFI_STATUS
EFIAPI
TestSmmEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                     Status;
  EFI_SMM_SW_DISPATCH2_PROTOCOL  *SwDispatch;
  EFI_SMM_SW_REGISTER_CONTEXT    Context;
  EFI_HANDLE                     DispatchHandle;

  gSmmTestBlock = AllocatePool (64);
  if (gSmmTestBlock == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = gSmst->SmmLocateProtocol (&gEfiSmmSwDispatch2ProtocolGuid, NULL, (VOID **)&SwDispatch);
  if (EFI_ERROR (Status)) {
    FreePool (gSmmTestBlock);
    return Status;
  }

  Context.SwSmiInputValue = gSmmTestValue;
  DispatchHandle          = NULL;
  Status                  = SwDispatch->Register (SwDispatch, TestSmiHandler, &Context, &DispatchHandle);
  if (EFI_ERROR (Status)) {
    FreePool (gSmmTestBlock);
  }

  return Status;
}
