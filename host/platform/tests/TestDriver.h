// A tiny UEFI driver-model driver used to prove the platform: it binds to controllers carrying the
// test bus protocol, creates one child per controller with the test child protocol, and unloads.
// Its knobs and records are plain globals the tests set and read.
#pragma once

extern "C" {
#include <Uefi.h>
#include <Protocol/DriverBinding.h>

extern EFI_GUID gTestBusProtocolGuid;
extern EFI_GUID gTestChildProtocolGuid;
extern EFI_DRIVER_BINDING_PROTOCOL gTestDriverBinding;

// Status the module entry returns after installing nothing (EFI_SUCCESS: install the binding).
extern EFI_STATUS gTestEntryStatus;
// Status Stop returns for the call with NumberOfChildren == 0 (a driver refusing to let go).
extern EFI_STATUS gTestStopStatus;
// Status Unload returns at once (EFI_SUCCESS: disconnect the controllers and uninstall the binding).
extern EFI_STATUS gTestUnloadStatus;
// Calls of the binding members: 'S'upported, s'T'art, Stop with 'C'hildren, Stop with'O'ut children.
extern CHAR8 gTestTrace[64];
extern UINTN gTestTraceLength;
// The children Start created (last one).
extern EFI_HANDLE gTestLastChild;
// TPL seen by the last Start.
extern EFI_TPL gTestStartTpl;

EFI_STATUS EFIAPI TestDriverEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI TestDriverUnload(IN EFI_HANDLE ImageHandle);
}

// Puts the knobs and records back to their start values (tests that run in one process share them).
inline void ResetTestDriver() {
  gTestEntryStatus = EFI_SUCCESS;
  gTestStopStatus = EFI_SUCCESS;
  gTestUnloadStatus = EFI_SUCCESS;
  gTestTraceLength = 0;
  gTestLastChild = nullptr;
  gTestStartTpl = 0;
}
