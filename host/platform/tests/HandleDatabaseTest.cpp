// Handle database: install/uninstall, OpenProtocol attributes and statuses, locate services.
#include <gtest/gtest.h>

#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/PlatformTest.h"

namespace {

// The three GUIDs differ only in their last byte, so each names a distinct protocol. A is the
// controller's protocol, C is installed only to create the two agent handles, and B is absent
// after SetUp, so tests can use it for absent-protocol cases.
EFI_GUID kGuidA = {0xaaaa0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
EFI_GUID kGuidB = {0xaaaa0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
EFI_GUID kGuidC = {0xaaaa0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}};

class HandleDatabaseTest : public vp::PlatformTest {
 protected:
  // Each install starts from a null EFI_HANDLE, so a new handle is created and written back. agent
  // and agent2 become two distinct driver agents for OpenProtocol, and controller carries kGuidA
  // with &dataA as its interface.
  void SetUp() override {
    PlatformTest::SetUp();
    bs = Vp().BootServices();
    Vp().Handles().InstallProtocolInterface(&agent, &kGuidC, EFI_NATIVE_INTERFACE, &agentData);
    Vp().Handles().InstallProtocolInterface(&agent2, &kGuidC, EFI_NATIVE_INTERFACE, &agentData2);
    Vp().Handles().InstallProtocolInterface(&controller, &kGuidA, EFI_NATIVE_INTERFACE, &dataA);
  }
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_HANDLE agent = nullptr, agent2 = nullptr, controller = nullptr;
  // Interfaces are compared by address, so what matters is that dataA and dataB are separate
  // objects and a wrong interface pointer can be told apart.
  int agentData = 0, agentData2 = 0, dataA = 1, dataB = 2;
};

TEST_F(HandleDatabaseTest, InstallUninstallAndHandleGoesWithLastProtocol) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &dataA), EFI_SUCCESS);
  // The same protocol twice on a handle, and a non-native interface type, are refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &dataB), EFI_INVALID_PARAMETER);
  // Interface type 1 is not EFI_NATIVE_INTERFACE. The refusal happens before kGuidB is added,
  // which is why the next line can still install kGuidB on this handle.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kGuidB, (EFI_INTERFACE_TYPE)1, &dataB), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kGuidB, EFI_NATIVE_INTERFACE, &dataB), EFI_SUCCESS);
  // Uninstall needs the exact interface.
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidA, &dataB), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidA, &dataA), EFI_SUCCESS);
  // kGuidB is still installed, so the handle stays live. Uninstalling the last protocol deletes
  // the handle itself.
  EXPECT_TRUE(Vp().Handles().IsHandle(handle));
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &kGuidB, &dataB), EFI_SUCCESS);
  EXPECT_FALSE(Vp().Handles().IsHandle(handle));
  // A handle that went away fails the test when a driver uses it again.
  void *found = nullptr;
  // The platform both returns EFI_INVALID_PARAMETER and reports a gtest failure containing "not a
  // live handle". The wrapper expects that failure, so without it this test would fail.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(bs->HandleProtocol(handle, &kGuidA, &found), EFI_INVALID_PARAMETER),
                          "not a live handle");
}

TEST_F(HandleDatabaseTest, UninstallMultipleRestoresWhatItRemovedOnFailure) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &dataA, &kGuidB, &dataB, nullptr), EFI_SUCCESS);
  // The second pair names a wrong interface: the first must be back afterwards.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidA, &dataA, &kGuidB, &dataA, nullptr),
            EFI_INVALID_PARAMETER);
  // Both pointers are back as installed, so the call reinstalled kGuidA after the kGuidB pair
  // failed to match.
  EXPECT_EQ(Vp().Handles().Interface(handle, kGuidA), &dataA);
  EXPECT_EQ(Vp().Handles().Interface(handle, kGuidB), &dataB);
  // With matching interfaces both pairs are removed, and the handle goes with its last protocol.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle, &kGuidA, &dataA, &kGuidB, &dataB, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Vp().Handles().IsHandle(handle));
}

