// ConnectController / DisconnectController with the test driver (started through its real
// UefiDriverEntryPoint) and with bindings defined here.
#include <gtest/gtest.h>

#include <string>

#include "TestDriver.h"
#include "vp/CallLog.h"
#include "vp/Cpu.h"
#include "vp/Events.h"
#include "vp/HandleDatabase.h"
#include "vp/PlatformTest.h"

namespace {

class DriverModelTest : public vp::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ResetTestDriver();
    ASSERT_EQ(StartModule({"test-driver"}).Status, EFI_SUCCESS);
    image = Vp().Handles().HandlesWith(gEfiDriverBindingProtocolGuid).at(0);
    Vp().Handles().InstallProtocolInterface(&controller, &gTestBusProtocolGuid, EFI_NATIVE_INTERFACE, &bus);
    gTestTraceLength = 0;
  }
  std::string Trace() const { return std::string(gTestTrace, gTestTraceLength); }

  EFI_HANDLE image = nullptr;
  EFI_HANDLE controller = nullptr;
  int bus = 0;
};

TEST_F(DriverModelTest, ConnectStartsTheDriverAndDisconnectStopsChildrenFirst) {
  ExpectNoLeaksAtTearDown({EfiBootServicesData});
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  EXPECT_EQ(Trace(), "ST");
  const EFI_HANDLE child = gTestLastChild;
  ASSERT_TRUE(Vp().Handles().Has(child, gTestChildProtocolGuid));
  EXPECT_EQ(Vp().Handles().Children(controller), std::vector<EFI_HANDLE>{child});
  // A second connect finds the controller taken: Supported gets EFI_ALREADY_STARTED, nothing starts.
  EXPECT_EQ(Vp().ConnectController(controller), EFI_NOT_FOUND);
  EXPECT_EQ(Trace(), "STS");

  gTestTraceLength = 0;
  ASSERT_EQ(Vp().DisconnectController(controller), EFI_SUCCESS);
  EXPECT_EQ(Trace(), "CO");  // Stop with the child, then Stop without children
  EXPECT_FALSE(Vp().Handles().IsHandle(child));
  EXPECT_TRUE(Vp().Handles().Opens(controller, gTestBusProtocolGuid).empty());
}

TEST_F(DriverModelTest, DisconnectOfOneChildStopsOnlyThatChild) {
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  const EFI_HANDLE child = gTestLastChild;
  gTestTraceLength = 0;
  ASSERT_EQ(Vp().DisconnectController(controller, image, child), EFI_SUCCESS);
  // The only child stopped: the firmware then stops the parent too.
  EXPECT_EQ(Trace(), "CO");
  EFI_HANDLE stranger = nullptr;
  int other = 0;
  Vp().Handles().InstallProtocolInterface(&stranger, &gTestChildProtocolGuid, EFI_NATIVE_INTERFACE, &other);
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  gTestTraceLength = 0;
  // A child handle the driver did not create: nothing is stopped.
  EXPECT_EQ(Vp().DisconnectController(controller, image, stranger), EFI_NOT_FOUND);
  EXPECT_EQ(Trace(), "");
  ASSERT_EQ(Vp().DisconnectController(controller), EFI_SUCCESS);
}

TEST_F(DriverModelTest, UninstallOfAProtocolOpenedByDriverAsksTheDriverToStop) {
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  gTestTraceLength = 0;
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &gTestBusProtocolGuid, &bus), EFI_SUCCESS);
  EXPECT_EQ(Trace(), "CO");
  EXPECT_FALSE(Vp().Handles().IsHandle(controller));
}

