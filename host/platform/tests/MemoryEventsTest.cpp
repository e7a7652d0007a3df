// Pool accounting, events and TPL, ExitBootServices.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "vp/Cpu.h"
#include "vp/Events.h"
#include "vp/Memory.h"
#include "vp/PlatformTest.h"

namespace {

class MemoryTest : public vp::PlatformTest {};

TEST_F(MemoryTest, PoolIsAccountedPerTypeAndALeakIsReported) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  void *data = nullptr;
  void *runtime = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &data), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 8, &runtime), EFI_SUCCESS);
  // Pool is filled with 0xAF, not zeroed; byte 99 is the last of the 100 requested.
  EXPECT_EQ(static_cast<uint8_t *>(data)[99], 0xAF);  // pool is not zeroed
  EXPECT_EQ(Vp().Memory().LiveBytes(EfiBootServicesData), 100u);
  EXPECT_EQ(Vp().Memory().LiveCount(EfiRuntimeServicesData), 1u);
  EXPECT_EQ(bs->FreePool(data), EFI_SUCCESS);
  // ExpectNoLeaks looks only at the listed types, so the live runtime block does not fail this
  // call.
  EXPECT_TRUE(Vp().Memory().ExpectNoLeaks({EfiBootServicesData}));
  // The report gives the block count, then per block its number, kind, type and size.
  EXPECT_NONFATAL_FAILURE(Vp().Memory().ExpectNoLeaks({EfiRuntimeServicesData}),
                          "1 block(s) leaked:\n  #2 pool EfiRuntimeServicesData 8 bytes");
  // Freed so the tear-down leak check finds nothing.
  EXPECT_EQ(bs->FreePool(runtime), EFI_SUCCESS);
}

TEST_F(MemoryTest, FreeingAForeignOrFreedPointerFailsTheTest) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  int local = 0;
  // A stack address is refused with EFI_INVALID_PARAMETER and also fails the test.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER), "not a live AllocatePool block");
  void *block = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 4, &block), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);
  EXPECT_NONFATAL_FAILURE(bs->FreePool(block), "double free");
}

TEST_F(MemoryTest, PoolArgumentChecksAndPages) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  void *block = nullptr;
  // EfiConventionalMemory is refused as a pool type, and so is a null buffer pointer.
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 4, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 4, nullptr), EFI_INVALID_PARAMETER);
  // With AllocateMaxAddress, pages holds the highest allowed address on input; the two pages must
  // end at or below it: pages + 8192 - 1 <= 0xFFFFFFFF.
  EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  EXPECT_LE(pages + 2 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFull);
  EXPECT_EQ(pages & EFI_PAGE_MASK, 0u);
  // Freeing with a page count other than the allocation's is reported; the matching count of 2
  // then succeeds.
  EXPECT_NONFATAL_FAILURE(bs->FreePages(pages, 1), "does not match");
  EXPECT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
}

class EventsTest : public vp::PlatformTest {};

// Record appends the context string each notify got and the TPL it ran at.
std::vector<std::string> gFired;
EFI_TPL gFiredTpl = 0;
VOID EFIAPI Record(EFI_EVENT, VOID *Context) {
  gFired.push_back(static_cast<const char *>(Context));
  // A notify function gets no platform pointer, so it reaches the platform through
  // Platform::Current().
  gFiredTpl = vp::Platform::Current().Events().CurrentTpl();
}

TEST_F(EventsTest, NotifyRunsWhenTheTplDropsBelowIt) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, (VOID *)"notify", &event), EFI_SUCCESS);
  gFired.clear();
  // Raising to TPL_HIGH_LEVEL also disables interrupts.
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_FALSE(Vp().Cpu().InterruptsEnabled());
  // Signalled while the TPL is above TPL_NOTIFY, the notify is held pending.
  EXPECT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(gFired.empty());
  // Dropping back below TPL_NOTIFY runs the pending notify at TPL_NOTIFY, then re-enables
  // interrupts and leaves the TPL at TPL_APPLICATION.
  bs->RestoreTPL(old);
  EXPECT_EQ(gFired, std::vector<std::string>{"notify"});
  EXPECT_EQ(gFiredTpl, (EFI_TPL)TPL_NOTIFY);
  EXPECT_TRUE(Vp().Cpu().InterruptsEnabled());
  EXPECT_EQ(Vp().Events().CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  // Signalled at TPL_APPLICATION: runs at once.
  EXPECT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(gFired.size(), 2u);
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  // A second close of the same event fails the test.
  EXPECT_NONFATAL_FAILURE(bs->CloseEvent(event), "not an open event");
}

TEST_F(EventsTest, CreateEventChecks) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  EFI_EVENT event = nullptr;
  // Refused: a notify TPL of TPL_APPLICATION or TPL_HIGH_LEVEL, a null notify function for a
  // notify type, type 0x800, and EVT_SIGNAL_EXIT_BOOT_SERVICES given to CreateEventEx with a
  // group.
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Record, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(0x00000800, TPL_CALLBACK, Record, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, nullptr,
                              &gEfiEventExitBootServicesGuid, &event),
            EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, ExitBootServicesSignalsItsGroupThenEveryBootServiceFailsTheTest) {
  // Called first because the events created below stay open.
  SkipLeakCheck("after ExitBootServices the events can no longer be closed");
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  EFI_EVENT legacy = nullptr, grouped = nullptr, other = nullptr;
  // Three events: the exit type at TPL_NOTIFY, a member of the exit group at TPL_CALLBACK, and one
  // outside both that must not fire.
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, Record, (VOID *)"legacy", &legacy),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, (VOID *)"grouped",
                              &gEfiEventExitBootServicesGuid, &grouped),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, (VOID *)"other", &other), EFI_SUCCESS);
  gFired.clear();
  ASSERT_EQ(Vp().ExitBootServices(), EFI_SUCCESS);
  // Notifies run from higher TPL to lower.
  EXPECT_EQ(gFired, (std::vector<std::string>{"legacy", "grouped"}));  // TPL_NOTIFY first

  void *block = nullptr;
  // After ExitBootServices a boot service returns EFI_UNSUPPORTED and fails the test; console
  // output is treated the same.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &block), EFI_UNSUPPORTED),
                          "boot service AllocatePool called after ExitBootServices");
  EXPECT_NONFATAL_FAILURE(bs->Stall(10), "boot service Stall called after ExitBootServices");
  EXPECT_NONFATAL_FAILURE(Vp().SystemTable()->ConOut->OutputString(Vp().SystemTable()->ConOut, (CHAR16 *)u"x"),
                          "OutputString called after ExitBootServices");
  // Runtime services stay.
  EFI_TIME time;
  // Runtime services still answer after ExitBootServices.
  EXPECT_EQ(Vp().RuntimeServices()->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(time.Year, 2024);
}

TEST_F(EventsTest, UnimplementedServicesFailTheTest) {
  EFI_EVENT event = nullptr;
  // A service with no implementation fails the test with its name.
  EXPECT_NONFATAL_FAILURE(Vp().BootServices()->SetTimer(event, TimerRelative, 10), "SetTimer is not implemented");
  EXPECT_NONFATAL_FAILURE(Vp().DxeServices()->Dispatch(), "DXE service Dispatch is not implemented");
}

}  // namespace
