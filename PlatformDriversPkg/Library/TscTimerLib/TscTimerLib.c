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
// A calibration is accepted when the TSC spent in the PM timer reads that
// bound the window (which an SMI or, under emulation, host scheduling can
// stretch) is at most 1/TSC_CALIBRATION_PRECISION of the window; otherwise
// it is repeated, up to TSC_CALIBRATION_ATTEMPTS times, and the best one is
// kept.
//
#define TSC_CALIBRATION_PRECISION  1000u
#define TSC_CALIBRATION_ATTEMPTS   8u

//
// Frequency assumed when no measurement is possible: above any real TSC, so
// that every delay lasts at least as long as requested.
//
#define TSC_FALLBACK_FREQUENCY  10000000000ull

#define MICROSECONDS_PER_SECOND  1000000u
#define NANOSECONDS_PER_SECOND   1000000000u

STATIC UINT64  mTscFrequency;

/**
  Reads the PM timer together with the TSC values just before and just after
  the read.

  @param[in]  Port   I/O port of the PM timer.
  @param[out] Tsc    TSC midway between the two TSC reads.
  @param[out] Width  TSC ticks between the two TSC reads: the uncertainty of
                     Tsc as the time of the PM timer sample.

  @return The PM timer value (24 bits).
**/
STATIC
UINT32
SamplePmTimer (
  IN  UINT16  Port,
  OUT UINT64  *Tsc,
  OUT UINT64  *Width
  )
{
  UINT64  Before;
  UINT64  After;
  UINT32  Value;

  Before = AsmReadTsc ();
  Value  = IoRead32 (Port) & ACPI_PM_TIMER_MASK;
  After  = AsmReadTsc ();
  *Width = After - Before;
  *Tsc   = Before + RShiftU64 (*Width, 1);
  return Value;
}

/**
  Runs one calibration window: counts TSC ticks over WindowTicks ticks of the
  PM timer. Interrupts must be disabled by the caller.

  @param[in]  Port         I/O port of the PM timer.
  @param[in]  WindowTicks  Length of the window in PM timer ticks.
  @param[out] TscTicks     TSC ticks counted over the window.
  @param[out] PmTicks      PM timer ticks of the window (at least
                           WindowTicks).
  @param[out] Uncertainty  TSC ticks spent in the two bounding reads.

  @retval TRUE   The window was measured.
  @retval FALSE  The PM timer does not advance, or the TSC does not.
**/
STATIC
BOOLEAN
MeasureWindow (
  IN  UINT16  Port,
  IN  UINT32  WindowTicks,
  OUT UINT64  *TscTicks,
  OUT UINT32  *PmTicks,
  OUT UINT64  *Uncertainty
  )
{
  UINT32  First;
  UINT32  Start;
  UINT32  Now;
  UINT64  TscStart;
  UINT64  TscNow;
  UINT64  StartWidth;
  UINT64  Width;
  UINT64  ReadLimit;
  UINT64  Reads;

  //
  // A timer that does not move within PM_TIMER_TICK_READ_LIMIT reads is not
  // there.
  //
  First = IoRead32 (Port) & ACPI_PM_TIMER_MASK;
  Start = First;
  for (Reads = 0; Start == First; Reads++) {
    if (Reads == PM_TIMER_TICK_READ_LIMIT) {
      return FALSE;
    }

    Start = IoRead32 (Port) & ACPI_PM_TIMER_MASK;
  }

  Start     = SamplePmTimer (Port, &TscStart, &StartWidth);
  ReadLimit = MultU64x32 (WindowTicks, PM_TIMER_READS_PER_TICK_LIMIT);
  Reads     = 0;
  do {
    if (Reads++ == ReadLimit) {
      return FALSE;
    }

    Now      = SamplePmTimer (Port, &TscNow, &Width);
    *PmTicks = (Now - Start) & ACPI_PM_TIMER_MASK;
  } while (*PmTicks < WindowTicks);

  if (TscNow <= TscStart) {
    return FALSE;
  }

  *TscTicks    = TscNow - TscStart;
  *Uncertainty = StartWidth + Width;
  return TRUE;
}

/**
  Measures the TSC frequency against the ACPI power-management timer, with
  interrupts disabled during each calibration window.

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
  UINT32   Attempt;
  UINT64   TscTicks;
  UINT32   PmTicks;
  UINT64   Uncertainty;
  UINT64   BestFrequency;
  UINT64   BestUncertainty;
  BOOLEAN  Measured;
  BOOLEAN  InterruptState;

  Port        = PcdGet16 (PcdAcpiPmTimerPort);
  WindowTicks = PcdGet32 (PcdTscCalibrationTicks);
  if ((WindowTicks == 0) || (WindowTicks > (ACPI_PM_TIMER_MASK >> 1))) {
    return 0;
  }

  BestFrequency   = 0;
  BestUncertainty = MAX_UINT64;
  for (Attempt = 0; Attempt < TSC_CALIBRATION_ATTEMPTS; Attempt++) {
    InterruptState = SaveAndDisableInterrupts ();
    Measured       = MeasureWindow (Port, WindowTicks, &TscTicks, &PmTicks, &Uncertainty);
    SetInterruptState (InterruptState);
    if (!Measured) {
      return 0;
    }

    if (Uncertainty < BestUncertainty) {
      BestUncertainty = Uncertainty;
      BestFrequency   = DivU64x32 (MultU64x32 (TscTicks, ACPI_PM_TIMER_FREQUENCY), PmTicks);
    }

    if (MultU64x32 (Uncertainty, TSC_CALIBRATION_PRECISION) <= TscTicks) {
      break;
    }
  }

  return BestFrequency;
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
