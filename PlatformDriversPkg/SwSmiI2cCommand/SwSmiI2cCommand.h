/** @file
  Declarations shared by the source files of the software-SMI I2C command
  service.
**/

#ifndef SW_SMI_I2C_COMMAND_H_
#define SW_SMI_I2C_COMMAND_H_

extern "C" {
#include <PiSmm.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/PlatformGlobalNvs.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

///
/// Software-SMI value that the handler is registered for.
///
#define I2C_COMMAND_SW_SMI_VALUE  0xB4

/**
  Image entry: registers the software-SMI handler.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @return The status of the dispatch-protocol lookup or of the registration.
**/
extern "C"
EFI_STATUS
EFIAPI
InitializeSwSmiI2cCommand (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#endif
