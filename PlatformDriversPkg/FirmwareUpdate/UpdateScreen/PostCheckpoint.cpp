/** @file
  POST codes of the touch updater, with a checkpoint for debugging: an
  engineer who writes a POST code into CMOS bytes 0x48-0x4B (least
  significant byte at 0x48) stops the processor right after that code is
  shown, so that the state of the update can be examined with a debugger.
**/

#include "UpdateScreen.h"

#define POST_CODE_PORT           0x80
#define CMOS_CHECKPOINT_BYTE_0   0x48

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
    Checkpoint = (Checkpoint << 8) | ReadCmosByte (CMOS_BANK_LOWER, (UINT8)(CMOS_CHECKPOINT_BYTE_0 + Byte - 1));
  }

  if (Checkpoint == Code) {
    CpuDeadLoop ();
  }

  return Code;
}
