/** @file
  Test platform's I2C service: six PLATFORM_I2C_PROTOCOL handles whose
  transfers travel over a UART to a host-side bridge process, where device
  models answer them; and the firmware images the updaters read, placed at
  the addresses their image-base PCDs give.

  Test image only; not a deliverable.
**/

#ifndef I2C_BRIDGE_DXE_H_
#define I2C_BRIDGE_DXE_H_

#include <Uefi.h>
#include <Protocol/PlatformI2c.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/DevicePathLib.h>

#include "../I2cBridgeFrame.h"
#include "../I2cBusDevicePath.h"

///
/// The UART that carries the link: a 16550 at I/O port 0x3E8 that no
/// firmware driver claims (the firmware's consoles use 0x3F8 and 0x2F8).
///
#define BRIDGE_UART_BASE  0x3E8

///
/// How long one request waits for its response before it is sent again, and
/// how often it is sent in all. Generous: the emulator counts time by
/// instructions, so while the firmware polls its clock runs far ahead of the
/// host's, and the host may be busy. A retransmission is harmless: the host
/// answers it without running the request again.
///
#define BRIDGE_RESPONSE_TIMEOUT_NS  60000000000ULL
#define BRIDGE_ATTEMPTS             3

#define I2C_BUS_SIGNATURE  SIGNATURE_32 ('I', '2', 'C', 'b')

typedef struct {
  UINT32                   Signature;
  PLATFORM_I2C_PROTOCOL    I2c;
  EFI_HANDLE               Handle;
  I2C_BUS_DEVICE_PATH      DevicePath;
  UINT8                    BusIndex;
} I2C_BUS_INSTANCE;

#define I2C_BUS_FROM_PROTOCOL(a)  CR (a, I2C_BUS_INSTANCE, I2c, I2C_BUS_SIGNATURE)

/**
  Sets up the UART and greets the host-side bridge.

  @retval EFI_SUCCESS  The bridge answered.
  @return              EFI_TIMEOUT or EFI_DEVICE_ERROR when it did not.
**/
EFI_STATUS
BridgeLinkStart (
  VOID
  );

/**
  Sends one request and waits for its response, sending it again when the
  response does not come in time or arrives damaged.

  @param[in]  Type          I2C_BRIDGE_TYPE_*.
  @param[in]  Bus           Bus index.
  @param[in]  Address       Target address.
  @param[in]  Flags         Request flags.
  @param[in]  Payload       Bytes sent after the header.
  @param[in]  PayloadSize   Their number (at most I2C_BRIDGE_MAX_PAYLOAD).
  @param[in]  ReadSize      Bytes asked for (at most I2C_BRIDGE_MAX_PAYLOAD).
  @param[out] ReadBuffer    Receives the bytes read; written only when the
                            outcome is I2C_BRIDGE_STATUS_OK.
  @param[out] Outcome       The host's I2C_BRIDGE_STATUS_* outcome.

  @retval EFI_SUCCESS       A response arrived; Outcome is set.
  @retval EFI_TIMEOUT       No intact response in any attempt.
**/
EFI_STATUS
BridgeLinkRequest (
  IN  UINT8        Type,
  IN  UINT8        Bus,
  IN  UINT8        Address,
  IN  UINT8        Flags,
  IN  CONST UINT8  *Payload,
  IN  UINTN        PayloadSize,
  IN  UINTN        ReadSize,
  OUT UINT8        *ReadBuffer,
  OUT UINT8        *Outcome
  );

/**
  Reserves the memory at the updaters' image bases and fills it with the
  test images found next to this driver's image file.

  @param[in] ImageHandle  This driver's image handle.

  @retval EFI_SUCCESS  Both images are in place.
  @return              The status of the file access or reservation that
                       failed; nothing stays reserved then.
**/
EFI_STATUS
PlaceTestImages (
  IN EFI_HANDLE  ImageHandle
  );

/**
  Installs the six I2C bus handles.

  @retval EFI_SUCCESS  All six are installed.
  @return              The status of the allocation or installation that
                       failed; the handles installed before are removed.
**/
EFI_STATUS
InstallI2cBuses (
  VOID
  );

#endif
