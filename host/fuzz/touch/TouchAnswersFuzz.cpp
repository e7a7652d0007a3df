// Fuzz target: a whole touch update against a controller whose every answer comes from the fuzz input.
// Each byte the updater reads over I2C (descriptor, input reports) is the next input byte, zeros once the
// input is used up; the controller takes every write. Checks what the updater promises whatever the
// controller says: the run ends with EFI_SUCCESS, no transaction is longer than the report buffers allow,
// nothing is read from outside the image (the sanitizers and the unmapped memory around it watch), and the
// last transaction switches the register access mode off.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <model/I2c.h>

#include "vp/Platform.h"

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

// Answers every read with the next input byte, zeros once the input is used up; takes every write.
class FuzzedController : public model::I2cTarget {
 public:
  FuzzedController(const uint8_t *Data, size_t Size) : mData(Data), mSize(Size) {}
  bool Event(model::I2cEvent) override { return true; }
  bool Send(uint8_t) override { return true; }
  uint8_t Receive() override { return mAt < mSize ? mData[mAt++] : 0; }

 private:
  const uint8_t *mData;
  size_t mSize;
  size_t mAt = 0;
};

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
  FuzzedController Controller(Data, Size);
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
  const bool Halted = P.Cpu().RunUntilHalt([&] { Status = UpdateTouchFirmware(nullptr); });
  if (Halted) {
    Fail("the processor stopped (no CMOS checkpoint is set)");
  }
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
