// The test driver (written like the project's drivers: EDK2 style, library calls only).
#include "TestDriver.h"

extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
}

// Stamped into each TEST_CHILD record by Start.
#define TEST_CHILD_SIGNATURE  SIGNATURE_32 ('T', 'C', 'H', 'D')

// One record per child; it is also the installed test child protocol interface, so Stop recovers
// it with HandleProtocol from the child handle.
typedef struct {
  UINT32        Signature;
  EFI_HANDLE    Handle;
  VOID          *Bus;
} TEST_CHILD;

EFI_GUID gTestBusProtocolGuid   = { 0x1d3f0c6e, 0x6a61, 0x4c11, { 0x9b, 0x3e, 0x10, 0x7a, 0x41, 0x55, 0x0c, 0x01 } };
EFI_GUID gTestChildProtocolGuid = { 0x1d3f0c6e, 0x6a61, 0x4c11, { 0x9b, 0x3e, 0x10, 0x7a, 0x41, 0x55, 0x0c, 0x02 } };

EFI_STATUS  gTestEntryStatus = EFI_SUCCESS;
EFI_STATUS  gTestStopStatus  = EFI_SUCCESS;
EFI_STATUS  gTestUnloadStatus = EFI_SUCCESS;
// Holds at most 63 events: Trace never writes the last byte.
CHAR8       gTestTrace[64];
UINTN       gTestTraceLength;
EFI_HANDLE  gTestLastChild;
EFI_TPL     gTestStartTpl;

STATIC
VOID
Trace (
  IN CHAR8  Event
  )
{
  // Events beyond the 63rd are dropped rather than written past the buffer.
  if (gTestTraceLength < sizeof (gTestTrace) - 1) {
    gTestTrace[gTestTraceLength++] = Event;
  }
}

