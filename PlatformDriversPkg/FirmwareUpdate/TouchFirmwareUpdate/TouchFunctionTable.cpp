/** @file
  The walk of the touch controller's function table, and the registers of
  the device-control and flash-programming functions derived from it.

  Each of pages 0 and 1 lists its functions in 6-byte descriptors from
  register 0xE9 downward; a function number of 0 ends a page's list. All
  register arithmetic is modulo 2^16.
**/

#include "TouchFirmwareUpdate.h"

TOUCH_FUNCTION_DESCRIPTOR  mDeviceControlFunction;
TOUCH_FUNCTION_DESCRIPTOR  mFlashFunction;
TOUCH_FLASH_LAYOUT         mFlashLayout;
UINT32                     mConfigId;

/**
  Fills a function record from a 6-byte descriptor found on Page.

  @param[out] Function    The record.
  @param[in]  Descriptor  The descriptor's bytes.
  @param[in]  Page        The page it was found on.
**/
STATIC
VOID
FillFunction (
  OUT TOUCH_FUNCTION_DESCRIPTOR  *Function,
  IN  CONST UINT8                *Descriptor,
  IN  UINT16                     Page
  )
{
  Function->QueryBase            = (UINT16)(Page * 256 + Descriptor[0]);
  Function->CommandBase          = (UINT16)(Page * 256 + Descriptor[1]);
  Function->ControlBase          = (UINT16)(Page * 256 + Descriptor[2]);
  Function->DataBase             = (UINT16)(Page * 256 + Descriptor[3]);
  Function->Version              = (UINT8)((Descriptor[4] >> 5) & 0x03);
  Function->InterruptSourceCount = (UINT8)(Descriptor[4] & 0x07);
  Function->FunctionNumber       = Descriptor[5];
}

/**
  Sets the flash query registers by the flash function's version; other
  versions leave them as they were.
**/
STATIC
VOID
SetFlashQueryRegisters (
  VOID
  )
{
  UINT16  Query;

  Query = mFlashFunction.QueryBase;
  if (mFlashFunction.Version == 0) {
    mFlashLayout.BootloaderIdRegister    = Query;
    mFlashLayout.FlashPropertiesRegister = (UINT16)(Query + 2);
    mFlashLayout.BlockSizeRegister       = (UINT16)(Query + 3);
    mFlashLayout.BlockCountRegister      = (UINT16)(Query + 5);
  } else if (mFlashFunction.Version == 1) {
    mFlashLayout.BootloaderIdRegister    = Query;
    mFlashLayout.FlashPropertiesRegister = (UINT16)(Query + 1);
    mFlashLayout.BlockSizeRegister       = (UINT16)(Query + 2);
    mFlashLayout.BlockCountRegister      = (UINT16)(Query + 3);
  }
}

/**
  Sets the flash data registers by the flash function's version (version 0
  places the command register after the block data, so BlockSize must be
  known); other versions leave them as they were.
**/
STATIC
VOID
SetFlashDataRegisters (
  VOID
  )
{
  UINT16  Data;

  Data = mFlashFunction.DataBase;
  if (mFlashFunction.Version == 0) {
    mFlashLayout.BlockNumberRegister  = Data;
    mFlashLayout.BlockDataRegister    = (UINT16)(Data + 2);
    mFlashLayout.FlashCommandRegister = (UINT16)(Data + 2 + mFlashLayout.BlockSize);
    mFlashLayout.FlashStatusRegister  = mFlashLayout.FlashCommandRegister;
  } else if (mFlashFunction.Version == 1) {
    mFlashLayout.BlockNumberRegister  = Data;
    mFlashLayout.BlockDataRegister    = (UINT16)(Data + 1);
    mFlashLayout.FlashCommandRegister = (UINT16)(Data + 2);
    mFlashLayout.FlashStatusRegister  = (UINT16)(Data + 3);
  }
}

