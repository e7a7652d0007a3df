// Fuzz target: one Transfer through a PLATFORM_I2C_PROTOCOL handle of the virtual platform, against a
// device that acknowledges, refuses and answers as the input says. Checks what the protocol promises
// a caller: a known status, and nothing in the read buffer unless the whole transaction succeeded,
// then exactly the bytes the device sent.
//
// Input: [address] [flags] [write length] [read length] [NAK position] [bytes...]
//   flags bit 0-1: ReadFlag (0, 1, or an invalid 2-3); bit 2: no ReadBuffer; bit 3: no ReadLength;
//   bit 4: the device refuses its address; bit 5: the device refuses reads; bit 6: no device.
//   The written bytes come from the input, then the bytes the device answers with.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <model/I2c.h>

#include "vp/I2c.h"
#include "vp/PlatformCore.h"

namespace {

// A device whose every answer comes from the fuzz input.
class ScriptedDevice : public model::I2cTarget {
 public:
  ScriptedDevice(bool RefuseAddress, bool RefuseRead, size_t NakAt, const uint8_t *Answer, size_t AnswerSize)
      : mRefuseAddress(RefuseAddress), mRefuseRead(RefuseRead), mNakAt(NakAt), mAnswer(Answer, Answer + AnswerSize) {}
  bool Event(model::I2cEvent Event) override {
    if (Event == model::I2cEvent::StartRead) {
      return !mRefuseAddress && !mRefuseRead;
    }
    return Event == model::I2cEvent::Stop || !mRefuseAddress;
  }
  bool Send(uint8_t) override { return mWritten++ != mNakAt; }
  uint8_t Receive() override {
    const uint8_t byte = mSent < mAnswer.size() ? mAnswer[mSent] : 0xFF;
    mSent++;
    Given.push_back(byte);
    return byte;
  }
  std::vector<uint8_t> Given;

 private:
  bool mRefuseAddress, mRefuseRead;
  size_t mNakAt;
  std::vector<uint8_t> mAnswer;
  size_t mWritten = 0, mSent = 0;
};

void Fail(const char *What) {
  std::fprintf(stderr, "platform I2C: %s\n", What);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 5) {
    return 0;
  }
  const UINTN address = Data[0];
  const uint8_t flags = Data[1];
  const size_t writeLength = Data[2];
  const size_t readLength = Data[3];
  const size_t nakAt = Data[4];
  const uint8_t *rest = Data + 5;
  const size_t restSize = Size - 5;
  const size_t written = writeLength < restSize ? writeLength : restSize;

  vp::Platform platform;
  model::I2cBus bus;
  ScriptedDevice device((flags & 0x10) != 0, (flags & 0x20) != 0, nakAt, rest + written, restSize - written);
  if ((flags & 0x40) == 0) {
    bus.Attach(static_cast<uint8_t>(address & 0x7F), &device);
  }
  PLATFORM_I2C_PROTOCOL *i2c = platform.AddI2cHandle(&bus).Protocol();

  // Buffers of exactly the sizes the caller states (AddressSanitizer watches their bounds).
  std::vector<uint8_t> writeBuffer(rest, rest + written);
  uint8_t *readBuffer = readLength > 0 ? static_cast<uint8_t *>(std::malloc(readLength)) : nullptr;
  if (readBuffer != nullptr) {
    std::memset(readBuffer, 0xA5, readLength);
  }
  UINTN writeCount = written;
  UINTN readCount = readLength;
  const EFI_STATUS status =
      i2c->Transfer(i2c, address, &writeCount, written > 0 ? writeBuffer.data() : nullptr,
                    (flags & 0x08) != 0 ? nullptr : &readCount, (flags & 0x04) != 0 ? nullptr : readBuffer, flags & 3);

  if (status != EFI_SUCCESS && status != EFI_NO_RESPONSE && status != EFI_DEVICE_ERROR &&
      status != EFI_INVALID_PARAMETER) {
    Fail("unexpected status");
  }
  if (readBuffer != nullptr) {
    const bool read = status == EFI_SUCCESS && (flags & 3) == 1 && (flags & 0x04) == 0;
    for (size_t i = 0; i < readLength; i++) {
      const uint8_t expected = read ? device.Given.at(i) : 0xA5;
      if (readBuffer[i] != expected) {
        Fail(read ? "read buffer differs from what the device sent" : "read buffer touched by a failed transfer");
      }
    }
  }
  std::free(readBuffer);
  return 0;
}