/**
  Supported: the controller carries the test bus protocol and nobody drives it.
**/
STATIC
EFI_STATUS
EFIAPI
TestSupported (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  EFI_STATUS  Status;
  VOID        *Bus;

  Trace ('S');
  // Opening BY_DRIVER fails when a driver already holds the bus this way, which is how a
  // controller that is already driven gets refused; on success the close undoes the open, so
  // Supported holds nothing afterwards.
  Status = gBS->OpenProtocol (Controller, &gTestBusProtocolGuid, &Bus, This->DriverBindingHandle, Controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  gBS->CloseProtocol (Controller, &gTestBusProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

/**
  Start: opens the bus by driver and creates one child that opens it by child controller.
**/
STATIC
EFI_STATUS
EFIAPI
TestStart (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN EFI_DEVICE_PATH_PROTOCOL     *RemainingDevicePath
  )
{
  EFI_STATUS  Status;
  TEST_CHILD  *Child;
  VOID        *Bus;

  Trace ('T');
  // RaiseTPL returns the caller's TPL, which is restored at once, so gTestStartTpl is the TPL that
  // Start was entered at.
  gTestStartTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (gTestStartTpl);
  // This open is kept until Stop is called with no children.
  Status = gBS->OpenProtocol (Controller, &gTestBusProtocolGuid, &Bus, This->DriverBindingHandle, Controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Each failure path below undoes the earlier steps in reverse order.
  Child = (TEST_CHILD *)AllocateZeroPool (sizeof (TEST_CHILD));
  if (Child == NULL) {
    gBS->CloseProtocol (Controller, &gTestBusProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_OUT_OF_RESOURCES;
  }

  Child->Signature = TEST_CHILD_SIGNATURE;
  // Handle is zero from AllocateZeroPool, so the install creates a new child handle whose
  // interface is the record itself.
  Status           = gBS->InstallMultipleProtocolInterfaces (&Child->Handle, &gTestChildProtocolGuid, Child, NULL);
  if (EFI_ERROR (Status)) {
    FreePool (Child);
    gBS->CloseProtocol (Controller, &gTestBusProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }

  // Opening by child controller ties the child to the bus, so disconnecting the controller lists
  // this child in the Stop call.
  Status = gBS->OpenProtocol (Controller, &gTestBusProtocolGuid, &Child->Bus, This->DriverBindingHandle,
                              Child->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR (Status)) {
    gBS->UninstallMultipleProtocolInterfaces (Child->Handle, &gTestChildProtocolGuid, Child, NULL);
    FreePool (Child);
    gBS->CloseProtocol (Controller, &gTestBusProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }

  // Only the newest child is kept; a later Start overwrites it.
  gTestLastChild = Child->Handle;
  return EFI_SUCCESS;
}

/**
  Stop: tears the listed children down, or (no children) closes the bus.
**/
STATIC
EFI_STATUS
EFIAPI
TestStop (
  IN EFI_DRIVER_BINDING_PROTOCOL  *This,
  IN EFI_HANDLE                   Controller,
  IN UINTN                        NumberOfChildren,
  IN EFI_HANDLE                   *ChildHandleBuffer
  )
{
  UINTN       Index;
  TEST_CHILD  *Child;
  EFI_STATUS  Status;

  if (NumberOfChildren == 0) {
    Trace ('O');
    // A set gTestStopStatus refuses the final Stop and leaves the bus open.
    if (EFI_ERROR (gTestStopStatus)) {
      return gTestStopStatus;
    }

    gBS->CloseProtocol (Controller, &gTestBusProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_SUCCESS;
  }

  Trace ('C');
  for (Index = 0; Index < NumberOfChildren; Index++) {
    Status = gBS->HandleProtocol (ChildHandleBuffer[Index], &gTestChildProtocolGuid, (VOID **)&Child);
    // A handle without the child protocol ends the loop; children before it have already been
    // freed and the ones after it are left.
    if (EFI_ERROR (Status)) {
      return EFI_DEVICE_ERROR;
    }

    // The child's open is closed before its interface is uninstalled, and the record is freed only
    // after the uninstall has taken it out of the database.
    gBS->CloseProtocol (Controller, &gTestBusProtocolGuid, This->DriverBindingHandle, Child->Handle);
    Status = gBS->UninstallMultipleProtocolInterfaces (Child->Handle, &gTestChildProtocolGuid, Child, NULL);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    FreePool (Child);
  }

  return EFI_SUCCESS;
}

// The NULL image and binding handles are filled in by EfiLibInstallDriverBindingComponentName2,
// here both with the image handle.
EFI_DRIVER_BINDING_PROTOCOL  gTestDriverBinding = {
  TestSupported,
  TestStart,
  TestStop,
  0x10,
  NULL,
  NULL
};

/**
  Module entry: installs the driver binding on the image handle.
**/
EFI_STATUS
EFIAPI
TestDriverEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (EFI_ERROR (gTestEntryStatus)) {
    return gTestEntryStatus;
  }

  // With no component names given, only the binding goes onto the image handle.
  return EfiLibInstallDriverBindingComponentName2 (ImageHandle, SystemTable, &gTestDriverBinding, ImageHandle,
                                                   NULL, NULL);
}

/**
  Unload: removes the binding (the tests disconnect controllers first).
**/
EFI_STATUS
EFIAPI
TestDriverUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  *Handles;
  UINTN       Count;
  UINTN       Index;

  if (EFI_ERROR (gTestUnloadStatus)) {
    return gTestUnloadStatus;
  }

  //
  // Let go of every controller first, as a driver-model driver's Unload does.
  //
  Status = gBS->LocateHandleBuffer (ByProtocol, &gTestBusProtocolGuid, NULL, &Count, &Handles);
  if (!EFI_ERROR (Status)) {
    for (Index = 0; Index < Count; Index++) {
      gBS->DisconnectController (Handles[Index], ImageHandle, NULL);
    }

    // LocateHandleBuffer allocates the array, so the caller frees it.
    FreePool (Handles);
  }

  // The binding goes only after the controllers have been released.
  return gBS->UninstallMultipleProtocolInterfaces (ImageHandle, &gEfiDriverBindingProtocolGuid,
                                                   &gTestDriverBinding, NULL);
}
