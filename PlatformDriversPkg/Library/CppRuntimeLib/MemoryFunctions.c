/** @file
  memcpy, memmove, memset and memcmp over BaseMemoryLib.

  GCC may emit calls to these four functions for structure assignment,
  structure initialisation and large local arrays, whatever -fno-builtin
  says; an EDK2 image has no C library to provide them.
**/

#include <Base.h>
#include <Library/BaseMemoryLib.h>

/**
  Copies Count bytes from Source to Destination; the buffers must not overlap.

  @return Destination.
**/
void *
memcpy (
  void        *Destination,
  const void  *Source,
  __SIZE_TYPE__  Count
  )
{
  return CopyMem (Destination, Source, (UINTN)Count);
}

/**
  Copies Count bytes from Source to Destination; the buffers may overlap.

  @return Destination.
**/
void *
memmove (
  void        *Destination,
  const void  *Source,
  __SIZE_TYPE__  Count
  )
{
  return CopyMem (Destination, Source, (UINTN)Count);
}

/**
  Fills Count bytes at Buffer with the low byte of Value.

  @return Buffer.
**/
void *
memset (
  void           *Buffer,
  int            Value,
  __SIZE_TYPE__  Count
  )
{
  return SetMem (Buffer, (UINTN)Count, (UINT8)Value);
}

/**
  Compares Count bytes of two buffers.

  @return 0 when they are equal, else the difference of the first differing
          bytes (as unsigned values).
**/
int
memcmp (
  const void     *Buffer1,
  const void     *Buffer2,
  __SIZE_TYPE__  Count
  )
{
  return (int)CompareMem (Buffer1, Buffer2, (UINTN)Count);
}
