// Every failure point of Start, one at a time, through ConnectController and through the binding's
// Start member: the status returned, no pool leaked, nothing installed, the adapter released, and the
// adapter bound cleanly afterwards.
#include <functional>
#include <iterator>
#include <map>
#include <memory>

#include "TarnFixture.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

// Services whose failures Start must survive. FreePool and CloseProtocol are not failed: their
// results are ignored, and a platform that fails them keeps the memory or the open by definition.
const char *const kServices[] = {"AllocatePool", "OpenProtocol", "UsbControlTransfer", "UsbGetDeviceDescriptor",
                                 "InstallMultipleProtocolInterfaces"};

// A distinct status per service, so that "returned unchanged" is visible.
EFI_STATUS InjectedStatus(const std::string &Service) {
  if (Service == "AllocatePool") return EFI_OUT_OF_RESOURCES;
  if (Service == "OpenProtocol") return EFI_ACCESS_DENIED;
  if (Service == "InstallMultipleProtocolInterfaces") return EFI_INVALID_PARAMETER;
  if (Service == "UsbControlTransfer") return EFI_NO_RESPONSE;
  return EFI_DEVICE_ERROR;
}

struct World {
  model::TestAdapter Adapter;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Usb = nullptr;
};

// Sets up a world on P: the driver loaded, the adapter plugged in.
void Prepare(vp::Platform &P, World &W) {
  W.Image = LoadDriver(P);
  vp::UsbOptions options;
  options.Name = "adapter";
  W.Usb = P.AddUsbDevice(W.Adapter, options).Handle();
}

// What a failed Start must leave: no record, buffer or path, nothing installed, no open of the driver.
void ExpectReleased(vp::Platform &P, World &W, const PoolLevel &Before) {
  EXPECT_EQ(Pool(P), Before) << Describe(Pool(P)) << " live, " << Describe(Before) << " before";
  EXPECT_TRUE(Children(P).empty());
  EXPECT_TRUE(P.Handles().HandlesWith(gEfiSimpleNetworkProtocolGuid).empty());
  EXPECT_TRUE(OpensBy(P, W.Image).empty()) << testing::PrintToString(OpensBy(P, W.Image));
}

// Sweeps every failure point of Action (the calls after the set-up) on a world of its own per run: the
// set-up is outside the sweep's window. Check sees the platform, the world, the pool level before the
// action and the action's status.
using Action = std::function<EFI_STATUS(vp::Platform &, World &)>;
std::vector<vp::FaultPoint> SweepAction(
    const Action &Act, const std::function<EFI_STATUS(const std::string &)> &StatusFor,
    const std::function<void(vp::Platform &, World &, const PoolLevel &, EFI_STATUS, const vp::FaultPoint &)> &Check) {
  std::unique_ptr<World> world;
  PoolLevel before{};
  EFI_STATUS status = EFI_NOT_STARTED;
  vp::SweepOptions options;
  options.Services.assign(std::begin(kServices), std::end(kServices));
  options.StatusFor = StatusFor;
  return vp::SweepFaults(
      [&](vp::Platform &P) {
        world = std::make_unique<World>();
        Prepare(P, *world);
        before = Pool(P);
        P.Faults().Mark();
        status = Act(P, *world);
      },
      [&](vp::Platform &P, const vp::FaultPoint &Point) {
        ASSERT_EQ(P.Faults().Fired().size(), 1u);
        Check(P, *world, before, status, Point);
      },
      options);
}

TEST(TarnStartFaults, EveryFailurePointOfStartReturnsItsStatusAndReleasesEverything) {
  auto start = [](vp::Platform &P, World &W) {
    EFI_DRIVER_BINDING_PROTOCOL *binding = Binding(P, W.Image);
    return binding->Start(binding, W.Usb, nullptr);
  };
  // A timeout of the station-address read is reported as a device error; the other services'
  // failures come back unchanged, and a device path that cannot be built is out of resources.
  for (EFI_STATUS transferStatus : {EFI_NO_RESPONSE, EFI_TIMEOUT}) {
    auto statusFor = [&](const std::string &Service) {
      return Service == "UsbControlTransfer" ? transferStatus : InjectedStatus(Service);
    };
    const auto points = SweepAction(
        start, statusFor,
        [&](vp::Platform &P, World &W, const PoolLevel &Before, EFI_STATUS Status, const vp::FaultPoint &Point) {
          const EFI_STATUS expected = Point.Status == EFI_TIMEOUT ? EFI_DEVICE_ERROR : Point.Status;
          EXPECT_EQ(vp::StatusName(Status), vp::StatusName(expected));
          ExpectReleased(P, W, Before);
          // The adapter can be bound afterwards.
          EXPECT_EQ(start(P, W), EFI_SUCCESS);
          EXPECT_EQ(Children(P).size(), 1u);
        });
    std::map<std::string, size_t> perService;
    for (const auto &point : points) {
      perService[point.Service]++;
    }
    // The record, four buffers and two device-path blocks; USB I/O, the path, USB I/O by child; the read;
    // the installation.
    EXPECT_EQ(perService["AllocatePool"], 7u);
    EXPECT_EQ(perService["OpenProtocol"], 3u);
    EXPECT_EQ(perService["UsbControlTransfer"], 1u);
    EXPECT_EQ(perService["InstallMultipleProtocolInterfaces"], 1u);
  }
}

