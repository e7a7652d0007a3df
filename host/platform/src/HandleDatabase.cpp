// The handle database: install/uninstall, open/close and locate, as the DXE core's handle code
// behaves (statuses, ordering, open bookkeeping, disconnect on uninstall).
#include "vp/HandleDatabase.h"

#include "vp/Events.h"
#include "vp/Memory.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "Internal.h"

namespace vp {

namespace {

// Lets the switch in OpenProtocol treat BY_DRIVER together with EXCLUSIVE as one accepted value;
// any other combination of attribute bits falls to its default case and gets
// EFI_INVALID_PARAMETER.
constexpr UINT32 kByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

}  // namespace

// Smm changes behaviour in several places: Validate prefixes its failure text with "SMM ",
// uninstall and reinstall skip disconnecting and reconnecting drivers, HandleProtocol answers
// without recording an open, and InstallMultipleProtocolInterfaces skips its device path check.
HandleDatabase::HandleDatabase(Platform &Owner, bool Smm) : mOwner(Owner), mSmm(Smm) {}

HandleDatabase::~HandleDatabase() = default;

// ---------------------------------------------------------------------------------------------------
// Lookup helpers

HandleDatabase::HandleRecord *HandleDatabase::Find(EFI_HANDLE Handle) const {
  // Null is never a handle, so callers can pass an unchecked handle straight in.
  if (Handle == nullptr) {
    return nullptr;
  }
  // A handle value is the address of its HandleRecord. Removed records stay in mHandles with Live
  // cleared, so a removed handle is found here but reported as null, the same as a foreign one.
  for (const auto &record : mHandles) {
    if (record.get() == Handle) {
      return record->Live ? record.get() : nullptr;
    }
  }
  return nullptr;
}

// Returns the interface on a live handle for this GUID. InstallInternal refuses a second interface
// with the same GUID on one handle, so the first match is the only one.
HandleDatabase::InterfaceRecord *HandleDatabase::FindInterface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  HandleRecord *record = Find(Handle);
  if (record == nullptr) {
    return nullptr;
  }
  for (auto &entry : record->Interfaces) {
    if (GuidEqual(entry.Guid, Protocol)) {
      return &entry;
    }
  }
  return nullptr;
}

// A null handle returns EFI_INVALID_PARAMETER quietly. A non-null handle that is not live also
// returns it, and under mStrict it is also reported as a test failure.
EFI_STATUS HandleDatabase::Validate(EFI_HANDLE Handle, const char *What) const {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Find(Handle) == nullptr) {
    if (mStrict) {
      VP_FAIL() << (mSmm ? "SMM " : "") << What << ": " << Handle
                    << " is not a live handle (stale or foreign handle passed by the caller)";
    }
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Collects the matching interfaces of all live handles, sorted by Seq, which is install order.
// Reinstall gives an interface a fresh Seq, so it moves to the end. Example: B with Seq 1 and A
// with Seq 3 come back as B, A, whatever the handle order.
std::vector<HandleDatabase::InterfaceRecord *> HandleDatabase::ByProtocol(const EFI_GUID &Protocol) const {
  std::vector<InterfaceRecord *> found;
  for (const auto &record : mHandles) {
    if (!record->Live) {
      continue;
    }
    for (auto &entry : record->Interfaces) {
      if (GuidEqual(entry.Guid, Protocol)) {
        found.push_back(&entry);
      }
    }
  }
  std::sort(found.begin(), found.end(), [](InterfaceRecord *A, InterfaceRecord *B) { return A->Seq < B->Seq; });
  return found;
}

// The record is only marked dead, never erased. Its address stays valid, Name can still call it
// "(removed)", and UninstallMultipleProtocolInterfaces can bring the same address back.
void HandleDatabase::RemoveHandleIfEmpty(HandleRecord *Record) {
  if (Record->Interfaces.empty()) {
    Record->Live = false;
  }
}

// ---------------------------------------------------------------------------------------------------
// Inspection

bool HandleDatabase::IsHandle(EFI_HANDLE Handle) const { return Find(Handle) != nullptr; }

// Live handles only, in the order their records were created.
std::vector<EFI_HANDLE> HandleDatabase::AllHandles() const {
  std::vector<EFI_HANDLE> handles;
  for (const auto &record : mHandles) {
    if (record->Live) {
      handles.push_back(record.get());
    }
  }
  return handles;
}

// Gives one handle per matching interface, ordered by the interface's Seq. A handle holds at most
// one interface per GUID, so no handle repeats.
std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> handles;
  for (auto *entry : ByProtocol(Protocol)) {
    handles.push_back(entry->Owner);
  }
  return handles;
}

