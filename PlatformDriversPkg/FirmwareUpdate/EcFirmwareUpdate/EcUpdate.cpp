/** @file
  The EC update sequences and the members of EC_FIRMWARE_UPDATE_PROTOCOL.

  The image is read in place from the memory-mapped flash at EC_IMAGE_BASE,
  32 bytes per data frame, in ascending address order. A failed step ends a
  sequence at once: no exit command follows it, so the EC stays where the
  failure left it. A later sequence carries on in a flash mode left open
  (EcOpenFlashModeAndRun).
**/

#include "EcFirmwareUpdate.h"

/**
  Programs the whole image: 0xA0, then one 0xB0 frame per chunk. The
  progress bar is drawn before every chunk, step floor(10 * chunk / 2048), so
  it reaches step 9 and never the full bar.

  @return EFI_SUCCESS or the status of the first step that failed; the
          chunks after a failed one are not sent.
**/
EFI_STATUS
EcProgramFlash (
  VOID
  )
{
  CONST UINT8  *Image;
  UINTN        Chunk;
  EFI_STATUS   Status;

  Status = EcBeginProgram ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Image = (CONST UINT8 *)(UINTN)EC_IMAGE_BASE;
  for (Chunk = 0; Chunk < EC_IMAGE_CHUNKS; Chunk++) {
    ShowProgress ((UINT8)((Chunk * UPDATE_PROGRESS_MAX_STEP) / EC_IMAGE_CHUNKS));
    Status = EcSendProgramData (Image + Chunk * EC_CHUNK_SIZE);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return Status;
}

/**
  Reads the CMOS byte through which the platform asks for the alternate end
  of the interactive update.

  @return The byte.
**/
UINT8
ReadEcExitRequest (
  VOID
  )
{
  return ReadCmosByte (CMOS_BANK_UPPER, EC_EXIT_REQUEST_INDEX);
}

/**
  Clears the CMOS byte through which the platform asks for the alternate end.
**/
VOID
ClearEcExitRequest (
  VOID
  )
{
  WriteCmosByte (CMOS_BANK_UPPER, EC_EXIT_REQUEST_INDEX, 0);
}

/**
  Ends the interactive update. When the platform asked for the alternate end
  the request is cleared first (so it is honoured once, even if the command
  then fails) and 0x22 is sent; otherwise 0x21, and the byte is not written.

  @return The status of the exit command.
**/
EFI_STATUS
EcFinishUpdate (
  VOID
  )
{
  if (ReadEcExitRequest () == EC_EXIT_REQUEST_ALTERNATE) {
    ClearEcExitRequest ();
    return EcExitFlashModeAlternate ();
  }

  return EcExitFlashMode ();
}

/**
  The first step of a flash-mode sequence (erase or program).
**/
typedef
EFI_STATUS
(*EC_FLASH_STEP)(
  VOID
  );

/**
  Opens flash mode (flash commands, then the unlock) and runs the first
  flash-mode step.

  An EC that a failed run left in flash mode refuses the flash commands there
  while it still takes the flash-mode commands; without a way back, no later
  run could reprogram it. So when the flash commands are refused, the step is
  tried in the flash mode that may still be open. An EC that is not in flash
  mode refuses that step too, and the refusal of the flash commands is what
  the sequence reports. An EC that never read ready was not refused anything:
  its time-out ends the sequence.

  @param[in] FirstStep  The step to run in flash mode.

  @return EFI_SUCCESS or the status of the step that failed (of the flash
          commands when the step failed after their refusal).
**/
STATIC
EFI_STATUS
EcOpenFlashModeAndRun (
  IN EC_FLASH_STEP  FirstStep
  )
{
  EFI_STATUS  Status;

  Status = EcSetFlashCommands ();
  if (Status == EFI_TIMEOUT) {
    return Status;
  }

  if (EFI_ERROR (Status)) {
    if (EFI_ERROR (FirstStep ())) {
      return Status;
    }

    return EFI_SUCCESS;
  }

  Status = EcEnterFlashMode ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return FirstStep ();
}

/**
  Compares the EC's flash identification with the flash descriptor.

  @param[in] This  Not read.

  @retval EFI_SUCCESS    The identification matches.
  @retval EFI_NOT_FOUND  It differs.
  @return                EFI_TIMEOUT or the status of a failed transfer.
**/
EFI_STATUS
EFIAPI
EcUpdaterCheckFlashId (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EcCheckFlashId ();
}

/**
  Erases the EC flash: flash commands, enter flash mode, erase, leave with
  0x21. Draws only the erasing text.

  @param[in] This  Not read.

  @return The status of the last step run.
**/
EFI_STATUS
EFIAPI
EcUpdaterEraseFlash (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  EFI_STATUS  Status;

  Status = EcOpenFlashModeAndRun (EcEraseFlash);
  if (!EFI_ERROR (Status)) {
    Status = EcExitFlashMode ();
  }

  return Status;
}

/**
  Programs the EC flash from the image: flash commands, enter flash mode,
  program, leave with 0x21. Draws only the progress bar.

  @param[in] This  Not read.

  @return The status of the last step run.
**/
EFI_STATUS
EFIAPI
EcUpdaterProgramFlash (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  EFI_STATUS  Status;

  Status = EcOpenFlashModeAndRun (EcProgramFlash);
  if (!EFI_ERROR (Status)) {
    Status = EcExitFlashMode ();
  }

  return Status;
}

/**
  Does nothing.

  @param[in] This  Not read.

  @retval EFI_SUCCESS  Always.
**/
EFI_STATUS
EFIAPI
EcUpdaterNoOperation (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  return EFI_SUCCESS;
}

/**
  The flash steps of the interactive update, up to its end command.

  @return EFI_SUCCESS or the status of the step that failed.
**/
STATIC
EFI_STATUS
EcRunUpdateSteps (
  VOID
  )
{
  EFI_STATUS  Status;

  Status = EcProbe ();
  if (!EFI_ERROR (Status)) {
    Status = EcOpenFlashModeAndRun (EcEraseFlash);
  }

  if (!EFI_ERROR (Status)) {
    Status = EcProgramFlash ();
  }

  if (!EFI_ERROR (Status)) {
    Status = EcFinishUpdate ();
  }

  return Status;
}

/**
  The interactive update: start screen, probe, flash commands, flash mode,
  erase, program, end command; then the success screen, 3 s, and the wait
  text blinking for 30 s while the EC restarts. A failed step shows the fail
  screen (with its 5 s pause) and ends the update with that step's status.

  @param[in] This  Not read.

  @retval EFI_SUCCESS  The EC was reflashed.
  @return              The status of the step that failed.
**/
EFI_STATUS
EFIAPI
UpdateEcFirmware (
  IN EC_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  EFI_STATUS  Status;
  UINTN       Blink;

  ShowUpdateStart ();
  Status = EcRunUpdateSteps ();
  if (EFI_ERROR (Status)) {
    ShowUpdateFail ();
    return Status;
  }

  ShowUpdateSuccess ();
  gBS->Stall (EC_SUCCESS_PAUSE_US);
  for (Blink = 0; Blink < EC_WAIT_BLINKS; Blink++) {
    ShowWaitForEcReady ();
    gBS->Stall (EC_WAIT_BLINK_US);
    ShowWaitForEcReadyAlternate ();
    gBS->Stall (EC_WAIT_BLINK_US);
  }

  return EFI_SUCCESS;
}
