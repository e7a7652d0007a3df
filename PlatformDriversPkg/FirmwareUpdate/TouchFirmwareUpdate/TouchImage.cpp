/** @file
  The touch image in memory-mapped flash: its header, the addresses of its
  parts, and the check that the blocks the controller asks for lie inside
  the image's flash region.

  The image is read in place at PcdTouchImageBase. After the 256-byte header
  come the firmware data and, directly after them (FirmwareSize bytes on),
  the configuration data; the lockdown data sit at the end of the header.
  How many blocks of what size are written comes from the controller, not
  from the image, so a controller's geometry and the image's FirmwareSize
  together decide where the updater reads: the range check below keeps every
  read inside the PcdTouchImageSize bytes of the image's region.
**/

#include "TouchFirmwareUpdate.h"

TOUCH_IMAGE_LAYOUT  mImageLayout;

/**
  Returns a pointer to the image byte at the physical address Address.

  @param[in] Address  Physical address inside the image.

  @return The pointer.
**/
CONST UINT8 *
TouchImageAt (
  IN UINT32  Address
  )
{
  return (CONST UINT8 *)(UINTN)Address;
}

/**
  Fills mImageLayout from the image header: where the firmware,
  configuration and lockdown data lie, and how many lockdown blocks the
  image's version carries.
**/
VOID
ParseImageHeader (
  VOID
  )
{
  CONST UINT8  *Header;
  UINT32       FirmwareSize;
  UINT8        ImageVersion;

  mImageLayout.Header       = FixedPcdGet32 (PcdTouchImageBase);
  mImageLayout.FirmwareData = mImageLayout.Header + TOUCH_IMAGE_HEADER_SIZE;

  Header       = TouchImageAt (mImageLayout.Header);
  FirmwareSize = ReadUnaligned32 ((CONST UINT32 *)(Header + TOUCH_IMAGE_FW_SIZE_OFFSET));
  mImageLayout.ConfigData = mImageLayout.FirmwareData + FirmwareSize;

  ImageVersion = Header[TOUCH_IMAGE_VERSION_OFFSET];
  if (ImageVersion == 2) {
    mImageLayout.LockdownData       = mImageLayout.Header + 0xD0;
    mImageLayout.LockdownBlockCount = 3;
  } else if ((ImageVersion == 3) || (ImageVersion == 4)) {
    mImageLayout.LockdownData       = mImageLayout.Header + 0xC0;
    mImageLayout.LockdownBlockCount = 4;
  } else if ((ImageVersion == 5) || (ImageVersion == 6)) {
    mImageLayout.LockdownData       = mImageLayout.Header + 0xB0;
    mImageLayout.LockdownBlockCount = 5;
  } else {
    mImageLayout.LockdownData       = mImageLayout.Header + 0xB0;
    mImageLayout.LockdownBlockCount = 0;
  }
}

/**
  Tells whether Length bytes from the physical address Address lie inside
  the image's flash region (PcdTouchImageSize bytes from PcdTouchImageBase).
  An address that wrapped below the base lies outside.

  @param[in] Address  First byte.
  @param[in] Length   Number of bytes.

  @retval TRUE   They do.
  @retval FALSE  Some of them lie outside.
**/
BOOLEAN
TouchImageHolds (
  IN UINT32  Address,
  IN UINT32  Length
  )
{
  UINT32  Base;
  UINT32  Size;
  UINT32  Offset;

  Base = FixedPcdGet32 (PcdTouchImageBase);
  Size = FixedPcdGet32 (PcdTouchImageSize);
  if (Address < Base) {
    return FALSE;
  }

  Offset = Address - Base;
  return (BOOLEAN)((Offset <= Size) && (Length <= Size - Offset));
}

/**
  Tells whether the image holds every block the controller asks for: its
  firmware blocks, its configuration blocks and, when the image's lockdown
  flag is set, the lockdown blocks of the image's version, all of the
  controller's block size.

  The bound is the image's flash region, not its FirmwareSize: the firmware
  blocks are read from the start of the firmware data whatever FirmwareSize
  says (it only places the configuration data), so an image whose header
  disagrees with the controller's geometry is still programmed as the
  sequence reads it. Neither bound limits the number of blocks (blocks of one
  byte fit the region tens of thousands of times); what keeps such a run
  short when the controller stops answering is TOUCH_MAX_SILENT_WAITS.

  @retval TRUE   The image holds them all.
  @retval FALSE  A block would be read from outside the image.
**/
BOOLEAN
TouchImageFitsController (
  VOID
  )
{
  UINT32  BlockSize;

  BlockSize = mFlashLayout.BlockSize;
  if (!TouchImageHolds (mImageLayout.FirmwareData, mFlashLayout.FirmwareBlockCount * BlockSize)) {
    return FALSE;
  }

  if (!TouchImageHolds (mImageLayout.ConfigData, mFlashLayout.ConfigBlockCount * BlockSize)) {
    return FALSE;
  }

  if ((TouchImageAt (mImageLayout.Header)[TOUCH_IMAGE_LOCKDOWN_OFFSET] != 0) &&
      !TouchImageHolds (mImageLayout.LockdownData, mImageLayout.LockdownBlockCount * BlockSize))
  {
    return FALSE;
  }

  return TRUE;
}
