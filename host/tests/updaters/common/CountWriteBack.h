// A platform I2C service that writes back what a transfer moved, as the protocol's IN OUT counts allow:
// both counts 0 after a failed transfer. It stands in front of a handle's own Transfer, one handle at a
// time.
#pragma once

#include <Uefi.h>

#include <Protocol/PlatformI2c.h>

namespace updater_test {

// On: Protocol's Transfer goes through the write-back first. Off: the handle's own Transfer again.
void SetCountWriteBack(PLATFORM_I2C_PROTOCOL *Protocol, bool On);

}  // namespace updater_test
