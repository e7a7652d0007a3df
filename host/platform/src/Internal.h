// Shared by the platform's sources: the guard every EFIAPI thunk runs first, and small helpers.
#pragma once

#include <cstring>
#include <sstream>
#include <string>

#include "vp/HandleDatabase.h"
#include "vp/PlatformCore.h"

namespace vp {

// A driver may pass any bits as an EFI_INTERFACE_TYPE, whose only value is EFI_NATIVE_INTERFACE: reads them
// as bits (loading another value as the enumeration is undefined) and says whether they are that value.
inline bool IsNativeInterface(const EFI_INTERFACE_TYPE &Type) {
  uint32_t Bits = 0;
  std::memcpy(&Bits, &Type, sizeof Type < sizeof Bits ? sizeof Type : sizeof Bits);
  return Bits == static_cast<uint32_t>(EFI_NATIVE_INTERFACE);
}

// A broken rule, reported into the running test as a non-fatal failure when the statement ends (outside
// a test, e.g. in a fuzz target, it aborts with the message):
//   VP_FAIL() << "FreePool(" << Buffer << ") of a freed block";
// Keeps GoogleTest out of the platform's sources (only Report.cpp includes it).
class FailureReport {
 public:
  FailureReport(const char *File, int Line) : mFile(File), mLine(Line) {}
  FailureReport(const FailureReport &) = delete;
  FailureReport &operator=(const FailureReport &) = delete;
  ~FailureReport();
  template <typename T>
  FailureReport &operator<<(const T &Value) {
    mText << Value;
    return *this;
  }

 private:
  const char *mFile;
  int mLine;
  std::ostringstream mText;
};
#define VP_FAIL() ::vp::FailureReport(__FILE__, __LINE__)

enum class ServiceKind {
  Boot,          // boot service or boot-time protocol member: illegal after ExitBootServices
  Runtime,       // runtime service
  Smm,           // SMST or SMM protocol member
};

// One service call made by a driver: finds the current platform, refuses boot services after
// ExitBootServices, counts the call, asks the fault injector and logs the call. Trivially destructible
// (a halt may leave the thunk with longjmp).
class ServiceCall {
 public:
  // Faultable: FALSE for services that cannot report a failure (RaiseTPL, RestoreTPL, ...).
  ServiceCall(const char *Name, ServiceKind Kind, bool Faultable = true);
  // TRUE when the call must not proceed; Status() then says what to return.
  bool Blocked() const { return mBlocked; }
  EFI_STATUS Status() const { return mStatus; }
  bool Faulted() const { return mFaulted; }
  // Records the call's result and returns it.
  EFI_STATUS Done(EFI_STATUS Status);
  Platform &P() const { return *mPlatform; }

 private:
  Platform *mPlatform;
  size_t mIndex = 0;
  bool mBlocked = false;
  bool mFaulted = false;
  EFI_STATUS mStatus = EFI_SUCCESS;
};

// Marks the installs made while it lives as a driver's (leak accounting). Installs do not leave by
// longjmp, so a destructor is safe here.
class DriverInstalls {
 public:
  explicit DriverInstalls(HandleDatabase &Database) : mDatabase(Database) { mDatabase.SetDriverInstalls(true); }
  ~DriverInstalls() { mDatabase.SetDriverInstalls(false); }
  DriverInstalls(const DriverInstalls &) = delete;
  DriverInstalls &operator=(const DriverInstalls &) = delete;

 private:
  HandleDatabase &mDatabase;
};

// Size in bytes of a device path including its end node (instances included).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B);
std::string GuidText(const EFI_GUID &Guid);
// The process-wide tables the drivers hold.
EFI_BOOT_SERVICES *StaticBootServices();
EFI_RUNTIME_SERVICES *StaticRuntimeServices();
EFI_SYSTEM_TABLE *StaticSystemTable();
DXE_SERVICES *StaticDxeServices();
EFI_SMM_SYSTEM_TABLE2 *StaticSmst();
void InstallBaseLibHooks();
// Gives the linked module's writable data back as the process started (a fresh load; ModuleImage.cpp).
void RestoreModuleData();
UINT32 Crc32(const void *Data, size_t Size);

}  // namespace vp
