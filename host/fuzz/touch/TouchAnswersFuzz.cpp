// Fuzz target: a whole touch update against a controller whose every answer comes from the fuzz input.
// Each byte the updater reads over I2C (descriptor, input reports) is the next input byte; the controller
// takes every write. Once the input is used up the controller keeps answering, as a steady one: the last
// descriptor it gave (or a plain one), and a well-formed data report for every register read, whose bytes
// are all zero (so its interrupt never comes and its flash never reports an error). Checks what the
// updater promises whatever the controller says: the run ends with EFI_SUCCESS within an hour of firmware
// time, no transaction is longer than the report buffers allow, nothing is read from outside the image
// (the sanitizers and the unmapped memory around it watch), and the last transaction switches the
// register access mode off. The longest run's firmware time is printed at exit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <model/Clock.h>
#include <model/I2c.h>

#include "vp/Cpu.h"
#include "vp/I2c.h"
#include "vp/PlatformCore.h"

#include "MappedImage.h"
#include "TouchFirmwareUpdate.h"
#include "TouchModuleState.h"

namespace {

// The image where the build's PcdTouchImageBase puts it (an inaccessible page behind it): a header
// asking for lockdown blocks of image version 5, 4 KiB of firmware, configuration behind it.
void MapImage() {
  static updater_test::MappedImage Image(FixedPcdGet32(PcdTouchImageBase), FixedPcdGet32(PcdTouchImageSize));
  Image.FillPattern(0x70C4);
  std::memset(Image.Data(), 0, 0x100);
  Image.Data()[7] = 5;
  Image.Data()[9] = 0x10;  // firmware size 0x1000
  Image.Data()[0x1E] = 1;
}

constexpr uint64_t kHourNs = 3600ull * 1000000000ull;

// A plain descriptor: input register 0x0024 with 36-byte reports, output register 0x0025 with 38-byte
// reports, command register 0x0022, data register 0x0023.
const uint8_t kPlainDescriptor[30] = {30, 0, 0, 1, 0xA4, 1, 0x21, 0, 0x24, 0, 36, 0, 0x25, 0, 38, 0,
                                      0x22, 0, 0x23, 0, 0x5C, 0x1A, 0x11, 0x73, 3, 2, 0, 0, 0, 0};

// Answers every read with the next input bytes; once they are used up, as a steady controller (above).
// Stops the run (a halt) once it has gone on for more than an hour of firmware time.
class FuzzedController : public model::I2cTarget {
 public:
  FuzzedController(const model::Clock &Clock, const uint8_t *Data, size_t Size)
      : mClock(Clock), mData(Data), mSize(Size) {
    mDescriptor.assign(kPlainDescriptor, kPlainDescriptor + sizeof(kPlainDescriptor));
  }

  bool Event(model::I2cEvent Event) override {
    if (mClock.NowNs() > kHourNs) CpuDeadLoop();
    switch (Event) {
      case model::I2cEvent::StartWrite:
        mWritten.clear();
        mWriting = true;
        break;
      case model::I2cEvent::StartRead:
        StartRead();
        mWriting = false;
        break;
      case model::I2cEvent::Stop:
        if (mWriting) TakeWrite();
        mWriting = false;
        break;
    }
    return true;
  }
  bool Send(uint8_t Byte) override {
    mWritten.push_back(Byte);
    return true;
  }
  uint8_t Receive() override {
    if (!mSteady) return mAt < mSize ? mData[mAt++] : 0;
    return mReadAt < mRead.size() ? mRead[mReadAt++] : 0;
  }

 private:
  bool Register(uint8_t Low) const { return mWriting && mWritten.size() == 2 && mWritten[0] == Low && mWritten[1] == 0; }

