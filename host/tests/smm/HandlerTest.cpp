// The software-SMI handler: which SMIs and sub-commands reach the controller, and what the target sees.
#include "SmmFixture.h"
#include "vp/Io.h"
#include "vp/Smm.h"

namespace smm_test {
namespace {

class HandlerTest : public SwSmiI2cTest {
 protected:
  void SetUp() override {
    SwSmiI2cTest::SetUp();
    // The controller is hidden and decodes at the default base, which the published NVS area
    // records for the driver.
    SetHidden(kDefaultBar0);
    PublishNvs();
    Load();
    // The driver is loaded before this, so clearing the logs leaves each test with only the
    // accesses of its own SMIs.
    ClearLogs();
  }
};

TEST_F(HandlerTest, SubCommandsSevenAndEightSendOneTwoByteWriteEndedByAStop) {
  struct Case {
    uint8_t SubCommand;
    uint8_t Data;
    const char *Framing;
  };
  // Sub-command 0x07 comes again after 0x08, which checks that a ready controller gets only the
  // command's writes and is not programmed again.
  const Case cases[] = {{0x07, 0xF0, "S W ED F0 P"}, {0x08, 0x0F, "S W ED 0F P"}, {0x07, 0xF0, "S W ED F0 P"}};
  bool first = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Framing);
    ClearLogs();
    EXPECT_EQ(Smi(c.SubCommand), EFI_SUCCESS);
    EXPECT_EQ(Framings(), std::vector<std::string>{c.Framing});
    const auto &transfer = mRig->Target.Transfers().at(0);
    EXPECT_EQ(transfer.Written, (std::vector<uint8_t>{0xED, c.Data}));
    // The last word carries the data byte in its low eight bits: 0x200 | 0xF0 gives 0x2F0.
    EXPECT_EQ(mRig->Controller.DataCommands(), (std::vector<uint32_t>{0x4ED, 0x200u | c.Data}));
    // The first command programs the controller; later ones find it ready.
    Writes expected = first ? kProgramSequence + Writes{{0x10, 0x4ED}, {0x04, 0x66}, {0x10, 0x200u | c.Data}}
                            : CommandWrites(c.Data);
    EXPECT_EQ(ControllerWrites(), expected);
    first = false;
  }
  ExpectNoControllerFaults();
}

TEST_F(HandlerTest, OtherSubCommandsTouchNothingAndAreHandled) {
  const uint8_t others[] = {0x00, 0x06, 0x09, 0xFF};
  for (int round = 0; round < 2; round++) {
    // Round 0: the controller was never prepared; round 1: it was.
    for (uint8_t subCommand : others) {
      SCOPED_TRACE(testing::Message() << "round " << round << " sub-command " << int(subCommand));
      ClearLogs();
      EXPECT_EQ(Smi(subCommand), EFI_SUCCESS);
      EXPECT_TRUE(mRig->Controller.Accesses().empty());
      EXPECT_EQ(Vp().Io().MmioLog(0, 1ull << 32).size(), 0u);  // no controller, PCI or control block access
      size_t reads = 0;
      // Only reads are counted, so a write to port 0xB3 made while raising the SMI does not change
      // the count.
      for (const auto &access : Vp().Io().PortLog(0xB3, 0xB3)) {
        reads += access.Write ? 0 : 1;
      }
      EXPECT_EQ(reads, 1u);  // the sub-command, read once
    }
    // Ending round 0 with a real command makes round 1 run against a controller that is already
    // programmed.
    ASSERT_EQ(Smi(0x07), EFI_SUCCESS);
  }
}

TEST_F(HandlerTest, OtherSmiValuesDoNotReachTheHandler) {
  // Exactly one software-SMI handler is registered, so the values below that differ from
  // kSwSmiValue reach no handler.
  ASSERT_EQ(Vp().Smm().SwHandlers().size(), 1u);
  EXPECT_EQ(Vp().Smm().SwHandlers()[0].SwSmiInputValue, kSwSmiValue);
  for (uint8_t value : {0x00, 0x01, 0xB3, 0xB5, 0xFF}) {
    SCOPED_TRACE(int(value));
    ClearLogs();
    EXPECT_EQ(Smi(0x07, value), EFI_NOT_FOUND);
    EXPECT_EQ(Vp().Smm().Smis().back().Handlers, 0u);
    EXPECT_TRUE(mRig->Controller.Accesses().empty());
    EXPECT_TRUE(Framings().empty());
  }
}

}  // namespace
}  // namespace smm_test
