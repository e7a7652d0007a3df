// GoogleTest fixture: a fresh virtual platform with the rig of SmmRig.h, and the helpers the tests share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vp/PlatformTest.h>

#include "SmmRig.h"

namespace smm_test {

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;  // (offset, value) in order

// What the controller is given, in order, when it is (re)programmed.
const Writes kProgramSequence = {
    {0x6C, 0}, {0x14, 532},  {0x18, 626}, {0x1C, 80}, {0x20, 173},  {0x7C, 50},
    {0x30, 0}, {0x04, 0x66}, {0x38, 0},   {0x3C, 0},  {0x00, 0x65}, {0x6C, 1},
};
// The private registers, written when the controller is found on PCI.
const Writes kPrivateRegisterWrites = {{0x804, 3}, {0x800, 0x80020003}};

// Concatenation of write lists.
Writes operator+(Writes A, const Writes &B);
// The driver's writes of one command on a ready controller: target address and byte, twice.
Writes CommandWrites(uint8_t Data);

class SwSmiI2cTest : public vp::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void SetHidden(uint32_t Base, uint32_t RecordedBase) { mRig->SetHidden(Base, RecordedBase); }
  void SetHidden(uint32_t Base) { mRig->SetHidden(Base); }
  void SetVisible(uint32_t Bar0, uint32_t Bar1, bool MemorySpace) { mRig->SetVisible(Bar0, Bar1, MemorySpace); }
  void SetSwitchedOff(bool Off) { mRig->SetSwitchedOff(Off); }
  void PublishNvs(void *Area = nullptr) { ASSERT_EQ(mRig->PublishNvs(Area), EFI_SUCCESS); }

  // Starts the module (in SMM) and expects it to load.
  void Load();
  // Raises software SMI Value with the sub-command, then lets the wire finish.
  EFI_STATUS Smi(uint8_t SubCommand, uint8_t Value = kSwSmiValue);
  void LetWireFinish() { mRig->LetWireFinish(); }
  // Forgets the logs of the controller, the target and the bus.
  void ClearLogs();

  // The driver's register writes to the controller since the last ClearLogs.
  Writes ControllerWrites() const;
  // Framings of the transfers the target saw since the last ClearLogs.
  std::vector<std::string> Framings() const;
  // MMIO accesses made to [Base, Base + Size) since the last ClearLogs.
  size_t MmioAccessesIn(uint64_t Base, uint64_t Size) const;
  // MMIO writes made to [Base, Base + Size) since the last ClearLogs.
  size_t MmioWritesIn(uint64_t Base, uint64_t Size) const;
  // Expects that the controller model noticed no misuse.
  void ExpectNoControllerFaults() const;

  std::unique_ptr<SmmRig> mRig;
};

}  // namespace smm_test
