// What MdePkg's SmmMemLib and SmmIoLib accept and refuse once they took the platform's memory map and
// GCD view at the end of DXE, before and after SMM is locked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vp/CallLog.h"
#include "vp/Io.h"
#include "vp/Memory.h"
#include "vp/MemoryMap.h"
#include "vp/PlatformTest.h"
#include "vp/Smm.h"

extern "C" {
#include <Library/SmmIoLib.h>
#include <Library/SmmMemLib.h>

extern VOID *gSmmTestBlock;
}

namespace {

constexpr uint64_t kWindow = 0xFE910000;  // a PCI device's register window (BAR)
constexpr uint64_t kTsegSize = 0x01000000;
constexpr uint64_t kConventional = 0x00200000;

class SmmMemoryMapTest : public vp::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    Vp().Smm().AddSmramRange(vp::kBoardTsegBase, kTsegSize);
    Vp().Io().AttachMmio(kWindow, 0x1000, &mWindow, "i2c-host");
    // An NVS area as a test allocates it, declared as ACPI NVS; and ACPI NVS pool of the platform.
    mDeclaredNvs = std::aligned_alloc(EFI_PAGE_SIZE, EFI_PAGE_SIZE);
    Vp().MemoryMap().Declare(mDeclaredNvs, EFI_PAGE_SIZE, EfiACPIMemoryNVS, "test NVS");
    ASSERT_EQ(Vp().BootServices()->AllocatePool(EfiACPIMemoryNVS, 256, &mNvsPool), EFI_SUCCESS);
    ASSERT_EQ(Vp().BootServices()->AllocatePool(EfiRuntimeServicesData, 64, &mRuntimePool), EFI_SUCCESS);
    ASSERT_EQ(Vp().BootServices()->AllocatePool(EfiBootServicesData, 64, &mBootPool), EFI_SUCCESS);
    ASSERT_EQ(Vp().Smm().StartModule({"smm-test"}).Status, EFI_SUCCESS);
  }
  void TearDown() override {
    for (void *block : {mNvsPool, mRuntimePool, mBootPool}) {
      Vp().Memory().FreePool(block);
    }
    PlatformTest::TearDown();
    std::free(mDeclaredNvs);
  }
  static uint64_t Addr(const void *Pointer) { return reinterpret_cast<uint64_t>(Pointer); }

  class NoDevice : public model::MmioDevice {
   public:
    uint64_t MmioRead(uint64_t, unsigned) override { return 0; }
    void MmioWrite(uint64_t, unsigned, uint64_t) override {}
  } mWindow;
  void *mDeclaredNvs = nullptr;
  void *mNvsPool = nullptr;
  void *mRuntimePool = nullptr;
  void *mBootPool = nullptr;
};

struct Buffer {
  const char *What;
  uint64_t Address;
  uint64_t Length;
  bool Accepted;
};

TEST_F(SmmMemoryMapTest, AfterLockOnlyFirmwareOwnedMemoryOutsideSmramIsACommunicationBuffer) {
  SignalSmmEndOfDxe();
  // Until SMM is locked only SMRAM is refused.
  EXPECT_TRUE(SmmIsBufferOutsideSmmValid(kConventional, 0x100));
  EXPECT_FALSE(SmmIsBufferOutsideSmmValid(vp::kBoardTsegBase, 0x100));
  SignalSmmReadyToLock();
  // Pages the map describes from here on were not in it at the end of DXE.
  void *late = std::aligned_alloc(EFI_PAGE_SIZE, EFI_PAGE_SIZE);
  Vp().MemoryMap().Declare(late, EFI_PAGE_SIZE, EfiACPIMemoryNVS, "late NVS");
  const Buffer cases[] = {
      {"declared ACPI NVS area", Addr(mDeclaredNvs), EFI_PAGE_SIZE, true},
      {"ACPI NVS pool", Addr(mNvsPool), 256, true},
      {"the board's ACPI NVS", vp::kBoardAcpiNvsBase, 0x10000, true},
      {"runtime-services data pool", Addr(mRuntimePool), 64, true},
      {"ACPI NVS running past its end", vp::kBoardAcpiNvsBase + 0xFF00, 0x200, false},
      {"conventional memory", kConventional, 0x100, false},
      {"boot-services pool", Addr(mBootPool), 64, false},
      {"TSEG (SMRAM)", vp::kBoardTsegBase + 0x1000, 0x100, false},
      {"SMRAM pool", Addr(gSmmTestBlock), 8, false},
      {"device window", kWindow, 0x100, false},
      {"PCI MMIO aperture", vp::kBoardPciApertureBase + 0x10000000, 0x100, false},
      {"unassigned space", 0xF8000000, 0x100, false},
      {"declared after the end of DXE", Addr(late), 64, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SmmIsBufferOutsideSmmValid(c.Address, c.Length), c.Accepted) << c.What;
  }
  std::free(late);
}

