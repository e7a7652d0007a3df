/** @file
  Byte access to the two CMOS banks, shared by the updaters: the lower bank
  behind index port 0x70 and data port 0x71, and the upper bank behind index
  port 0x72 and data port 0x73.

  Selecting a byte and reading or writing it are two port accesses; an
  interrupt handler that also uses the CMOS could change the index between
  them. Interrupts are therefore held off for the pair, and afterwards put
  back as they were (never forced on). Bit 7 of port 0x70 is the NMI-disable
  bit, not part of the index: it is kept as the port shows it. The upper
  bank's index port carries no such bit and is written with the index alone.
**/

#include "UpdateScreen.h"

#define CMOS_LOWER_INDEX_PORT  0x70
#define CMOS_LOWER_DATA_PORT   0x71
#define CMOS_UPPER_INDEX_PORT  0x72
#define CMOS_UPPER_DATA_PORT   0x73
#define CMOS_NMI_DISABLE_BIT   0x80
#define CMOS_INDEX_MASK        0x7F

/**
  Points the bank's index port at a byte. Interrupts must be off.

  @param[in] Bank   CMOS_BANK_LOWER or CMOS_BANK_UPPER.
  @param[in] Index  Byte index in the bank, 0 to 0x7F.

  @return The bank's data port.
**/
STATIC
UINT16
SelectCmosByte (
  IN CMOS_BANK  Bank,
  IN UINT8      Index
  )
{
  if (Bank == CMOS_BANK_LOWER) {
    IoWrite8 (
      CMOS_LOWER_INDEX_PORT,
      (UINT8)((IoRead8 (CMOS_LOWER_INDEX_PORT) & CMOS_NMI_DISABLE_BIT) | (Index & CMOS_INDEX_MASK))
      );
    return CMOS_LOWER_DATA_PORT;
  }

  IoWrite8 (CMOS_UPPER_INDEX_PORT, (UINT8)(Index & CMOS_INDEX_MASK));
  return CMOS_UPPER_DATA_PORT;
}

/**
  Reads one CMOS byte with interrupts held off for the index and data access;
  the interrupt flag is left as it was.

  @param[in] Bank   CMOS_BANK_LOWER (ports 0x70/0x71) or CMOS_BANK_UPPER
                    (ports 0x72/0x73).
  @param[in] Index  Byte index in the bank, 0 to 0x7F.

  @return The byte.
**/
UINT8
ReadCmosByte (
  IN CMOS_BANK  Bank,
  IN UINT8      Index
  )
{
  BOOLEAN  InterruptState;
  UINT8    Value;

  InterruptState = SaveAndDisableInterrupts ();
  Value          = IoRead8 (SelectCmosByte (Bank, Index));
  SetInterruptState (InterruptState);
  return Value;
}

/**
  Writes one CMOS byte with interrupts held off for the index and data access;
  the interrupt flag is left as it was.

  @param[in] Bank   CMOS_BANK_LOWER (ports 0x70/0x71) or CMOS_BANK_UPPER
                    (ports 0x72/0x73).
  @param[in] Index  Byte index in the bank, 0 to 0x7F.
  @param[in] Value  The byte to store.
**/
VOID
WriteCmosByte (
  IN CMOS_BANK  Bank,
  IN UINT8      Index,
  IN UINT8      Value
  )
{
  BOOLEAN  InterruptState;

  InterruptState = SaveAndDisableInterrupts ();
  IoWrite8 (SelectCmosByte (Bank, Index), Value);
  SetInterruptState (InterruptState);
}
