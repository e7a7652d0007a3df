/** @file
  The six PLATFORM_I2C_PROTOCOL handles of the test platform. Each carries its
  bus index in its device path; Transfer and Configure travel to the host-side
  bridge, which runs the transaction on that bus's device models.
**/

#include "I2cBridgeDxe.h"

STATIC I2C_BUS_INSTANCE  *mBuses[I2C_BRIDGE_BUS_COUNT];

/**
  A reserved slot of the protocol: the test platform implements none.
**/
STATIC
VOID
EFIAPI
I2cBusReserved (
  VOID
  )
{
}

/**
  Passes the configuration value to the host-side bridge, which records it.

  @param[in] This   The protocol instance.
  @param[in] Value  Platform-defined selector.

  @retval EFI_SUCCESS            The bridge recorded it.
  @retval EFI_INVALID_PARAMETER  This is not one of our instances.
  @return                        EFI_TIMEOUT when the bridge does not answer.
**/
STATIC
EFI_STATUS
EFIAPI
I2cBusConfigure (
  IN PLATFORM_I2C_PROTOCOL  *This,
  IN UINTN                  Value
  )
{
  I2C_BUS_INSTANCE  *Bus;
  UINT8             Payload[4];
  UINT8             Outcome;
  EFI_STATUS        Status;

  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Bus        = I2C_BUS_FROM_PROTOCOL (This);
  Payload[0] = (UINT8)Value;
  Payload[1] = (UINT8)(Value >> 8);
  Payload[2] = (UINT8)(Value >> 16);
  Payload[3] = (UINT8)(Value >> 24);
  Status     = BridgeLinkRequest (I2C_BRIDGE_TYPE_CONFIGURE, Bus->BusIndex, 0, 0, Payload, sizeof (Payload), 0, NULL, &Outcome);
  if (!EFI_ERROR (Status) && (Outcome != I2C_BRIDGE_STATUS_OK)) {
    Status = EFI_DEVICE_ERROR;
  }

  return Status;
}

/**
  Runs one I2C exchange on this bus: a write, or a write followed by a read
  from the same device (repeated start). The bytes read reach ReadBuffer only
  when the whole exchange succeeded; the counts are not written back.

  @retval EFI_SUCCESS            The exchange completed.
  @retval EFI_INVALID_PARAMETER  A NULL count or buffer where one is needed,
                                 ReadFlag other than 0 or 1, a read of no
                                 bytes, an address above 0x7F.
  @retval EFI_BAD_BUFFER_SIZE    More than the link carries in one frame.
  @retval EFI_NO_RESPONSE        The address was not acknowledged.
  @retval EFI_DEVICE_ERROR       A written byte or the address of the read
                                 phase was not acknowledged, or the bridge
                                 refused the request.
  @retval EFI_TIMEOUT            The bridge did not answer.
**/
STATIC
EFI_STATUS
EFIAPI
I2cBusTransfer (
  IN     PLATFORM_I2C_PROTOCOL  *This,
  IN     UINTN                  SlaveAddress,
  IN OUT UINTN                  *WriteLength,
  IN     VOID                   *WriteBuffer,
  IN OUT UINTN                  *ReadLength,
  OUT    VOID                   *ReadBuffer,
  IN     UINTN                  ReadFlag
  )
{
  I2C_BUS_INSTANCE  *Bus;
  UINTN             ReadSize;
  UINT8             Outcome;
  EFI_STATUS        Status;

  if ((This == NULL) || (WriteLength == NULL) || (SlaveAddress > 0x7F) || (ReadFlag > 1) ||
      ((*WriteLength > 0) && (WriteBuffer == NULL)) ||
      ((ReadFlag == 1) && ((ReadLength == NULL) || (ReadBuffer == NULL) || (*ReadLength == 0))))
  {
    return EFI_INVALID_PARAMETER;
  }

  Bus      = I2C_BUS_FROM_PROTOCOL (This);
  ReadSize = (ReadFlag == 1) ? *ReadLength : 0;
  Status   = BridgeLinkRequest (
               I2C_BRIDGE_TYPE_TRANSFER,
               Bus->BusIndex,
               (UINT8)SlaveAddress,
               (ReadFlag == 1) ? I2C_BRIDGE_FLAG_READ : 0,
               WriteBuffer,
               *WriteLength,
               ReadSize,
               ReadBuffer,
               &Outcome
               );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  switch (Outcome) {
    case I2C_BRIDGE_STATUS_OK:
      return EFI_SUCCESS;
    case I2C_BRIDGE_STATUS_ADDRESS_NAK:
      return EFI_NO_RESPONSE;
    default:
      return EFI_DEVICE_ERROR;
  }
}

