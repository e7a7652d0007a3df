/** @file
  The link to the host-side bridge: a polled 16550 UART, request and response
  frames with a CRC, a bounded wait per attempt and retransmission with the
  same sequence number.
**/

#include "I2cBridgeDxe.h"

#define UART_DATA            0
#define UART_INTERRUPT       1
#define UART_FIFO_CONTROL    2
#define UART_LINE_CONTROL    3
#define UART_MODEM_CONTROL   4
#define UART_LINE_STATUS     5
#define UART_DIVISOR_LOW     0
#define UART_DIVISOR_HIGH    1
#define LCR_DIVISOR_LATCH    0x80
#define LCR_8N1              0x03
//
// FIFOs on and cleared, receive trigger level 14 bytes: the emulator then
// hands over up to 14 bytes at a time instead of one.
//
#define FCR_ENABLE_AND_CLEAR 0xC7
#define MCR_DTR_RTS          0x03
#define LSR_DATA_READY       0x01
#define LSR_THR_EMPTY        0x20

STATIC UINT8  mSeq;
STATIC UINT8  mResponse[I2C_BRIDGE_RESPONSE_HEADER_SIZE + I2C_BRIDGE_MAX_PAYLOAD + I2C_BRIDGE_CRC_SIZE];

/**
  Adds bytes to a CRC-16/CCITT-FALSE.

  @param[in] Crc   The CRC so far.
  @param[in] Data  Bytes to add.
  @param[in] Size  Their number.

  @return The new CRC.
**/
STATIC
UINT16
CrcAdd (
  IN UINT16       Crc,
  IN CONST UINT8  *Data,
  IN UINTN        Size
  )
{
  UINTN  Index;
  UINTN  Bit;

  for (Index = 0; Index < Size; Index++) {
    Crc ^= (UINT16)(Data[Index] << 8);
    for (Bit = 0; Bit < 8; Bit++) {
      Crc = (UINT16)((Crc & 0x8000) != 0 ? (Crc << 1) ^ I2C_BRIDGE_CRC_POLY : Crc << 1);
    }
  }

  return Crc;
}

/**
  Sends one byte, waiting until the transmitter has room.

  @param[in] Byte  The byte.
**/
STATIC
VOID
UartSend (
  IN UINT8  Byte
  )
{
  while ((IoRead8 (BRIDGE_UART_BASE + UART_LINE_STATUS) & LSR_THR_EMPTY) == 0) {
    CpuPause ();
  }

  IoWrite8 (BRIDGE_UART_BASE + UART_DATA, Byte);
}

/**
  Sends bytes.

  @param[in] Data  The bytes.
  @param[in] Size  Their number.
**/
STATIC
VOID
UartSendBytes (
  IN CONST UINT8  *Data,
  IN UINTN        Size
  )
{
  UINTN  Index;

  for (Index = 0; Index < Size; Index++) {
    UartSend (Data[Index]);
  }
}

/**
  Receives one byte unless the deadline passes first.

  @param[in]  Deadline  Performance-counter time in nanoseconds.
  @param[out] Byte      The byte received.

  @retval TRUE   A byte arrived.
  @retval FALSE  The deadline passed.
**/
STATIC
BOOLEAN
UartReceive (
  IN  UINT64  Deadline,
  OUT UINT8   *Byte
  )
{
  while ((IoRead8 (BRIDGE_UART_BASE + UART_LINE_STATUS) & LSR_DATA_READY) == 0) {
    if (GetTimeInNanoSecond (GetPerformanceCounter ()) > Deadline) {
      return FALSE;
    }
  }

  *Byte = IoRead8 (BRIDGE_UART_BASE + UART_DATA);
  return TRUE;
}

/**
  Drops whatever is waiting in the receiver (the rest of a damaged or late
  response), before a request is sent again.
**/
STATIC
VOID
UartDrain (
  VOID
  )
{
  UINTN  Count;

  for (Count = 0; Count < sizeof (mResponse); Count++) {
    if ((IoRead8 (BRIDGE_UART_BASE + UART_LINE_STATUS) & LSR_DATA_READY) == 0) {
      break;
    }

    IoRead8 (BRIDGE_UART_BASE + UART_DATA);
  }
}

