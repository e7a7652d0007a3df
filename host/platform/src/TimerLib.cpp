// MdePkg TimerLib for the host, on the virtual clock: delays advance it and are recorded; the
// performance counter is the TSC. (A module that links its own TimerLib uses that one instead: this
// object is only pulled from the archive when nothing else defines these functions.)
#include "Internal.h"
#include "vp/Cpu.h"

extern "C" {
#include <Library/TimerLib.h>
}

namespace {

vp::Platform *Current(const char *What) {
  vp::Platform *platform = vp::Platform::CurrentOrNull();
  if (platform == nullptr) {
    VP_FAIL() << What << " with no virtual platform";
  }
  return platform;
}

}  // namespace

extern "C" {

UINTN EFIAPI MicroSecondDelay(IN UINTN MicroSeconds) {
  if (vp::Platform *p = Current("MicroSecondDelay")) {
    p->Cpu().NoteActivity();
    p->RecordPause("MicroSecondDelay", static_cast<uint64_t>(MicroSeconds) * 1000);
  }
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay(IN UINTN NanoSeconds) {
  if (vp::Platform *p = Current("NanoSecondDelay")) {
    p->Cpu().NoteActivity();
    p->RecordPause("NanoSecondDelay", NanoSeconds);
  }
  return NanoSeconds;
}

UINT64 EFIAPI GetPerformanceCounter(VOID) {
  vp::Platform *p = Current("GetPerformanceCounter");
  return p ? p->Cpu().ReadTsc() : 0;
}

UINT64 EFIAPI GetPerformanceCounterProperties(OUT UINT64 *StartValue OPTIONAL, OUT UINT64 *EndValue OPTIONAL) {
  if (StartValue != nullptr) {
    *StartValue = 0;
  }
  if (EndValue != nullptr) {
    *EndValue = MAX_UINT64;
  }
  vp::Platform *p = Current("GetPerformanceCounterProperties");
  return p ? p->Cpu().TscHz() : 1;
}

UINT64 EFIAPI GetTimeInNanoSecond(IN UINT64 Ticks) {
  vp::Platform *p = Current("GetTimeInNanoSecond");
  const uint64_t hz = p ? p->Cpu().TscHz() : 1000000000u;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(Ticks) * 1000000000u / hz);
}

}  // extern "C"
