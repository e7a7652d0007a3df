// SMM: the SMST through MdePkg's SmmServicesTableLib, SMRAM pool, SmmMemLib ranges, software SMIs.
#include <gtest/gtest.h>

#include "vp/CallLog.h"
#include "vp/Faults.h"
#include "vp/Io.h"
#include "vp/PlatformTest.h"
#include "vp/Smm.h"

extern "C" {
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern UINTN gSmmTestValue;
extern UINT8 gSmmTestSeen[16];
extern UINTN gSmmTestSeenCount;
extern VOID *gSmmTestBlock;
extern EFI_STATUS gSmmTestHandlerStatus;
}

namespace {

class SmmTest : public vp::PlatformTest {
 protected:
  // Each test starts with the value 0xB4 that the driver registers, an empty record of handler
  // reads and a handler that succeeds, because these driver globals outlive every test in the
  // process.
  void SetUp() override {
    PlatformTest::SetUp();
    gSmmTestValue = 0xB4;
    gSmmTestSeenCount = 0;
    gSmmTestHandlerStatus = EFI_SUCCESS;
  }
};

TEST_F(SmmTest, AnSmmImageGetsTheSmstAndRegistersItsHandler) {
  ASSERT_EQ(Vp().Smm().StartModule({"smm-test"}).Status, EFI_SUCCESS);
  // gSmst, set by the library for the module, points at the platform's SMST, and the platform has
  // left SMM again by the time StartModule returns.
  EXPECT_EQ(gSmst, Vp().Smm().Smst());
  EXPECT_FALSE(Vp().Smm().InSmm());
  ASSERT_EQ(Vp().Smm().SwHandlers().size(), 1u);
  EXPECT_EQ(Vp().Smm().SwHandlers()[0].SwSmiInputValue, 0xB4u);
  // The module's pool came from SMRAM.
  EXPECT_TRUE(Vp().Smm().Pool().Contains(gSmmTestBlock));
  EXPECT_EQ(Vp().Smm().Pool().LiveCount(), 3u);  // the block and SmmMemLib's/allocation lib's range copies
  // Each call logged while the module loaded carries the InSmm flag.
  for (const auto &call : Vp().Calls().All()) {
    EXPECT_TRUE(call.InSmm) << call.Service;
  }
}

TEST_F(SmmTest, SoftwareSmisReachOnlyTheHandlerOfTheirValue) {
  ASSERT_EQ(Vp().Smm().StartModule().Status, EFI_SUCCESS);
  gSmmTestSeenCount = 0;
  // The handler for 0xB4 reads port 0xB3, so the data byte 0x07 lands in gSmmTestSeen[0].
  EXPECT_EQ(Vp().Smm().RaiseSwSmi(0xB4, 0x07), EFI_SUCCESS);
  // No handler takes 0xB5, so the count stays 1 and the 0x08 is not recorded.
  EXPECT_EQ(Vp().Smm().RaiseSwSmi(0xB5, 0x08), EFI_NOT_FOUND);
  gSmmTestHandlerStatus = EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  // The handler's status comes back as the result of the SMI, here a warning rather than success.
  EXPECT_EQ(Vp().Smm().RaiseSwSmi(0xB4, 0x08), EFI_WARN_INTERRUPT_SOURCE_QUIESCED);
  ASSERT_EQ(gSmmTestSeenCount, 2u);
  EXPECT_EQ(gSmmTestSeen[0], 0x07);
  EXPECT_EQ(gSmmTestSeen[1], 0x08);
  // All three raises are recorded, including the unmatched one at index 1.
  ASSERT_EQ(Vp().Smm().Smis().size(), 3u);
  EXPECT_EQ(Vp().Smm().Smis()[1].Handlers, 0u);
  // A write to port 0xB2 from code raises the SMI the same way.
  Vp().Io().PortWrite(0xB3, 1, 0x09);
  Vp().Io().PortWrite(0xB2, 1, 0xB4);
  EXPECT_EQ(gSmmTestSeen[2], 0x09);
}

TEST_F(SmmTest, RegisterRefusesAValueInUseOrOutOfRange) {
  ASSERT_EQ(Vp().Smm().StartModule().Status, EFI_SUCCESS);
  // The entry frees its block on this failure, so only the first start's block and handler remain.
  EXPECT_EQ(Vp().Smm().StartModule().Status, EFI_INVALID_PARAMETER);  // 0xB4 again
  // 0x100 is one past the largest byte value.
  gSmmTestValue = 0x100;
  EXPECT_EQ(Vp().Smm().StartModule().Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Vp().Smm().SwHandlers().size(), 1u);
}

TEST_F(SmmTest, AFailedRegisterIsAFaultPointAndTheImageFreesItsBlock) {
  // Only the first SwDispatchRegister call fails, which is the entry's registration; the entry
  // then frees its 64-byte block before returning the status.
  Vp().Faults().FailNth("SwDispatchRegister", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Vp().Smm().StartModule().Status, EFI_OUT_OF_RESOURCES);
  // The destructors of SmmMemLib and the allocation library freed their copies; the entry freed its block.
  EXPECT_TRUE(Vp().Smm().Pool().ExpectNoLeaks());
}

TEST_F(SmmTest, SmmMemLibChecksBuffersAgainstTheConfiguredSmramRanges) {
  // The range covers 0x7F000000 up to 0x7F800000.
  Vp().Smm().AddSmramRange(0x7F000000, 0x800000);
  ASSERT_EQ(Vp().Smm().StartModule().Status, EFI_SUCCESS);
  // 0x7F100000 to 0x7F100100 lies wholly inside the range.
  EXPECT_FALSE(SmmIsBufferOutsideSmmValid(0x7F100000, 0x100));
  EXPECT_FALSE(SmmIsBufferOutsideSmmValid(0x7EFFFF00, 0x200));  // overlaps the start
  // 0x7E000000 to 0x7E001000 ends below 0x7F000000.
  EXPECT_TRUE(SmmIsBufferOutsideSmmValid(0x7E000000, 0x1000));
  // The module's pool block is SMRAM too, even though it lies outside the configured range.
  EXPECT_FALSE(SmmIsBufferOutsideSmmValid(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gSmmTestBlock), 8));
  int outside = 0;
  EXPECT_TRUE(SmmIsBufferOutsideSmmValid(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&outside), sizeof(outside)));
}

