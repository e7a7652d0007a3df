/** @file
  The checks every Simple Network member makes first: a usable This and the
  interface state the member needs.
**/

#include "Tarn.h"

EFI_STATUS
SnpCheckState (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN SNP_STATE_NEED               Need
  )
{
  UINT32  State;

  if ((This == NULL) || (This->Mode == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  State = This->Mode->State;
  switch (Need) {
    case SnpNeedsStopped:
      return (State == EfiSimpleNetworkStopped) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
    case SnpNeedsStarted:
      return (State == EfiSimpleNetworkStarted) ? EFI_SUCCESS : EFI_NOT_STARTED;
    case SnpNeedsInitialized:
      return (State == EfiSimpleNetworkInitialized) ? EFI_SUCCESS : EFI_NOT_STARTED;
    default:
      if (State == EfiSimpleNetworkInitialized) {
        return EFI_SUCCESS;
      }

      return (State == EfiSimpleNetworkStarted) ? EFI_DEVICE_ERROR : EFI_NOT_STARTED;
  }
}