TEST_F(SmmMemoryMapTest, AfterLockOnlyMmioWindowsPassTheMmioCheck) {
  SignalSmmEndOfDxe();
  EXPECT_TRUE(SmmIsMmioValid(kConventional, 0x100, nullptr));  // not locked yet: no map check
  SignalSmmReadyToLock();
  const Buffer cases[] = {
      {"device window", kWindow, 0x1000, true},
      {"local APIC", vp::kBoardLocalApicBase + 0x300, 4, true},
      {"flash", vp::kBoardFlashBase, 0x1000000, true},
      {"PCI configuration space", 0xE0000000, 0x1000, true},
      {"device window running past its end", kWindow + 0x800, 0x1000, false},
      {"conventional memory", kConventional, 0x100, false},
      {"ACPI NVS", vp::kBoardAcpiNvsBase, 0x100, false},
      {"TSEG (SMRAM)", vp::kBoardTsegBase, 0x1000, false},
      {"PCI MMIO aperture", vp::kBoardPciApertureBase + 0x10000000, 0x1000, true},
      {"unassigned space", 0xF8000000, 0x1000, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SmmIsMmioValid(c.Address, c.Length, nullptr), c.Accepted) << c.What;
  }
}

TEST_F(SmmMemoryMapTest, TheMapsAreTakenOnceAtTheEndOfDxe) {
  SignalSmmEndOfDxe();
  SignalSmmReadyToLock();
  // A window attached after the end of DXE is not in the view the check took.
  Vp().Io().AttachMmio(0xFEA00000, 0x1000, &mWindow, "late window");
  EXPECT_FALSE(SmmIsMmioValid(0xFEA00000, 0x100, nullptr));
  // Both libraries asked the platform through gBS and gDS.
  size_t memoryMaps = 0, spaceMaps = 0;
  for (const auto &call : Vp().Calls().All()) {
    memoryMaps += std::string(call.Service) == "GetMemoryMap";
    spaceMaps += std::string(call.Service) == "GetMemorySpaceMap";
  }
  EXPECT_GE(memoryMaps, 2u);  // size, then the map
  EXPECT_EQ(spaceMaps, 2u);   // SmmMemLib and SmmIoLib
}

}  // namespace

namespace {

vp::PlatformTest *gLeakCase;

class SmmHeldForLifeTest : public SmmMemoryMapTest {
 protected:
  static bool Check() { return static_cast<SmmHeldForLifeTest *>(gLeakCase)->CheckDriverLeaks(); }
};

TEST_F(SmmHeldForLifeTest, WhatIsAcquiredAfterTheMapsAreKeptIsStillALeak) {
  gLeakCase = this;
  SignalSmmEndOfDxe();
  void *late = nullptr;
  ASSERT_EQ(Vp().Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 40, &late), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(Check(), "SMRAM pool block of 40 bytes");
  Vp().Smm().Smst()->SmmFreePool(late);
  EXPECT_TRUE(CheckDriverLeaks());
}

}  // namespace
