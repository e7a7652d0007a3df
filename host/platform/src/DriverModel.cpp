// ConnectController and DisconnectController: drive the driver bindings the way the DXE core does
// (Supported then Start, bindings in Version order; Stop with the children, then Stop without).
#include <algorithm>

#include "Internal.h"

namespace vp {

EFI_STATUS Platform::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, bool Recursive) {
  // Validates the handle, copies RemainingDevicePath, then retries ConnectSingle while it reports
  // EFI_NOT_READY (the set of bindings changed underneath it).
  EFI_STATUS status = Handles().Validate(Controller, "ConnectController");
  if (EFI_ERROR(status)) {
    return status;
  }
  // An aligned copy of the remaining path, as firmware makes.
  std::vector<uint8_t> remaining;
  if (RemainingDevicePath != nullptr) {
    const size_t size = DevicePathSize(RemainingDevicePath);
    remaining.assign(reinterpret_cast<uint8_t *>(RemainingDevicePath),
                     reinterpret_cast<uint8_t *>(RemainingDevicePath) + size);
  }
  // A null or empty remaining path is passed on as null.
  auto *path = remaining.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(remaining.data());
  EFI_STATUS result;
  do {
    result = ConnectSingle(Controller, DriverImageHandles, path);
  } while (result == EFI_NOT_READY);

  if (Recursive) {
    // Start may have removed the controller, so recursion checks that it is still a handle. Child
    // results are ignored; only this controller's result is returned.
    if (!Handles().IsHandle(Controller)) {
      return result;
    }
    for (EFI_HANDLE child : Handles().Children(Controller)) {
      ConnectController(child, nullptr, nullptr, true);
    }
  }
  return result;
}

