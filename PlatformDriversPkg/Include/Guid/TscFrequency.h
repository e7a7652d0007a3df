/** @file
  GUID of the configuration table that shares the measured TSC frequency, so
  that every image linking the TSC timer library uses one measurement.

  The table's VendorTable points to a UINT64 holding the frequency in Hz.
**/

#ifndef TSC_FREQUENCY_GUID_H_
#define TSC_FREQUENCY_GUID_H_

#define EFI_TSC_FREQUENCY_GUID \
  { 0xdba6a7e3, 0xbb57, 0x4be7, { 0x8a, 0xf8, 0xd5, 0x78, 0xdb, 0x7e, 0x56, 0x87 } }

extern EFI_GUID  gEfiTscFrequencyGuid;

#endif
