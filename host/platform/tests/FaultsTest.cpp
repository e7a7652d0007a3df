// Fault injection by service name and call number, and the failure-point sweep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "TestDriver.h"
#include "vp/CallLog.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/Memory.h"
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
  EXPECT_TRUE(Vp().StallsUs().empty());  // a failed call does nothing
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
        EXPECT_EQ(gFlowRuns, 1) << "the run did not start as a fresh one";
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

// A long I2C flow as an updater makes it: set-up transfers, the mark, an identify exchange, 2000 blocks
// of (write block, read status), a commit. It stops at the first failed transfer and returns its status;
// with PlantedBug it ignores the failure of the last block write (the kind of fault that hides at one
// step of a long flow).
struct LongFlow {
  static constexpr unsigned kSetUpTransfers = 5;
  static constexpr unsigned kBlocks = 2000;
  bool PlantedBug = false;
  EFI_STATUS Result = EFI_NOT_STARTED;

  class Device : public model::I2cTarget {
   public:
    bool Event(model::I2cEvent) override { return true; }
    bool Send(uint8_t) override { return true; }
    uint8_t Receive() override { return 0; }
  };
  model::I2cBus Bus;
  Device Target;

  static EFI_STATUS Write(PLATFORM_I2C_PROTOCOL *I2c, uint8_t Byte) {
    UINTN writeLength = 1, readLength = 0;
    return I2c->Transfer(I2c, 0x20, &writeLength, &Byte, &readLength, nullptr, 0);
  }
  static EFI_STATUS Exchange(PLATFORM_I2C_PROTOCOL *I2c, uint8_t Byte) {
    uint8_t reply = 0;
    UINTN writeLength = 1, readLength = 1;
    return I2c->Transfer(I2c, 0x20, &writeLength, &Byte, &readLength, &reply, 1);
  }

  void Run(vp::Platform &P) {
    Bus.Attach(0x20, &Target);
    PLATFORM_I2C_PROTOCOL *i2c = P.AddI2cHandle(&Bus).Protocol();
    for (unsigned i = 0; i < kSetUpTransfers; i++) {
      Write(i2c, 0x01);
    }
    P.Faults().Mark();
    Result = Exchange(i2c, 0x02);  // identify
    for (unsigned block = 0; block < kBlocks && Result == EFI_SUCCESS; block++) {
      Result = Write(i2c, 0x03);
      if (PlantedBug && block == kBlocks - 1) {
        Result = EFI_SUCCESS;
      }
      if (Result == EFI_SUCCESS) {
        Result = Exchange(i2c, 0x04);
      }
    }
    if (Result == EFI_SUCCESS) {
      Result = Write(i2c, 0x05);  // commit
    }
  }
};

// Calls after the mark, numbered from 1: identify 1, block k's write 2 + 2k and status 3 + 2k, commit 4002.
TEST(FaultSweep, ALongFlowIsCoveredAtEveryCallSiteFromItsMarkOn) {
  LongFlow flow;
  vp::SweepOptions options;
  options.Services = {"I2cTransfer"};
  options.Stride = 100;
  const auto points = vp::SweepFaults([&](vp::Platform &P) { flow.Run(P); },
                                      [&](vp::Platform &P, const vp::FaultPoint &Point) {
                                        EXPECT_EQ(flow.Result, EFI_DEVICE_ERROR);
                                      },
                                      options);
  std::set<uint64_t> chosen;
  for (const auto &point : points) {
    chosen.insert(point.N - LongFlow::kSetUpTransfers);
  }
  // No set-up call; the first and last of each site; every 100th from the first; the last call.
  const std::set<uint64_t> sites = {1, 2, 3, 4000, 4001, 4002};
  std::set<uint64_t> expected = sites;
  for (uint64_t n = 1; n <= 4002; n += 100) {
    expected.insert(n);
  }
  EXPECT_EQ(chosen, expected);
  EXPECT_EQ(points.size(), 45u);  // instead of 4002 runs
}

TEST(FaultSweep, AFaultAtTheLastStepOfALoopIsFoundBetweenTheStrides) {
  LongFlow flow;
  flow.PlantedBug = true;
  vp::SweepOptions options;
  options.Services = {"I2cTransfer"};
  options.Stride = 100;
  EXPECT_NONFATAL_FAILURE(vp::SweepFaults([&](vp::Platform &P) { flow.Run(P); },
                                          [&](vp::Platform &P, const vp::FaultPoint &Point) {
                                            EXPECT_NE(flow.Result, EFI_SUCCESS) << "a failed transfer was ignored";
                                          },
                                          options),
                          "failing call 4005 of I2cTransfer");
}