/**
  Sends one request frame. Every attempt of one request sends the same bytes
  (the same time stamp too), so the host recognises a retransmission.
**/
STATIC
VOID
SendRequest (
  IN UINT8        Type,
  IN UINT8        Seq,
  IN UINT8        Bus,
  IN UINT8        Address,
  IN UINT8        Flags,
  IN CONST UINT8  *Payload,
  IN UINTN        PayloadSize,
  IN UINTN        ReadSize,
  IN UINT64       Time
  )
{
  UINT8   Header[I2C_BRIDGE_HEADER_SIZE];
  UINTN   Index;
  UINT16  Crc;

  Header[0] = I2C_BRIDGE_REQUEST_SYNC;
  Header[1] = Type;
  Header[2] = Seq;
  Header[3] = Bus;
  Header[4] = Address;
  Header[5] = Flags;
  Header[6] = (UINT8)PayloadSize;
  Header[7] = (UINT8)(PayloadSize >> 8);
  Header[8] = (UINT8)ReadSize;
  Header[9] = (UINT8)(ReadSize >> 8);
  for (Index = 0; Index < sizeof (Time); Index++) {
    Header[I2C_BRIDGE_TIME_OFFSET + Index] = (UINT8)RShiftU64 (Time, 8 * Index);
  }

  Crc       = CrcAdd (I2C_BRIDGE_CRC_INIT, Header + 1, I2C_BRIDGE_HEADER_SIZE - 1);
  Crc       = CrcAdd (Crc, Payload, PayloadSize);
  UartSendBytes (Header, sizeof (Header));
  UartSendBytes (Payload, PayloadSize);
  UartSend ((UINT8)Crc);
  UartSend ((UINT8)(Crc >> 8));
}

/**
  Waits for the response to the request Type/Seq and checks it.

  @param[in]  Type      Request type.
  @param[in]  Seq       Request sequence number.
  @param[in]  ReadSize  Bytes asked for.
  @param[out] DataSize  Payload bytes in mResponse after the header.

  @retval TRUE   An intact response to this request is in mResponse.
  @retval FALSE  None arrived in time.
**/
STATIC
BOOLEAN
ReceiveResponse (
  IN  UINT8  Type,
  IN  UINT8  Seq,
  IN  UINTN  ReadSize,
  OUT UINTN  *DataSize
  )
{
  UINT64  Deadline;
  UINTN   Index;
  UINTN   Size;
  UINT16  Crc;

  Deadline = GetTimeInNanoSecond (GetPerformanceCounter ()) + BRIDGE_RESPONSE_TIMEOUT_NS;
  for ( ; ; ) {
    //
    // Hunt for the sync byte, then read the header.
    //
    do {
      if (!UartReceive (Deadline, &mResponse[0])) {
        return FALSE;
      }
    } while (mResponse[0] != I2C_BRIDGE_RESPONSE_SYNC);

    for (Index = 1; Index < I2C_BRIDGE_RESPONSE_HEADER_SIZE; Index++) {
      if (!UartReceive (Deadline, &mResponse[Index])) {
        return FALSE;
      }
    }

    Size = mResponse[I2C_BRIDGE_RESPONSE_LENGTH_OFFSET] | ((UINTN)mResponse[I2C_BRIDGE_RESPONSE_LENGTH_OFFSET + 1] << 8);
    if (Size > ReadSize) {
      continue;
    }

    for (Index = 0; Index < Size + I2C_BRIDGE_CRC_SIZE; Index++) {
      if (!UartReceive (Deadline, &mResponse[I2C_BRIDGE_RESPONSE_HEADER_SIZE + Index])) {
        return FALSE;
      }
    }

    Crc = CrcAdd (I2C_BRIDGE_CRC_INIT, mResponse + 1, I2C_BRIDGE_RESPONSE_HEADER_SIZE - 1 + Size);
    if ((mResponse[I2C_BRIDGE_RESPONSE_HEADER_SIZE + Size] != (UINT8)Crc) ||
        (mResponse[I2C_BRIDGE_RESPONSE_HEADER_SIZE + Size + 1] != (UINT8)(Crc >> 8)))
    {
      return FALSE;
    }

    //
    // An intact answer to an earlier attempt of another request is dropped.
    //
    if ((mResponse[1] == Type) && (mResponse[2] == Seq)) {
      *DataSize = Size;
      return TRUE;
    }
  }
}