EFI_STATUS Platform::ConnectSingle(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // A snapshot of the binding handles; later growth is detected at the end of gathering.
  std::vector<EFI_HANDLE> bindingHandles = Handles().HandlesWith(gEfiDriverBindingProtocolGuid);
  if (bindingHandles.empty()) {
    return EFI_NOT_FOUND;
  }
  const size_t total = bindingHandles.size();
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> sorted;
  // Skips stale handles, handles without a binding and duplicates, and caps the list at the
  // snapshot size. Nulling the matching snapshot entries keeps the second pass from re-adding
  // drivers named in DriverImageHandles.
  auto add = [&](EFI_HANDLE Handle) {
    if (!Handles().IsHandle(Handle)) {
      return;
    }
    auto *binding =
        static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Handles().Interface(Handle, gEfiDriverBindingProtocolGuid));
    if (binding == nullptr) {
      return;
    }
    if (std::find(sorted.begin(), sorted.end(), binding) != sorted.end()) {
      return;
    }
    if (sorted.size() < total) {
      sorted.push_back(binding);
    }
    for (auto &handle : bindingHandles) {
      if (handle == Handle) {
        handle = nullptr;
      }
    }
  };
  if (DriverImageHandles != nullptr) {
    for (size_t i = 0; DriverImageHandles[i] != nullptr; i++) {
      add(DriverImageHandles[i]);
    }
  }
  // Only bindings after the caller's list are sorted, so DriverImageHandles keep their given order
  // at the front.
  size_t sortFrom = sorted.size();
  for (size_t i = 0; i < total; i++) {
    if (bindingHandles[i] != nullptr) {
      add(bindingHandles[i]);
    }
  }
  // If bindings were installed since the snapshot, EFI_NOT_READY makes ConnectController start
  // again with a fresh list.
  if (Handles().HandlesWith(gEfiDriverBindingProtocolGuid).size() > total) {
    return EFI_NOT_READY;
  }
  // Highest Version first (the same selection sort as firmware, so equal versions keep its order).
  for (; sortFrom < sorted.size(); sortFrom++) {
    size_t highest = sortFrom;
    for (size_t i = sortFrom + 1; i < sorted.size(); i++) {
      if (sorted[i]->Version > sorted[highest]->Version) {
        highest = i;
      }
    }
    std::swap(sorted[sortFrom], sorted[highest]);
  }
  // Each pass stops at the first binding whose Supported succeeds and removes it whether or not
  // Start succeeds. Each binding is therefore started at most once, and after every Start the scan
  // restarts from the highest priority. For example, with bindings A then B: if A supports the
  // controller, A starts, then the next pass retries B.
  bool oneStarted = false;
  bool found;
  do {
    found = false;
    for (size_t i = 0; i < sorted.size() && !found; i++) {
      EFI_DRIVER_BINDING_PROTOCOL *binding = sorted[i];
      if (binding == nullptr) {
        continue;
      }
      if (!EFI_ERROR(binding->Supported(binding, Controller, RemainingDevicePath))) {
        sorted[i] = nullptr;
        found = true;
        if (!EFI_ERROR(binding->Start(binding, Controller, RemainingDevicePath))) {
          oneStarted = true;
        }
      }
    }
  } while (found);
  if (oneStarted) {
    return EFI_SUCCESS;
  }
  // With nothing started, a remaining path that is just the end node still counts as success.
  if (RemainingDevicePath != nullptr && RemainingDevicePath->Type == END_DEVICE_PATH_TYPE &&
      RemainingDevicePath->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle,
                                          EFI_HANDLE ChildHandle) {
  EFI_STATUS status = Handles().Validate(Controller, "DisconnectController");
  if (EFI_ERROR(status)) {
    return status;
  }
  if (ChildHandle != nullptr) {
    status = Handles().Validate(ChildHandle, "DisconnectController child");
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  // The drivers managing the controller: agents of BY_DRIVER opens, in database order.
  std::vector<EFI_HANDLE> drivers;
  // Without a named driver, the agents of BY_DRIVER opens are collected; none means nothing to
  // stop, reported as success.
  if (DriverImageHandle == nullptr) {
    auto *record = Handles().Find(Controller);
    for (const auto &entry : record->Interfaces) {
      for (const auto &open : entry.Opens) {
        if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
            std::find(drivers.begin(), drivers.end(), open.Agent) == drivers.end()) {
          drivers.push_back(open.Agent);
        }
      }
    }
    if (drivers.empty()) {
      return EFI_SUCCESS;
    }
  } else {
    drivers.push_back(DriverImageHandle);
  }
  size_t stopCount = 0;
  for (EFI_HANDLE driver : drivers) {
    auto *binding =
        static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Handles().Interface(driver, gEfiDriverBindingProtocolGuid));
    // A driver without a binding ends the whole call with EFI_INVALID_PARAMETER, even if earlier
    // drivers were already stopped.
    if (binding == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    bool managing = false;
    std::vector<EFI_HANDLE> children;
    if (auto *record = Handles().Find(Controller)) {
      for (const auto &entry : record->Interfaces) {
        for (const auto &open : entry.Opens) {
          if (open.Agent != driver) {
            continue;
          }
          if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
              std::find(children.begin(), children.end(), open.Controller) == children.end()) {
            children.push_back(open.Controller);
          }
          if ((open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
            managing = true;
          }
        }
      }
    }
    if (!managing) {
      continue;
    }
    const bool childValid =
        ChildHandle != nullptr && std::find(children.begin(), children.end(), ChildHandle) != children.end();
    // A given child that this driver did not open BY_CHILD_CONTROLLER means the driver is skipped.
    if (ChildHandle != nullptr && !childValid) {
      continue;
    }
    size_t toStop = 0;
    status = EFI_SUCCESS;
    if (!children.empty()) {
      if (ChildHandle != nullptr) {
        toStop = 1;
        EFI_HANDLE one = ChildHandle;
        status = binding->Stop(binding, Controller, 1, &one);
      } else {
        toStop = children.size();
        status = binding->Stop(binding, Controller, toStop, children.data());
      }
    }
    // The driver itself is stopped (zero children) only once all its children are stopped. That is
    // always the case without ChildHandle; with ChildHandle, only if it was the driver's only
    // child. With two children and ChildHandle set, only that child stops.
    if (!EFI_ERROR(status) && (ChildHandle == nullptr || children.size() == toStop)) {
      status = binding->Stop(binding, Controller, 0, nullptr);
    }
    if (!EFI_ERROR(status)) {
      stopCount++;
    }
  }
  // Success if at least one driver stopped completely; otherwise EFI_NOT_FOUND.
  return stopCount > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace vp
