// The BaseLib functions that touch the processor, for the host: CPU pause and sleep, fences, EFLAGS,
// the TSC, and the interrupt-flag hooks of MdePkg's unit-test host BaseLib.
#include <cstdio>
#include <cstdlib>

#include "Internal.h"
#include "vp/Cpu.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/UnitTestHostBaseLib.h>
}

namespace {

// Interrupt flag kept when no platform is current; it starts enabled, and HookGetInterruptState
// and AsmReadEflags report it.
bool gFallbackInterrupts = true;

void EFIAPI HookEnableInterrupts(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().SetInterrupts(true, "EnableInterrupts");
  } else {
    gFallbackInterrupts = true;
  }
}

void EFIAPI HookDisableInterrupts(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().SetInterrupts(false, "DisableInterrupts");
  } else {
    gFallbackInterrupts = false;
  }
}

// With a platform, both changes reach the CPU model in order, enable then disable, each logged
// under this hook's name; without one, only the final disabled state is kept.
void EFIAPI HookEnableDisableInterrupts(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().SetInterrupts(true, "EnableDisableInterrupts");
    p->Cpu().SetInterrupts(false, "EnableDisableInterrupts");
  } else {
    gFallbackInterrupts = false;
  }
}

BOOLEAN EFIAPI HookGetInterruptState(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().NoteActivity();
    return p->Cpu().InterruptsEnabled() ? TRUE : FALSE;
  }
  return gFallbackInterrupts ? TRUE : FALSE;
}

// Positional, so the entries follow the field order of UNIT_TEST_HOST_BASE_LIB_COMMON;
// InstallBaseLibHooks points the library's Common table here.
UNIT_TEST_HOST_BASE_LIB_COMMON gHooks = {
    HookEnableInterrupts,
    HookDisableInterrupts,
    HookEnableDisableInterrupts,
    HookGetInterruptState,
};

uint64_t gRandomState = 0x9E3779B97F4A7C15ull;

// Xorshift step with shifts 13, 7 and 17 from a fixed start, so every process sees the same
// sequence; the RdRand functions below take its low 16, 32 or 64 bits and always report success.
uint64_t NextRandom() {
  gRandomState ^= gRandomState << 13;
  gRandomState ^= gRandomState >> 7;
  gRandomState ^= gRandomState << 17;
  return gRandomState;
}

}  // namespace

namespace vp {

void InstallBaseLibHooks() { gUnitTestHostBaseLib.Common = &gHooks; }

}  // namespace vp

extern "C" {

VOID EFIAPI CpuPause(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().Pause();
    return;
  }
  // Counts pauses made with no platform, across the whole process; after 100 million the spin is
  // taken as endless and the process aborts.
  static uint64_t pauses;
  if (++pauses > 100000000ull) {
    std::fprintf(stderr, "virtual platform: CpuPause spinning with no platform; aborting\n");
    std::abort();
  }
}

VOID EFIAPI CpuBreakpoint(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().Breakpoint();
  }
}

VOID EFIAPI CpuSleep(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().Halt("CpuSleep");
  }
  std::abort();
}

VOID EFIAPI CpuFlushTlb(VOID) {}

VOID EFIAPI MemoryFence(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

UINTN EFIAPI AsmReadEflags(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    p->Cpu().NoteActivity();
    return static_cast<UINTN>(p->Cpu().Eflags());
  }
  // Bit 9 is the x86 interrupt flag and bit 1 is always set, giving 0x202 with interrupts on and
  // 0x2 with them off.
  return gFallbackInterrupts ? 0x202 : 0x2;
}

UINT64 EFIAPI AsmReadTsc(VOID) {
  if (vp::Platform *p = vp::Platform::CurrentOrNull()) {
    return p->Cpu().ReadTsc();
  }
  VP_FAIL() << "AsmReadTsc with no virtual platform";
  return 0;
}

// Zero-filled so a reader of the buffer sees no stale bytes; the matching restore does nothing.
VOID EFIAPI InternalX86FxSave(OUT IA32_FX_BUFFER *Buffer) { __builtin_memset(Buffer, 0, sizeof(*Buffer)); }

VOID EFIAPI InternalX86FxRestore(IN CONST IA32_FX_BUFFER *) {}

BOOLEAN EFIAPI InternalX86RdRand16(OUT UINT16 *Rand) {
  *Rand = static_cast<UINT16>(NextRandom());
  return TRUE;
}

BOOLEAN EFIAPI InternalX86RdRand32(OUT UINT32 *Rand) {
  *Rand = static_cast<UINT32>(NextRandom());
  return TRUE;
}

BOOLEAN EFIAPI InternalX86RdRand64(OUT UINT64 *Rand) {
  *Rand = NextRandom();
  return TRUE;
}

}  // extern "C"
