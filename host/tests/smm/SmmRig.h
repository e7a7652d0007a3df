// The platform the software-SMI I2C command service runs on in the tests and the benchmark: the I2C host
// controller behind its PCI function (bus 0, device 24, function 1) with the target at 0x66 on its bus,
// the platform control block with the function-disable register (base in bus 0, device 31, function 0,
// offset 0x44), the global NVS area (ACPI NVS memory in the memory map) with its protocol, and the
// board's TSEG as SMRAM.
#pragma once

#include <cstdint>
#include <memory>

#include <vp/MemoryMap.h>
#include <vp/PlatformCore.h>

#include "SwSmiI2cCommand.h"
#include "i2c_host/GlobalNvsArea.h"
#include "i2c_host/I2cHostController.h"
#include "i2c_host/I2cHostFunction.h"
#include "i2c_host/I2cRecordingTarget.h"
#include "i2c_host/RegisterBlock.h"

namespace smm_test {

constexpr uint8_t kSwSmiValue = 0xB4;
constexpr uint32_t kDefaultBar0 = 0xFE910000;
constexpr uint32_t kDefaultBar1 = 0xFE918000;
constexpr uint64_t kTsegBase = vp::kBoardTsegBase;
constexpr uint64_t kTsegSize = 0x01000000;
constexpr uint32_t kControlBlockBase = 0xFED03000;
constexpr uint64_t kDecodeRegion = 0xFE800000;  // where the controller's window may be placed
constexpr uint64_t kDecodeRegionSize = 0x00400000;

class SmmRig {
 public:
  explicit SmmRig(vp::Platform &Platform);
  ~SmmRig();
  SmmRig(const SmmRig &) = delete;
  SmmRig &operator=(const SmmRig &) = delete;

  // ---- Controller states the platform (or the operating system) sets up ----
  // Hidden from PCI, decoding at Base; the NVS area records RecordedBase.
  void SetHidden(uint32_t Base, uint32_t RecordedBase);
  void SetHidden(uint32_t Base) { SetHidden(Base, Base); }
  // Visible on PCI with BAR0/BAR1 and memory space as given (nothing recorded in the NVS area).
  void SetVisible(uint32_t Bar0, uint32_t Bar1, bool MemorySpace);
  // The controller's bit in the function-disable register.
  void SetSwitchedOff(bool Off);
  // Publishes the platform global NVS protocol with Area (default: the area model).
  EFI_STATUS PublishNvs(void *Area = nullptr);
  // Lets the wire finish what is under way (1 ms).
  void LetWireFinish();

  vp::Platform &Platform;
  model::I2cBus Bus;
  model::I2cRecordingTarget Target;
  model::I2cHostController Controller;
  model::I2cHostFunction Function;
  model::PciConfigFunction PlatformFunction{0x1D5A, 0x0C10, 0x060100};
  model::RegisterBlock ControlBlock{0x200};
  model::I2cHostDecoder Decoder;
  model::GlobalNvsArea Nvs;
  PLATFORM_GLOBAL_NVS_PROTOCOL NvsProtocol{};
};

}  // namespace smm_test