TEST_F(DriverModelTest, UninstallIsDeniedWhenTheDriverRefusesAndTheDriverIsReconnected) {
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  gTestStopStatus = EFI_DEVICE_ERROR;
  gTestTraceLength = 0;
  EFI_BOOT_SERVICES *bs = Vp().BootServices();
  EXPECT_EQ(bs->UninstallProtocolInterface(controller, &gTestBusProtocolGuid, &bus), EFI_ACCESS_DENIED);
  // Children were stopped, the parent refused; the firmware tries to connect the controller again.
  EXPECT_EQ(Trace(), "COS");  // Supported then finds its own open still there
  EXPECT_TRUE(Vp().Handles().Has(controller, gTestBusProtocolGuid));
  gTestStopStatus = EFI_SUCCESS;
  EXPECT_EQ(Vp().DisconnectController(controller), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ExclusiveOpenDisconnectsTheDriverOrIsDenied) {
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  EFI_HANDLE agent = nullptr;
  int marker = 0;
  Vp().Handles().InstallProtocolInterface(&agent, &gTestChildProtocolGuid, EFI_NATIVE_INTERFACE, &marker);
  void *interface = nullptr;
  gTestStopStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Vp().BootServices()->OpenProtocol(controller, &gTestBusProtocolGuid, &interface, agent, controller,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  gTestStopStatus = EFI_SUCCESS;
  gTestTraceLength = 0;
  EXPECT_EQ(Vp().BootServices()->OpenProtocol(controller, &gTestBusProtocolGuid, &interface, agent, controller,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(Trace(), "O");  // the child was already gone after the refused attempt
  EXPECT_EQ(interface, &bus);
}

// Two bindings defined here, to see the Version order.
std::string gOrder;
EFI_STATUS EFIAPI LowSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  gOrder += "low ";
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI HighSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  gOrder += "high ";
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; }

TEST_F(DriverModelTest, BindingsAreTriedInVersionOrder) {
  EFI_DRIVER_BINDING_PROTOCOL low = {LowSupported, NoStart, NoStop, 0x01, nullptr, nullptr};
  EFI_DRIVER_BINDING_PROTOCOL high = {HighSupported, NoStart, NoStop, 0x20, nullptr, nullptr};
  EFI_HANDLE lowHandle = nullptr, highHandle = nullptr;
  Vp().Handles().InstallProtocolInterface(&lowHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &low);
  Vp().Handles().InstallProtocolInterface(&highHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &high);
  gOrder.clear();
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  // high (0x20) before the test driver (0x10) before low (0x01); once the test driver started, the
  // firmware asks the bindings that are left once more.
  EXPECT_EQ(gOrder, "high high low ");
  EXPECT_EQ(Trace(), "ST");
  ASSERT_EQ(Vp().DisconnectController(controller), EFI_SUCCESS);
  gOrder.clear();
  gTestTraceLength = 0;
  // Named driver handles go first whatever their version.
  EFI_HANDLE order[] = {lowHandle, nullptr};
  ASSERT_EQ(Vp().ConnectController(controller, order), EFI_SUCCESS);
  EXPECT_EQ(gOrder, "low high low high ");
  ASSERT_EQ(Vp().DisconnectController(controller), EFI_SUCCESS);
}

TEST_F(DriverModelTest, DriverCallsAreLoggedWithTheirTpl) {
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  EXPECT_EQ(gTestStartTpl, (EFI_TPL)TPL_APPLICATION);
  const auto opens = Vp().Calls().Of("OpenProtocol");
  ASSERT_FALSE(opens.empty());
  for (const auto &call : opens) {
    EXPECT_EQ(call.Tpl, (EFI_TPL)TPL_APPLICATION);
  }
  // The RaiseTPL/RestoreTPL pair in Start is in the history, and interrupts were off at TPL_HIGH_LEVEL.
  const auto &history = Vp().Events().TplHistory();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[history.size() - 2].To, (EFI_TPL)TPL_HIGH_LEVEL);
  EXPECT_EQ(history.back().To, (EFI_TPL)TPL_APPLICATION);
  EXPECT_TRUE(Vp().Cpu().InterruptsEnabled());
  ASSERT_EQ(Vp().DisconnectController(controller), EFI_SUCCESS);
}

}  // namespace

namespace {

class ReinstallTest : public DriverModelTest {};

TEST_F(ReinstallTest, ReinstallDisconnectsAndReconnectsTheDriver) {
  ASSERT_EQ(Vp().ConnectController(controller), EFI_SUCCESS);
  int replacement = 0;
  gTestTraceLength = 0;
  EXPECT_EQ(Vp().BootServices()->ReinstallProtocolInterface(controller, &gTestBusProtocolGuid, &bus, &replacement),
            EFI_SUCCESS);
  EXPECT_EQ(Trace(), "COSTS");  // reconnected recursively: the new child is offered to the driver too
  EXPECT_EQ(Vp().Handles().Interface(controller, gTestBusProtocolGuid), &replacement);
  EXPECT_EQ(Vp().BootServices()->ReinstallProtocolInterface(controller, &gTestBusProtocolGuid, &bus, &replacement),
            EFI_NOT_FOUND);
  ASSERT_EQ(Vp().DisconnectController(controller), EFI_SUCCESS);
}

}  // namespace
