// The processor as BaseLib reaches it on the host: the interrupt flag (EnableInterrupts,
// DisableInterrupts, GetInterruptState and AsmReadEflags bit 9 agree), the time-stamp counter on the
// virtual clock, CpuPause, and halting.
//
// Halting: CpuDeadLoop() spins on CpuPause(). A run of HaltPauses consecutive CpuPause calls with no
// other platform activity in between (no clock read, I/O access or service call) counts as a halted
// machine. Inside RunUntilHalt the platform then leaves the loop with longjmp and RunUntilHalt
// returns TRUE; outside it the test fails and the process aborts (a hang would stall the suite).
// Code run under RunUntilHalt must not hold C++ objects with destructors across the halt point (the
// drivers' C-style code does not). ResetSystem halts the same way.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vp {

class Platform;

// One change of the interrupt flag.
struct InterruptChange {
  const char *Service;  // "EnableInterrupts", "DisableInterrupts", "EnableDisableInterrupts", "TPL"
  bool Enabled;         // state after the call
};

class Cpu {
 public:
  explicit Cpu(Platform &Owner) : mOwner(Owner) {}

  // ---- Interrupt flag ----
  bool InterruptsEnabled() const { return mInterrupts; }
  void SetInterrupts(bool Enabled, const char *Service);
  const std::vector<InterruptChange> &InterruptHistory() const { return mInterruptHistory; }
  // EFLAGS as AsmReadEflags returns it (bit 1 always set, bit 9 = interrupt flag).
  uint64_t Eflags() const { return 0x2 | (mInterrupts ? 0x200 : 0); }

  // ---- Time-stamp counter ----
  void SetTscHz(uint64_t Hz) { mTscHz = Hz; }
  uint64_t TscHz() const { return mTscHz; }
  // The TSC now; each read costs TscReadNs of virtual time (default 10 ns), so a loop polling it moves.
  uint64_t ReadTsc();
  void SetTscReadNs(uint64_t Ns) { mTscReadNs = Ns; }

  // ---- Pause and halt ----
  // A CpuPause: costs PauseNs of virtual time (default 100 ns) and counts towards a halt.
  void Pause();
  void SetPauseNs(uint64_t Ns) { mPauseNs = Ns; }
  uint64_t Pauses() const { return mPauses; }
  // Consecutive idle pauses that mean "halted" (default 100000).
  void SetHaltPauses(uint64_t Count) { mHaltPauses = Count; }
  // Any platform activity: ends a run of idle pauses.
  void NoteActivity() { mIdlePauses = 0; }

  // Runs Body; returns TRUE when the machine halted inside it (Body is left at the halt point),
  // FALSE when Body returned normally.
  bool RunUntilHalt(const std::function<void()> &Body);
  // Halts the machine now (used by CpuDeadLoop detection and ResetSystem).
  [[noreturn]] void Halt(const char *Cause);
  // TRUE once the machine halted (stays TRUE).
  bool Halted() const { return mHalted; }
  // What halted it: "CpuDeadLoop", "ResetSystem", ...
  const std::string &HaltCause() const { return mHaltCause; }
  uint64_t Breakpoints() const { return mBreakpoints; }
  void Breakpoint() { mBreakpoints++; }

 private:
  struct Trap {
    std::jmp_buf Jump;
    Trap *Previous;
    unsigned SmmDepth;
  };
  Platform &mOwner;
  bool mInterrupts = true;
  std::vector<InterruptChange> mInterruptHistory;
  uint64_t mTscHz = 2000000000ull;
  uint64_t mTscReadNs = 10;
  uint64_t mPauseNs = 100;
  uint64_t mPauses = 0;
  uint64_t mIdlePauses = 0;
  uint64_t mHaltPauses = 100000;
  uint64_t mBreakpoints = 0;
  Trap *mTrap = nullptr;
  bool mHalted = false;
  std::string mHaltCause;
};

}  // namespace vp