TEST(FaultSweep, EveryCallAfterTheMarkFailsOnceWithStrideOne) {
  vp::SweepOptions options;
  options.Stride = 1;
  options.Isolate = false;
  size_t runs = 0;
  auto shortFlow = [&](vp::Platform &P) {
    PLATFORM_I2C_PROTOCOL *i2c = P.AddI2cHandle(nullptr).Protocol();
    LongFlow::Write(i2c, 1);
    P.Faults().Mark();
    for (int i = 0; i < 3; i++) {
      LongFlow::Write(i2c, 2);
    }
    EFI_HANDLE handle = nullptr;
    static int bus2;
    P.BootServices()->InstallProtocolInterface(&handle, &gTestBusProtocolGuid, EFI_NATIVE_INTERFACE, &bus2);
  };
  const auto points = vp::SweepFaults(shortFlow, [&](vp::Platform &, const vp::FaultPoint &) { runs++; }, options);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto &point : points) {
    got.emplace_back(point.Service, point.N);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"I2cTransfer", 2}, {"I2cTransfer", 3}, {"I2cTransfer", 4}, {"InstallProtocolInterface", 1}}));
  EXPECT_EQ(runs, 4u);
}

// A flow of three pool allocations whose runs are told apart: each run appends a byte to a file, and
// the run numbered Short (0: the first) makes only one call. The check appends the failure point.
struct NumberedRuns {
  std::string Runs = Temporary();
  std::string Checked = Temporary();
  int Short = -1;
  bool AbortOnSecond = false;

  static std::string Temporary() {
    char path[] = "/tmp/vp-sweep-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    return path;
  }
  static std::string Read(const std::string &Path) {
    std::string text;
    if (FILE *file = std::fopen(Path.c_str(), "r")) {
      for (int c; (c = std::fgetc(file)) != EOF;) {
        text += static_cast<char>(c);
      }
      std::fclose(file);
    }
    return text;
  }
  static void Append(const std::string &Path, const std::string &Text) {
    FILE *file = std::fopen(Path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs(Text.c_str(), file);
    std::fclose(file);
  }
  ~NumberedRuns() {
    std::remove(Runs.c_str());
    std::remove(Checked.c_str());
  }

  void Run(vp::Platform &P) {
    const int run = static_cast<int>(Read(Runs).size());
    Append(Runs, "r");
    const int calls = run == Short ? 1 : 3;
    for (int i = 0; i < calls; i++) {
      void *block = nullptr;
      const EFI_STATUS status = P.BootServices()->AllocatePool(EfiBootServicesData, 8, &block);
      if (status == EFI_SUCCESS) {
        P.BootServices()->FreePool(block);
      } else if (AbortOnSecond && i == 1) {
        std::abort();
      }
    }
  }
  void Check(vp::Platform &P, const vp::FaultPoint &Point) {
    ASSERT_EQ(P.Faults().Fired().size(), 1u);
    EXPECT_EQ(P.Faults().Fired()[0].N, Point.N);
    Append(Checked, std::to_string(Point.N));
  }
};

// Runs 0 (the clean run) and 1 (the run that reaches the failure points) differ: the points run 1 does
// not reach are still run and checked, each in a run of its own.
TEST(FaultSweep, APointTheSweepsRunDoesNotReachIsRunAfresh) {
  NumberedRuns flow;
  flow.Short = 1;
  const auto points = vp::SweepFaults([&](vp::Platform &P) { flow.Run(P); },
                                      [&](vp::Platform &P, const vp::FaultPoint &Point) { flow.Check(P, Point); });
  EXPECT_EQ(points.size(), 6u);  // three allocations and three frees
  std::string checked = NumberedRuns::Read(flow.Checked);
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(checked, "112233") << "every point is checked once, its own fault fired";
}

// A run that dies at its failure point is reported with that point; the other points still run.
TEST(FaultSweep, ARunThatDiesIsReportedWithItsFailurePoint) {
  NumberedRuns flow;
  flow.AbortOnSecond = true;
  vp::SweepOptions options;
  options.Services = {"AllocatePool"};
  EXPECT_NONFATAL_FAILURE(vp::SweepFaults([&](vp::Platform &P) { flow.Run(P); },
                                          [&](vp::Platform &P, const vp::FaultPoint &Point) { flow.Check(P, Point); },
                                          options),
                          "failing call 2 of AllocatePool with EFI_OUT_OF_RESOURCES: the run crashed or aborted");
  EXPECT_EQ(NumberedRuns::Read(flow.Checked), "13");
}

}  // namespace
