// Loading the driver: the one registration, what the entry takes from the boot phase, and the entry's
// failure statuses.
#include <ostream>

#include "SmmFixture.h"
#include "vp/CallLog.h"
#include "vp/Faults.h"
#include "vp/Smm.h"

namespace smm_test {
namespace {

using EntryTest = SwSmiI2cTest;

TEST_F(EntryTest, RegistersOneHandlerForTheValueAndTouchesNoHardware) {
  SetHidden(kDefaultBar0);
  PublishNvs();
  Load();
  ASSERT_EQ(Vp().Smm().SwHandlers().size(), 1u);
  EXPECT_EQ(Vp().Smm().SwHandlers()[0].SwSmiInputValue, kSwSmiValue);
  EXPECT_TRUE(Vp().Smm().SwHandlers()[0].Active);
  EXPECT_TRUE(mRig->Controller.Accesses().empty());
  EXPECT_TRUE(mRig->Function.ConfigWrites().empty());
}

// The entry's own calls are the last calls of their services in a load.
struct EntryFault {
  const char *Name;
  const char *Service;
  unsigned FromLast;  // 0: the last call of Service in a load, 1: the one before, ...
  EFI_STATUS Status;
};
void PrintTo(const EntryFault &Value, std::ostream *Out) { *Out << Value.Name; }

// A clean load first (HOB and table pointers cached by the libraries are per process, so a second
// platform cannot be used for it), then a second load of the image with one of its entry's calls failing.
class EntryFaultTest : public SwSmiI2cTest, public testing::WithParamInterface<EntryFault> {};

TEST_P(EntryFaultTest, FailingLookupOrRegistrationEndsTheLoadWithItsStatusAndLeavesNothing) {
  const EntryFault &fault = GetParam();
  PublishNvs();
  Load();
  const uint64_t perLoad = Vp().Faults().Count(fault.Service);
  ASSERT_GT(perLoad, fault.FromLast);
  const size_t smramBlocks = Vp().Smm().Pool().LiveCount();
  const size_t handlers = Vp().Smm().SwHandlers().size();

  Vp().Faults().FailNth(fault.Service, 2 * perLoad - fault.FromLast, fault.Status);
  EXPECT_EQ(Vp().Smm().StartModule().Status, fault.Status);
  ASSERT_EQ(Vp().Faults().Fired().size(), 1u);
  EXPECT_EQ(Vp().Smm().SwHandlers().size(), handlers);
  EXPECT_EQ(Vp().Smm().Pool().LiveCount(), smramBlocks);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EntryFaultTest,
    testing::Values(EntryFault{"DispatchLookup", "SmmLocateProtocol", 0, EFI_NOT_FOUND},
                    EntryFault{"SmramMapLookup", "LocateProtocol", 1, EFI_NOT_FOUND},
                    EntryFault{"Registration", "SwDispatchRegister", 0, EFI_OUT_OF_RESOURCES}),
    [](const testing::TestParamInfo<EntryFault> &Info) { return std::string(Info.param.Name); });

TEST_F(EntryTest, WithoutTheNvsProtocolAHiddenControllerKeepsItsDefaultBase) {
  // The protocol is missing at load time (published too late): the recorded base reads as no change and
  // the hidden controller is used at its default base.
  SetHidden(kDefaultBar0, 0xFE950000);
  Load();
  PublishNvs();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  EXPECT_EQ(MmioAccessesIn(0xFE950000, 0x1000), 0u);
}

// When the platform publishes its NVS protocol, against this driver's load and the end of DXE.
enum class Published { BeforeLoad, AfterLoadBeforeEndOfDxe, AfterEndOfDxe };
struct NvsOrder {
  const char *Name;
  Published When;
  bool Taken;
};
void PrintTo(const NvsOrder &Value, std::ostream *Out) { *Out << Value.Name; }

class NvsOrderTest : public SwSmiI2cTest, public testing::WithParamInterface<NvsOrder> {};

TEST_P(NvsOrderTest, NvsAreaIsTakenWhileBootServicesRun) {
  const NvsOrder &order = GetParam();
  SetHidden(0xFE950000);  // not the default base: only the NVS area tells where the controller is
  if (order.When == Published::BeforeLoad) {
    PublishNvs();
  }
  Load();
  if (order.When == Published::AfterLoadBeforeEndOfDxe) {
    PublishNvs();
  }
  SignalSmmEndOfDxe();
  if (order.When == Published::AfterEndOfDxe) {
    PublishNvs();
  }
  SignalSmmReadyToLock();
  ASSERT_EQ(Vp().ExitBootServices(), EFI_SUCCESS);
  Vp().Calls().Clear();
  EXPECT_EQ(Smi(0x07), EFI_SUCCESS);
  if (order.Taken) {
    EXPECT_EQ(Framings(), std::vector<std::string>{"S W ED F0 P"});
  } else {
    // Too late: the driver goes on without an area, and the hidden controller keeps its default base.
    EXPECT_TRUE(Framings().empty());
    EXPECT_EQ(MmioAccessesIn(0xFE950000, 0x1000), 0u);
  }
  EXPECT_EQ(Vp().Calls().All().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NvsOrderTest,
    testing::Values(NvsOrder{"BeforeLoad", Published::BeforeLoad, true},
                    NvsOrder{"AfterLoadBeforeEndOfDxe", Published::AfterLoadBeforeEndOfDxe, true},
                    NvsOrder{"AfterEndOfDxe", Published::AfterEndOfDxe, false}),
    [](const testing::TestParamInfo<NvsOrder> &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace smm_test