// Returns null for a null, stale or unknown handle as well as for a missing protocol.
void *HandleDatabase::Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  InterfaceRecord *entry = FindInterface(Handle, Protocol);
  return entry == nullptr ? nullptr : entry->Pointer;
}

// Follows the Interfaces list. InstallInternal pushes to the front, so the newest protocol comes
// first.
std::vector<EFI_GUID> HandleDatabase::Protocols(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> guids;
  if (HandleRecord *record = Find(Handle)) {
    for (const auto &entry : record->Interfaces) {
      guids.push_back(entry.Guid);
    }
  }
  return guids;
}

// Copies each open record in the order it was added, with its OpenCount.
std::vector<OpenInfo> HandleDatabase::Opens(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  std::vector<OpenInfo> opens;
  if (InterfaceRecord *entry = FindInterface(Handle, Protocol)) {
    for (const auto &open : entry->Opens) {
      opens.push_back({open.Agent, open.Controller, open.Attributes, open.OpenCount});
    }
  }
  return opens;
}

// Collects the controllers of BY_CHILD_CONTROLLER opens on any interface of the handle. Each
// controller appears once, in first-seen order.
std::vector<EFI_HANDLE> HandleDatabase::Children(EFI_HANDLE Handle) const {
  std::vector<EFI_HANDLE> children;
  if (HandleRecord *record = Find(Handle)) {
    for (const auto &entry : record->Interfaces) {
      for (const auto &open : entry.Opens) {
        if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
            std::find(children.begin(), children.end(), open.Controller) == children.end()) {
          children.push_back(open.Controller);
        }
      }
    }
  }
  return children;
}

// Unlike Find, this also searches dead records so that stale handles get a readable name. An
// unnamed record with Id 4 gives "handle#4", or "handle#4 (removed)" once it is no longer live.
std::string HandleDatabase::Name(EFI_HANDLE Handle) const {
  if (Handle == nullptr) {
    return "NULL";
  }
  for (const auto &record : mHandles) {
    if (record.get() == Handle) {
      std::string name = record->Name.empty() ? "handle#" + std::to_string(record->Id) : record->Name;
      return record->Live ? name : name + " (removed)";
    }
  }
  std::ostringstream text;
  text << "unknown handle " << Handle;
  return text.str();
}

// Stale and unknown handles are ignored.
void HandleDatabase::SetName(EFI_HANDLE Handle, const std::string &Name) {
  if (HandleRecord *record = Find(Handle)) {
    record->Name = Name;
  }
}

// Counts live handles only.
size_t HandleDatabase::Count() const { return AllHandles().size(); }

// ---------------------------------------------------------------------------------------------------
// Install and uninstall

