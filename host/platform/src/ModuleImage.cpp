// The module's writable data as a fresh image load gives it. Firmware loads a driver into memory of its own:
// every global starts from the image's initial values. On the host the module is linked into the test
// executable once, so its globals (and those of the MdePkg libraries it links) would keep what the last
// test left in them. An executable linked with vp_add_module_test(... IMAGE_LIBS ...) has all of that data
// in one section, bounded by the two symbols below; its initial contents are kept before any constructor
// runs and written back whenever a new platform is made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Internal.h"

// Defined by the executable's linker script when it has a module data section; absent (null) otherwise.
extern "C" {
extern char __vp_module_data_start[] __attribute__((weak, visibility("hidden")));
extern char __vp_module_data_end[] __attribute__((weak, visibility("hidden")));
}

namespace vp {

namespace {

// Initial contents of the section (constant-initialised: no constructor may run after the copy).
unsigned char *gInitialData = nullptr;
size_t gInitialBytes = 0;

// Copy without sanitizer checks: the section holds the redzones the address sanitizer keeps between
// instrumented globals, which an instrumented copy (or the intercepted memcpy) would report. Volatile
// keeps the compiler from turning the loops back into a memcpy call. Word by word where both ends are
// aligned (the section and the heap copy are): this runs for every new platform.
__attribute__((no_sanitize("address", "undefined"))) void CopyRaw(volatile unsigned char *To,
                                                                   const volatile unsigned char *From,
                                                                   size_t Bytes) {
  size_t i = 0;
  if (reinterpret_cast<uintptr_t>(To) % sizeof(uint64_t) == 0 &&
      reinterpret_cast<uintptr_t>(From) % sizeof(uint64_t) == 0) {
    volatile uint64_t *to = reinterpret_cast<volatile uint64_t *>(To);
    const volatile uint64_t *from = reinterpret_cast<const volatile uint64_t *>(From);
    for (; i + sizeof(uint64_t) <= Bytes; i += sizeof(uint64_t)) {
      to[i / sizeof(uint64_t)] = from[i / sizeof(uint64_t)];
    }
  }
  for (; i < Bytes; i++) {
    To[i] = From[i];
  }
}

// Runs before the C++ constructors of the executable (priority 101), as a load runs none.
__attribute__((constructor(101))) void KeepInitialModuleData() {
  if (__vp_module_data_start == nullptr || __vp_module_data_end <= __vp_module_data_start) {
    return;
  }
  size_t bytes = static_cast<size_t>(__vp_module_data_end - __vp_module_data_start);
  gInitialData = static_cast<unsigned char *>(std::malloc(bytes));
  if (gInitialData == nullptr) {
    std::abort();
  }
  CopyRaw(gInitialData, reinterpret_cast<unsigned char *>(__vp_module_data_start), bytes);
  gInitialBytes = bytes;
}

}  // namespace

void RestoreModuleData() {
  if (gInitialBytes != 0) {
    CopyRaw(reinterpret_cast<unsigned char *>(__vp_module_data_start), gInitialData, gInitialBytes);
  }
}

}  // namespace vp