TEST_F(SmmTest, SmramLeaksAndForeignFreesAreReported) {
  void *block = nullptr;
  // The block is deliberately kept until the leak check, so that check reports exactly one block.
  ASSERT_EQ(Vp().Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 32, &block), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(Vp().Smm().Pool().ExpectNoLeaks(), "SMRAM pool: 1 block(s) leaked");
  int local = 0;
  EXPECT_NONFATAL_FAILURE(Vp().Smm().Smst()->SmmFreePool(&local), "not a live SMRAM pool block");
  // Freeing the real block succeeds, even after the failed foreign free.
  EXPECT_EQ(Vp().Smm().Smst()->SmmFreePool(block), EFI_SUCCESS);
  // The SMRAM pool takes EfiRuntimeServicesData but refuses EfiBootServicesData.
  EXPECT_EQ(Vp().Smm().Smst()->SmmAllocatePool(EfiBootServicesData, 32, &block), EFI_INVALID_PARAMETER);
}

// This counter is global because the notify function carries no context; the test resets it before
// registering.
int gNotified = 0;
EFI_STATUS EFIAPI CountNotify(CONST EFI_GUID *, VOID *, EFI_HANDLE) {
  gNotified++;
  return EFI_SUCCESS;
}

TEST_F(SmmTest, SmmProtocolNotifyRunsOnLaterInstallsUntilUnregistered) {
  static EFI_GUID guid = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  static int token;
  EFI_SMM_SYSTEM_TABLE2 *smst = Vp().Smm().Smst();
  void *registration = nullptr;
  gNotified = 0;
  // The notify is registered before any install, so only later installs of the GUID run it.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&guid, CountNotify, &registration), EFI_SUCCESS);
  EFI_HANDLE handle = Vp().Smm().InstallProtocol(guid, &token);
  EXPECT_EQ(gNotified, 1);
  void *found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &token);
  // A null function with the same registration cancels the notify, so the reinstall below leaves
  // the count at 1.
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&guid, nullptr, &registration), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmUninstallProtocolInterface(handle, &guid, &token), EFI_SUCCESS);
  Vp().Smm().InstallProtocol(guid, &token);
  EXPECT_EQ(gNotified, 1);
}


// The default check lets an SMM module keep what its entry acquired (it never unloads) and reports what
// it acquired later.
class SmmLeakTest : public SmmTest {
 protected:
  // EXPECT_NONFATAL_FAILURE cannot use this or local variables in its statement, so Check reaches
  // the fixture through gSelf.
  static bool Check() { return gSelf->CheckDriverLeaks(); }
  static SmmLeakTest *gSelf;
};
SmmLeakTest *SmmLeakTest::gSelf = nullptr;

TEST_F(SmmLeakTest, AnSmmModuleKeepsItsEntrysBlockAndLaterSmramBlocksAreReported) {
  // gSelf must be set before Check runs.
  gSelf = this;
  ASSERT_EQ(Vp().Smm().StartModule().Status, EFI_SUCCESS);
  EXPECT_TRUE(Vp().Smm().Pool().Contains(gSmmTestBlock));
  // The 64-byte block from the entry is not counted as a leak.
  EXPECT_TRUE(CheckDriverLeaks());
  void *later = nullptr;
  ASSERT_EQ(gSmst->SmmAllocatePool(EfiRuntimeServicesData, 32, &later), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(Check(), "SMRAM pool block of 32 bytes");
  // The block is freed so that teardown does not see it.
  EXPECT_EQ(gSmst->SmmFreePool(later), EFI_SUCCESS);
}

// Every platform loads the module afresh: what its library constructors set on one platform (the SMST
// pointer, the boot-services table) is gone when the next platform is made, as in a new image.
TEST(SmmModuleImage, EveryPlatformStartsTheModuleFromItsInitialData) {
  {
    vp::Platform first;
    ASSERT_EQ(first.Smm().StartModule().Status, EFI_SUCCESS);
    ASSERT_EQ(gSmst, first.Smm().Smst());
    ASSERT_NE(gBS, nullptr);
  }
  vp::Platform second;
  // Destroying the first platform reset the library's pointers, so they stay null until the second
  // platform's StartModule sets them.
  EXPECT_EQ(gSmst, nullptr);
  EXPECT_EQ(gBS, nullptr);
  ASSERT_EQ(second.Smm().StartModule().Status, EFI_SUCCESS);
  EXPECT_EQ(gSmst, second.Smm().Smst());
}

}  // namespace
