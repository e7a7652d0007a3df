// Events and TPL, with the DXE core's queueing and dispatch rules.
#include "vp/Events.h"

#include "vp/Cpu.h"
#include "vp/HandleDatabase.h"

#include "Internal.h"

namespace vp {

namespace {

// The exact Type values CreateEventEx accepts; any other combination, such as EVT_NOTIFY_SIGNAL |
// EVT_NOTIFY_WAIT, is rejected.
const UINT32 kValidTypes[] = {
    EVT_TIMER | EVT_NOTIFY_SIGNAL, EVT_TIMER,  EVT_NOTIFY_WAIT, EVT_NOTIFY_SIGNAL, EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, 0x00000000, EVT_TIMER | EVT_NOTIFY_WAIT,
};

}  // namespace

EventSystem::~EventSystem() = default;

// Closed records stay in mEvents, so their addresses are not reused, but Find returns only live
// ones.
EventSystem::Record *EventSystem::Find(EFI_EVENT Event) const {
  for (const auto &record : mEvents) {
    if (record.get() == Event) {
      return record->Live ? record.get() : nullptr;
    }
  }
  return nullptr;
}

bool EventSystem::IsEvent(EFI_EVENT Event) const { return Find(Event) != nullptr; }

std::vector<EFI_EVENT> EventSystem::OpenEvents() const {
  std::vector<EFI_EVENT> events;
  for (const auto &record : mEvents) {
    if (record->Live) {
      events.push_back(record.get());
    }
  }
  return events;
}

// Unlike Find, this also answers for closed events, so their counters and Closed flag stay
// readable.
const EventInfo *EventSystem::Info(EFI_EVENT Event) const {
  for (const auto &record : mEvents) {
    if (record.get() == Event) {
      return &record->Info;
    }
  }
  return nullptr;
}

// Interrupt state changes only when TPL_HIGH_LEVEL is crossed, so each crossing adds exactly one
// history entry.
void EventSystem::SetTplRaw(EFI_TPL Tpl) {
  const bool wasHigh = mTpl >= TPL_HIGH_LEVEL;
  mTpl = Tpl;
  if (!wasHigh && Tpl >= TPL_HIGH_LEVEL) {
    mOwner.Cpu().SetInterrupts(false, "TPL");
  } else if (wasHigh && Tpl < TPL_HIGH_LEVEL) {
    mOwner.Cpu().SetInterrupts(true, "TPL");
  }
}

EFI_TPL EventSystem::RaiseTPL(EFI_TPL NewTpl, bool Record) {
  const EFI_TPL old = mTpl;
  if (Record) {
    mHistory.push_back({"RaiseTPL", old, NewTpl});
  }
  // A raise below the current TPL fails the test but is still applied; a value above
  // TPL_HIGH_LEVEL is clamped.
  if (NewTpl < old) {
    VP_FAIL() << "RaiseTPL(" << NewTpl << ") below the current TPL " << old;
  }
  if (NewTpl > TPL_HIGH_LEVEL) {
    VP_FAIL() << "RaiseTPL(" << NewTpl << ") above TPL_HIGH_LEVEL";
    NewTpl = TPL_HIGH_LEVEL;
  }
  SetTplRaw(NewTpl);
  return old;
}

void EventSystem::RestoreTPL(EFI_TPL OldTpl, bool Record) {
  if (Record) {
    mHistory.push_back({"RestoreTPL", mTpl, OldTpl});
  }
  if (OldTpl > mTpl) {
    VP_FAIL() << "RestoreTPL(" << OldTpl << ") above the current TPL " << mTpl;
  }
  if (OldTpl > TPL_HIGH_LEVEL) {
    OldTpl = TPL_HIGH_LEVEL;
  }
  // Pending notifications above the target run before the TPL is lowered, each at its own level.
  DispatchAbove(OldTpl);
  SetTplRaw(OldTpl);
}

// Repeatedly picks the highest non-empty queue above Tpl and drains it at that level, then
// restores the TPL. The search restarts because notify functions can queue events at any level.
void EventSystem::DispatchAbove(EFI_TPL Tpl) {
  for (;;) {
    int level = -1;
    for (int i = TPL_HIGH_LEVEL; i > static_cast<int>(Tpl); i--) {
      if (!mQueues[i].empty()) {
        level = i;
        break;
      }
    }
    if (level < 0) {
      return;
    }
    const EFI_TPL saved = mTpl;
    SetTplRaw(static_cast<EFI_TPL>(level));
    while (!mQueues[level].empty()) {
      Record *event = mQueues[level].front();
      mQueues[level].pop_front();
      event->Queued = false;
      // Signal-type events clear their count so they can be signalled again. Wait-type events keep
      // it so CheckEvent can report it.
      if ((event->Info.Type & EVT_NOTIFY_SIGNAL) != 0) {
        event->SignalCount = 0;
      }
      event->Info.Notifies++;
      event->Info.Notify(event, event->Info.Context);
    }
    SetTplRaw(saved);
  }
}

// Re-queuing moves an already queued event to the back, so no event sits in a queue twice.
void EventSystem::Queue(Record *Event) {
  if (Event->Queued) {
    mQueues[Event->Info.NotifyTpl].remove(Event);
  }
  mQueues[Event->Info.NotifyTpl].push_back(Event);
  Event->Queued = true;
}

EFI_STATUS EventSystem::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                                      const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool valid = false;
  for (UINT32 type : kValidTypes) {
    valid = valid || type == Type;
  }
  if (!valid) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID group = {};
  bool hasGroup = false;
  // A group GUID may not accompany the two special types; the two special GUIDs turn the type into
  // the matching special type.
  if (Group != nullptr) {
    if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      return EFI_INVALID_PARAMETER;
    }
    if (GuidEqual(*Group, gEfiEventExitBootServicesGuid)) {
      Type = EVT_SIGNAL_EXIT_BOOT_SERVICES;
    } else if (GuidEqual(*Group, gEfiEventVirtualAddressChangeGuid)) {
      Type = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
    }
    group = *Group;
    hasGroup = true;
  } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    group = gEfiEventExitBootServicesGuid;
    hasGroup = true;
  } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    group = gEfiEventVirtualAddressChangeGuid;
    hasGroup = true;
  }
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // Notifying events need a function and a TPL strictly between TPL_APPLICATION and
    // TPL_HIGH_LEVEL: TPL_CALLBACK is accepted, TPL_APPLICATION is rejected.
    if (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    NotifyTpl = 0;
    Notify = nullptr;
    Context = nullptr;
  }
  auto record = std::make_unique<Record>();
  record->Info = {Type, NotifyTpl, Notify, const_cast<void *>(Context), hasGroup, group, false, 0, 0};
  Record *raw = record.get();
  mEvents.push_back(std::move(record));
  if ((Type & EVT_NOTIFY_SIGNAL) != 0) {
    // Pushed at the front, so group members are queued and notified in reverse order of creation.
    mSignalQueue.push_front(raw);
  }
  *Event = raw;
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::CloseEvent(EFI_EVENT Event) {
  Record *record = Find(Event);
  if (record == nullptr) {
    if (Event != nullptr) {
      VP_FAIL() << "CloseEvent(" << Event << "): not an open event (closed twice?)";
    }
    return EFI_INVALID_PARAMETER;
  }
  if (record->Queued) {
    mQueues[record->Info.NotifyTpl].remove(record);
    record->Queued = false;
  }
  mSignalQueue.remove(record);
  mOwner.Handles().UnregisterProtocolNotifies(Event);
  record->Live = false;
  record->Info.Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::SignalEvent(EFI_EVENT Event) {
  Record *record = Find(Event);
  if (record == nullptr) {
    if (Event != nullptr) {
      VP_FAIL() << "SignalEvent(" << Event << "): not an open event";
    }
    return EFI_INVALID_PARAMETER;
  }
  record->Info.Signals++;
  // Only the first signal since the last reset queues notifications; later ones only raise
  // Signals. A group signal queues every notify-signal member of the group, including this event.
  if (record->SignalCount == 0) {
    record->SignalCount++;
    if ((record->Info.Type & EVT_NOTIFY_SIGNAL) != 0) {
      if (record->Info.HasGroup) {
        const EFI_GUID group = record->Info.Group;
        for (Record *member : mSignalQueue) {
          if (member->Info.HasGroup && GuidEqual(member->Info.Group, group)) {
            Queue(member);
          }
        }
      } else {
        Queue(record);
      }
    }
  }
  // Notifications above the current TPL run now; those at or below it wait for RestoreTPL.
  DispatchAbove(mTpl);
  return EFI_SUCCESS;
}

void EventSystem::SignalGroup(const EFI_GUID &Group) {
  // Unlike SignalEvent, every member is queued regardless of its SignalCount, and its Signals
  // counter is raised.
  for (Record *member : mSignalQueue) {
    if (member->Info.HasGroup && GuidEqual(member->Info.Group, Group)) {
      member->Info.Signals++;
      Queue(member);
    }
  }
  DispatchAbove(mTpl);
}

EFI_STATUS EventSystem::CheckEvent(EFI_EVENT Event) {
  Record *record = Find(Event);
  if (record == nullptr) {
    if (Event != nullptr) {
      VP_FAIL() << "CheckEvent(" << Event << "): not an open event";
    }
    return EFI_INVALID_PARAMETER;
  }
  if ((record->Info.Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // An unsignalled wait event gets its notify run once, which may signal it, before the count is
  // tested.
  if (record->SignalCount == 0 && (record->Info.Type & EVT_NOTIFY_WAIT) != 0) {
    Queue(record);
    DispatchAbove(mTpl);
  }
  if (record->SignalCount != 0) {
    record->SignalCount = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventSystem::WaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (mTpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  if (Count == 0 || Events == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Each event is checked once, in order. The first result other than EFI_NOT_READY, error or
  // success, is returned with its index.
  for (UINTN i = 0; i < Count; i++) {
    EFI_STATUS status = CheckEvent(Events[i]);
    if (status != EFI_NOT_READY) {
      *Index = i;
      return status;
    }
  }
  VP_FAIL() << "WaitForEvent on events none of which is signalled: the machine would wait forever "
                   "(the platform has no timers)";
  return EFI_UNSUPPORTED;
}

}  // namespace vp
