// MdePkg IoLib primitives for the host: every port and MMIO access goes to the current platform's
// IoBus (the read-modify-write and bit-field helpers come from MdePkg's IoHighLevel.c on top of these).
#include "Internal.h"
#include "vp/Io.h"

extern "C" {
#include <Library/IoLib.h>
}

namespace {

// Implements the IoLib port and MMIO primitives for host-built drivers on top of the current
// platform's IoBus. Each access first checks natural alignment for its width and reports a
// misaligned address as a failure, yet still performs the access. Bus finds the platform; with
// none it reports a failure, reads return all ones and writes are dropped. FIFO helpers repeat
// single accesses on one port, copying through the buffer bytewise so it needs no alignment, and
// 64-bit port accesses are reported and then split into two 32-bit accesses at Port and Port + 4.
vp::IoBus *Bus(const char *What) {
  vp::Platform *platform = vp::Platform::CurrentOrNull();
  if (platform == nullptr) {
    VP_FAIL() << What << " with no virtual platform";
    return nullptr;
  }
  return &platform->Io();
}

// Width is 1, 2 or 4, so Width - 1 masks the bits that must be zero: a 2-byte read of port 0x61 is
// reported but still reaches the bus.
uint32_t PortIn(UINTN Port, unsigned Width) {
  if ((Port & (Width - 1)) != 0) {
    VP_FAIL() << "unaligned " << 8 * Width << "-bit read of port 0x" << std::hex << Port;
  }
  vp::IoBus *bus = Bus("port read");
  // The port number is cut to 16 bits; without a platform the read yields 0xFFFFFFFF, which
  // callers narrow to their width.
  return bus ? bus->PortRead(static_cast<uint16_t>(Port), Width) : 0xFFFFFFFFu;
}

// Same alignment rule as PortIn; the value is masked to the width by the bus, not here.
void PortOut(UINTN Port, unsigned Width, uint32_t Value) {
  if ((Port & (Width - 1)) != 0) {
    VP_FAIL() << "unaligned " << 8 * Width << "-bit write of port 0x" << std::hex << Port;
  }
  if (vp::IoBus *bus = Bus("port write")) {
    bus->PortWrite(static_cast<uint16_t>(Port), Width, Value);
  }
}

// MMIO widths are 1, 2, 4 or 8: an 8-byte read at 0x1004 is reported unaligned and still goes to
// the bus.
uint64_t MemIn(UINTN Address, unsigned Width) {
  if ((Address & (Width - 1)) != 0) {
    VP_FAIL() << "unaligned " << 8 * Width << "-bit MMIO read at 0x" << std::hex << Address;
  }
  vp::IoBus *bus = Bus("MMIO read");
  // The address is passed unchanged, unlike ports, and reads without a platform yield all ones.
  return bus ? bus->MmioRead(Address, Width) : ~0ull;
}

void MemOut(UINTN Address, unsigned Width, uint64_t Value) {
  if ((Address & (Width - 1)) != 0) {
    VP_FAIL() << "unaligned " << 8 * Width << "-bit MMIO write at 0x" << std::hex << Address;
  }
  if (vp::IoBus *bus = Bus("MMIO write")) {
    bus->MmioWrite(Address, Width, Value);
  }
}

}  // namespace

extern "C" {

UINT8 EFIAPI IoRead8(IN UINTN Port) { return static_cast<UINT8>(PortIn(Port, 1)); }
UINT16 EFIAPI IoRead16(IN UINTN Port) { return static_cast<UINT16>(PortIn(Port, 2)); }
UINT32 EFIAPI IoRead32(IN UINTN Port) { return PortIn(Port, 4); }

// After the report the result is built from two 32-bit reads, the low half from Port and the high
// half from Port + 4.
UINT64 EFIAPI IoRead64(IN UINTN Port) {
  VP_FAIL() << "IoRead64: the processor has no 64-bit port accesses";
  return PortIn(Port, 4) | (static_cast<UINT64>(PortIn(Port + 4, 4)) << 32);
}

UINT8 EFIAPI IoWrite8(IN UINTN Port, IN UINT8 Value) {
  PortOut(Port, 1, Value);
  return Value;
}

UINT16 EFIAPI IoWrite16(IN UINTN Port, IN UINT16 Value) {
  PortOut(Port, 2, Value);
  return Value;
}

UINT32 EFIAPI IoWrite32(IN UINTN Port, IN UINT32 Value) {
  PortOut(Port, 4, Value);
  return Value;
}

// The low 32 bits go to Port first, then the high 32 bits to Port + 4.
UINT64 EFIAPI IoWrite64(IN UINTN Port, IN UINT64 Value) {
  VP_FAIL() << "IoWrite64: the processor has no 64-bit port accesses";
  PortOut(Port, 4, static_cast<uint32_t>(Value));
  PortOut(Port + 4, 4, static_cast<uint32_t>(Value >> 32));
  return Value;
}

// Reads the same port Count times; Count 0 leaves Buffer untouched.
VOID EFIAPI IoReadFifo8(IN UINTN Port, IN UINTN Count, OUT VOID *Buffer) {
  auto *out = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Count; i++) {
    out[i] = IoRead8(Port);
  }
}

