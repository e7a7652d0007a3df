// Readable names of GUIDs, statuses and memory types, and small shared helpers.
#include <cstdio>
#include <cstring>

#include "Internal.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"

extern "C" {
#include <Guid/EventGroup.h>
#include <Protocol/ComponentName.h>
#include <Protocol/ComponentName2.h>
#include <Protocol/SimpleNetwork.h>
}

namespace vp {

// Orders GUIDs by their raw bytes. This gives a strict order for map keys, but it need not match
// the order of their printed text.
bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

std::string GuidText(const EFI_GUID &Guid) {
  char text[40];
  // Prints the registry form, which is 36 characters plus the terminator and fits in the 40-byte
  // buffer. Data4 is printed as 2 bytes, a dash, then 6 bytes.
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return text;
}

std::string GuidName(const EFI_GUID &Guid) {
  // A local static because the macro expands to an initialiser and not to a named global.
  static const EFI_GUID kI2c = PLATFORM_I2C_PROTOCOL_GUID;
  const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } known[] = {
      {&gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
      {&gEfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL"},
      {&gEfiDriverBindingProtocolGuid, "EFI_DRIVER_BINDING_PROTOCOL"},
      {&gEfiComponentNameProtocolGuid, "EFI_COMPONENT_NAME_PROTOCOL"},
      {&gEfiComponentName2ProtocolGuid, "EFI_COMPONENT_NAME2_PROTOCOL"},
      {&gEfiSimpleTextOutProtocolGuid, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL"},
      {&gEfiUsbIoProtocolGuid, "EFI_USB_IO_PROTOCOL"},
      {&gEfiSimpleNetworkProtocolGuid, "EFI_SIMPLE_NETWORK_PROTOCOL"},
      {&gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL"},
      {&gEfiSmmAccess2ProtocolGuid, "EFI_SMM_ACCESS2_PROTOCOL"},
      {&gEfiSmmSwDispatch2ProtocolGuid, "EFI_SMM_SW_DISPATCH2_PROTOCOL"},
      {&kI2c, "PLATFORM_I2C_PROTOCOL"},
  };
  // Linear search; a GUID that is not in the table falls back to its registry text.
  for (const auto &entry : known) {
    if (GuidEqual(*entry.Guid, Guid)) {
      return entry.Name;
    }
  }
  return GuidText(Guid);
}

std::string StatusName(EFI_STATUS Status) {
  const struct {
    EFI_STATUS Status;
    const char *Name;
  } known[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
      {EFI_TIMEOUT, "EFI_TIMEOUT"},
      {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
      {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
  };
  // A status that is not in the table is shown as hex.
  for (const auto &entry : known) {
    if (entry.Status == Status) {
      return entry.Name;
    }
  }
  char text[32];
  std::snprintf(text, sizeof(text), "status 0x%llx", static_cast<unsigned long long>(Status));
  return text;
}

std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  static const char *const kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",         "EfiLoaderData",          "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",  "EfiACPIMemoryNVS",       "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",       "EfiPersistentMemory",    "EfiUnacceptedMemoryType"};
  // Memory types index the name table directly, since the spec numbers them from 0 in this order.
  // An OEM type such as 0x70000000 falls through to "memory type 1879048192".
  if (static_cast<unsigned>(Type) < sizeof(kNames) / sizeof(kNames[0])) {
    return kNames[Type];
  }
  return "memory type " + std::to_string(static_cast<unsigned>(Type));
}

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(Path);
  const uint8_t *node = start;
  for (;;) {
    // A node's length is stored little-endian in bytes 2 and 3 and counts the 4-byte header.
    const size_t length = node[2] | (node[3] << 8);
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      // The size includes the end node. For example, one 24-byte node followed by a 4-byte end
      // node gives 28.
      return static_cast<size_t>(node - start) + length;
    }
    // A length below 4 would stop the walk from moving forward. The walk fails the test and
    // returns the size counted so far plus one header.
    if (length < 4) {
      VP_FAIL() << "malformed device path node (length " << length << ")";
      return static_cast<size_t>(node - start) + 4;
    }
    node += length;
  }
}

// Computes the reflected CRC-32 bit by bit without a table. The register starts at all ones and is
// inverted at the end.
UINT32 Crc32(const void *Data, size_t Size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(Data);
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < Size; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) {
      // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise. This applies the
      // polynomial only after a 1 bit is shifted out.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

}  // namespace vp
