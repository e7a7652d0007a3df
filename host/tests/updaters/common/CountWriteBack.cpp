/*
 * Lets a test make a platform I2C handle write 0 back into both IN OUT counts after a failed
 * transfer, by wrapping the handle's Transfer with a function that calls the saved original first.
 * One saved slot serves the wrapper, so only one handle can be wrapped at a time.
 */
#include "CountWriteBack.h"

namespace updater_test {

namespace {

// The Transfer that was in place before the wrapper went in; the wrapper calls it and turning the
// wrapper off puts it back.
PLATFORM_I2C_TRANSFER gHandleTransfer;

// The handle's own Transfer, then both counts written back as 0 when it failed.
EFI_STATUS EFIAPI TransferWritingBackCounts(PLATFORM_I2C_PROTOCOL *This, UINTN SlaveAddress, UINTN *WriteLength,
                                            VOID *WriteBuffer, UINTN *ReadLength, VOID *ReadBuffer,
                                            UINTN ReadFlag) {
  const EFI_STATUS Status =
      gHandleTransfer(This, SlaveAddress, WriteLength, WriteBuffer, ReadLength, ReadBuffer, ReadFlag);
  if (EFI_ERROR(Status)) {
    if (WriteLength != nullptr) *WriteLength = 0;
    if (ReadLength != nullptr) *ReadLength = 0;
  }
  return Status;
}

}  // namespace

void SetCountWriteBack(PLATFORM_I2C_PROTOCOL *Protocol, bool On) {
  // Checking first means a second On call cannot save the wrapper as the original, which would
  // make the wrapper call itself.
  const bool Installed = Protocol->Transfer == TransferWritingBackCounts;
  if (On && !Installed) {
    gHandleTransfer = Protocol->Transfer;
    Protocol->Transfer = TransferWritingBackCounts;
  } else if (!On && Installed) {
    Protocol->Transfer = gHandleTransfer;
  }
}

}  // namespace updater_test
