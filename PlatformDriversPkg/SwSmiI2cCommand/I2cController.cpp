/** @file
  Access to the on-chip I2C host controller.

  Not implemented yet.
**/

#include "SwSmiI2cCommand.h"
