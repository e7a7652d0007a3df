/** @file
  SMM entry and software-SMI handler.

  Placeholder handler: registered, but does nothing yet.
**/

#include "SwSmiI2cCommand.h"

/**
  Software-SMI handler; does nothing yet.

  @retval EFI_SUCCESS  The SMI is handled.
**/
STATIC
EFI_STATUS
EFIAPI
SwSmiI2cCommandHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  return EFI_SUCCESS;
}

extern "C"
EFI_STATUS
EFIAPI
InitializeSwSmiI2cCommand (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_SMM_SW_DISPATCH2_PROTOCOL  *SwDispatch;
  EFI_SMM_SW_REGISTER_CONTEXT    SwContext;
  EFI_HANDLE                     DispatchHandle;
  EFI_STATUS                     Status;

  Status = gSmst->SmmLocateProtocol (&gEfiSmmSwDispatch2ProtocolGuid, NULL, (VOID **)&SwDispatch);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  SwContext.SwSmiInputValue = I2C_COMMAND_SW_SMI_VALUE;
  DispatchHandle            = NULL;
  return SwDispatch->Register (SwDispatch, SwSmiI2cCommandHandler, &SwContext, &DispatchHandle);
}