/**
  Sends one request and waits for its response, sending it again when the
  response does not come in time or arrives damaged. See I2cBridgeDxe.h.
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
  )
{
  UINTN   Attempt;
  UINTN   DataSize;
  UINT64  Time;

  if ((PayloadSize > I2C_BRIDGE_MAX_PAYLOAD) || (ReadSize > I2C_BRIDGE_MAX_PAYLOAD)) {
    return EFI_BAD_BUFFER_SIZE;
  }

  mSeq++;
  Time = GetTimeInNanoSecond (GetPerformanceCounter ());
  for (Attempt = 0; Attempt < BRIDGE_ATTEMPTS; Attempt++) {
    UartDrain ();
    SendRequest (Type, mSeq, Bus, Address, Flags, Payload, PayloadSize, ReadSize, Time);
    if (!ReceiveResponse (Type, mSeq, ReadSize, &DataSize)) {
      continue;
    }

    if (mResponse[I2C_BRIDGE_RESPONSE_OUTCOME_OFFSET] == I2C_BRIDGE_STATUS_BAD_FRAME) {
      //
      // The host saw a damaged request: send it again.
      //
      continue;
    }

    *Outcome = mResponse[I2C_BRIDGE_RESPONSE_OUTCOME_OFFSET];
    if ((*Outcome == I2C_BRIDGE_STATUS_OK) && (DataSize == ReadSize) && (ReadSize > 0)) {
      CopyMem (ReadBuffer, mResponse + I2C_BRIDGE_RESPONSE_HEADER_SIZE, ReadSize);
    } else if ((*Outcome == I2C_BRIDGE_STATUS_OK) && (DataSize != ReadSize)) {
      *Outcome = I2C_BRIDGE_STATUS_BAD_REQUEST;
    }

    return EFI_SUCCESS;
  }

  return EFI_TIMEOUT;
}

/**
  Sets up the UART (8 data bits, no parity, FIFOs on, no interrupts) and
  greets the host-side bridge. See I2cBridgeDxe.h.
**/
EFI_STATUS
BridgeLinkStart (
  VOID
  )
{
  EFI_STATUS  Status;
  UINT8       Outcome;

  IoWrite8 (BRIDGE_UART_BASE + UART_INTERRUPT, 0);
  IoWrite8 (BRIDGE_UART_BASE + UART_LINE_CONTROL, LCR_DIVISOR_LATCH);
  IoWrite8 (BRIDGE_UART_BASE + UART_DIVISOR_LOW, 1);
  IoWrite8 (BRIDGE_UART_BASE + UART_DIVISOR_HIGH, 0);
  IoWrite8 (BRIDGE_UART_BASE + UART_LINE_CONTROL, LCR_8N1);
  IoWrite8 (BRIDGE_UART_BASE + UART_FIFO_CONTROL, FCR_ENABLE_AND_CLEAR);
  IoWrite8 (BRIDGE_UART_BASE + UART_MODEM_CONTROL, MCR_DTR_RTS);

  Status = BridgeLinkRequest (I2C_BRIDGE_TYPE_HELLO, 0, 0, 0, NULL, 0, 0, NULL, &Outcome);
  if (!EFI_ERROR (Status) && (Outcome != I2C_BRIDGE_STATUS_OK)) {
    Status = EFI_DEVICE_ERROR;
  }

  return Status;
}
