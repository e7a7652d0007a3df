/** @file
  SMM entry and software-SMI handler: software SMI I2C_COMMAND_SW_SMI_VALUE
  with sub-command 7 or 8 in I/O port 0xB3 sends a two-byte command to the
  I2C target through the on-chip I2C host controller.

  Boot services are reached only from the entry, while they exist; the
  handler runs on SMRAM-resident state alone, so it stays sound after the
  operating system has taken the machine over.
**/

#include "SwSmiI2cCommand.h"

/**
  Software-SMI handler: reads the sub-command and sends the matching command.
  Every I2C outcome is swallowed.

  @param[in]     DispatchHandle  Not used.
  @param[in]     Context         Not used.
  @param[in,out] CommBuffer      Not used.
  @param[in,out] CommBufferSize  Not used.

  @retval EFI_SUCCESS  Always: the SMI is handled.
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
  UINT8  SubCommand;
  UINT8  Data;

  SubCommand = IoRead8 (I2C_COMMAND_SUB_COMMAND_PORT);
  switch (SubCommand) {
    case I2C_SUB_COMMAND_SEND_F0:
      Data = 0xF0;
      break;
    case I2C_SUB_COMMAND_SEND_0F:
      Data = 0x0F;
      break;
    default:
      return EFI_SUCCESS;
  }

  I2cSendCommand (&Data);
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

  Status = I2cInitializeAccess ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  SwContext.SwSmiInputValue = I2C_COMMAND_SW_SMI_VALUE;
  DispatchHandle            = NULL;
  Status                    = SwDispatch->Register (SwDispatch, SwSmiI2cCommandHandler, &SwContext, &DispatchHandle);
  if (EFI_ERROR (Status)) {
    I2cReleaseAccess ();
  }

  return Status;
}