VOID EFIAPI IoReadFifo16(IN UINTN Port, IN UINTN Count, OUT VOID *Buffer) {
  auto *out = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Count; i++) {
    const UINT16 value = IoRead16(Port);
    // A bytewise copy lets Buffer sit at any alignment; element i fills bytes 2i and 2i + 1 in
    // host order.
    __builtin_memcpy(out + 2 * i, &value, 2);
  }
}

VOID EFIAPI IoReadFifo32(IN UINTN Port, IN UINTN Count, OUT VOID *Buffer) {
  auto *out = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Count; i++) {
    const UINT32 value = IoRead32(Port);
    // Element i fills bytes 4i to 4i + 3 of Buffer.
    __builtin_memcpy(out + 4 * i, &value, 4);
  }
}

// Writes the bytes in buffer order to one port; Count 0 makes no access.
VOID EFIAPI IoWriteFifo8(IN UINTN Port, IN UINTN Count, IN VOID *Buffer) {
  const auto *in = static_cast<const UINT8 *>(Buffer);
  for (UINTN i = 0; i < Count; i++) {
    IoWrite8(Port, in[i]);
  }
}

VOID EFIAPI IoWriteFifo16(IN UINTN Port, IN UINTN Count, IN VOID *Buffer) {
  const auto *in = static_cast<const UINT8 *>(Buffer);
  for (UINTN i = 0; i < Count; i++) {
    UINT16 value;
    // Reading the element bytewise lets Buffer sit at any alignment.
    __builtin_memcpy(&value, in + 2 * i, 2);
    IoWrite16(Port, value);
  }
}

VOID EFIAPI IoWriteFifo32(IN UINTN Port, IN UINTN Count, IN VOID *Buffer) {
  const auto *in = static_cast<const UINT8 *>(Buffer);
  for (UINTN i = 0; i < Count; i++) {
    UINT32 value;
    __builtin_memcpy(&value, in + 4 * i, 4);
    IoWrite32(Port, value);
  }
}

UINT8 EFIAPI MmioRead8(IN UINTN Address) { return static_cast<UINT8>(MemIn(Address, 1)); }
UINT16 EFIAPI MmioRead16(IN UINTN Address) { return static_cast<UINT16>(MemIn(Address, 2)); }
UINT32 EFIAPI MmioRead32(IN UINTN Address) { return static_cast<UINT32>(MemIn(Address, 4)); }
// Unlike ports, an 8-byte MMIO access reaches the bus as one access.
UINT64 EFIAPI MmioRead64(IN UINTN Address) { return MemIn(Address, 8); }

// The write helpers return the value passed in, not a value read back from the device.
UINT8 EFIAPI MmioWrite8(IN UINTN Address, IN UINT8 Value) {
  MemOut(Address, 1, Value);
  return Value;
}

UINT16 EFIAPI MmioWrite16(IN UINTN Address, IN UINT16 Value) {
  MemOut(Address, 2, Value);
  return Value;
}

UINT32 EFIAPI MmioWrite32(IN UINTN Address, IN UINT32 Value) {
  MemOut(Address, 4, Value);
  return Value;
}

UINT64 EFIAPI MmioWrite64(IN UINTN Address, IN UINT64 Value) {
  MemOut(Address, 8, Value);
  return Value;
}

}  // extern "C"
