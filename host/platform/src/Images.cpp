// Image start, removal and unload, as the DXE core does them.
#include <cstring>

#include "Internal.h"
#include "vp/HandleDatabase.h"
#include "vp/Smm.h"

// Starts driver entry points the way the DXE core would. RunImage builds an
// EFI_LOADED_IMAGE_PROTOCOL, installs it on a new image handle, calls the entry point (inside SMM
// for the Smm variants) and cleans the image up again if the entry point fails. The module
// variants run the weakly declared _ModuleEntryPoint, which is null when no module is linked, and
// snapshot driver holdings before the first module and after each successful entry. UnloadImage
// calls the image's Unload callback and, on success, records the opens the image still holds
// before RemoveImage closes them and uninstalls the loaded-image protocol.
extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
    __attribute__((weak));

namespace vp {

// Returns the entry point's status together with the image handle, or with a null handle once a
// failed image's handle no longer exists.
ImageResult Platform::RunImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options, bool InSmm) {
  if (Entry == nullptr) {
    VP_FAIL() << "StartImage: no entry point (is the module linked? vp_add_module_test links it)";
    return {EFI_LOAD_ERROR, nullptr};
  }
  auto info = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  // Zeroing leaves Unload and every field not set below null, so UnloadImage finds no callback
  // unless the entry point sets one.
  std::memset(info.get(), 0, sizeof(*info));
  info->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  info->ParentHandle = mCoreImage;
  info->SystemTable = SystemTable();
  info->DeviceHandle = Options.DeviceHandle;
  info->FilePath = Options.FilePath;
  info->ImageBase = reinterpret_cast<void *>(Entry);
  // Only ImageBase records the entry address; the size is fixed.
  info->ImageSize = 0x10000;
  info->ImageCodeType = Options.CodeType;
  info->ImageDataType = Options.DataType;
  EFI_HANDLE handle = nullptr;
  mHandles->InstallProtocolInterface(&handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, info.get());
  mHandles->SetName(handle, "image:" + Options.Name);
  // Ownership passes to mLoadedImages, keeping the interface alive after this call while the
  // handle refers to it.
  mLoadedImages.push_back(std::move(info));

  // Enter and Leave bracket only the entry point call, so the install above and the cleanup below
  // run outside SMM.
  if (InSmm) {
    mSmm->Enter();
  }
  const EFI_STATUS status = Entry(handle, SystemTable());
  if (InSmm) {
    mSmm->Leave();
  }
  // A failed entry point has its opens closed and its loaded-image protocol removed; the handle is
  // returned as null only if the database no longer knows it.
  if (EFI_ERROR(status)) {
    RemoveImage(handle);
    if (!mHandles->IsHandle(handle)) {
      handle = nullptr;
    }
  }
  return {status, handle};
}

ImageResult Platform::StartImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options) {
  return RunImage(Entry, Options, false);
}

ImageResult Platform::StartModule(const ImageOptions &Options) { return RunModule(Options, false); }

// mBeforeModule is taken once, before the first module runs, while mAfterEntry is replaced after
// each successful entry; a failed entry point neither joins mModuleImages nor updates mAfterEntry.
ImageResult Platform::RunModule(const ImageOptions &Options, bool InSmm) {
  if (mBeforeModule == nullptr) {
    mBeforeModule = std::make_unique<Holdings>(DriverHoldings());
  }
  const ImageResult result = RunImage(_ModuleEntryPoint, Options, InSmm);
  if (!EFI_ERROR(result.Status)) {
    mModuleImages.push_back(result.Handle);
    mAfterEntry = std::make_unique<Holdings>(DriverHoldings());
  }
  return result;
}

ImageResult Smm::StartImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options) {
  return mOwner.RunImage(Entry, Options, true);
}

ImageResult Smm::StartModule(const ImageOptions &Options) {
  ImageOptions options = Options;
  // An SMM module with the boot-services code type gets runtime code and data types instead; any
  // other code type is kept as passed.
  if (options.CodeType == EfiBootServicesCode) {
    options.CodeType = EfiRuntimeServicesCode;
    options.DataType = EfiRuntimeServicesData;
  }
  return mOwner.RunModule(options, true);
}

void Platform::RemoveImage(EFI_HANDLE ImageHandle) {
  // Close every open the image holds as agent, on every handle.
  for (EFI_HANDLE handle : mHandles->AllHandles()) {
    for (const EFI_GUID &guid : mHandles->Protocols(handle)) {
      for (const OpenInfo &open : mHandles->Opens(handle, guid)) {
        if (open.Agent == ImageHandle) {
          mHandles->CloseProtocol(handle, &guid, ImageHandle, open.Controller);
        }
      }
    }
  }
  // Checking for the interface first lets this run on a handle whose loaded-image protocol is
  // already gone.
  void *info = mHandles->Interface(ImageHandle, gEfiLoadedImageProtocolGuid);
  if (info != nullptr) {
    mHandles->UninstallProtocolInterface(ImageHandle, &gEfiLoadedImageProtocolGuid, info);
  }
}

EFI_STATUS Platform::UnloadImage(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *info = LoadedImage(ImageHandle);
  // The core's own image can never be unloaded, and a handle without a loaded-image protocol is no
  // image.
  if (info == nullptr || ImageHandle == mCoreImage) {
    return EFI_INVALID_PARAMETER;
  }
  // With no Unload callback the image stays loaded and EFI_UNSUPPORTED is returned.
  EFI_STATUS status = EFI_UNSUPPORTED;
  if (info->Unload != nullptr) {
    status = info->Unload(ImageHandle);
  }
  if (!EFI_ERROR(status)) {
    // Firmware closes what the image left open; the leak check still wants to see it.
    Holdings left;
    // Only holdings keyed with the "open:" prefix are kept, each text tagged so the leak report
    // shows Unload left it.
    mHandles->AddHoldings(left, {ImageHandle}, "");
    for (const auto &entry : left) {
      if (entry.first.rfind("open:", 0) == 0) {
        mLeftByUnload[entry.first] = entry.second + ", left by Unload";
      }
    }
    RemoveImage(ImageHandle);
  }
  return status;
}

EFI_LOADED_IMAGE_PROTOCOL *Platform::LoadedImage(EFI_HANDLE ImageHandle) {
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(mHandles->Interface(ImageHandle, gEfiLoadedImageProtocolGuid));
}

}  // namespace vp
