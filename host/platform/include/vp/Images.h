// Image start options and results (Platform::StartImage, Smm::StartImage).
#pragma once

#include <string>

#include "vp/Edk2.h"

namespace vp {

struct ImageOptions {
  std::string Name = "image";                       // readable handle name
  EFI_MEMORY_TYPE CodeType = EfiBootServicesCode;   // LoadedImage ImageCodeType
  EFI_MEMORY_TYPE DataType = EfiBootServicesData;   // LoadedImage ImageDataType
  EFI_HANDLE DeviceHandle = nullptr;                // LoadedImage DeviceHandle
  EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr;     // LoadedImage FilePath
};

struct ImageResult {
  EFI_STATUS Status;  // what the entry point returned
  EFI_HANDLE Handle;  // the image handle; nullptr when the image was removed after a failing entry
                      // and nothing else was left on its handle
};

}  // namespace vp