TEST_F(HandleDatabaseTest, InstallMultipleRollsBackAndKeepsTheCallersHandle) {
  EFI_HANDLE handle = nullptr;
  // The same GUID twice in one call: the second install fails, the first is undone.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &dataA, &kGuidA, &dataB, nullptr),
            EFI_INVALID_PARAMETER);
  // The handle the call created for the first pair vanished in the rollback, and the caller's
  // variable is left as it was: null.
  EXPECT_EQ(handle, nullptr);
  // Only the controller from SetUp carries kGuidA, so the rolled-back install left no handle
  // behind.
  EXPECT_EQ(Vp().Handles().HandlesWith(kGuidA), std::vector<EFI_HANDLE>{controller});
}

// One row of the OpenProtocol table: an optional earlier open by agent or agent2, then an open by
// agent with the given attributes and its expected status.
struct OpenCase {
  const char *Name;
  UINT32 FirstAttributes;  // 0: no earlier open
  // true: the earlier open uses agent, the same agent as the open under test; false: it uses
  // agent2.
  bool FirstBySameAgent;
  UINT32 Attributes;
  bool SameController;  // Controller == the handle itself (for BY_CHILD_CONTROLLER)
  EFI_STATUS Expected;
};

class OpenProtocolTable : public HandleDatabaseTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenProtocolTable, StatusAndInterface) {
  const OpenCase &c = GetParam();
  EFI_HANDLE child = nullptr;
  Vp().Handles().InstallProtocolInterface(&child, &kGuidB, EFI_NATIVE_INTERFACE, &dataB);
  void *interface = nullptr;
  if (c.FirstAttributes != 0) {
    // A BY_CHILD_CONTROLLER open needs a controller other than the opened handle, so the earlier
    // open passes child in that case.
    ASSERT_EQ(bs->OpenProtocol(controller, &kGuidA, &interface, c.FirstBySameAgent ? agent : agent2,
                               c.FirstAttributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER ? child : controller,
                               c.FirstAttributes),
              EFI_SUCCESS);
  }
  interface = &dataB;  // must be overwritten on success
  // SameController forces ControllerHandle to be the handle being opened, which is the
  // ChildOnItself row. Otherwise a BY_CHILD_CONTROLLER open names child.
  const EFI_HANDLE target = c.SameController ? controller : (c.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER ? child : controller);
  const EFI_STATUS status = bs->OpenProtocol(controller, &kGuidA, &interface, agent, target, c.Attributes);
  EXPECT_EQ(status, c.Expected) << vp::StatusName(status);
  if (c.Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    EXPECT_EQ(interface, &dataB);  // TEST_PROTOCOL never writes the interface
  } else if (status == EFI_SUCCESS || status == EFI_ALREADY_STARTED) {
    EXPECT_EQ(interface, &dataA);
  }
}