/**
  Walks the function table of pages 0 and 1 and derives the flash registers
  and geometry. The function records keep what an earlier walk found when
  this one does not find the function again.

  @retval TRUE   Both the device-control and the flash function are known
                 and the flash geometry was read.
  @retval FALSE  One of them has never been found (nothing else was read),
                 or the geometry's answer did not arrive whole (the geometry
                 of an earlier walk is kept).
**/
BOOLEAN
ScanFunctionTable (
  VOID
  )
{
  UINT16  Page;
  UINT16  Address;
  UINT8   Descriptor[TOUCH_TABLE_ENTRY_SIZE];
  UINT8   Counts[4];
  UINT8   Size[2];
  UINT8   InterruptStatus;
  UINTN   Attempt;
  BOOLEAN GeometryRead;

  for (Page = 0; Page < TOUCH_TABLE_PAGES; Page++) {
    for (Address = TOUCH_TABLE_FIRST_ENTRY; Address > TOUCH_TABLE_LOWEST_ADDRESS; Address -= TOUCH_TABLE_ENTRY_SIZE) {
      ReadTouchRegister (Descriptor, sizeof (Descriptor), (UINT16)(Page * 256 + Address));
      if (Descriptor[5] == TOUCH_FUNCTION_FLASH) {
        FillFunction (&mFlashFunction, Descriptor, Page);
      } else if (Descriptor[5] == TOUCH_FUNCTION_DEVICE_CONTROL) {
        FillFunction (&mDeviceControlFunction, Descriptor, Page);
      } else if (Descriptor[5] == 0) {
        break;
      }
    }
  }

  if ((mFlashFunction.FunctionNumber != TOUCH_FUNCTION_FLASH) ||
      (mDeviceControlFunction.FunctionNumber != TOUCH_FUNCTION_DEVICE_CONTROL))
  {
    return FALSE;
  }

  SetFlashQueryRegisters ();

  //
  // The geometry is taken only when all its bytes arrived: a lost answer
  // reads as zeros, and a block size or block count of zero would let the
  // update erase the flash and then program nothing while it reports
  // success. A walk that cannot read it keeps what an earlier walk read and
  // reports failure.
  //
  GeometryRead = ReadTouchRegister (Size, sizeof (Size), mFlashLayout.BlockSizeRegister);
  GeometryRead = (BOOLEAN)(ReadTouchRegister (Counts, sizeof (Counts), mFlashLayout.BlockCountRegister) && GeometryRead);
  if (GeometryRead) {
    mFlashLayout.BlockSize          = (UINT16)(Size[0] | (Size[1] << 8));
    mFlashLayout.FirmwareBlockCount = (UINT16)(Counts[0] | (Counts[1] << 8));
    mFlashLayout.ConfigBlockCount   = (UINT16)(Counts[2] | (Counts[3] << 8));
  }

  //
  // Reading the interrupt status clears a stale interrupt; the read is
  // repeated while its answer does not arrive (TOUCH_CLEAR_INTERRUPT_ATTEMPTS).
  //
  for (Attempt = 0; Attempt < TOUCH_CLEAR_INTERRUPT_ATTEMPTS; Attempt++) {
    if (ReadTouchRegister (&InterruptStatus, 1, (UINT16)(mDeviceControlFunction.DataBase + 1))) {
      break;
    }
  }

  SetFlashDataRegisters ();
  return GeometryRead;
}

/**
  Reads the controller's configuration ID (4 bytes at the flash function's
  control base, first byte least significant) into mConfigId.
**/
VOID
ReadConfigId (
  VOID
  )
{
  UINT8  Id[4];

  ReadTouchRegister (Id, sizeof (Id), mFlashFunction.ControlBase);
  mConfigId = (UINT32)Id[0] | ((UINT32)Id[1] << 8) | ((UINT32)Id[2] << 16) | ((UINT32)Id[3] << 24);
}
