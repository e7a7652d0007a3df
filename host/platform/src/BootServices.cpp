// The boot-services table: EFIAPI thunks that check and log each call, then forward it to the
// current platform.
#include <cstring>

#include "Internal.h"
#include "vp/CallLog.h"
#include "vp/Cpu.h"
#include "vp/Events.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/MemoryMap.h"
#include "vp/Smm.h"

namespace vp {

// Each thunk builds one of these first. With no current platform it fails the test and blocks with
// EFI_NOT_READY; a boot service after ExitBootServices blocks with EFI_UNSUPPORTED. The fault
// injector sees every call by name, but gets a status slot only for a faultable call that is not
// already blocked; when it claims the call, that status becomes the result. The call is then
// logged with TPL, time and SMM state, and with the blocked status or, provisionally, EFI_SUCCESS.
ServiceCall::ServiceCall(const char *Name, ServiceKind Kind, bool Faultable) {
  mPlatform = Platform::CurrentOrNull();
  if (mPlatform == nullptr) {
    VP_FAIL() << Name << " called with no virtual platform";
    mBlocked = true;
    mStatus = EFI_NOT_READY;
    return;
  }
  Platform &p = *mPlatform;
  p.Cpu().NoteActivity();
  // A blocked call is still logged; the thunks then return Status() without running the service or
  // calling Done, so the logged status is final.
  if (Kind == ServiceKind::Boot && p.BootServicesExited()) {
    VP_FAIL() << "boot service " << Name << " called after ExitBootServices";
    mBlocked = true;
    mStatus = EFI_UNSUPPORTED;
  }
  EFI_STATUS fault = EFI_SUCCESS;
  if (p.Faults().OnCall(Name, Faultable && !mBlocked ? &fault : nullptr)) {
    mBlocked = true;
    mFaulted = true;
    mStatus = fault;
  }
  // mIndex remembers the entry so Done can replace the provisional status once the service has
  // run.
  mIndex = p.Calls().Add({Name, p.Events().CurrentTpl(), p.NowNs(), p.Smm().InSmm(), mFaulted,
                          mBlocked ? mStatus : EFI_SUCCESS});
}

// Overwrites the logged status with the real outcome and passes it through, so a thunk can write
// return call.Done(...); with no platform there is no entry to update, since the constructor
// returned before logging.
EFI_STATUS ServiceCall::Done(EFI_STATUS Status) {
  if (mPlatform != nullptr) {
    mPlatform->Calls().At(mIndex).Status = Status;
  }
  return Status;
}

namespace {

// Reads the (GUID *, VOID *) pairs of a variadic protocol-interface list up to the NULL GUID. (A macro:
// the list must be walked in the EFIAPI function itself.)
#define READ_PAIRS(Args, Pairs)                       \
  for (;;) {                                          \
    EFI_GUID *guid_ = VA_ARG(Args, EFI_GUID *);       \
    if (guid_ == nullptr) {                           \
      break;                                          \
    }                                                 \
    void *interface_ = VA_ARG(Args, VOID *);          \
    Pairs.emplace_back(guid_, interface_);            \
  }

// Not faultable, and a blocked call returns TPL_APPLICATION because there is no status to report.
EFI_TPL EFIAPI BsRaiseTPL(EFI_TPL NewTpl) {
  ServiceCall call("RaiseTPL", ServiceKind::Boot, false);
  if (call.Blocked()) return TPL_APPLICATION;
  return call.P().Events().RaiseTPL(NewTpl, true);
}

// Also not faultable; a blocked call returns without touching the TPL.
VOID EFIAPI BsRestoreTPL(EFI_TPL OldTpl) {
  ServiceCall call("RestoreTPL", ServiceKind::Boot, false);
  if (call.Blocked()) return;
  call.P().Events().RestoreTPL(OldTpl, true);
}

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS *Memory) {
  ServiceCall call("AllocatePages", ServiceKind::Boot);
  // The usual thunk shape: a blocked call returns the status ServiceCall chose; otherwise the
  // service runs and Done logs its result.
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Memory().AllocatePages(Type, MemoryType, Pages, Memory));
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  ServiceCall call("FreePages", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Memory().FreePages(Memory, Pages));
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize,
                                 UINT32 *DescriptorVersion) {
  ServiceCall call("GetMemoryMap", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Only MapSize is required up front; DescriptorSize and DescriptorVersion are filled whenever
  // given, even when the buffer turns out too small, so a probing caller learns the stride.
  if (MapSize == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  // Taken once and used for both the size and the copy, so the two always agree.
  const auto map = call.P().MemoryMap().Descriptors();
  const UINTN needed = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorSize != nullptr) {
    *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  // The size check runs before the Map null check, so a probe with *MapSize = 0 and Map = NULL
  // gets EFI_BUFFER_TOO_SMALL and the needed size; with 6 descriptors that is 6 *
  // sizeof(EFI_MEMORY_DESCRIPTOR).
  if (*MapSize < needed) {
    *MapSize = needed;
    return call.Done(EFI_BUFFER_TOO_SMALL);
  }
  if (Map == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  // Descriptors are packed at exactly sizeof(EFI_MEMORY_DESCRIPTOR), matching the DescriptorSize
  // reported above.
  std::memcpy(Map, map.data(), needed);
  *MapSize = needed;
  // MapKey is optional; it is read after the copy and left untouched when null.
  if (MapKey != nullptr) {
    *MapKey = call.P().MemoryMap().Key();
  }
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  ServiceCall call("AllocatePool", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Memory().AllocatePool(Type, Size, Buffer));
}

EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  ServiceCall call("FreePool", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Memory().FreePool(Buffer));
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                VOID *NotifyContext, EFI_EVENT *Event) {
  ServiceCall call("CreateEvent", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // CreateEvent is CreateEventEx with no event group; both reach the same implementation in the
  // event model.
  return call.Done(call.P().Events().CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event));
}

// Timer events are not modelled: any call fails the test and returns EFI_UNSUPPORTED.
EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  ServiceCall call("SetTimer", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  VP_FAIL() << "SetTimer is not implemented by the virtual platform (no timer events)";
  return call.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  ServiceCall call("WaitForEvent", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Events().WaitForEvent(NumberOfEvents, Event, Index));
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  ServiceCall call("SignalEvent", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Events().SignalEvent(Event));
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  ServiceCall call("CloseEvent", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Events().CloseEvent(Event));
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  ServiceCall call("CheckEvent", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Events().CheckEvent(Event));
}

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                             VOID *Interface) {
  ServiceCall call("InstallProtocolInterface", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Only EFI_NATIVE_INTERFACE is accepted; any other type is refused before the handle database
  // sees the call.
  if (!IsNativeInterface(Type)) return call.Done(EFI_INVALID_PARAMETER);
  // The scope object lives until the thunk returns, so it covers the install; the
  // multiple-interface install takes the same scope, while reinstall and both uninstalls do not.
  DriverInstalls scope(call.P().Handles());
  return call.Done(call.P().Handles().InstallProtocolInterface(Handle, Protocol, EFI_NATIVE_INTERFACE, Interface));
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                               VOID *NewInterface) {
  ServiceCall call("ReinstallProtocolInterface", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Reinstall and uninstall forward their arguments unchanged; checking them is left to the handle
  // database.
  return call.Done(call.P().Handles().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface));
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  ServiceCall call("UninstallProtocolInterface", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().UninstallProtocolInterface(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  ServiceCall call("HandleProtocol", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  ServiceCall call("RegisterProtocolNotify", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().RegisterProtocolNotify(Protocol, Event, Registration));
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                 UINTN *BufferSize, EFI_HANDLE *Buffer) {
  ServiceCall call("LocateHandle", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer));
}

EFI_STATUS EFIAPI BsLocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                     EFI_HANDLE *Device) {
  ServiceCall call("LocateDevicePath", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().LocateDevicePath(Protocol, DevicePath, Device));
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  ServiceCall call("InstallConfigurationTable", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // A null GUID is refused here before it is dereferenced; a null Table is passed on to the
  // platform.
  if (Guid == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  return call.Done(call.P().InstallConfigurationTable(*Guid, Table));
}

// Image loading is not modelled; like StartImage and Exit below, this fails the test and returns
// EFI_UNSUPPORTED, with a message naming what the test should do instead.
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  ServiceCall call("LoadImage", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  VP_FAIL() << "LoadImage is not implemented by the virtual platform (start images with StartImage)";
  return call.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  ServiceCall call("StartImage", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Drivers under test are started by the platform, so a nested StartImage is refused.
  VP_FAIL() << "StartImage from a driver is not implemented by the virtual platform";
  return call.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  ServiceCall call("Exit", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  VP_FAIL() << "Exit is not implemented by the virtual platform (return from the entry point instead)";
  return call.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  ServiceCall call("UnloadImage", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().UnloadImage(ImageHandle));
}

// The image handle and map key are ignored, not checked against the memory map; once the platform
// reports boot services exited, ServiceCall blocks every later boot-service thunk.
EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE, UINTN) {
  ServiceCall call("ExitBootServices", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().ExitBootServices());
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *Count) {
  ServiceCall call("GetNextMonotonicCount", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  if (Count == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  // One function-local counter for the whole process, not per platform: the first call returns 1,
  // the next 2, and the count carries on across platforms.
  static uint64_t counter;
  *Count = ++counter;
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  ServiceCall call("Stall", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Widened before multiplying so a large count cannot overflow a 32-bit UINTN; Stall(250) records
  // a 250000 ns pause named "Stall", which advances the virtual clock and appears in StallsUs() as
  // 250.
  call.P().RecordPause("Stall", static_cast<uint64_t>(Microseconds) * 1000);
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN Timeout, UINT64, UINTN, CHAR16 *) {
  ServiceCall call("SetWatchdogTimer", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Only the timeout in seconds is kept; the watchdog code, data size and data are ignored.
  call.P().SetWatchdogSeconds(Timeout);
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  ServiceCall call("ConnectController", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive));
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                         EFI_HANDLE ChildHandle) {
  ServiceCall call("DisconnectController", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle));
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  ServiceCall call("OpenProtocol", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(
      call.P().Handles().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes));
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                  EFI_HANDLE ControllerHandle) {
  ServiceCall call("CloseProtocol", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle));
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  ServiceCall call("OpenProtocolInformation", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount));
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  ServiceCall call("ProtocolsPerHandle", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount));
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                       UINTN *NoHandles, EFI_HANDLE **Buffer) {
  ServiceCall call("LocateHandleBuffer", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer));
}

EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  ServiceCall call("LocateProtocol", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().LocateProtocol(Protocol, Registration, Interface));
}

// The variadic pairs are read up to the first null GUID before the ServiceCall is built, so VA_END
// has run before any early return; an empty list yields no pairs.
EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  VA_LIST args;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  VA_START(args, Handle);
  READ_PAIRS(args, pairs);
  VA_END(args);
  ServiceCall call("InstallMultipleProtocolInterfaces", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  DriverInstalls scope(call.P().Handles());
  return call.Done(call.P().Handles().InstallMultipleProtocolInterfaces(Handle, pairs));
}

// Same order as the install: pairs read first, then the blocked check, but without a
// DriverInstalls scope.
EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  VA_LIST args;
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  VA_START(args, Handle);
  READ_PAIRS(args, pairs);
  VA_END(args);
  ServiceCall call("UninstallMultipleProtocolInterfaces", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(call.P().Handles().UninstallMultipleProtocolInterfaces(Handle, pairs));
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  ServiceCall call("CalculateCrc32", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Zero-length data is refused along with null pointers, so Crc32 never sees an empty buffer.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  *Crc32Out = Crc32(Data, DataSize);
  return call.Done(EFI_SUCCESS);
}

VOID EFIAPI BsCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  // Not faultable, and memmove copies overlapping source and destination correctly.
  ServiceCall call("CopyMem", ServiceKind::Boot, false);
  if (call.Blocked()) return;
  std::memmove(Destination, Source, Length);
}

VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  // Not faultable; a blocked call leaves the buffer unchanged.
  ServiceCall call("SetMem", ServiceKind::Boot, false);
  if (call.Blocked()) return;
  std::memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event) {
  ServiceCall call("CreateEventEx", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(
      call.P().Events().CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event));
}

// Positional initializer, so the entries must stay in the field order of EFI_BOOT_SERVICES; the
// header's CRC32 and reserved fields stay zero, and the nullptr fills the reserved slot between
// HandleProtocol and RegisterProtocolNotify.
EFI_BOOT_SERVICES gBootServices = {
    {EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0},
    BsRaiseTPL,
    BsRestoreTPL,
    BsAllocatePages,
    BsFreePages,
    BsGetMemoryMap,
    BsAllocatePool,
    BsFreePool,
    BsCreateEvent,
    BsSetTimer,
    BsWaitForEvent,
    BsSignalEvent,
    BsCloseEvent,
    BsCheckEvent,
    BsInstallProtocolInterface,
    BsReinstallProtocolInterface,
    BsUninstallProtocolInterface,
    BsHandleProtocol,
    nullptr,
    BsRegisterProtocolNotify,
    BsLocateHandle,
    BsLocateDevicePath,
    BsInstallConfigurationTable,
    BsLoadImage,
    BsStartImage,
    BsExit,
    BsUnloadImage,
    BsExitBootServices,
    BsGetNextMonotonicCount,
    BsStall,
    BsSetWatchdogTimer,
    BsConnectController,
    BsDisconnectController,
    BsOpenProtocol,
    BsCloseProtocol,
    BsOpenProtocolInformation,
    BsProtocolsPerHandle,
    BsLocateHandleBuffer,
    BsLocateProtocol,
    BsInstallMultipleProtocolInterfaces,
    BsUninstallMultipleProtocolInterfaces,
    BsCalculateCrc32,
    BsCopyMem,
    BsSetMem,
    BsCreateEventEx,
};

}  // namespace

// One table for the process; each thunk finds the platform through Platform::CurrentOrNull on
// every call, so the table serves whichever platform is current.
EFI_BOOT_SERVICES *StaticBootServices() { return &gBootServices; }

}  // namespace vp