// Each row's Name becomes the test name. Example, ByDriverOtherAgent: agent2 opens BY_DRIVER, then
// agent's BY_DRIVER open gets EFI_ACCESS_DENIED. ByDriverAndGet shows that GET_PROTOCOL still
// succeeds beside such an open.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenProtocolTable,
    ::testing::Values(
        OpenCase{"ByHandle", 0, false, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, false, EFI_SUCCESS},
        OpenCase{"Get", 0, false, EFI_OPEN_PROTOCOL_GET_PROTOCOL, false, EFI_SUCCESS},
        OpenCase{"Test", 0, false, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, false, EFI_SUCCESS},
        OpenCase{"ByDriver", 0, false, EFI_OPEN_PROTOCOL_BY_DRIVER, false, EFI_SUCCESS},
        OpenCase{"ByDriverTwiceSameAgent", EFI_OPEN_PROTOCOL_BY_DRIVER, true, EFI_OPEN_PROTOCOL_BY_DRIVER, false,
                 EFI_ALREADY_STARTED},
        OpenCase{"ByDriverOtherAgent", EFI_OPEN_PROTOCOL_BY_DRIVER, false, EFI_OPEN_PROTOCOL_BY_DRIVER, false,
                 EFI_ACCESS_DENIED},
        OpenCase{"ByDriverAfterExclusive", EFI_OPEN_PROTOCOL_EXCLUSIVE, false, EFI_OPEN_PROTOCOL_BY_DRIVER, false,
                 EFI_ACCESS_DENIED},
        OpenCase{"ExclusiveAfterExclusive", EFI_OPEN_PROTOCOL_EXCLUSIVE, false, EFI_OPEN_PROTOCOL_EXCLUSIVE, false,
                 EFI_ACCESS_DENIED},
        OpenCase{"ByDriverExclusiveAfterExclusive", EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, false,
                 EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, false, EFI_ACCESS_DENIED},
        OpenCase{"GetAfterExclusive", EFI_OPEN_PROTOCOL_EXCLUSIVE, false, EFI_OPEN_PROTOCOL_GET_PROTOCOL, false,
                 EFI_SUCCESS},
        OpenCase{"ChildOnItself", 0, false, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, true, EFI_INVALID_PARAMETER},
        OpenCase{"Child", 0, false, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, EFI_SUCCESS},
        OpenCase{"BadAttributes", 0, false, 0x40, false, EFI_INVALID_PARAMETER},
        OpenCase{"ByDriverAndGet", EFI_OPEN_PROTOCOL_BY_DRIVER, false, EFI_OPEN_PROTOCOL_GET_PROTOCOL, false,
                 EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<OpenCase> &Info) { return std::string(Info.param.Name); });

