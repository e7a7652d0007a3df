// Fault injection by service name and call number, and the failure-point sweep.
#include <gtest/gtest.h>

#include "TestDriver.h"
#include "vp/PlatformTest.h"

namespace {

class FaultsTest : public vp::PlatformTest {};

TEST_F(FaultsTest, TheNthCallFailsAndOnlyThatOne) {
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  Vp().Faults().FailNth("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  void *blocks[3] = {};
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &blocks[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(blocks[1], nullptr);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &blocks[2]), EFI_SUCCESS);
  EXPECT_EQ(Vp().Faults().Count("AllocatePool"), 3u);
  EXPECT_EQ(Vp().Memory().LiveCount(EfiBootServicesData), 2u);
  ASSERT_EQ(Vp().Faults().Fired().size(), 1u);
  EXPECT_EQ(Vp().Faults().Fired()[0].N, 2u);
  EXPECT_TRUE(Vp().Calls().Of("AllocatePool")[1].Faulted);
  bs->FreePool(blocks[0]);
  bs->FreePool(blocks[2]);

  Vp().Faults().FailFrom("Stall", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->Stall(1), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->Stall(1), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Vp().Clock().StallsUs().empty());  // a failed call does nothing
}

// The flow swept below: load the test driver and connect it to a controller.
int gFlowRuns = 0;
void LoadAndConnect(vp::Platform &P) {
  static int bus;
  gFlowRuns++;
  EFI_HANDLE controller = nullptr;
  P.Handles().InstallProtocolInterface(&controller, &gTestBusProtocolGuid, EFI_NATIVE_INTERFACE, &bus);
  const vp::ImageResult image = P.StartModule();
  if (image.Status == EFI_SUCCESS) {
    P.ConnectController(controller);
    P.DisconnectController(controller);
  }
}

TEST(FaultSweep, EveryFailurePointOfAFlowLeavesNoPoolBehind) {
  ResetTestDriver();
  vp::SweepOptions options;
  options.Services = {"AllocatePool", "InstallMultipleProtocolInterfaces", "OpenProtocol", "CreateEvent"};
  gFlowRuns = 0;
  const auto points = vp::SweepFaults(
      LoadAndConnect,
      [&](vp::Platform &P, const vp::FaultPoint &Point) {
        EXPECT_EQ(P.Faults().Fired().size(), 1u);
        // Whatever failed, the driver's child record never stays behind.
        EXPECT_TRUE(P.Memory().ExpectNoLeaks({EfiBootServicesData}));
        EXPECT_TRUE(P.Handles().HandlesWith(gTestChildProtocolGuid).empty());
      },
      options);
  // Each run had a process of its own: nothing the flow changed is seen here.
  EXPECT_EQ(gFlowRuns, 0);
  for (const auto &service : options.Services) {
    bool seen = false;
    for (const auto &point : points) {
      seen = seen || point.Service == service;
    }
    EXPECT_TRUE(seen) << service << " was not called by the clean run";
  }
}

TEST(FaultSweep, FailuresInsideTheRunsAreReportedWithTheirFailurePoint) {
  ResetTestDriver();
  vp::SweepOptions options;
  options.Services = {"InstallMultipleProtocolInterfaces"};
  // The driver binding install is call 1: its failure leaves no binding behind.
  EXPECT_NONFATAL_FAILURE(vp::SweepFaults(
                              LoadAndConnect,
                              [](vp::Platform &P, const vp::FaultPoint &Point) {
                                if (Point.N == 1) {
                                  EXPECT_FALSE(P.Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
                                }
                              },
                              options),
                          "failing call 1 of InstallMultipleProtocolInterfaces with EFI_DEVICE_ERROR");
}

}  // namespace
