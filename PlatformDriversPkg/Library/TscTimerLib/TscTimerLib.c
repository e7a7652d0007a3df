/** @file
  TimerLib on the CPU time-stamp counter (TSC).

  The TSC frequency is measured once per boot against the ACPI
  power-management timer (3.579545 MHz) and shared through the configuration
  table gEfiTscFrequencyGuid; every image that links this library takes the
  shared value when it exists. Each image keeps its own copy of the frequency
  in a module global, so an SMM image never reads the table after load.

  The TSC is assumed to run at a constant rate (invariant TSC).
**/

#include <Uefi.h>
#include <Guid/TscFrequency.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#define ACPI_PM_TIMER_FREQUENCY  3579545u

//
// The PM timer is 24 or 32 bits wide; counting in 24 bits works for both as
// long as the calibration window stays below 2^23 ticks.
//
#define ACPI_PM_TIMER_MASK  0x00FFFFFFu

//
// Reads of the PM timer allowed while waiting for it to advance by one tick.
// A tick is 279 ns and a port read takes tens of nanoseconds at least, so a
// timer that has not moved after this many reads is not there.
//
#define PM_TIMER_TICK_READ_LIMIT  100000u

//
// Reads allowed per tick of the calibration window before giving up.
//
#define PM_TIMER_READS_PER_TICK_LIMIT  64u

//
// Frequency assumed when no measurement is possible: above any real TSC, so
// that every delay lasts at least as long as requested.
//
#define TSC_FALLBACK_FREQUENCY  10000000000ull

#define MICROSECONDS_PER_SECOND  1000000u
#define NANOSECONDS_PER_SECOND   1000000000u

STATIC UINT64  mTscFrequency;

/**
  Measures the TSC frequency against the ACPI power-management timer, with
  interrupts disabled for the length of the window.

  @return The TSC frequency in Hz, or 0 when the PM timer does not run or the
          TSC does not advance.
**/
STATIC
UINT64
MeasureTscFrequency (
  VOID
  )
{
  UINT16   Port;
  UINT32   WindowTicks;
  UINT32   Start;
  UINT32   Now;
  UINT32   Elapsed;
  UINT64   TscStart;
  UINT64   TscEnd;
  UINT64   ReadLimit;
  UINT64   Reads;
  BOOLEAN  InterruptState;

  Port        = PcdGet16 (PcdAcpiPmTimerPort);
  WindowTicks = PcdGet32 (PcdTscCalibrationTicks);
  if ((WindowTicks == 0) || (WindowTicks > (ACPI_PM_TIMER_MASK >> 1))) {
    return 0;
  }

  InterruptState = SaveAndDisableInterrupts ();

  //
  // Start on a tick edge so that the window is a whole number of ticks.
  //
  Start = IoRead32 (Port) & ACPI_PM_TIMER_MASK;
  Now   = Start;
  for (Reads = 0; Now == Start; Reads++) {
    if (Reads == PM_TIMER_TICK_READ_LIMIT) {
      SetInterruptState (InterruptState);
      return 0;
    }

    Now = IoRead32 (Port) & ACPI_PM_TIMER_MASK;
  }

  TscStart  = AsmReadTsc ();
  Start     = Now;
  Elapsed   = 0;
  ReadLimit = MultU64x32 (WindowTicks, PM_TIMER_READS_PER_TICK_LIMIT);
  for (Reads = 0; Elapsed < WindowTicks; Reads++) {
    if (Reads == ReadLimit) {
      SetInterruptState (InterruptState);
      return 0;
    }

    Now     = IoRead32 (Port) & ACPI_PM_TIMER_MASK;
    Elapsed = (Now - Start) & ACPI_PM_TIMER_MASK;
  }

  TscEnd = AsmReadTsc ();
  SetInterruptState (InterruptState);

  if (TscEnd <= TscStart) {
    return 0;
  }

  return DivU64x32 (MultU64x32 (TscEnd - TscStart, ACPI_PM_TIMER_FREQUENCY), Elapsed);
}

/**
  Returns the TSC frequency this image uses, measuring it on first use when
  the constructor has not set it.

  @return The TSC frequency in Hz; never 0.
**/
STATIC
UINT64
InternalGetTscFrequency (
  VOID
  )
{
  if (mTscFrequency == 0) {
    mTscFrequency = MeasureTscFrequency ();
    if (mTscFrequency == 0) {
      mTscFrequency = TSC_FALLBACK_FREQUENCY;
    }
  }

  return mTscFrequency;
}

