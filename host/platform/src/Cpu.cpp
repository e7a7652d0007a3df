// The processor: interrupt flag, TSC, pauses and halting.
#include "vp/Cpu.h"

#include "vp/Smm.h"

#include <cstdio>
#include <cstdlib>

#include "Internal.h"

namespace vp {

void Cpu::SetInterrupts(bool Enabled, const char *Service) {
  NoteActivity();
  mInterrupts = Enabled;
  mInterruptHistory.push_back({Service, Enabled});
}

// Each read first advances the virtual clock by mTscReadNs, then converts nanoseconds to ticks.
// The product is taken in 128 bits so it cannot overflow: 1 s at 2 GHz gives 2,000,000,000.
uint64_t Cpu::ReadTsc() {
  NoteActivity();
  mOwner.AdvanceClock(mTscReadNs);
  return static_cast<uint64_t>(static_cast<unsigned __int128>(mOwner.NowNs()) * mTscHz / 1000000000u);
}

void Cpu::Pause() {
  mPauses++;
  mOwner.AdvanceClock(mPauseNs);
  // After mHaltPauses pauses counted in mIdlePauses, the machine halts as "CpuDeadLoop" instead of
  // spinning forever.
  if (++mIdlePauses >= mHaltPauses) {
    mIdlePauses = 0;
    Halt("CpuDeadLoop");
  }
}

// setjmp returns 0 on entry, and Body runs. If Halt longjmps back, setjmp returns 1 and the
// function reports true. Traps nest through Previous.
bool Cpu::RunUntilHalt(const std::function<void()> &Body) {
  Trap trap;
  trap.Previous = mTrap;
  trap.SmmDepth = mOwner.Smm().Depth();
  mTrap = &trap;
  if (setjmp(trap.Jump) == 0) {
    Body();
    mTrap = trap.Previous;
    return false;
  }
  return true;
}

// Unwinds to the innermost trap, popping it and restoring the SMM depth recorded when it was set.
void Cpu::Halt(const char *Cause) {
  mHalted = true;
  mHaltCause = Cause;
  if (mTrap != nullptr) {
    Trap *trap = mTrap;
    mTrap = trap->Previous;
    mOwner.Smm().SetDepth(trap->SmmDepth);
    std::longjmp(trap->Jump, 1);
  }
  VP_FAIL() << "the machine halted (" << Cause
                << ") outside Cpu().RunUntilHalt; aborting the test process instead of hanging";
  std::fprintf(stderr, "virtual platform: machine halted (%s) outside RunUntilHalt\n", Cause);
  std::fflush(nullptr);
  std::abort();
}

}  // namespace vp
