/** @file
  Device path of the test platform's I2C bus handles: a vendor hardware node
  carrying the bus index, then the end node. The UpdaterRunner application
  reads it to report the order in which the firmware returns the handles.
**/

#ifndef I2C_BUS_DEVICE_PATH_H_
#define I2C_BUS_DEVICE_PATH_H_

#include <Protocol/DevicePath.h>

#define I2C_BUS_DEVICE_PATH_GUID \
  { 0x66395a4c, 0xe008, 0x4795, { 0xbf, 0x11, 0x8b, 0x2b, 0xd4, 0x77, 0x3a, 0x2f } }

#pragma pack(1)
typedef struct {
  VENDOR_DEVICE_PATH    Vendor;
  UINT32                BusIndex;
} I2C_BUS_DEVICE_PATH_NODE;

typedef struct {
  I2C_BUS_DEVICE_PATH_NODE    Bus;
  EFI_DEVICE_PATH_PROTOCOL    End;
} I2C_BUS_DEVICE_PATH;
#pragma pack()

#endif