/**
  Removes the handles installed so far and frees their instances.
**/
STATIC
VOID
RemoveI2cBuses (
  VOID
  )
{
  UINTN  Index;

  for (Index = 0; Index < I2C_BRIDGE_BUS_COUNT; Index++) {
    if (mBuses[Index] == NULL) {
      continue;
    }

    if (mBuses[Index]->Handle != NULL) {
      gBS->UninstallMultipleProtocolInterfaces (
             mBuses[Index]->Handle,
             &gPlatformI2cProtocolGuid,
             &mBuses[Index]->I2c,
             &gEfiDevicePathProtocolGuid,
             &mBuses[Index]->DevicePath,
             NULL
             );
    }

    FreePool (mBuses[Index]);
    mBuses[Index] = NULL;
  }
}

/**
  Installs the six I2C bus handles, bus 0 first. See I2cBridgeDxe.h.
**/
EFI_STATUS
InstallI2cBuses (
  VOID
  )
{
  STATIC CONST EFI_GUID  DevicePathGuid = I2C_BUS_DEVICE_PATH_GUID;
  I2C_BUS_INSTANCE       *Bus;
  UINTN                  Index;
  EFI_STATUS             Status;

  for (Index = 0; Index < I2C_BRIDGE_BUS_COUNT; Index++) {
    Bus = AllocateZeroPool (sizeof (*Bus));
    if (Bus == NULL) {
      RemoveI2cBuses ();
      return EFI_OUT_OF_RESOURCES;
    }

    mBuses[Index]     = Bus;
    Bus->Signature    = I2C_BUS_SIGNATURE;
    Bus->BusIndex     = (UINT8)Index;
    Bus->I2c.Reserved1 = I2cBusReserved;
    Bus->I2c.Reserved2 = I2cBusReserved;
    Bus->I2c.Configure = I2cBusConfigure;
    Bus->I2c.Reserved4 = I2cBusReserved;
    Bus->I2c.Transfer  = I2cBusTransfer;

    Bus->DevicePath.Bus.Vendor.Header.Type    = HARDWARE_DEVICE_PATH;
    Bus->DevicePath.Bus.Vendor.Header.SubType = HW_VENDOR_DP;
    SetDevicePathNodeLength (&Bus->DevicePath.Bus.Vendor.Header, sizeof (Bus->DevicePath.Bus));
    CopyGuid (&Bus->DevicePath.Bus.Vendor.Guid, &DevicePathGuid);
    Bus->DevicePath.Bus.BusIndex = (UINT32)Index;
    SetDevicePathEndNode (&Bus->DevicePath.End);

    Status = gBS->InstallMultipleProtocolInterfaces (
                    &Bus->Handle,
                    &gPlatformI2cProtocolGuid,
                    &Bus->I2c,
                    &gEfiDevicePathProtocolGuid,
                    &Bus->DevicePath,
                    NULL
                    );
    if (EFI_ERROR (Status)) {
      Bus->Handle = NULL;
      RemoveI2cBuses ();
      return Status;
    }
  }

  return EFI_SUCCESS;
}