/**
  Converts a duration to TSC ticks, rounding up.

  @param[in] Count           The duration in units of 1/UnitsPerSecond s.
  @param[in] UnitsPerSecond  1000000 for microseconds, 1000000000 for
                             nanoseconds.

  @return The number of TSC ticks that last at least the duration.
**/
STATIC
UINT64
DurationToTicks (
  IN UINT64  Count,
  IN UINT32  UnitsPerSecond
  )
{
  UINT64  Frequency;
  UINT64  WholeSeconds;
  UINT32  Remainder;

  Frequency    = InternalGetTscFrequency ();
  WholeSeconds = DivU64x32Remainder (Count, UnitsPerSecond, &Remainder);
  return MultU64x64 (WholeSeconds, Frequency) +
         DivU64x32 (MultU64x64 (Remainder, Frequency) + UnitsPerSecond - 1, UnitsPerSecond);
}

/**
  Spins until the TSC has advanced by the given number of ticks.

  @param[in] Ticks  Number of TSC ticks to wait.
**/
STATIC
VOID
TscDelay (
  IN UINT64  Ticks
  )
{
  UINT64  Start;

  Start = AsmReadTsc ();
  while (AsmReadTsc () - Start < Ticks) {
    CpuPause ();
  }
}

/**
  Stalls the CPU for at least the given number of microseconds.

  @param[in] MicroSeconds  The minimum number of microseconds to delay.

  @return MicroSeconds.
**/
UINTN
EFIAPI
MicroSecondDelay (
  IN UINTN  MicroSeconds
  )
{
  TscDelay (DurationToTicks (MicroSeconds, MICROSECONDS_PER_SECOND));
  return MicroSeconds;
}

/**
  Stalls the CPU for at least the given number of nanoseconds.

  @param[in] NanoSeconds  The minimum number of nanoseconds to delay.

  @return NanoSeconds.
**/
UINTN
EFIAPI
NanoSecondDelay (
  IN UINTN  NanoSeconds
  )
{
  TscDelay (DurationToTicks (NanoSeconds, NANOSECONDS_PER_SECOND));
  return NanoSeconds;
}

/**
  Reads the performance counter, which is the TSC.

  @return The current TSC value.
**/
UINT64
EFIAPI
GetPerformanceCounter (
  VOID
  )
{
  return AsmReadTsc ();
}

/**
  Reports the range and frequency of the performance counter: the TSC counts
  up from 0 to 0xFFFFFFFFFFFFFFFF.

  @param[out] StartValue  If not NULL, receives 0.
  @param[out] EndValue    If not NULL, receives 0xFFFFFFFFFFFFFFFF.

  @return The TSC frequency in Hz.
**/
UINT64
EFIAPI
GetPerformanceCounterProperties (
  OUT UINT64  *StartValue  OPTIONAL,
  OUT UINT64  *EndValue    OPTIONAL
  )
{
  if (StartValue != NULL) {
    *StartValue = 0;
  }

  if (EndValue != NULL) {
    *EndValue = MAX_UINT64;
  }

  return InternalGetTscFrequency ();
}

/**
  Converts a number of performance-counter ticks to nanoseconds.

  @param[in] Ticks  Number of TSC ticks.

  @return The duration in nanoseconds (rounded down).
**/
UINT64
EFIAPI
GetTimeInNanoSecond (
  IN UINT64  Ticks
  )
{
  UINT64  Frequency;
  UINT64  WholeSeconds;
  UINT64  Remainder;

  Frequency    = InternalGetTscFrequency ();
  WholeSeconds = DivU64x64Remainder (Ticks, Frequency, &Remainder);
  return MultU64x32 (WholeSeconds, NANOSECONDS_PER_SECOND) +
         DivU64x64Remainder (MultU64x32 (Remainder, NANOSECONDS_PER_SECOND), Frequency, NULL);
}

/**
  Sets this image's TSC frequency: the shared value when an earlier image has
  published one, else a new measurement, which is then published.

  A frequency that could not be measured is used by this image (as the safe
  fallback) but not published.

  @param[in] ImageHandle  The image handle (unused).
  @param[in] SystemTable  The system table (unused; the library globals are
                          used).

  @retval EFI_SUCCESS  Always; publishing is best effort.
**/
EFI_STATUS
EFIAPI
TscTimerLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  UINT64      *Shared;

  Shared = NULL;
  Status = EfiGetSystemConfigurationTable (&gEfiTscFrequencyGuid, (VOID **)&Shared);
  if (!EFI_ERROR (Status) && (Shared != NULL) && (*Shared != 0)) {
    mTscFrequency = *Shared;
    return EFI_SUCCESS;
  }

  mTscFrequency = MeasureTscFrequency ();
  if (mTscFrequency == 0) {
    mTscFrequency = TSC_FALLBACK_FREQUENCY;
    return EFI_SUCCESS;
  }

  Status = gBS->AllocatePool (EfiBootServicesData, sizeof (UINT64), (VOID **)&Shared);
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  *Shared = mTscFrequency;
  Status  = gBS->InstallConfigurationTable (&gEfiTscFrequencyGuid, Shared);
  if (EFI_ERROR (Status)) {
    gBS->FreePool (Shared);
  }

  return EFI_SUCCESS;
}
