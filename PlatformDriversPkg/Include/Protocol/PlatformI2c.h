/** @file
  Platform I2C protocol: the platform's I2C transaction service, through which
  the firmware updaters reach the touch controller and the embedded controller.

  The interface is a table of function pointers. Only Configure (third slot)
  and Transfer (fifth slot) are used by the drivers of this package; the other
  slots belong to the platform and are never called here.
**/

#ifndef PLATFORM_I2C_PROTOCOL_H_
#define PLATFORM_I2C_PROTOCOL_H_

#define PLATFORM_I2C_PROTOCOL_GUID \
  { 0x5beccc5a, 0x19c9, 0x42eb, { 0x8e, 0x44, 0x9c, 0xb3, 0x97, 0x74, 0x85, 0xe8 } }

typedef struct _PLATFORM_I2C_PROTOCOL PLATFORM_I2C_PROTOCOL;

/**
  A platform operation that the drivers of this package do not call. Its real
  signature is the platform's; the slot is declared only to keep the table
  layout.
**/
typedef
VOID
(EFIAPI *PLATFORM_I2C_UNUSED_FUNCTION)(
  VOID
  );

/**
  Selects a platform-defined configuration of the I2C service.

  @param[in] This   The protocol instance.
  @param[in] Value  Platform-defined selector (the EC updater passes 1).

  @return A status that callers do not examine.
**/
typedef
EFI_STATUS
(EFIAPI *PLATFORM_I2C_CONFIGURE)(
  IN PLATFORM_I2C_PROTOCOL  *This,
  IN UINTN                  Value
  );

/**
  Runs one I2C exchange with a device: a write, or a write followed by a read
  from the same device.

  @param[in]      This          The protocol instance.
  @param[in]      SlaveAddress  7-bit device address.
  @param[in, out] WriteLength   Number of bytes to send from WriteBuffer.
  @param[in]      WriteBuffer   Bytes to send.
  @param[in, out] ReadLength    Number of bytes to read; 0 for a write-only
                                exchange.
  @param[out]     ReadBuffer    Receives the bytes read, in device order; NULL
                                for a write-only exchange.
  @param[in]      ReadFlag      1 for write-then-read, 0 for write-only.

  @retval EFI_SUCCESS  The exchange completed.
  @return              An error status when the exchange failed.
**/
typedef
EFI_STATUS
(EFIAPI *PLATFORM_I2C_TRANSFER)(
  IN     PLATFORM_I2C_PROTOCOL  *This,
  IN     UINTN                  SlaveAddress,
  IN OUT UINTN                  *WriteLength,
  IN     VOID                   *WriteBuffer,
  IN OUT UINTN                  *ReadLength,
  OUT    VOID                   *ReadBuffer,
  IN     UINTN                  ReadFlag
  );

struct _PLATFORM_I2C_PROTOCOL {
  PLATFORM_I2C_UNUSED_FUNCTION    Reserved1;
  PLATFORM_I2C_UNUSED_FUNCTION    Reserved2;
  PLATFORM_I2C_CONFIGURE          Configure;
  PLATFORM_I2C_UNUSED_FUNCTION    Reserved4;
  PLATFORM_I2C_TRANSFER           Transfer;
};

extern EFI_GUID  gPlatformI2cProtocolGuid;

#endif
