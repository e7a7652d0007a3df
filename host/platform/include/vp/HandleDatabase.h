// The handle database: handles, the protocol interfaces on them and who opened them, with the
// semantics of the UEFI boot services (the EDK2 DXE core's handle code is the reference for every
// status). One instance serves the boot services, a second one the SMM system table.
//
// The methods named like boot services behave exactly like them; the platform's EFIAPI thunks call
// them for drivers, and tests may call them directly (those calls are neither logged nor counted nor
// failed by the fault injector). A non-NULL handle that is not in the database fails the test (the
// call still returns EFI_INVALID_PARAMETER, like firmware).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vp/Edk2.h"
#include "vp/Leaks.h"

namespace vp {

class Platform;

// One open of a protocol interface, as OpenProtocolInformation reports it.
struct OpenInfo {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Orders GUIDs for maps.
struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
};

// Readable name of a well-known GUID ("EFI_USB_IO_PROTOCOL", ...) or its text form.
std::string GuidName(const EFI_GUID &Guid);
// Readable name of a status ("EFI_NOT_FOUND", ...).
std::string StatusName(EFI_STATUS Status);

class HandleDatabase {
 public:
  // Smm: the SMM protocol database (names its checks "Smm..." in failure messages).
  HandleDatabase(Platform &Owner, bool Smm);
  ~HandleDatabase();
  HandleDatabase(const HandleDatabase &) = delete;
  HandleDatabase &operator=(const HandleDatabase &) = delete;

  // ---- Inspection for tests ----
  // TRUE when Handle is a live handle of this database.
  bool IsHandle(EFI_HANDLE Handle) const;
  // Every live handle in creation order.
  std::vector<EFI_HANDLE> AllHandles() const;
  // Handles carrying Protocol, in the order the interfaces were installed.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  // The interface of Protocol on Handle, or nullptr.
  void *Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  bool Has(EFI_HANDLE Handle, const EFI_GUID &Protocol) const { return Interface(Handle, Protocol) != nullptr; }
  // The protocols on Handle, most recently installed first (the order ProtocolsPerHandle reports).
  std::vector<EFI_GUID> Protocols(EFI_HANDLE Handle) const;
  // The opens of Protocol on Handle, oldest first (empty when the protocol is absent).
  std::vector<OpenInfo> Opens(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Handles that an agent opened some protocol of Handle BY_CHILD_CONTROLLER for.
  std::vector<EFI_HANDLE> Children(EFI_HANDLE Handle) const;
  // A readable name for failure messages: the name given with SetName, else "handle#N".
  std::string Name(EFI_HANDLE Handle) const;
  void SetName(EFI_HANDLE Handle, const std::string &Name);
  size_t Count() const;
  // Whether a non-NULL handle that is not in the database fails the test (default TRUE). Tests that
  // pass stale handles on purpose may turn it off.
  void SetStrictHandles(bool Strict) { mStrict = Strict; }

  // ---- Boot-service semantics ----
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                      void *Interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *OldInterface,
                                        void *NewInterface);
  // The pair lists are what the variadic services take, without the terminating NULL.
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle,
                                               const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle,
                                                 const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE Agent,
                          EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);
  // Buffer is allocated from the platform pool (EfiBootServicesData), as firmware does.
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                UINTN *Count, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  // Registers Event to be signalled on every later install of Protocol; *Registration is the key for
  // LocateHandle(ByRegisterNotify) and LocateProtocol.
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
  // Drops the notifications of a closed event.
  void UnregisterProtocolNotifies(EFI_EVENT Event);

  // ---- Leak accounting ----
  // The service thunks turn this on around a driver's install, so that the interface counts as the
  // driver's (test-side installs are the test's own).
  void SetDriverInstalls(bool On) { mDriverInstalls = On; }
  // Adds what drivers hold here: the interfaces they installed, the opens Agents hold, the live protocol
  // notifications. Keys start with Prefix.
  void AddHoldings(Holdings &Out, const std::vector<EFI_HANDLE> &Agents, const std::string &Prefix) const;

  // Called after every successful install with the protocol, interface and handle (the SMM database
  // runs its SmmRegisterProtocolNotify functions from here).
  std::function<void(const EFI_GUID &, void *, EFI_HANDLE)> OnInstall;

  // ---- Internals shared with the driver model ----
  struct OpenRecord {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 OpenCount;
  };
  struct InterfaceRecord {
    EFI_GUID Guid;
    void *Pointer;
    uint64_t Seq;  // install order across the database
    EFI_HANDLE Owner;
    bool ByDriver;  // installed through a service thunk
    std::list<OpenRecord> Opens;
  };
  struct HandleRecord {
    uint64_t Id;
    std::string Name;
    bool Live;
    std::list<InterfaceRecord> Interfaces;  // most recent first
  };
  // Finds a live handle record (nullptr when not live).
  HandleRecord *Find(EFI_HANDLE Handle) const;
  InterfaceRecord *FindInterface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Status of a handle check: EFI_SUCCESS, or EFI_INVALID_PARAMETER (and a test failure for a
  // non-NULL handle that is not in the database).
  EFI_STATUS Validate(EFI_HANDLE Handle, const char *What) const;

 private:
  struct Notify {
    EFI_GUID Guid;
    EFI_EVENT Event;
    uint64_t Position;  // Seq of the last interface returned
    bool Live;
  };
  EFI_STATUS DisconnectUsers(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Pointer);
  std::vector<InterfaceRecord *> ByProtocol(const EFI_GUID &Protocol) const;
  void RemoveHandleIfEmpty(HandleRecord *Record);
  EFI_STATUS InstallInternal(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                             void *Interface, bool Notify);

  Platform &mOwner;
  bool mSmm;
  bool mStrict = true;
  bool mDriverInstalls = false;
  uint64_t mNextId = 1;
  uint64_t mNextSeq = 1;
  // Records are never freed before the database goes: a stale handle cannot alias a new one.
  std::list<std::unique_ptr<HandleRecord>> mHandles;
  std::list<std::unique_ptr<Notify>> mNotifies;
};

}  // namespace vp
