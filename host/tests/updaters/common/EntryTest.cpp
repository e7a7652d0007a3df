// Loading the updater linked into this executable: the firmware-revision check, the lookup of the
// platform I2C service, the allocation and installation of the updater's protocol, and every way
// that can fail.
#include "UpdaterTest.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/Io.h"
#include "vp/Memory.h"
#include "vp/PostCodes.h"

namespace updater_test {
namespace {

using UPDATER_SUITE(Entry) = UpdaterTest;

// What a failed load must leave: no protocol anywhere, no pool, nothing drawn, the image gone.
void ExpectNothingLeft(vp::Platform &P, const vp::ImageResult &Result) {
  EXPECT_EQ(Result.Handle, nullptr);
  EXPECT_TRUE(P.Handles().HandlesWith(*kExpected.ProtocolGuid).empty());
  EXPECT_TRUE(P.Memory().Live().empty()) << P.Memory().Live().size() << " pool blocks live";
  EXPECT_TRUE(P.ConOut().Calls().empty());
}

// A system table older than UEFI 2.0: refused before anything runs, so not a single service call,
// port access or console call happens. UEFI 2.0 itself is enough.
TEST_F(UPDATER_SUITE(Entry), RefusesSystemTablesOlderThanUefi20) {
  for (UINT32 Revision : {UINT32(EFI_1_10_SYSTEM_TABLE_REVISION), UINT32(0x0001FFFF)}) {
    SCOPED_TRACE(Revision);
    vp::Platform P;
    AddI2cHandles(P, kExpected.I2cHandleIndex + 1);
    P.SetSystemTableRevision(Revision);
    vp::ImageResult Result = P.StartModule();
    EXPECT_EQ(Result.Status, EFI_INCOMPATIBLE_VERSION);
    ExpectNothingLeft(P, Result);
    EXPECT_TRUE(P.Calls().All().empty()) << P.Calls().All().size() << " service calls";
    EXPECT_TRUE(P.Io().Log().empty());
    for (vp::I2cHandle *Handle : P.I2cHandles()) {
      EXPECT_TRUE(Handle->Records().empty());
    }
  }

  vp::Platform P;
  AddI2cHandles(P, kExpected.I2cHandleIndex + 1);
  P.SetSystemTableRevision(EFI_2_00_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(P.StartModule().Status, EFI_SUCCESS);
}

// A good load: the protocol sits on the image handle in a boot-services pool block of exactly its
// size; the handle buffer of the lookup is given back; the interface kept is the one on the
// updater's handle; nothing is drawn, posted or waited for.
TEST_F(UPDATER_SUITE(Entry), InstallsTheProtocolOnTheImageHandle) {
  for (unsigned Extra : {0u, 2u}) {
    SCOPED_TRACE(Extra);
    vp::Platform P;
    AddI2cHandles(P, kExpected.I2cHandleIndex + 1 + Extra);
    vp::ImageResult Result = P.StartModule();
    ASSERT_EQ(Result.Status, EFI_SUCCESS);
    ASSERT_NE(Result.Handle, nullptr);

    void *Interface = P.Handles().Interface(Result.Handle, *kExpected.ProtocolGuid);
    ASSERT_NE(Interface, nullptr);
    EXPECT_EQ(P.Handles().HandlesWith(*kExpected.ProtocolGuid), std::vector<EFI_HANDLE>{Result.Handle});
    const vp::Allocation *Block = P.Memory().Find(Interface);
    ASSERT_NE(Block, nullptr);
    EXPECT_EQ(Block->Size, kExpected.InterfaceSize);
    EXPECT_EQ(Block->Type, EfiBootServicesData);
    EXPECT_EQ(P.Memory().Live().size(), 1u) << "only the interface stays allocated";

    EXPECT_EQ(mI2c, P.I2cHandles().at(kExpected.I2cHandleIndex)->Protocol());
    for (size_t i = 0; i < P.I2cHandles().size(); i++) {
      std::vector<UINTN> Expected;
      if (kExpected.ConfiguresI2c && i == kExpected.I2cHandleIndex) {
        Expected = {1};
      }
      EXPECT_EQ(P.I2cHandles()[i]->ConfigureValues(), Expected) << "handle " << i;
      EXPECT_TRUE(P.I2cHandles()[i]->Transfers().empty()) << "handle " << i;
    }

    EXPECT_TRUE(P.ConOut().Calls().empty());
    EXPECT_TRUE(P.Post().Codes().empty());
    EXPECT_TRUE(P.Pauses().empty());
  }
}

// Every failure of the load returns its status and leaves nothing behind. Without a usable I2C
// service (none at all, too few handles for the device's bus, a failing lookup) the touch updater
// shows POST code 0x22 for a second first; the EC updater returns at once. A failure after the
// lookup (pool, installation) shows nothing.
TEST_F(UPDATER_SUITE(Entry), FailedLoadsReturnTheirStatusAndLeaveNothing) {
  struct Case {
    const char *Name;
    unsigned Handles;
    const char *FailService;  // nullptr: no fault
    EFI_STATUS FailStatus;
    EFI_STATUS Expected;
    bool I2cMissing;
  };
  const unsigned Enough = kExpected.I2cHandleIndex + 1;
  const Case Cases[] = {
      {"no I2C handle", 0, nullptr, 0, EFI_NOT_FOUND, true},
      {"one handle too few", Enough - 1, nullptr, 0, EFI_NOT_FOUND, true},
      {"LocateHandleBuffer fails", Enough, "LocateHandleBuffer", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, true},
      {"HandleProtocol fails", Enough, "HandleProtocol", EFI_UNSUPPORTED, EFI_UNSUPPORTED, true},
      {"pool exhausted", Enough, "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false},
      {"installation fails", Enough, "InstallProtocolInterface", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    vp::Platform P;
    AddI2cHandles(P, C.Handles);
    if (C.FailService != nullptr) {
      P.Faults().FailFrom(C.FailService, 1, C.FailStatus);
    }
    vp::ImageResult Result = P.StartModule();
    EXPECT_EQ(Result.Status, C.Expected);
    ExpectNothingLeft(P, Result);

    if (C.I2cMissing && kExpected.PostsCodeWithoutI2c) {
      ASSERT_EQ(P.Post().Codes(), (std::vector<vp::PostCode>{{0, 2, 0}, {0x22, 1, 0}}));
      ASSERT_EQ(P.StallsUs(), std::vector<uint64_t>{1000000});
      EXPECT_LE(P.Post().Codes().back().TimeNs, P.Pauses().front().StartNs) << "the code comes first";
    } else {
      EXPECT_TRUE(P.Post().Codes().empty());
      EXPECT_TRUE(P.Pauses().empty());
    }
    if (C.I2cMissing) {
      for (vp::I2cHandle *Handle : P.I2cHandles()) {
        EXPECT_TRUE(Handle->Records().empty());
      }
    }
  }
}

}  // namespace
}  // namespace updater_test
