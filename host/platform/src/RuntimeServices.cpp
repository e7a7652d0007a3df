// The runtime-services table (time on the virtual clock, an in-memory variable store, reset as a
// halt). The DXE-services table is in DxeServices.cpp.
#include <cstring>

#include "Internal.h"
#include "vp/Cpu.h"

namespace vp {

namespace {

// ---- Members that are not modelled: they fail the test. One function per table slot. ----

const char *const kRuntimeNames[] = {"GetTime",      "SetTime",     "GetWakeupTime",       "SetWakeupTime",
                                     "SetVirtualAddressMap", "ConvertPointer", "GetVariable",
                                     "GetNextVariableName",  "SetVariable",    "GetNextHighMonotonicCount",
                                     "ResetSystem",  "UpdateCapsule", "QueryCapsuleCapabilities",
                                     "QueryVariableInfo"};

// The table slots take different arguments; under the EFIAPI (ms_abi) calling convention the caller
// cleans the stack, so one argument-less function per slot can stand in for any of them.
template <int Slot>
EFI_STATUS EFIAPI RuntimeUnimplemented() {
  // Slot indexes kRuntimeNames, so each Runtime<T, Slot> in gRuntimeServices must pass the slot's
  // position in that array, or the failure names the wrong service.
  ServiceCall call(kRuntimeNames[Slot], ServiceKind::Runtime);
  if (call.Blocked()) return call.Status();
  VP_FAIL() << "runtime service " << kRuntimeNames[Slot] << " is not implemented by the virtual platform";
  return call.Done(EFI_UNSUPPORTED);
}

template <typename T, int Slot>
T Runtime() {
  // The stub is cast through void* to the slot's own pointer type T. The stub ignores every
  // argument the caller passes.
  return reinterpret_cast<T>(reinterpret_cast<void *>(&RuntimeUnimplemented<Slot>));
}

// ---- Modelled members ----

std::u16string Name16(const CHAR16 *Name) {
  std::u16string text;
  // Name must be null-terminated. It is copied one CHAR16 unit at a time with no conversion.
  for (size_t i = 0; Name[i] != 0; i++) {
    text.push_back(static_cast<char16_t>(Name[i]));
  }
  return text;
}

// Days since 1970-01-01 to a civil date.
void CivilFromDays(int64_t Days, int *Year, unsigned *Month, unsigned *Day) {
  // The shift moves the epoch to a day on which a 400-year era starts, with March as the first
  // month so that the leap day comes last in the year. For example, Days 0 becomes 719468, giving
  // era 4, doe 135080, yoe 369, doy 306 and mp 10, so Day 1, Month 1, Year 369+1600+1 = 1970.
  Days += 719468;
  const int64_t era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(Days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *Day = doy - (153 * mp + 2) / 5 + 1;
  *Month = mp < 10 ? mp + 3 : mp - 9;
  *Year = static_cast<int>(yoe + era * 400 + (*Month <= 2));
}

EFI_STATUS EFIAPI RtGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  ServiceCall call("GetTime", ServiceKind::Runtime);
  if (call.Blocked()) return call.Status();
  if (Time == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  // The clock starts at 2024-01-01 00:00:00 (UTC, unspecified time zone).
  const uint64_t ns = call.P().NowNs();
  // 1704067200 is exactly 19723 days of 86400 seconds, which CivilFromDays turns into 2024-01-01.
  // After 90061 virtual seconds the result reads 2024-01-02 01:01:01.
  const uint64_t seconds = 1704067200ull + ns / 1000000000ull;
  int year;
  unsigned month, day;
  CivilFromDays(static_cast<int64_t>(seconds / 86400), &year, &month, &day);
  std::memset(Time, 0, sizeof(*Time));
  Time->Year = static_cast<UINT16>(year);
  Time->Month = static_cast<UINT8>(month);
  Time->Day = static_cast<UINT8>(day);
  Time->Hour = static_cast<UINT8>((seconds % 86400) / 3600);
  Time->Minute = static_cast<UINT8>((seconds % 3600) / 60);
  Time->Second = static_cast<UINT8>(seconds % 60);
  Time->Nanosecond = static_cast<UINT32>(ns % 1000000000ull);
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;
    Capabilities->SetsToZero = FALSE;
  }
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **Address) {
  ServiceCall call("ConvertPointer", ServiceKind::Runtime);
  if (call.Blocked()) return call.Status();
  // Virtual addresses equal physical ones: nothing to convert.
  return call.Done(Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  ServiceCall call("GetVariable", ServiceKind::Runtime);
  if (call.Blocked()) return call.Status();
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  auto &store = call.P().Variables();
  // The store is keyed by the pair (name, GUID text), so one name under two GUIDs gives two
  // separate variables.
  auto it = store.find({Name16(Name), GuidText(*Guid)});
  if (it == store.end()) {
    return call.Done(EFI_NOT_FOUND);
  }
  // The size is checked before Data, so a probe with DataSize 0 and a null Data gets
  // EFI_BUFFER_TOO_SMALL and learns the size it needs.
  if (*DataSize < it->second.Data.size()) {
    *DataSize = it->second.Data.size();
    return call.Done(EFI_BUFFER_TOO_SMALL);
  }
  if (Data == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  std::memcpy(Data, it->second.Data.data(), it->second.Data.size());
  *DataSize = it->second.Data.size();
  if (Attributes != nullptr) {
    *Attributes = it->second.Attributes;
  }
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  ServiceCall call("GetNextVariableName", ServiceKind::Runtime);
  if (call.Blocked()) return call.Status();
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  auto &store = call.P().Variables();
  auto it = store.begin();
  // An empty Name starts at the first entry in the store's iteration order. Any other name must
  // exist, and the walk resumes after it. An unknown name gives EFI_INVALID_PARAMETER, not
  // EFI_NOT_FOUND.
  if (Name[0] != 0) {
    it = store.find({Name16(Name), GuidText(*Guid)});
    if (it == store.end()) {
      return call.Done(EFI_INVALID_PARAMETER);
    }
    ++it;
  }
  if (it == store.end()) {
    return call.Done(EFI_NOT_FOUND);
  }
  // The size includes the terminator, so "Boot" needs (4+1)*2 = 10 bytes.
  const size_t bytes = (it->first.first.size() + 1) * sizeof(CHAR16);
  if (*NameSize < bytes) {
    *NameSize = bytes;
    return call.Done(EFI_BUFFER_TOO_SMALL);
  }
  for (size_t i = 0; i < it->first.first.size(); i++) {
    Name[i] = it->first.first[i];
  }
  Name[it->first.first.size()] = 0;
  *NameSize = bytes;
  // The store keys GUIDs by text; find the GUID again from the text.
  unsigned d1, d2, d3, b[8];
  // The text is parsed back as 8-4-4-4-12 hexadecimal groups. The last two groups fill the eight
  // Data4 bytes in order.
  std::sscanf(it->first.second.c_str(), "%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X", &d1, &d2, &d3, &b[0], &b[1], &b[2],
              &b[3], &b[4], &b[5], &b[6], &b[7]);
  Guid->Data1 = d1;
  Guid->Data2 = static_cast<UINT16>(d2);
  Guid->Data3 = static_cast<UINT16>(d3);
  for (int i = 0; i < 8; i++) {
    Guid->Data4[i] = static_cast<UINT8>(b[i]);
  }
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RtSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  ServiceCall call("SetVariable", ServiceKind::Runtime);
  if (call.Blocked()) return call.Status();
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr)) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  auto &store = call.P().Variables();
  const auto key = std::make_pair(Name16(Name), GuidText(*Guid));
  // A zero size or zero attributes deletes the variable. Deleting one that does not exist returns
  // EFI_NOT_FOUND.
  if (DataSize == 0 || Attributes == 0) {
    return call.Done(store.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  const auto *bytes = static_cast<const uint8_t *>(Data);
  // A set replaces the whole entry, attributes and data together. An existing value is never
  // appended to or merged.
  store[key] = {Attributes, std::vector<uint8_t>(bytes, bytes + DataSize)};
  return call.Done(EFI_SUCCESS);
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {
  ServiceCall call("ResetSystem", ServiceKind::Runtime, false);
  if (call.Blocked()) return;
  // ResetSystem returns no status. Halting the CPU is the whole effect.
  call.P().Cpu().Halt("ResetSystem");
}

// The modelled members sit in their own slots. Every other slot gets a stub whose Slot number
// equals its position in the table, which matches kRuntimeNames.
EFI_RUNTIME_SERVICES gRuntimeServices = {
    {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0},
    RtGetTime,
    Runtime<EFI_SET_TIME, 1>(),
    Runtime<EFI_GET_WAKEUP_TIME, 2>(),
    Runtime<EFI_SET_WAKEUP_TIME, 3>(),
    Runtime<EFI_SET_VIRTUAL_ADDRESS_MAP, 4>(),
    RtConvertPointer,
    RtGetVariable,
    RtGetNextVariableName,
    RtSetVariable,
    Runtime<EFI_GET_NEXT_HIGH_MONO_COUNT, 9>(),
    RtResetSystem,
    Runtime<EFI_UPDATE_CAPSULE, 11>(),
    Runtime<EFI_QUERY_CAPSULE_CAPABILITIES, 12>(),
    Runtime<EFI_QUERY_VARIABLE_INFO, 13>(),
};

}  // namespace

EFI_RUNTIME_SERVICES *StaticRuntimeServices() { return &gRuntimeServices; }

}  // namespace vp
