/** @file
  The touch firmware update sequence behind TOUCH_FIRMWARE_UPDATE_PROTOCOL.
**/

#include "TouchFirmwareUpdate.h"

/**
  Tells whether the controller's geometry has blocks to program: a block
  size and firmware and configuration block counts that are not 0. Without
  them the update would erase the flash and program nothing.

  @retval TRUE   It has.
  @retval FALSE  It has not.
**/
STATIC
BOOLEAN
TouchGeometryHasBlocks (
  VOID
  )
{
  return (BOOLEAN)((mFlashLayout.BlockSize != 0) && (mFlashLayout.FirmwareBlockCount != 0) &&
                   (mFlashLayout.ConfigBlockCount != 0));
}

/**
  Runs the update once the controller is known to need it: start screen,
  flash programming, lockdown blocks, erase, firmware and configuration
  blocks, reset, and the final screen. No failure stops it; each is shown by
  its POST code and pause. The final screen tells the outcome: the success
  screen only when the run saw no failure at all, else the fail screen
  (mUpdateFailed: a failure POST code, a block left out or not known to have
  arrived, or a geometry that the walk after the enable found without
  blocks).
**/
STATIC
VOID
RunTouchUpdate (
  VOID
  )
{
  mSilentWaits     = 0;
  mWaitAllowanceMs = 0;
  mWaitSpentMs     = 0;
  mUpdateFailed    = FALSE;

  ShowUpdateStart ();
  EnterFlashProgramming ();
  WriteLockdownBlocks ();

  ShowErasing ();
  EraseTouchFlash ();

  WriteFirmwareBlocks ();
  WriteConfigBlocks ();
  if (!TouchGeometryHasBlocks ()) {
    mUpdateFailed = TRUE;
  }

  ResetAndVerify ();
  if (mUpdateFailed) {
    ShowUpdateFail ();
  } else {
    ShowUpdateSuccess ();
  }
}

/**
  Tells whether the update can program what the controller asks for: it has
  blocks to program (a geometry of 0 blocks or of blocks of 0 bytes would
  have the flash erased for nothing), every block lies inside the image, and
  one block fits one register write. A block
  the tunnel cannot carry would not be sent while its flash command still
  would, so the controller would program whatever its block data register
  held; such a controller is refused before its flash is erased.

  @retval TRUE   The update can run.
  @retval FALSE  It must not.
**/
STATIC
BOOLEAN
TouchUpdatePossible (
  VOID
  )
{
  return (BOOLEAN)(TouchGeometryHasBlocks () && TouchImageFitsController () &&
                   (mFlashLayout.BlockSize <= TouchWriteCapacity ()));
}

/**
  Checks the touch controller's firmware and reprograms it from the image in
  flash when its configuration ID is below "IC04".

  The run reads the controller's HID descriptor (switching the register
  access mode on), selects register page 0, walks the function table and
  reads the configuration ID; a controller below "IC04" is updated. Every run
  ends with the register access mode switched off, whatever happened.

  Refused before anything is written, with the fail screen: a controller that
  does not answer with its descriptor, one whose reports do not fit the
  report buffers (ReadHidDescriptor), one whose function table lacks the
  device-control or flash function (its flash commands would go to registers
  nobody found, and an all-zero configuration ID would still ask for the
  update), one whose geometry has no blocks or would make the updater read
  outside the image, and one whose blocks do not fit one register write
  (TouchUpdatePossible). An up-to-date controller gets no flash command and
  no screen. An update that saw any failure ends with the fail screen
  (RunTouchUpdate).

  @param[in] This  Not read.

  @retval EFI_SUCCESS  In every case; the outcome shows only on the console
                       and as POST codes.
**/
EFI_STATUS
EFIAPI
UpdateTouchFirmware (
  IN TOUCH_FIRMWARE_UPDATE_PROTOCOL  *This
  )
{
  BOOLEAN  DescriptorRead;
  BOOLEAN  FunctionsFound;
  UINT8    Page;

  DescriptorRead = ReadHidDescriptor ();

  Page = 0;
  WriteTouchRegister (TOUCH_PAGE_SELECT_REGISTER, &Page, 1);
  ReadTouchRegister (&Page, 1, TOUCH_PAGE_SELECT_REGISTER);

  if (DescriptorRead) {
    ParseImageHeader ();
    FunctionsFound = ScanFunctionTable ();
    ReadConfigId ();
    if (mConfigId < TOUCH_CONFIG_ID_CURRENT) {
      if (FunctionsFound && TouchUpdatePossible ()) {
        RunTouchUpdate ();
      } else {
        ShowUpdateFail ();
      }
    }
  }

  SetRegisterAccessMode (FALSE);
  return EFI_SUCCESS;
}
