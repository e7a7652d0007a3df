// The EC updater's own part of the frame: its texts and load parameters, the five members of its
// protocol in slot order, and the flash descriptor and I2C configuration set at load.
#include <algorithm>

#include "UpdaterTest.h"

#include "EcFirmwareUpdate.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"

namespace updater_test {

const ExpectedTexts kExpected = {
    " --  Update EC Firmware   -- ",
    "       EC update start       ",
    "       EC update fail!       ",
    "      EC update success      ",
    false,
    &gEcFirmwareUpdateProtocolGuid,
    sizeof(EC_FIRMWARE_UPDATE_PROTOCOL),
    0,
    false,
    true,
};

namespace {

using EcFrame = UpdaterTest;

// The wait screen after the update: the text in light green with the lower part of the box, then in
// light cyan on the message row alone; nothing pauses.
TEST_F(EcFrame, WaitScreenBlinksBetweenTwoColours) {
  LoadUpdater();
  const std::string Wait = "      Wait for EC Ready      ";
  ShowUpdateStart();
  Vp().ConOut().ClearCalls();
  ShowWaitForEcReady();
  EXPECT_EQ(DrawsOf(Vp().ConOut()), (std::vector<Draw>{{kBoxColumn, 50, kAttrBlank, kBlank},
                                                       {kBoxColumn, 51, kAttrSuccess, Wait},
                                                       {kBoxColumn, 52, kAttrBlank, kBlank}}));
  Vp().ConOut().ClearCalls();
  ShowWaitForEcReadyAlternate();
  EXPECT_EQ(DrawsOf(Vp().ConOut()), (std::vector<Draw>{{kBoxColumn, 51, kAttrWaitAlt, Wait}}));
  EXPECT_EQ(PictureAt(Vp().ConOut()), Picture({{kAttrBlank, kBlank},
                                                {kAttrNormal, kExpected.Title},
                                                {kAttrBlank, kBlank},
                                                {kAttrWaitAlt, Wait},
                                                {kAttrBlank, kBlank}}));
  EXPECT_TRUE(Stalls().empty());
}

// The members sit in slot order; the descriptor in use is the built-in one; Configure(1) reached
// the EC's bus before the protocol was published.
TEST_F(EcFrame, LoadPublishesFiveMembersInSlotOrder) {
  AddI2cHandles(Vp(), 2);
  vp::ImageResult Result = StartModule();
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  auto *Interface = static_cast<EC_FIRMWARE_UPDATE_PROTOCOL *>(
      Vp().Handles().Interface(Result.Handle, gEcFirmwareUpdateProtocolGuid));
  ASSERT_NE(Interface, nullptr);
  static_assert(sizeof(EC_FIRMWARE_UPDATE_PROTOCOL) == 5 * sizeof(void *), "five pointers, nothing else");
  EXPECT_EQ(Interface->CheckFlashId, &EcUpdaterCheckFlashId);
  EXPECT_EQ(Interface->EraseFlash, &EcUpdaterEraseFlash);
  EXPECT_EQ(Interface->ProgramFlash, &EcUpdaterProgramFlash);
  EXPECT_EQ(Interface->NoOperation, &EcUpdaterNoOperation);
  EXPECT_EQ(Interface->UpdateEcFirmware, &UpdateEcFirmware);

  ASSERT_NE(mEcFlashDescriptor, nullptr);
  const std::vector<uint8_t> Descriptor(reinterpret_cast<const uint8_t *>(mEcFlashDescriptor),
                                        reinterpret_cast<const uint8_t *>(mEcFlashDescriptor + 1));
  EXPECT_EQ(Descriptor, (std::vector<uint8_t>{0xEF, 0x11, 0xEF, 0x40, 0x12, 0x90, 0xD8, 0x02, 0x01, 0x03, 0x05,
                                              0x00, 0x00, 0x06, 0x06}));

  std::vector<std::string> Trace = Vp().Calls().Trace();
  auto Position = [&](const char *Service) {
    return std::find(Trace.begin(), Trace.end(), Service) - Trace.begin();
  };
  EXPECT_EQ(Vp().Calls().Count("I2cConfigure"), 1u);
  EXPECT_LT(Position("HandleProtocol"), Position("I2cConfigure"));
  EXPECT_LT(Position("I2cConfigure"), Position("AllocatePool"));
  EXPECT_LT(Position("AllocatePool"), Position("InstallProtocolInterface"));

  Vp().Calls().Clear();
  EXPECT_EQ(Interface->NoOperation(Interface), EFI_SUCCESS);
  EXPECT_TRUE(Vp().Calls().All().empty());
}

}  // namespace
}  // namespace updater_test
