/** @file
  Adapter register access and adapter operations of the USB Ethernet driver.

  Not implemented yet.
**/

#include "Tarn.h"