TEST(TarnStartFaults, ConnectControllerAfterAnyFailureLeavesTheAdapterFree) {
  auto connect = [](vp::Platform &P, World &W) { return P.ConnectController(W.Usb); };
  const auto points = SweepAction(
      connect, InjectedStatus,
      [&](vp::Platform &P, World &W, const PoolLevel &Before, EFI_STATUS Status, const vp::FaultPoint &) {
        EXPECT_EQ(Status, EFI_NOT_FOUND);
        ExpectReleased(P, W, Before);
        // Nothing holds the adapter: the next connect binds it, a disconnect releases it again.
        EXPECT_EQ(connect(P, W), EFI_SUCCESS);
        EXPECT_EQ(Children(P).size(), 1u);
        EXPECT_EQ(P.DisconnectController(W.Usb), EFI_SUCCESS);
        ExpectReleased(P, W, Before);
      });
  EXPECT_GT(points.size(), 12u);
}

TEST(TarnStartFaults, AStationAddressReadTheAdapterRefusesFailsStartCleanly) {
  using model::UsbFaultKind;
  struct Case {
    const char *What;
    model::UsbFault Fault;
  };
  const Case cases[] = {
      {"stall", {UsbFaultKind::Stall, 0}},
      {"timeout", {UsbFaultKind::Timeout, 0}},
      {"short data", {UsbFaultKind::ShortData, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    vp::Platform p;
    World w;
    Prepare(p, w);
    const PoolLevel before = Pool(p);
    w.Adapter.FailControl(c.Fault, {0xC0, 0x01, 0x10, -1});
    EFI_DRIVER_BINDING_PROTOCOL *binding = Binding(p, w.Image);
    EXPECT_EQ(vp::StatusName(binding->Start(binding, w.Usb, nullptr)), vp::StatusName(EFI_DEVICE_ERROR));
    ExpectReleased(p, w, before);
    EXPECT_EQ(p.Memory().LiveCount(EfiRuntimeServicesData), before.RuntimeData) << "a buffer was allocated";
  }
}

// When the child cannot be removed again after the by-child open failed, it keeps its record: the
// interfaces must not point at freed memory. Unload later takes it down completely.
TEST(TarnStartFaults, AChildThatCannotBeRemovedKeepsItsRecordUntilUnload) {
  vp::Platform p;
  World w;
  Prepare(p, w);
  const PoolLevel before = Pool(p);
  const uint64_t opens = p.Faults().Count("OpenProtocol");
  p.Faults().FailNth("OpenProtocol", opens + 3, EFI_ACCESS_DENIED);  // USB I/O by child
  p.Faults().FailNth("UninstallMultipleProtocolInterfaces", p.Faults().Count("UninstallMultipleProtocolInterfaces") + 1,
                     EFI_ACCESS_DENIED);
  EFI_DRIVER_BINDING_PROTOCOL *binding = Binding(p, w.Image);
  EXPECT_EQ(binding->Start(binding, w.Usb, nullptr), EFI_ACCESS_DENIED);
  ASSERT_EQ(p.Faults().Fired().size(), 2u);
  ASSERT_EQ(Children(p).size(), 1u);
  USB_NIC_DEVICE *dev = Record(p, Children(p)[0]);
  EXPECT_TRUE(p.Memory().IsLive(dev));
  EXPECT_TRUE(p.Memory().IsLive(dev->BulkInBuffer));
  EXPECT_EQ(p.Handles().Interface(Children(p)[0], gEfiSimpleNetworkProtocolGuid), &dev->SimpleNetwork);

  EXPECT_EQ(p.UnloadImage(w.Image), EFI_SUCCESS);
  EXPECT_EQ(Pool(p), before);
  EXPECT_TRUE(Children(p).empty());
  EXPECT_TRUE(OpensBy(p, w.Image).empty());
}

}  // namespace
}  // namespace tarn