TEST_F(HandleDatabaseTest, OpenProtocolArgumentChecks) {
  void *interface = &dataB;
  EXPECT_EQ(bs->OpenProtocol(controller, &kGuidB, &interface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(interface, nullptr);  // absent protocol: NULL interface
  EXPECT_EQ(bs->OpenProtocol(controller, nullptr, &interface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(controller, &kGuidA, nullptr, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // TEST_PROTOCOL accepts a null Interface pointer because it never writes one; GET_PROTOCOL on
  // the line before refuses it.
  EXPECT_EQ(bs->OpenProtocol(controller, &kGuidA, nullptr, agent, controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(nullptr, &kGuidA, &interface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // BY_DRIVER needs a valid agent and controller.
  EXPECT_EQ(bs->OpenProtocol(controller, &kGuidA, &interface, nullptr, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, OpenCountsCloseAndOpenProtocolInformation) {
  void *interface = nullptr;
  ASSERT_EQ(bs->OpenProtocol(controller, &kGuidA, &interface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // A second identical open by the same agent/controller pair adds no entry. It raises the first
  // entry's OpenCount to 2.
  ASSERT_EQ(bs->OpenProtocol(controller, &kGuidA, &interface, agent, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // HandleProtocol records its own open under a different agent, so it adds a second entry.
  ASSERT_EQ(bs->HandleProtocol(controller, &kGuidA, &interface), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(controller, &kGuidA, &entries, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].AgentHandle, agent);
  EXPECT_EQ(entries[0].Attributes, (UINT32)EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(entries[0].OpenCount, 2u);
  EXPECT_EQ(entries[1].AgentHandle, Vp().CoreImageHandle());  // HandleProtocol opens as the core
  EXPECT_EQ(entries[1].Attributes, (UINT32)EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  // The entries array belongs to the caller and is returned with FreePool.
  EXPECT_EQ(bs->FreePool(entries), EFI_SUCCESS);
  // CloseProtocol removes every open of the agent/controller pair at once.
  EXPECT_EQ(bs->CloseProtocol(controller, &kGuidA, agent, controller), EFI_SUCCESS);
  // The first close removed both GET_PROTOCOL opens, so nothing of this pair remains.
  EXPECT_EQ(bs->CloseProtocol(controller, &kGuidA, agent, controller), EFI_NOT_FOUND);
  // The entry left is HandleProtocol's, which belongs to the core agent, not to agent.
  EXPECT_EQ(Vp().Handles().Opens(controller, kGuidA).size(), 1u);
  // kGuidB is not installed on controller, so there is nothing to close.
  EXPECT_EQ(bs->CloseProtocol(controller, &kGuidB, agent, controller), EFI_NOT_FOUND);
}

TEST_F(HandleDatabaseTest, LocateServices) {
  EFI_HANDLE second = nullptr;
  Vp().Handles().InstallProtocolInterface(&second, &kGuidA, EFI_NATIVE_INTERFACE, &dataB);
  UINTN size = 0;
  // A zero size with a null buffer reports EFI_BUFFER_TOO_SMALL and writes the needed size: two
  // handles carry kGuidA, giving 2 * sizeof(EFI_HANDLE).
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], controller);  // install order
  EXPECT_EQ(handles[1], second);
  size = 0;
  // size still holds 16 bytes from the successful call. It is reset so each probe starts from an
  // empty buffer.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidB, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  size = 0;
  EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // AllHandles needs one slot for every live handle in the database.
  EXPECT_EQ(size / sizeof(EFI_HANDLE), Vp().Handles().Count());

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Vp().Memory().LiveCount(EfiBootServicesData), 1u);  // the caller owns the buffer
  bs->FreePool(buffer);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidB, nullptr, &count, &buffer), EFI_NOT_FOUND);
  // On EFI_NOT_FOUND the count is written as 0.
  EXPECT_EQ(count, 0u);

  void *interface = nullptr;
  // Both controller and second carry kGuidA. The result is controller's &dataA, the first
  // installed.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &dataA);
  EXPECT_EQ(bs->LocateProtocol(&kGuidB, nullptr, &interface), EFI_NOT_FOUND);
  // On EFI_NOT_FOUND the interface is cleared to null.
  EXPECT_EQ(interface, nullptr);
}

TEST_F(HandleDatabaseTest, LocateDevicePathFindsTheLongestPrefix) {
  // PciRoot / Pci(1,0) on one handle, PciRoot / Pci(1,0) / Pci(0,0) on another.
  static uint8_t root[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 1, 0x7F, 0xFF, 4, 0};
  static uint8_t deep[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 1,
                           1, 1, 6, 0, 0, 0, 3, 5, 6, 0, 1, 0, 0x7F, 0xFF, 4, 0};
  EFI_HANDLE a = nullptr, b = nullptr;
  Vp().Handles().InstallProtocolInterface(&a, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, root);
  // bridge copies deep's first 24 bytes and appends the four bytes that also end root and deep, so
  // it is a prefix of deep that is longer than root.
  std::vector<uint8_t> bridge(deep, deep + 24);
  bridge.insert(bridge.end(), {0x7F, 0xFF, 4, 0});
  Vp().Handles().InstallProtocolInterface(&b, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, bridge.data());
  // On success LocateDevicePath advances path past the part matched by the device's path.
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(deep);
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &device), EFI_SUCCESS);
  // b wins over a because its path matches more of deep.
  EXPECT_EQ(device, b);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(path), deep + 24);  // the USB node remains
}

// Counts CountNotify calls. It is global because the callback receives only the event and a null
// context.
int gNotifies = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { gNotifies++; }

TEST_F(HandleDatabaseTest, RegisterProtocolNotifySignalsAndHandsOutEachNewHandleOnce) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &event), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidB, event, &registration), EFI_SUCCESS);
  // Counting starts here, so only the install below contributes.
  gNotifies = 0;
  EFI_HANDLE first = nullptr;
  bs->InstallProtocolInterface(&first, &kGuidB, EFI_NATIVE_INTERFACE, &dataB);
  EXPECT_EQ(gNotifies, 1);
  EFI_HANDLE found = nullptr;
  UINTN size = sizeof(found);
  // ByRegisterNotify hands out handles that received kGuidB since this registration's last lookup.
  // The second lookup finds nothing because first was already handed out.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, first);
  size = sizeof(found);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_NOT_FOUND);
  // Closes the event and removes the handle so neither outlives the test.
  bs->CloseEvent(event);
  bs->UninstallProtocolInterface(first, &kGuidB, &dataB);
}

}  // namespace
