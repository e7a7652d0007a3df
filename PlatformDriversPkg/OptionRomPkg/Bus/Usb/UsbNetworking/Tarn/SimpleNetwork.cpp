/** @file
  Simple Network protocol members of the USB Ethernet driver.

  Not implemented yet.
**/

#include "Tarn.h"
