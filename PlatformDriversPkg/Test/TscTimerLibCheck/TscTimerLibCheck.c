/** @file
  Firmware check of TscTimerLib.

  Prints one line "TscTimerLibCheck: PASS <what>" or
  "TscTimerLibCheck: FAIL <what> ..." per check, then
  "TscTimerLibCheck: done". The library constructor has already run (and
  measured the TSC) when the entry point starts.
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
#define ACPI_PM_TIMER_MASK       0x00FFFFFFu

//
// A delay of DELAY_US microseconds must last at least DELAY_MIN_PERCENT and
// at most DELAY_MAX_PERCENT of that on the PM timer. The lower bound leaves
// room for the calibration's own error (0.1 %) and the PM timer's
// resolution; the upper one for the emulator's thread being descheduled
// while the delay runs, which only lengthens it. The fallback frequency
// (no PM timer) and unit errors are off by far more.
//
#define DELAY_US           100000u
#define DELAY_MIN_PERCENT  99u
#define DELAY_MAX_PERCENT  200u

STATIC UINTN  mFailures;

/**
  Prints the result of one check and counts failures.

  @param[in] Ok    TRUE when the check passed.
  @param[in] What  What was checked.
  @param[in] A     First value shown on failure.
  @param[in] B     Second value shown on failure.
**/
STATIC
VOID
Check (
  IN BOOLEAN       Ok,
  IN CONST CHAR16  *What,
  IN UINT64        A,
  IN UINT64        B
  )
{
  if (Ok) {
    Print (L"TscTimerLibCheck: PASS %s\n", What);
  } else {
    mFailures++;
    Print (L"TscTimerLibCheck: FAIL %s (%lu, %lu)\n", What, A, B);
  }
}

/**
  Reads the ACPI PM timer (24 bits used).

  @return The timer value.
**/
STATIC
UINT32
ReadPmTimer (
  VOID
  )
{
  return IoRead32 (PcdGet16 (PcdAcpiPmTimerPort)) & ACPI_PM_TIMER_MASK;
}

/**
  Runs the checks.

  @param[in] ImageHandle  This image's handle.
  @param[in] SystemTable  The system table.

  @retval EFI_SUCCESS  Every check passed.
  @retval EFI_ABORTED  At least one check failed.
**/
EFI_STATUS
EFIAPI
TscTimerLibCheckMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINT64      Frequency;
  UINT64      Start;
  UINT64      End;
  UINT64      *Shared;
  EFI_STATUS  Status;
  UINT32      PmStart;
  UINT32      PmTicks;
  UINT64      ElapsedUs;

  Frequency = GetPerformanceCounterProperties (&Start, &End);
  Print (L"TscTimerLibCheck: frequency %lu Hz\n", Frequency);
  Check ((BOOLEAN)(Start == 0 && End == MAX_UINT64), L"counter counts up over 64 bits", Start, End);
  //
  // Any real TSC runs between 100 MHz and 10 GHz; the fallback value used
  // when no measurement is possible is 10 GHz exactly.
  //
  Check ((BOOLEAN)(Frequency >= 100000000ull && Frequency < 10000000000ull), L"frequency measured", Frequency, 0);

  Shared = NULL;
  Status = EfiGetSystemConfigurationTable (&gEfiTscFrequencyGuid, (VOID **)&Shared);
  Check (
    (BOOLEAN)(!EFI_ERROR (Status) && Shared != NULL && *Shared == Frequency),
    L"frequency published in the configuration table",
    (Shared != NULL) ? *Shared : 0,
    Frequency
    );

  Check ((BOOLEAN)(GetTimeInNanoSecond (Frequency) == 1000000000ull), L"one second of ticks is 1e9 ns", GetTimeInNanoSecond (Frequency), 0);
  Check (
    (BOOLEAN)(GetTimeInNanoSecond (MultU64x32 (Frequency, 3600)) == 3600000000000ull),
    L"one hour of ticks converts without overflow",
    GetTimeInNanoSecond (MultU64x32 (Frequency, 3600)),
    0
    );

  PmStart = ReadPmTimer ();
  Start   = GetPerformanceCounter ();
  MicroSecondDelay (DELAY_US);
  End     = GetPerformanceCounter ();
  PmTicks = (ReadPmTimer () - PmStart) & ACPI_PM_TIMER_MASK;

  ElapsedUs = DivU64x32 (MultU64x32 (PmTicks, 1000000), ACPI_PM_TIMER_FREQUENCY);
  Print (L"TscTimerLibCheck: MicroSecondDelay (%u) took %lu us on the PM timer\n", DELAY_US, ElapsedUs);
  Check (
    (BOOLEAN)(ElapsedUs >= DELAY_US / 100 * DELAY_MIN_PERCENT && ElapsedUs <= DELAY_US / 100 * DELAY_MAX_PERCENT),
    L"MicroSecondDelay lasts as long as asked",
    ElapsedUs,
    DELAY_US
    );
  Check (
    (BOOLEAN)(GetTimeInNanoSecond (End - Start) >= (UINT64)DELAY_US * 1000),
    L"GetTimeInNanoSecond of the delay is at least the delay",
    GetTimeInNanoSecond (End - Start),
    (UINT64)DELAY_US * 1000
    );

  Start = GetPerformanceCounter ();
  NanoSecondDelay (DELAY_US * 1000);
  End = GetPerformanceCounter ();
  Check (
    (BOOLEAN)(GetTimeInNanoSecond (End - Start) >= (UINT64)DELAY_US * 1000),
    L"NanoSecondDelay lasts at least as long as asked",
    GetTimeInNanoSecond (End - Start),
    (UINT64)DELAY_US * 1000
    );

  Print (L"TscTimerLibCheck: done, %lu failed\n", (UINT64)mFailures);
  return (mFailures == 0) ? EFI_SUCCESS : EFI_ABORTED;
}