  void StartRead() {
    mSteady = mAt >= mSize;
    if (!mSteady) {
      // A descriptor the input gives is what the steady controller answers later.
      if (Register(0x20) && mSize - mAt >= mDescriptor.size() && mData[mAt] == 30) {
        mDescriptor.assign(mData + mAt, mData + mAt + mDescriptor.size());
      }
      return;
    }
    mRead.clear();
    mReadAt = 0;
    const uint16_t InputLength = static_cast<uint16_t>(mDescriptor[10] | (mDescriptor[11] << 8));
    if (Register(0x20)) {
      mRead = mDescriptor;
    } else if (Register(0x24) && InputLength >= 5 && InputLength <= 40 && mPending > 0) {
      const size_t Count = std::min<size_t>(mPending, InputLength - 4u);
      mPending -= Count;
      mRead.assign(InputLength, 0);
      mRead[0] = static_cast<uint8_t>(InputLength);
      mRead[1] = static_cast<uint8_t>(InputLength >> 8);
      mRead[2] = 0x0B;
      mRead[3] = static_cast<uint8_t>(Count);
    } else if (Register(0x24)) {
      mRead.assign(2, 0);  // nothing pending
    }
  }

  // A read request (output report 0x0A) asks for the bytes the next data reports carry.
  void TakeWrite() {
    if (mWritten.size() >= 10 && mWritten[4] == 0x0A) {
      mPending = mWritten[5] != 0 ? mWritten[5] : static_cast<size_t>(mWritten[8] | (mWritten[9] << 8));
    }
  }

  const model::Clock &mClock;
  const uint8_t *mData;
  size_t mSize;
  size_t mAt = 0;
  bool mSteady = false;
  bool mWriting = false;
  std::vector<uint8_t> mWritten;
  std::vector<uint8_t> mDescriptor;
  std::vector<uint8_t> mRead;
  size_t mReadAt = 0;
  size_t mPending = 0;
};

// The longest run's firmware time, printed when the process ends.
struct Longest {
  uint64_t Ns = 0;
  size_t Runs = 0;
  ~Longest() {
    std::printf("touch update under fuzzed answers: %zu runs, the longest %.1f s of firmware time\n", Runs, Ns / 1e9);
  }
};
Longest gLongest;

void Fail(const char *What) {
  std::fprintf(stderr, "touch update under fuzzed answers: %s\n", What);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Mapped = false;
  if (!Mapped) {
    MapImage();
    Mapped = true;
  }
  touch_test::ForgetModuleState();

  vp::Platform P;
  P.Cpu().SetHaltPauses(1000);
  FuzzedController Controller(P.ModelClock(), Data, Size);
  std::vector<std::unique_ptr<model::I2cBus>> Buses;
  for (int i = 0; i < 6; i++) {
    Buses.push_back(std::make_unique<model::I2cBus>());
    P.AddI2cHandle(Buses.back().get());
  }
  Buses[5]->Attach(0x2C, &Controller);
  if (P.StartModule().Status != EFI_SUCCESS) {
    Fail("the updater did not load");
  }
  EFI_STATUS Status = EFI_NOT_STARTED;
  const uint64_t Start = P.NowNs();
  const bool Halted = P.Cpu().RunUntilHalt([&] { Status = UpdateTouchFirmware(nullptr); });
  if (P.NowNs() - Start > kHourNs) {
    Fail("the run went on for more than an hour of firmware time");
  }
  if (Halted) {
    Fail("the processor stopped (no CMOS checkpoint is set)");
  }
  gLongest.Ns = std::max(gLongest.Ns, P.NowNs() - Start);
  gLongest.Runs++;
  if (Status != EFI_SUCCESS) {
    Fail("the update did not return EFI_SUCCESS");
  }
  const auto Transfers = P.I2cHandles()[5]->Transfers();
  if (Transfers.empty()) {
    Fail("no transaction");
  }
  for (const auto &T : Transfers) {
    if (T.Write.size() > TOUCH_REPORT_BUFFER_SIZE || T.ReadRequested > TOUCH_REPORT_BUFFER_SIZE) {
      Fail("a transaction longer than a report buffer");
    }
  }
  const auto &Last = Transfers.back().Write;
  if (Last.size() != 11 || Last[2] != 0x3F || Last[3] != 0x03 || Last[4] != 0x0F || Last[10] != 0) {
    Fail("the run did not end with the register access mode switched off");
  }
  return 0;
}
