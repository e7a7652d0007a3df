/** @file
  The firmware images the updaters read in place. On the real platform they
  lie in the memory-mapped system flash; the test platform's build moves the
  updaters' image bases to RAM, and this file reserves that RAM and fills it
  with the test images that lie next to the driver's own image file.
**/

#include "I2cBridgeDxe.h"

#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>

///
/// The EC image region: 64 KiB from the EC image base.
///
#define EC_IMAGE_REGION_SIZE  0x10000

///
/// Value of erased flash, which fills a region beyond its image file.
///
#define ERASED_FLASH_BYTE  0xFF

typedef struct {
  CONST CHAR16    *FileName;
  UINT32          Base;
  UINT32          Size;
} TEST_IMAGE_REGION;

/**
  Reads a whole file of the root directory into a region, after filling the
  region with erased-flash bytes.

  @param[in] Root    The root directory.
  @param[in] Region  The file and the region.

  @retval EFI_SUCCESS          The file is in the region.
  @retval EFI_BAD_BUFFER_SIZE  The file is larger than the region.
  @return                      The status of the file access that failed.
**/
STATIC
EFI_STATUS
ReadImageFile (
  IN EFI_FILE_PROTOCOL        *Root,
  IN CONST TEST_IMAGE_REGION  *Region
  )
{
  EFI_FILE_PROTOCOL  *File;
  UINTN              Size;
  UINT8              Extra;
  EFI_STATUS         Status;

  Status = Root->Open (Root, &File, (CHAR16 *)Region->FileName, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  SetMem ((VOID *)(UINTN)Region->Base, Region->Size, ERASED_FLASH_BYTE);
  Size   = Region->Size;
  Status = File->Read (File, &Size, (VOID *)(UINTN)Region->Base);
  if (!EFI_ERROR (Status)) {
    //
    // Anything left in the file does not fit the region.
    //
    Size   = sizeof (Extra);
    Status = File->Read (File, &Size, &Extra);
    if (!EFI_ERROR (Status) && (Size != 0)) {
      Status = EFI_BAD_BUFFER_SIZE;
    }
  }

  File->Close (File);
  return Status;
}

/**
  Reserves the memory at the updaters' image bases and fills it with the
  test images. See I2cBridgeDxe.h.
**/
EFI_STATUS
PlaceTestImages (
  IN EFI_HANDLE  ImageHandle
  )
{
  CONST TEST_IMAGE_REGION          Regions[] = {
    { L"TouchImage.bin", FixedPcdGet32 (PcdTouchImageBase), FixedPcdGet32 (PcdTouchImageSize) },
    { L"EcImage.bin",    FixedPcdGet32 (PcdEcImageBase),    EC_IMAGE_REGION_SIZE              }
  };
  EFI_LOADED_IMAGE_PROTOCOL        *LoadedImage;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Root;
  EFI_PHYSICAL_ADDRESS             Base[ARRAY_SIZE (Regions)];
  UINTN                            Index;
  EFI_STATUS                       Status;

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->HandleProtocol (LoadedImage->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = FileSystem->OpenVolume (FileSystem, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (Index = 0; Index < ARRAY_SIZE (Regions); Index++) {
    Base[Index] = Regions[Index].Base;
    Status      = gBS->AllocatePages (
                         AllocateAddress,
                         EfiReservedMemoryType,
                         EFI_SIZE_TO_PAGES (Regions[Index].Size),
                         &Base[Index]
                         );
    if (!EFI_ERROR (Status)) {
      Status = ReadImageFile (Root, &Regions[Index]);
      if (EFI_ERROR (Status)) {
        gBS->FreePages (Base[Index], EFI_SIZE_TO_PAGES (Regions[Index].Size));
      }
    }

    if (EFI_ERROR (Status)) {
      while (Index > 0) {
        Index--;
        gBS->FreePages (Base[Index], EFI_SIZE_TO_PAGES (Regions[Index].Size));
      }

      break;
    }
  }

  Root->Close (Root);
  return Status;
}
