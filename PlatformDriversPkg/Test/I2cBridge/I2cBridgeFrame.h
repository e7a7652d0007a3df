/** @file
  Frames between the test platform's I2C bridge driver (in the firmware) and
  the host-side bridge process that serves the transfers with device models.

  Shared by both sides: only macros, no types, so that the firmware build and
  the host build can both include it.

  The link is a byte stream (a UART whose other end is a socket); multi-byte
  fields are little-endian and Crc is the CRC-16/CCITT-FALSE of every byte
  after the sync byte up to the end of the payload.

  Request (firmware to host):

    Sync | Type | Seq | Bus | Address | Flags | LenA (2) | LenB (2) | Time (8) |
    Payload (LenA) | Crc (2)

    Sync     I2C_BRIDGE_REQUEST_SYNC.
    Type     I2C_BRIDGE_TYPE_TRANSFER, _CONFIGURE or _HELLO.
    Seq      Sequence number; a retransmission repeats the whole request, and
             the host then answers with its previous response without
             running the request again.
    Bus      Index of the I2C bus (0 to I2C_BRIDGE_BUS_COUNT - 1).
    Address  7-bit target address (transfers).
    Flags    I2C_BRIDGE_FLAG_READ for a write-then-read transfer.
    LenA     Number of payload bytes: the bytes to write (transfers), the
             4-byte value (configure), none (hello).
    LenB     Number of bytes to read (transfers with the read flag).
    Time     The firmware's time when it sent the request, in nanoseconds of
             its performance counter: the time the device models see, so a
             device's latencies pass in the machine's own time.

  Response (host to firmware), short so that a reply to a status read fits
  the UART's receive trigger level (14 bytes) and arrives in one go:

    Sync | Type | Seq | Outcome | LenA (2) | LenB (2) | Payload (LenA) | Crc (2)

    Sync     I2C_BRIDGE_RESPONSE_SYNC.
    Type     As in the request.
    Seq      As in the request.
    Outcome  I2C_BRIDGE_STATUS_*.
    LenA     Number of payload bytes: the bytes read, only when the outcome is
             I2C_BRIDGE_STATUS_OK (otherwise 0).
    LenB     Number of written bytes the target acknowledged.
**/

#ifndef I2C_BRIDGE_FRAME_H_
#define I2C_BRIDGE_FRAME_H_

#define I2C_BRIDGE_REQUEST_SYNC   0xB5
#define I2C_BRIDGE_RESPONSE_SYNC  0x5B

#define I2C_BRIDGE_TYPE_TRANSFER   0x01
#define I2C_BRIDGE_TYPE_CONFIGURE  0x02
#define I2C_BRIDGE_TYPE_HELLO      0x03

#define I2C_BRIDGE_FLAG_READ  0x01

///
/// Outcomes of a request.
///
#define I2C_BRIDGE_STATUS_OK                  0x00
#define I2C_BRIDGE_STATUS_ADDRESS_NAK         0x01
#define I2C_BRIDGE_STATUS_DATA_NAK            0x02
#define I2C_BRIDGE_STATUS_REPEATED_START_NAK  0x03
#define I2C_BRIDGE_STATUS_BAD_FRAME           0x10
#define I2C_BRIDGE_STATUS_BAD_REQUEST         0x11

///
/// Request header: sync, type, seq, bus, address, flags, two 16-bit lengths,
/// 64-bit time.
///
#define I2C_BRIDGE_HEADER_SIZE  18
#define I2C_BRIDGE_TIME_OFFSET  10

///
/// Response header: sync, type, seq, outcome, two 16-bit lengths.
///
#define I2C_BRIDGE_RESPONSE_HEADER_SIZE     8
#define I2C_BRIDGE_RESPONSE_OUTCOME_OFFSET  3
#define I2C_BRIDGE_RESPONSE_LENGTH_OFFSET   4
#define I2C_BRIDGE_CRC_SIZE     2

///
/// Longest payload either way; a longer length marks a damaged header.
///
#define I2C_BRIDGE_MAX_PAYLOAD  4096

///
/// Number of I2C buses (protocol handles) the test platform has.
///
#define I2C_BRIDGE_BUS_COUNT  6

///
/// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection.
///
#define I2C_BRIDGE_CRC_INIT  0xFFFF
#define I2C_BRIDGE_CRC_POLY  0x1021

#endif
