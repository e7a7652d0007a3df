/*
 * Holds the shared fixture helpers. SetUp builds an SmmRig on the fresh platform, and TearDown
 * destroys it before the base teardown. Load and Smi drive the module in SMM. ClearLogs empties
 * the controller, target and bus logs, so the query helpers report only what happened after it.
 */
#include "SmmFixture.h"
#include "vp/Faults.h"
#include "vp/Io.h"
#include "vp/Smm.h"

namespace smm_test {

Writes operator+(Writes A, const Writes &B) {
  // A is taken by value, so the caller's lists are left unchanged and the result keeps A's writes
  // before B's.
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Data lands only in the low bits of the last write; Data 0x0F gives a final pair of {0x10,
// 0x20F}.
Writes CommandWrites(uint8_t Data) { return {{0x04, 0x66}, {0x10, 0x4ED}, {0x04, 0x66}, {0x10, 0x200u | Data}}; }

void SwSmiI2cTest::SetUp() {
  PlatformTest::SetUp();
  mRig = std::make_unique<SmmRig>(Vp());
}

void SwSmiI2cTest::TearDown() {
  // The rig goes first because its destructor detaches devices from the platform, which must still
  // exist then.
  mRig.reset();
  PlatformTest::TearDown();
}

void SwSmiI2cTest::Load() { ASSERT_EQ(Vp().Smm().StartModule().Status, EFI_SUCCESS); }

EFI_STATUS SwSmiI2cTest::Smi(uint8_t SubCommand, uint8_t Value) {
  EFI_STATUS status = Vp().Smm().RaiseSwSmi(Value, SubCommand);
  // The status is taken before the wait; the wait lets the logs read afterwards hold the whole
  // transfer.
  LetWireFinish();
  return status;
}

void SwSmiI2cTest::ClearLogs() {
  mRig->Controller.Sync();
  mRig->Controller.ClearAccesses();
  mRig->Target.Clear();
  Vp().Io().ClearLog();
}

Writes SwSmiI2cTest::ControllerWrites() const {
  Writes writes;
  for (const auto &access : mRig->Controller.Accesses()) {
    // Reads are skipped, and the writes keep their order.
    if (access.Write) {
      writes.push_back({access.Offset, access.Value});
    }
  }
  return writes;
}

std::vector<std::string> SwSmiI2cTest::Framings() const {
  std::vector<std::string> framings;
  for (const auto &transfer : mRig->Target.Transfers()) {
    framings.push_back(transfer.Framing);
  }
  return framings;
}

size_t SwSmiI2cTest::MmioAccessesIn(uint64_t Base, uint64_t Size) const {
  // Reads and writes are counted alike.
  return mPlatform->Io().MmioLog(Base, Size).size();
}

size_t SwSmiI2cTest::MmioWritesIn(uint64_t Base, uint64_t Size) const {
  size_t writes = 0;
  for (const auto &access : mPlatform->Io().MmioLog(Base, Size)) {
    writes += access.Write ? 1 : 0;
  }
  return writes;
}

void SwSmiI2cTest::ExpectNoControllerFaults() const {
  for (const auto &fault : mRig->Controller.Faults()) {
    // Each fault is a separate non-fatal failure, so the test goes on.
    ADD_FAILURE() << "controller: " << fault;
  }
}

}  // namespace smm_test
