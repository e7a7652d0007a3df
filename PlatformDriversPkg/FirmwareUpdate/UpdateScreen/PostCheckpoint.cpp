/** @file
  POST codes of the touch updater, with a checkpoint for debugging: an
  engineer who writes a POST code into CMOS bytes 0x48-0x4B (least
  significant byte at 0x48) stops the processor right after that code is
  shown, so that the state of the update can be examined with a debugger.
**/

#include "UpdateScreen.h"

#define POST_CODE_PORT           0x80
#define CMOS_INDEX_PORT          0x70
#define CMOS_DATA_PORT           0x71
#define CMOS_NMI_DISABLE_BIT     0x80
#define CMOS_CHECKPOINT_BYTE_0   0x48

/**
  Reads one byte of the first CMOS bank, leaving the NMI-disable bit of the
  index port as it was. Interrupts are held off between the index write and
  the data read, so that no handler using the CMOS can come between them;
  their previous state is restored afterwards.

  @param[in] Index  CMOS byte index, 0 to 0x7F.

  @return The byte.
**/
STATIC
UINT8
ReadCmosByte (
  IN UINT8  Index
  )
{
  BOOLEAN  InterruptState;
  UINT8    Value;

  InterruptState = SaveAndDisableInterrupts ();
  IoWrite8 (CMOS_INDEX_PORT, (UINT8)((IoRead8 (CMOS_INDEX_PORT) & CMOS_NMI_DISABLE_BIT) | Index));
  Value = IoRead8 (CMOS_DATA_PORT);
  SetInterruptState (InterruptState);
  return Value;
}

/**
  Writes a POST code to port 0x80: codes of 0x10000 or more as one 32-bit
  write, codes of 0x100 or more as one 16-bit write, smaller codes as a 16-bit
  write of 0 (clearing a wider code shown before) followed by an 8-bit write.

  @param[in] Code  The POST code.
**/
STATIC
VOID
WritePostCode (
  IN UINT32  Code
  )
{
  if (Code >= 0x10000) {
    IoWrite32 (POST_CODE_PORT, Code);
  } else if (Code >= 0x100) {
    IoWrite16 (POST_CODE_PORT, (UINT16)Code);
  } else {
    IoWrite16 (POST_CODE_PORT, 0);
    IoWrite8 (POST_CODE_PORT, (UINT8)Code);
  }
}

/**
  Writes a POST code to port 0x80 and stops the processor when the code equals
  the checkpoint in CMOS bytes 0x48-0x4B.

  @param[in] Code  The POST code.

  @return Code (only when it is not the checkpoint).
**/
UINT32
PostCheckpoint (
  IN UINT32  Code
  )
{
  UINT32  Checkpoint;
  UINTN   Byte;

  WritePostCode (Code);

  //
  // Most significant byte first.
  //
  Checkpoint = 0;
  for (Byte = 4; Byte > 0; Byte--) {
    Checkpoint = (Checkpoint << 8) | ReadCmosByte ((UINT8)(CMOS_CHECKPOINT_BYTE_0 + Byte - 1));
  }

  if (Checkpoint == Code) {
    CpuDeadLoop ();
  }

  return Code;
}
