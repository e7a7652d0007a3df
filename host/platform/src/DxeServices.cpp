// The DXE-services table (gDS): the GCD memory-space view of the platform's memory map
// (GetMemorySpaceMap, GetMemorySpaceDescriptor); its other members are not modelled.
#include <cstring>

#include "Internal.h"
#include "vp/Memory.h"
#include "vp/MemoryMap.h"

namespace vp {

namespace {

const char *const kDxeNames[] = {
    "AddMemorySpace",       "AllocateMemorySpace", "FreeMemorySpace",          "RemoveMemorySpace",
    "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes", "GetMemorySpaceMap", "AddIoSpace",
    "AllocateIoSpace",      "FreeIoSpace",         "RemoveIoSpace",            "GetIoSpaceDescriptor",
    "GetIoSpaceMap",        "Dispatch",            "Schedule",                 "Trust",
    "ProcessFirmwareVolume", "SetMemorySpaceCapabilities"};

// Members that are not modelled fail the test. The table slots take different arguments; under the
// EFIAPI (ms_abi) calling convention the caller cleans the stack, so one argument-less function per
// slot can stand in for any of them.
template <int Slot>
EFI_STATUS EFIAPI DxeUnimplemented() {
  ServiceCall call(kDxeNames[Slot], ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  VP_FAIL() << "DXE service " << kDxeNames[Slot] << " is not implemented by the virtual platform";
  return call.Done(EFI_UNSUPPORTED);
}

template <typename T, int Slot>
T Dxe() {
  return reinterpret_cast<T>(reinterpret_cast<void *>(&DxeUnimplemented<Slot>));
}

// Returns the GCD descriptor that contains BaseAddress.
EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                             EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  ServiceCall call("GetMemorySpaceDescriptor", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  if (Descriptor == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  for (const auto &entry : call.P().MemoryMap().SpaceMap()) {
    if (BaseAddress >= entry.BaseAddress && BaseAddress - entry.BaseAddress < entry.Length) {
      *Descriptor = entry;
      return call.Done(EFI_SUCCESS);
    }
  }
  return call.Done(EFI_NOT_FOUND);
}

// Returns the whole GCD memory-space map in a boot-services pool block the caller frees.
EFI_STATUS EFIAPI DsGetMemorySpaceMap(UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap) {
  ServiceCall call("GetMemorySpaceMap", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  const auto map = call.P().MemoryMap().SpaceMap();
  void *buffer = nullptr;
  const UINTN bytes = map.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  if (call.P().Memory().AllocatePool(EfiBootServicesData, bytes, &buffer) != EFI_SUCCESS) {
    return call.Done(EFI_OUT_OF_RESOURCES);
  }
  std::memcpy(buffer, map.data(), bytes);
  *NumberOfDescriptors = map.size();
  *MemorySpaceMap = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(buffer);
  return call.Done(EFI_SUCCESS);
}

DXE_SERVICES gDxeServices = {
    {DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof(DXE_SERVICES), 0, 0},
    Dxe<EFI_ADD_MEMORY_SPACE, 0>(),
    Dxe<EFI_ALLOCATE_MEMORY_SPACE, 1>(),
    Dxe<EFI_FREE_MEMORY_SPACE, 2>(),
    Dxe<EFI_REMOVE_MEMORY_SPACE, 3>(),
    DsGetMemorySpaceDescriptor,
    Dxe<EFI_SET_MEMORY_SPACE_ATTRIBUTES, 5>(),
    DsGetMemorySpaceMap,
    Dxe<EFI_ADD_IO_SPACE, 7>(),
    Dxe<EFI_ALLOCATE_IO_SPACE, 8>(),
    Dxe<EFI_FREE_IO_SPACE, 9>(),
    Dxe<EFI_REMOVE_IO_SPACE, 10>(),
    Dxe<EFI_GET_IO_SPACE_DESCRIPTOR, 11>(),
    Dxe<EFI_GET_IO_SPACE_MAP, 12>(),
    Dxe<EFI_DISPATCH, 13>(),
    Dxe<EFI_SCHEDULE, 14>(),
    Dxe<EFI_TRUST, 15>(),
    Dxe<EFI_PROCESS_FIRMWARE_VOLUME, 16>(),
    Dxe<EFI_SET_MEMORY_SPACE_CAPABILITIES, 17>(),
};

}  // namespace

DXE_SERVICES *StaticDxeServices() { return &gDxeServices; }

}  // namespace vp
