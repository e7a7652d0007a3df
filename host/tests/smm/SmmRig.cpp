/*
 * Wires the device models into a platform and takes them out again. The constructor attaches the
 * target at 0x66, the I2C function and the platform function on PCI, and the decoder and
 * control-block MMIO windows. It also places the control block's base at the platform function's
 * offset 0x44, adds TSEG as SMRAM and declares the NVS area. The destructor detaches the same
 * devices. The setters change the function's visibility and BARs, bit 25 of the control block's
 * 0x34 register and the base recorded in the NVS area.
 */
#include "SmmRig.h"
#include "vp/HandleDatabase.h"
#include "vp/Io.h"
#include "vp/MemoryMap.h"
#include "vp/Pci.h"
#include "vp/Smm.h"

namespace smm_test {

// Members are built in declaration order, so Bus exists before Controller takes it, and Function
// and Controller exist before Decoder takes them.
SmmRig::SmmRig(vp::Platform &Owner)
    : Platform(Owner), Controller(Owner.ModelClock(), Bus), Decoder(Function, Controller, kDecodeRegion) {
  Bus.Attach(0x66, &Target);
  Platform.Pci().Attach(0, 24, 1, &Function);
  Platform.Pci().Attach(0, 31, 0, &PlatformFunction);
  PlatformFunction.Poke(0x44, 4, kControlBlockBase | 0x1);  // low bits: flags, not address
  Platform.Io().AttachMmio(kDecodeRegion, kDecodeRegionSize, &Decoder, "i2c-host");
  Platform.Io().AttachMmio(kControlBlockBase, ControlBlock.Size(), &ControlBlock, "control-block");
  Platform.Smm().AddSmramRange(kTsegBase, kTsegSize);
  Platform.MemoryMap().Declare(Nvs.Data(), model::GlobalNvsArea::kSize, EfiACPIMemoryNVS, "global NVS area");
}

SmmRig::~SmmRig() {
  Platform.Io().Detach(&Decoder);
  Platform.Io().Detach(&ControlBlock);
  Platform.Pci().Detach(0, 24, 1);
  Platform.Pci().Detach(0, 31, 0);
}

void SmmRig::SetHidden(uint32_t Base, uint32_t RecordedBase) {
  // The function is unhidden while its BARs are set, then hidden again; RecordedBase may differ
  // from Base, so the NVS area can disagree with where the controller decodes.
  Function.SetHidden(false);
  // BAR1 is Base + 0x8000; kDefaultBar0 0xFE910000 gives 0xFE918000, which equals kDefaultBar1.
  Function.Setup(Base, Base + 0x8000, true);
  Function.SetHidden(true);
  Nvs.SetControllerBase(1, RecordedBase);
}

void SmmRig::SetVisible(uint32_t Bar0, uint32_t Bar1, bool MemorySpace) {
  Function.SetHidden(false);
  Function.Setup(Bar0, Bar1, MemorySpace);
  Nvs.SetControllerBase(1, 0);
}

void SmmRig::SetSwitchedOff(bool Off) {
  // Read-modify-write: only bit 25 changes, and the register's other bits are kept.
  uint32_t value = ControlBlock.Get32(0x34) & ~(1u << 25);
  ControlBlock.Set32(0x34, value | (Off ? (1u << 25) : 0));
}

EFI_STATUS SmmRig::PublishNvs(void *Area) {
  // A null Area means the rig's own NVS model.
  NvsProtocol.Area = Area != nullptr ? Area : Nvs.Data();
  EFI_HANDLE handle = nullptr;
  return Platform.Handles().InstallProtocolInterface(&handle, &gPlatformGlobalNvsProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     &NvsProtocol);
}

void SmmRig::LetWireFinish() {
  Platform.AdvanceClock(1000000);
  Controller.Sync();
}

}  // namespace smm_test
