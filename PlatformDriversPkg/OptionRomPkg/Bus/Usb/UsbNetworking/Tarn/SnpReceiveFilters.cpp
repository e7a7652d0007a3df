/** @file
  Simple Network ReceiveFilters and MCastIpToMac: the filter setting, the
  multicast list and the mapping of IPv4 group addresses to MAC addresses.
**/

#include "Tarn.h"

/**
  Takes a new multicast list into the mode after checking it: at most
  MaxMCastFilterCount group addresses.

  @param[in,out] Mode            The mode.
  @param[in]     MCastFilterCnt  Entries in the list (not 0).
  @param[in]     MCastFilter     The list.

  @retval EFI_SUCCESS            The mode holds the list.
  @retval EFI_INVALID_PARAMETER  Too many entries, no list, or an entry that
                                 is not a group address; nothing stored.
**/
STATIC
EFI_STATUS
StoreMulticastList (
  IN OUT EFI_SIMPLE_NETWORK_MODE  *Mode,
  IN     UINTN                    MCastFilterCnt,
  IN     EFI_MAC_ADDRESS          *MCastFilter
  )
{
  UINTN  Index;

  if ((MCastFilterCnt > Mode->MaxMCastFilterCount) || (MCastFilter == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  for (Index = 0; Index < MCastFilterCnt; Index++) {
    if ((MCastFilter[Index].Addr[0] & 0x01) == 0) {
      return EFI_INVALID_PARAMETER;
    }
  }

  Mode->MCastFilterCount = (UINT32)MCastFilterCnt;
  CopyMem (Mode->MCastFilter, MCastFilter, MCastFilterCnt * sizeof (EFI_MAC_ADDRESS));
  return EFI_SUCCESS;
}

/**
  Applies a filter change to the mode and, when something changes, to the
  adapter. Runs inside SnpReceiveFilters after its state test.

  @return The member's status (see SnpReceiveFilters).
**/
STATIC
EFI_STATUS
ChangeReceiveFilters (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINT32                       Enable,
  IN UINT32                       Disable,
  IN BOOLEAN                      ResetMCastFilter,
  IN UINTN                        MCastFilterCnt,
  IN EFI_MAC_ADDRESS              *MCastFilter
  )
{
  EFI_SIMPLE_NETWORK_MODE  *Mode;
  UINTN                    ListLength;
  EFI_STATUS               Status;

  Mode = This->Mode;
  if (((Enable | Disable) & ~Mode->ReceiveFilterMask) != 0) {
    return EFI_INVALID_PARAMETER;
  }

  ListLength = 0;
  if (ResetMCastFilter) {
    Mode->MCastFilterCount = 0;
    Disable               |= Mode->ReceiveFilterMask & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
    if (((Mode->ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0) &&
        (Enable == 0) && (Disable == EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST))
    {
      return EFI_SUCCESS;
    }
  } else if (MCastFilterCnt != 0) {
    Status = StoreMulticastList (Mode, MCastFilterCnt, MCastFilter);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    ListLength = MCastFilterCnt;
  } else if ((Enable == 0) && (Disable == 0)) {
    return EFI_SUCCESS;
  }

  //
  // Multicast reception needs the list in the same call; a list stored by
  // an earlier call does not count.
  //
  if (((Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0) && (ListLength == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // The mode keeps the new setting even when the adapter does not take it:
  // the registers that failed are not cached, so the next update or Reset
  // programs them again.
  //
  Mode->ReceiveFilterSetting = (Mode->ReceiveFilterSetting | Enable) & ~Disable;
  return UpdateRxFilter (This);
}

/**
  Enables and disables receive filters and sets or clears the multicast
  list, then reprograms the adapter.

  @param[in] This              The instance.
  @param[in] Enable            Filter bits to enable.
  @param[in] Disable           Filter bits to disable (wins over Enable).
  @param[in] ResetMCastFilter  TRUE to empty the multicast list and turn
                               multicast reception off.
  @param[in] MCastFilterCnt    Entries of a new multicast list.
  @param[in] MCastFilter       The new multicast list.

  @retval EFI_SUCCESS            Done.
  @retval EFI_INVALID_PARAMETER  This or Mode NULL, a bit outside the mask,
                                 a bad list, or multicast enabled without a
                                 list in this call.
  @retval EFI_NOT_STARTED        The interface is Stopped.
  @retval EFI_DEVICE_ERROR       The interface is Started, not Initialized.
  @return The adapter update's failure; the mode keeps the new setting.
**/
EFI_STATUS
EFIAPI
SnpReceiveFilters (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN UINT32                       Enable,
  IN UINT32                       Disable,
  IN BOOLEAN                      ResetMCastFilter,
  IN UINTN                        MCastFilterCnt OPTIONAL,
  IN EFI_MAC_ADDRESS              *MCastFilter OPTIONAL
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsRunning);
  if (!EFI_ERROR (Status)) {
    Status = ChangeReceiveFilters (This, Enable, Disable, ResetMCastFilter, MCastFilterCnt, MCastFilter);
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}

/**
  Maps an IPv4 multicast address to its Ethernet group address
  01-00-5E plus the low 23 bits of the IP address.

  @param[in]  This  The instance.
  @param[in]  IPv6  TRUE for an IPv6 address (not supported).
  @param[in]  IP    The address.
  @param[out] MAC   Receives the MAC address (its first 6 bytes).

  @retval EFI_SUCCESS            Mapped.
  @retval EFI_INVALID_PARAMETER  This, Mode, IP or MAC NULL, or IP not in
                                 224.0.0.0/4.
  @retval EFI_UNSUPPORTED        IPv6.
  @retval EFI_NOT_STARTED        The interface is Stopped.
  @retval EFI_DEVICE_ERROR       The interface is Started, not Initialized.
**/
EFI_STATUS
EFIAPI
SnpMCastIpToMac (
  IN EFI_SIMPLE_NETWORK_PROTOCOL  *This,
  IN BOOLEAN                      IPv6,
  IN EFI_IP_ADDRESS               *IP,
  OUT EFI_MAC_ADDRESS             *MAC
  )
{
  EFI_TPL     OldTpl;
  EFI_STATUS  Status;

  OldTpl = gBS->RaiseTPL (TPL_CALLBACK);
  Status = SnpCheckState (This, SnpNeedsRunning);
  if (!EFI_ERROR (Status)) {
    if ((IP == NULL) || (MAC == NULL)) {
      Status = EFI_INVALID_PARAMETER;
    } else if (IPv6) {
      Status = EFI_UNSUPPORTED;
    } else if ((IP->v4.Addr[0] & 0xF0) != 0xE0) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      MAC->Addr[0] = 0x01;
      MAC->Addr[1] = 0x00;
      MAC->Addr[2] = 0x5E;
      MAC->Addr[3] = (UINT8)(IP->v4.Addr[1] & 0x7F);
      MAC->Addr[4] = IP->v4.Addr[2];
      MAC->Addr[5] = IP->v4.Addr[3];
    }
  }

  gBS->RestoreTPL (OldTpl);
  return Status;
}
