/** @file
  Symbols that g++ may reference from restrained C++ code: __cxa_pure_virtual
  (from the vtable of a class with a pure virtual function) and operator
  delete (from the deleting destructor of a class with a virtual destructor).

  There is no operator new: driver code allocates with AllocatePool.
**/

extern "C" {
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
}

/**
  Reached only through a call of a pure virtual function, which is a
  programming error: stops here.
**/
extern "C" void
__cxa_pure_virtual (
  void
  )
{
  CpuDeadLoop ();
}

/**
  Releases pool memory; NULL is accepted and ignored.
**/
void
operator delete (
  void  *Buffer
  ) noexcept
{
  if (Buffer != NULL) {
    FreePool (Buffer);
  }
}

/**
  Sized form of operator delete; the size is not needed.
**/
void
operator delete (
  void           *Buffer,
  __SIZE_TYPE__  Size
  ) noexcept
{
  (void)Size;
  if (Buffer != NULL) {
    FreePool (Buffer);
  }
}