EFI_STATUS HandleDatabase::InstallInternal(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                           void *Interface, bool Notify) {
  // Only native interfaces are accepted. Both pointer arguments are required.
  if (Handle == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  // An existing handle must be live and must not already carry this protocol, or the call returns
  // EFI_INVALID_PARAMETER.
  HandleRecord *record = nullptr;
  if (*Handle != nullptr) {
    EFI_STATUS status = Validate(*Handle, "InstallProtocolInterface");
    if (EFI_ERROR(status)) {
      return status;
    }
    if (FindInterface(*Handle, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    record = Find(*Handle);
  } else {
    // A new handle is a new record owned by mHandles. Its address becomes the EFI_HANDLE and its
    // Id numbers it for Name.
    mHandles.push_back(std::make_unique<HandleRecord>());
    record = mHandles.back().get();
    record->Id = mNextId++;
    record->Live = true;
  }
  // Seq comes from an increasing counter, so it orders interfaces by install time. ByDriver
  // records whether mDriverInstalls was set, which AddHoldings later reports.
  InterfaceRecord entry;
  entry.Guid = *Protocol;
  entry.Pointer = Interface;
  entry.Seq = mNextSeq++;
  entry.Owner = record;
  entry.ByDriver = mDriverInstalls;
  // Pushed to the front so the newest interface comes first in per-handle listings.
  record->Interfaces.push_front(entry);
  *Handle = record;
  // Runs after *Handle is set. It signals each live registration for this GUID, then calls the
  // OnInstall hook with the new interface and its handle.
  if (Notify) {
    for (const auto &notify : mNotifies) {
      if (notify->Live && GuidEqual(notify->Guid, *Protocol)) {
        mOwner.Events().SignalEvent(notify->Event);
      }
    }
    if (OnInstall) {
      OnInstall(*Protocol, Interface, record);
    }
  }
  return EFI_SUCCESS;
}

// The public install always notifies.
EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE Type, void *Interface) {
  return InstallInternal(Handle, Protocol, Type, Interface, true);
}

// Each pass looks the interface up again, because DisconnectController can change the database. It
// disconnects the agent of the first BY_DRIVER open, and it repeats only while that disconnect
// succeeds. The loop stops early if the interface is gone or its pointer was replaced.
EFI_STATUS HandleDatabase::DisconnectUsers(EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Pointer) {
  EFI_STATUS status = EFI_SUCCESS;
  // Ask every driver that opened the interface BY_DRIVER to let go of the handle.
  bool found;
  do {
    found = false;
    InterfaceRecord *entry = FindInterface(Handle, Protocol);
    if (entry == nullptr || entry->Pointer != Pointer) {
      break;
    }
    for (const auto &open : entry->Opens) {
      if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        const EFI_HANDLE agent = open.Agent;
        status = mOwner.DisconnectController(Handle, agent, nullptr);
        found = !EFI_ERROR(status);
        break;
      }
    }
  } while (found);
  // If the interface left during the disconnects, the result is success unless the last disconnect
  // failed.
  InterfaceRecord *entry = FindInterface(Handle, Protocol);
  if (entry == nullptr) {
    return EFI_ERROR(status) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  }
  // Opens from HandleProtocol, GET_PROTOCOL and TEST_PROTOCOL do not hold the interface, so they
  // are dropped rather than blocking removal.
  if (!EFI_ERROR(status)) {
    entry->Opens.remove_if([](const OpenRecord &open) {
      return (open.Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                 EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
    });
  }
  // If any open is left (for example BY_CHILD_CONTROLLER or EXCLUSIVE) or a driver refused, all
  // drivers are reconnected recursively before access is denied.
  if (EFI_ERROR(status) || !entry->Opens.empty()) {
    // Somebody refused: put the drivers back, as firmware does.
    mOwner.ConnectController(Handle, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Checks run in a fixed order: a null Protocol, then the handle, then the interface, which must
// exist with exactly this pointer or the call returns EFI_NOT_FOUND.
EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      void *Interface) {
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = Validate(Handle, "UninstallProtocolInterface");
  if (EFI_ERROR(status)) {
    return status;
  }
  InterfaceRecord *entry = FindInterface(Handle, *Protocol);
  if (entry == nullptr || entry->Pointer != Interface) {
    return EFI_NOT_FOUND;
  }
  // Outside SMM, users of the interface must let go first. A refusal leaves everything installed.
  if (!mSmm) {
    status = DisconnectUsers(Handle, *Protocol, Interface);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // The handle is looked up again because disconnect callbacks may have removed it.
  HandleRecord *record = Find(Handle);
  if (record == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Success is decided by whether the list shrank. A handle left with no interfaces stops being
  // live.
  const size_t before = record->Interfaces.size();
  record->Interfaces.remove_if([&](const InterfaceRecord &item) {
    return GuidEqual(item.Guid, *Protocol) && item.Pointer == Interface;
  });
  status = record->Interfaces.size() < before ? EFI_SUCCESS : EFI_NOT_FOUND;
  RemoveHandleIfEmpty(record);
  return status;
}

// Validates the same way as uninstall. The interface keeps its place on the handle, but its
// pointer and Seq are replaced.
EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      void *OldInterface, void *NewInterface) {
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = Validate(Handle, "ReinstallProtocolInterface");
  if (EFI_ERROR(status)) {
    return status;
  }
  InterfaceRecord *entry = FindInterface(Handle, *Protocol);
  if (entry == nullptr || entry->Pointer != OldInterface) {
    return EFI_NOT_FOUND;
  }
  if (!mSmm) {
    status = DisconnectUsers(Handle, *Protocol, OldInterface);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // Looked up again, since the disconnects may have changed the handle's interfaces.
  entry = FindInterface(Handle, *Protocol);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  entry->Pointer = NewInterface;
  // A fresh Seq makes the reinstalled interface count as new for registrations whose Position is
  // below it, and moves it last in ByProtocol order.
  entry->Seq = mNextSeq++;
  // Registrations are signalled, but OnInstall is not called on reinstall.
  for (const auto &notify : mNotifies) {
    if (notify->Live && GuidEqual(notify->Guid, *Protocol)) {
      mOwner.Events().SignalEvent(notify->Event);
    }
  }
  // Drivers disconnected above get the chance to bind to the new interface.
  if (!mSmm) {
    mOwner.ConnectController(Handle, nullptr, nullptr, true);
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::InstallMultipleProtocolInterfaces(
    EFI_HANDLE *Handle, const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The TPL is raised to TPL_NOTIFY for the whole batch and restored on every path after the loop.
  const EFI_TPL old = mOwner.Events().RaiseTPL(TPL_NOTIFY);
  // Kept so that on failure the caller's handle goes back to what it passed in. A null input that
  // created a handle comes back as null.
  const EFI_HANDLE oldHandle = *Handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (const auto &pair : Pairs) {
    // LocateDevicePath moves path past the longest matching prefix. If only the end node is left,
    // some handle's device path equals this one exactly. Example: path A/B/End, where a handle has
    // A/B, gives EFI_ALREADY_STARTED.
    if (GuidEqual(*pair.first, gEfiDevicePathProtocolGuid) && !mSmm) {
      // A device path that already names a handle exactly may not be installed a second time.
      EFI_DEVICE_PATH_PROTOCOL *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pair.second);
      EFI_HANDLE device = nullptr;
      if (!EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &device)) && device != nullptr &&
          path->Type == END_DEVICE_PATH_TYPE && path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        status = EFI_ALREADY_STARTED;
        break;
      }
    }
    status = InstallProtocolInterface(Handle, pair.first, EFI_NATIVE_INTERFACE, pair.second);
    if (EFI_ERROR(status)) {
      break;
    }
    installed++;
  }
  // Rollback removes, in forward order, only the pairs already installed. A handle created by this
  // call then loses its last interface and stops being live.
  if (EFI_ERROR(status)) {
    for (size_t i = 0; i < installed; i++) {
      UninstallProtocolInterface(*Handle, Pairs[i].first, Pairs[i].second);
    }
    *Handle = oldHandle;
  }
  mOwner.Events().RestoreTPL(old);
  return status;
}

// Removes the pairs in order and stops at the first failure.
EFI_STATUS HandleDatabase::UninstallMultipleProtocolInterfaces(
    EFI_HANDLE Handle, const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs) {
  EFI_STATUS status = EFI_SUCCESS;
  size_t removed = 0;
  for (const auto &pair : Pairs) {
    // Once an earlier removal took the handle's last interface, the handle is stale, so later
    // pairs fail with EFI_NOT_FOUND.
    if (removed > 0 && Find(Handle) == nullptr) {
      status = EFI_NOT_FOUND;  // the handle went with its last interface
      break;
    }
    status = UninstallProtocolInterface(Handle, pair.first, pair.second);
    if (EFI_ERROR(status)) {
      break;
    }
    removed++;
  }
  // Any failure returns EFI_INVALID_PARAMETER, whatever the underlying status, after the removed
  // pairs are reinstalled.
  if (EFI_ERROR(status)) {
    // Put back what was removed. The handle may have gone with its last interface: firmware then
    // re-creates it at the same address; a record that still exists is reused here.
    for (size_t i = 0; i < removed; i++) {
      // This searches dead records too, so a handle that went away can be found by its address.
      HandleRecord *record = nullptr;
      for (const auto &item : mHandles) {
        if (item.get() == Handle) {
          record = item.get();
        }
      }
      if (record != nullptr) {
        // Setting Live first lets InstallInternal's Validate accept the handle, so the interfaces
        // go back at the same address.
        record->Live = true;
      }
      EFI_HANDLE target = Handle;
      InstallProtocolInterface(&target, Pairs[i].first, EFI_NATIVE_INTERFACE, Pairs[i].second);
    }
    status = EFI_INVALID_PARAMETER;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------------
// Open and close

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
  // In SMM the interface is returned directly: *Interface is cleared first, a missing protocol
  // gives EFI_UNSUPPORTED, and no open is recorded.
  if (mSmm) {
    if (Protocol == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Interface = nullptr;
    EFI_STATUS status = Validate(Handle, "SmmHandleProtocol");
    if (EFI_ERROR(status)) {
      return status;
    }
    InterfaceRecord *entry = FindInterface(Handle, *Protocol);
    if (entry == nullptr) {
      return EFI_UNSUPPORTED;
    }
    *Interface = entry->Pointer;
    return EFI_SUCCESS;
  }
  // Outside SMM the call becomes a BY_HANDLE_PROTOCOL open by the core image, so it is recorded,
  // counted and shown by Opens.
  return OpenProtocol(Handle, Protocol, Interface, mOwner.CoreImageHandle(), nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// Interface may be null only for TEST_PROTOCOL. The switch below decides, per attribute value,
// which of Agent and Controller must be live handles.
EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                                        EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  InterfaceRecord *entry = nullptr;
  EFI_STATUS status = Validate(Handle, "OpenProtocol");
  if (!EFI_ERROR(status)) {
    switch (Attributes) {
      case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
        status = Validate(Agent, "OpenProtocol agent");
        if (!EFI_ERROR(status)) {
          status = Validate(Controller, "OpenProtocol controller");
        }
        // A child controller cannot be the handle whose protocol it opens.
        if (!EFI_ERROR(status) && Handle == Controller) {
          status = EFI_INVALID_PARAMETER;
        }
        break;
      case EFI_OPEN_PROTOCOL_BY_DRIVER:
      case kByDriverExclusive:
        status = Validate(Agent, "OpenProtocol agent");
        if (!EFI_ERROR(status)) {
          status = Validate(Controller, "OpenProtocol controller");
        }
        break;
      case EFI_OPEN_PROTOCOL_EXCLUSIVE:
        status = Validate(Agent, "OpenProtocol agent");
        break;
      case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
      case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
      case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
        break;
      default:
        status = EFI_INVALID_PARAMETER;
        break;
    }
  }
  if (!EFI_ERROR(status)) {
    entry = FindInterface(Handle, *Protocol);
    if (entry == nullptr) {
      status = EFI_UNSUPPORTED;
    }
  }
  // done marks that status is final. The checks below run only on a valid, existing interface.
  bool done = EFI_ERROR(status);
  if (!done) {
    bool byDriver = false;
    bool exclusive = false;
    // "exact" means the same agent, controller and attributes as an open already recorded.
    for (auto &open : entry->Opens) {
      const bool exact = open.Agent == Agent && open.Attributes == Attributes && open.Controller == Controller;
      // An exact BY_DRIVER match returns EFI_ALREADY_STARTED, and the interface is still written
      // out further down.
      if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        byDriver = true;
        if (exact) {
          status = EFI_ALREADY_STARTED;
          done = true;
          break;
        }
      }
      // An exact non-exclusive open is counted rather than added again. Example: two GET_PROTOCOL
      // opens by the same agent and controller leave one record with OpenCount 2. Exclusive opens
      // are never counted here.
      if ((open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
        exclusive = true;
      } else if (exact) {
        open.OpenCount++;
        status = EFI_SUCCESS;
        done = true;
        break;
      }
    }
    if (!done) {
      switch (Attributes) {
        // A plain BY_DRIVER open is refused if any exclusive or other BY_DRIVER holder exists.
        case EFI_OPEN_PROTOCOL_BY_DRIVER:
          if (exclusive || byDriver) {
            status = EFI_ACCESS_DENIED;
            done = true;
          }
          break;
        // An exclusive open is refused if one exists already. Otherwise every BY_DRIVER holder is
        // disconnected first.
        case kByDriverExclusive:
        case EFI_OPEN_PROTOCOL_EXCLUSIVE:
          if (exclusive) {
            status = EFI_ACCESS_DENIED;
            done = true;
          } else if (byDriver) {
            // Disconnect every driver that has it BY_DRIVER; any refusal denies the open.
            bool again;
            // Each pass finds the interface again, because DisconnectController rewrites its
            // opens. It disconnects the first BY_DRIVER agent and repeats until none is left or
            // one refuses.
            do {
              again = false;
              entry = FindInterface(Handle, *Protocol);
              if (entry == nullptr) {
                break;
              }
              for (const auto &open : entry->Opens) {
                if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
                  const EFI_HANDLE agent = open.Agent;
                  again = true;
                  if (EFI_ERROR(mOwner.DisconnectController(Handle, agent, nullptr))) {
                    status = EFI_ACCESS_DENIED;
                    done = true;
                    again = false;
                  }
                  break;
                }
              }
            } while (again);
            // The interface may have been uninstalled by a disconnected driver, and then the open
            // is unsupported.
            entry = FindInterface(Handle, *Protocol);
            if (!done && entry == nullptr) {
              status = EFI_UNSUPPORTED;
              done = true;
            }
          }
          break;
        default:
          break;
      }
    }
    // An open is recorded only when there is an agent. With a null agent the call still succeeds
    // and returns the interface.
    if (!done && Agent != nullptr) {
      entry->Opens.push_back({Agent, Controller, Attributes, 1});
      status = EFI_SUCCESS;
    } else if (!done) {
      status = EFI_SUCCESS;
    }
  }
  // *Interface is set on success and on EFI_ALREADY_STARTED, cleared on EFI_UNSUPPORTED, and left
  // untouched for other errors.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface != nullptr) {
    if (!EFI_ERROR(status) || status == EFI_ALREADY_STARTED) {
      *Interface = entry->Pointer;
    } else if (status == EFI_UNSUPPORTED) {
      *Interface = nullptr;
    }
  }
  return status;
}

EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                                         EFI_HANDLE Controller) {
  // The handle, the agent and a non-null controller are validated before Protocol is checked for
  // null.
  EFI_STATUS status = Validate(Handle, "CloseProtocol");
  if (EFI_ERROR(status)) {
    return status;
  }
  status = Validate(Agent, "CloseProtocol agent");
  if (EFI_ERROR(status)) {
    return status;
  }
  if (Controller != nullptr) {
    status = Validate(Controller, "CloseProtocol controller");
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  InterfaceRecord *entry = FindInterface(Handle, *Protocol);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  const size_t before = entry->Opens.size();
  // Removes every open with this agent and controller, whatever its attributes or OpenCount. An
  // open counted twice therefore goes with one close.
  entry->Opens.remove_if([&](const OpenRecord &open) { return open.Agent == Agent && open.Controller == Controller; });
  return entry->Opens.size() < before ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS HandleDatabase::OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count) {
  // Both outputs are cleared before any further check, so a failure after this leaves a null
  // buffer and a zero count.
  if (Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Buffer = nullptr;
  *Count = 0;
  if (Protocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  InterfaceRecord *entry = FindInterface(Handle, *Protocol);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  const size_t count = entry->Opens.size();
  // Room for at least one entry is allocated, so the pool size is never zero. With no opens the
  // caller gets a buffer and a count of 0.
  const size_t size = (count == 0 ? 1 : count) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
  void *block = nullptr;
  if (EFI_ERROR(mOwner.Memory().AllocatePool(EfiBootServicesData, size, &block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(block);
  size_t i = 0;
  for (const auto &open : entry->Opens) {
    out[i++] = {open.Agent, open.Controller, open.Attributes, open.OpenCount};
  }
  *Buffer = out;
  *Count = count;
  return EFI_SUCCESS;
}

// The handle is validated before the output pointers.
EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  EFI_STATUS status = Validate(Handle, "ProtocolsPerHandle");
  if (EFI_ERROR(status)) {
    return status;
  }
  if (Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *record = Find(Handle);
  // A live handle always has at least one interface here, since removing the last one makes it
  // dead. The zero check is a further guard.
  const size_t count = record->Interfaces.size();
  if (count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  void *block = nullptr;
  if (EFI_ERROR(mOwner.Memory().AllocatePool(EfiBootServicesData, count * sizeof(EFI_GUID *), &block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *out = static_cast<EFI_GUID **>(block);
  size_t i = 0;
  // Stores pointers to the Guid fields of the interface records themselves, newest first, rather
  // than copies of the GUIDs.
  for (auto &entry : record->Interfaces) {
    out[i++] = &entry.Guid;
  }
  *Buffer = out;
  *Count = count;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------
// Locate

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                        void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  // Buffer may be null only for a size query, which passes *BufferSize of 0.
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*BufferSize > 0 && Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  Notify *notify = nullptr;
  InterfaceRecord *next = nullptr;
  switch (SearchType) {
    case ::AllHandles:
      found = AllHandles();
      break;
    // The key must be a registration from RegisterProtocolNotify. One handle is returned at most:
    // that of the first interface, in Seq order, past the registration's Position.
    case ::ByRegisterNotify: {
      if (SearchKey == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (const auto &item : mNotifies) {
        if (item.get() == SearchKey) {
          notify = item.get();
        }
      }
      if (notify == nullptr) {
        VP_FAIL() << "LocateHandle(ByRegisterNotify) with a key that RegisterProtocolNotify did not return";
        return EFI_INVALID_PARAMETER;
      }
      for (auto *entry : ByProtocol(notify->Guid)) {
        if (entry->Seq > notify->Position) {
          next = entry;
          found.push_back(entry->Owner);
          break;
        }
      }
      break;
    }
    case ::ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      found = HandlesWith(*Protocol);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Copies as many whole handles as fit even when the buffer is too small. Example: with 8-byte
  // handles, 3 found and *BufferSize 16 copies 2, returns EFI_BUFFER_TOO_SMALL and sets
  // *BufferSize to 24.
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  for (size_t i = 0; i < found.size() && (i + 1) * sizeof(EFI_HANDLE) <= *BufferSize; i++) {
    Buffer[i] = found[i];
  }
  // When nothing is found, *BufferSize is left unchanged.
  if (needed == 0) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS status = needed > *BufferSize ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *BufferSize = needed;
  // Position advances only when the handle actually reached the caller, so a size query does not
  // use up the notification.
  if (SearchType == ::ByRegisterNotify && !EFI_ERROR(status)) {
    notify->Position = next->Seq;
  }
  return status;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              void *SearchKey, UINTN *Count, EFI_HANDLE **Buffer) {
  // Both outputs are reset first, so any failure leaves a count of 0 and a null buffer.
  if (Count == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = 0;
  *Buffer = nullptr;
  UINTN size = 0;
  // A size query with 0 and a null buffer, then an allocation and a second, real call. For
  // ByRegisterNotify only the second call advances Position. Errors other than
  // EFI_INVALID_PARAMETER are reported as EFI_NOT_FOUND.
  EFI_STATUS status = LocateHandle(SearchType, Protocol, SearchKey, &size, nullptr);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) {
    return status == EFI_INVALID_PARAMETER ? status : EFI_NOT_FOUND;
  }
  void *block = nullptr;
  if (EFI_ERROR(mOwner.Memory().AllocatePool(EfiBootServicesData, size, &block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = static_cast<EFI_HANDLE *>(block);
  status = LocateHandle(SearchType, Protocol, SearchKey, &size, *Buffer);
  *Count = EFI_ERROR(status) ? 0 : size / sizeof(EFI_HANDLE);
  return status;
}

// Without a registration this returns the interface with the lowest Seq. With one, each call
// returns the next interface past Position and advances it, until none is left.
EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface) {
  if (Interface == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (Registration == nullptr) {
    auto entries = ByProtocol(*Protocol);
    if (entries.empty()) {
      return EFI_NOT_FOUND;
    }
    *Interface = entries.front()->Pointer;
    return EFI_SUCCESS;
  }
  Notify *notify = nullptr;
  for (const auto &item : mNotifies) {
    if (item.get() == Registration) {
      notify = item.get();
    }
  }
  if (notify == nullptr) {
    VP_FAIL() << "LocateProtocol with a registration that RegisterProtocolNotify did not return";
    // A registration the database does not know is a test failure as well as EFI_NOT_FOUND.
    return EFI_NOT_FOUND;
  }
  for (auto *entry : ByProtocol(notify->Guid)) {
    if (entry->Seq > notify->Position) {
      notify->Position = entry->Seq;
      *Interface = entry->Pointer;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Walks the nodes of the source path, stepping by the 16-bit little-endian length in bytes 2 and
// 3, until an end node, to get the size of its first instance.
EFI_STATUS HandleDatabase::LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                            EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Size of the first instance of the source path (without its end node).
  const uint8_t *source = reinterpret_cast<const uint8_t *>(*DevicePath);
  const uint8_t *node = source;
  while (!(node[0] == END_DEVICE_PATH_TYPE)) {
    node += node[2] | (node[3] << 8);
  }
  const ptrdiff_t sourceSize = node - source;
  ptrdiff_t best = -1;
  EFI_HANDLE bestDevice = nullptr;
  // Each handle that has Protocol and a device path is compared byte for byte as a prefix, using
  // its path without its 4-byte end node, and the longest prefix wins. Example: source A(4) B(6)
  // End gives sourceSize 10; a handle with A/End matches 4 and one with A/B/End matches 10 and
  // wins.
  for (EFI_HANDLE handle : HandlesWith(*Protocol)) {
    auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface(handle, gEfiDevicePathProtocolGuid));
    if (path == nullptr) {
      continue;
    }
    const ptrdiff_t size = static_cast<ptrdiff_t>(DevicePathSize(path)) - 4;
    if (size <= sourceSize && std::memcmp(source, path, static_cast<size_t>(size)) == 0 && size > best) {
      best = size;
      bestDevice = handle;
    }
  }
  if (best == -1) {
    return EFI_NOT_FOUND;
  }
  // Device is checked only after a match is found, so a null Device with no match still gives
  // EFI_NOT_FOUND.
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Device = bestDevice;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(source) + best);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration) {
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Position starts at 0, so later searches also report interfaces installed before registration
  // if their Seq is above 0. The key returned is the Notify's address, which the searches match
  // against mNotifies.
  mNotifies.push_back(std::make_unique<Notify>(Notify{*Protocol, Event, 0, true}));
  *Registration = mNotifies.back().get();
  return EFI_SUCCESS;
}

// Registrations are only marked dead. They stay in mNotifies, so their keys are still recognised
// by LocateHandle and LocateProtocol, but installs no longer signal them.
void HandleDatabase::UnregisterProtocolNotifies(EFI_EVENT Event) {
  for (auto &notify : mNotifies) {
    if (notify->Event == Event) {
      notify->Live = false;
    }
  }
}

// Fills Out with descriptions of held resources, keyed by text built from Prefix, Seq, addresses,
// GUID text and attributes. Only live handles are scanned.
void HandleDatabase::AddHoldings(Holdings &Out, const std::vector<EFI_HANDLE> &Agents,
                                 const std::string &Prefix) const {
  for (const auto &handle : mHandles) {
    if (!handle->Live) {
      continue;
    }
    for (const InterfaceRecord &entry : handle->Interfaces) {
      // Interfaces installed while mDriverInstalls was set are listed whatever Agents holds.
      if (entry.ByDriver) {
        Out[Prefix + "interface#" + std::to_string(entry.Seq)] =
            Prefix + GuidName(entry.Guid) + " installed on " + Name(handle.get());
      }
      for (const OpenRecord &open : entry.Opens) {
        // An open is listed only when its agent is one of Agents. Its key includes handle, GUID,
        // agent, controller and attributes, so distinct opens never share an entry.
        for (EFI_HANDLE agent : Agents) {
          if (open.Agent != agent) {
            continue;
          }
          std::ostringstream key;
          key << Prefix << "open:" << handle.get() << ":" << GuidText(entry.Guid) << ":" << open.Agent << ":"
              << open.Controller << ":" << open.Attributes;
          std::ostringstream text;
          text << Prefix << "open of " << GuidName(entry.Guid) << " on " << Name(handle.get()) << " by "
               << Name(open.Agent) << " for " << (open.Controller ? Name(open.Controller) : "no controller")
               << " (attributes 0x" << std::hex << open.Attributes << ")";
          Out[key.str()] = text.str();
        }
      }
    }
  }
  // Every live registration is listed, whichever agent made it.
  for (const auto &notify : mNotifies) {
    if (notify->Live) {
      std::ostringstream key;
      key << Prefix << "notify:" << notify.get();
      Out[key.str()] = Prefix + "protocol notification for " + GuidName(notify->Guid);
    }
  }
}

}  // namespace vp
