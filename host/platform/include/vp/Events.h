// Events and task priority levels with the DXE core's semantics: notification functions are queued
// when an event is signalled and run, highest TPL first, as soon as the current TPL drops below theirs.
// Raising to TPL_HIGH_LEVEL disables interrupts, going below enables them (as the DXE core does).
// Timer events (SetTimer) are not supported.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "vp/Edk2.h"

namespace vp {

class Platform;

// One RaiseTPL or RestoreTPL call.
struct TplChange {
  const char *Service;  // "RaiseTPL" or "RestoreTPL"
  EFI_TPL From;
  EFI_TPL To;
};

struct EventInfo {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  void *Context;
  bool HasGroup;
  EFI_GUID Group;
  bool Closed;
  uint64_t Signals;    // times signalled
  uint64_t Notifies;   // times its notification function ran
};

class EventSystem {
 public:
  explicit EventSystem(Platform &Owner) : mOwner(Owner) {}
  ~EventSystem();

  // ---- TPL ----
  EFI_TPL CurrentTpl() const { return mTpl; }
  // The RaiseTPL/RestoreTPL calls drivers made (the platform's own TPL changes are not listed).
  const std::vector<TplChange> &TplHistory() const { return mHistory; }
  // Record: list the change in TplHistory (the boot-service thunks do; internal users do not).
  EFI_TPL RaiseTPL(EFI_TPL NewTpl, bool Record = false);
  void RestoreTPL(EFI_TPL OldTpl, bool Record = false);

  // ---- Events (boot-service semantics) ----
  EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                           const EFI_GUID *Group, EFI_EVENT *Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS WaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index);
  // Signals every event of a group (used for ExitBootServices and tests).
  void SignalGroup(const EFI_GUID &Group);

  // ---- Inspection ----
  bool IsEvent(EFI_EVENT Event) const;
  // Open (not closed) events, oldest first.
  std::vector<EFI_EVENT> OpenEvents() const;
  const EventInfo *Info(EFI_EVENT Event) const;

 private:
  struct Record {
    EventInfo Info;
    bool Queued = false;
    uint64_t SignalCount = 0;
    bool Live = true;
  };
  Record *Find(EFI_EVENT Event) const;
  void Queue(Record *Event);
  void DispatchAbove(EFI_TPL Tpl);
  void SetTplRaw(EFI_TPL Tpl);

  Platform &mOwner;
  EFI_TPL mTpl = TPL_APPLICATION;
  std::vector<TplChange> mHistory;
  std::list<std::unique_ptr<Record>> mEvents;  // creation order; kept after close
  std::list<Record *> mSignalQueue;             // notify-signal events, most recent first
  std::list<Record *> mQueues[TPL_HIGH_LEVEL + 1];
};

}  // namespace vp
