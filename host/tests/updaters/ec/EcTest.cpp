/*
 * Helpers of the EC fixture. SetUp maps the patterned test image, loads the updater, attaches an
 * EC model to the first bus and fetches the one installed protocol, then clears all records so
 * each test sees only its own activity. TearDown checks that the protocol table is the only block
 * left allocated. Timeline walks the call log and, for each transfer, pause or console call, takes
 * the next unused record of that kind, so all four logs merge into one ordered list.
 */
#include "EcTest.h"
#include "vp/CallLog.h"
#include "vp/Console.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/Memory.h"

namespace updater_test {

// Matches only a write of exactly the byte 0x40 with a one-byte read requested.
bool IsStatusPoll(const vp::I2cRecord &Record) {
  return Record.Write == Bytes{0x40} && Record.ReadFlag == 1 && Record.ReadRequested == 1;
}

void EcUpdaterTest::SetUp() {
  UpdaterTest::SetUp();
  mImage = std::make_unique<MappedImage>(static_cast<uintptr_t>(EC_IMAGE_BASE), kImageSize);
  mImage->FillPattern(11);
  mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
  LoadUpdater();
  mBuses[0]->Attach(model::EmbeddedController::kAddress, mEc.get());
  auto Handles = Vp().Handles().HandlesWith(gEcFirmwareUpdateProtocolGuid);
  ASSERT_EQ(Handles.size(), 1u);
  mProtocol = static_cast<EC_FIRMWARE_UPDATE_PROTOCOL *>(Vp().Handles().Interface(Handles[0], gEcFirmwareUpdateProtocolGuid));
  // Drops the load's calls, including its I2C configuration, from the records the test will
  // inspect.
  ClearRecords();
}

void EcUpdaterTest::TearDown() {
  // The protocol table stays installed for good; it is the only block the updater may hold, whatever
  // the test made it do.
  if (mProtocol != nullptr && !HasFailure()) {
    const auto Live = Vp().Memory().Live();
    EXPECT_EQ(Live.size(), 1u) << "memory left allocated by the updater";
    if (Live.size() == 1) {
      EXPECT_EQ(Live[0].Address, static_cast<void *>(mProtocol));
    }
  }
  UpdaterTest::TearDown();
  mImage.reset();
}

void EcUpdaterTest::ClearRecords() {
  Vp().Calls().Clear();
  Vp().ConOut().ClearCalls();
  Vp().ClearPauses();
  Bus().ClearRecords();
}

std::vector<Event> EcUpdaterTest::Timeline() {
  std::vector<Event> Events;
  const auto &Records = Bus().Records();
  const auto &Console = Vp().ConOut().Calls();
  size_t Wire = 0, Out = 0, Pause = 0;
  uint64_t Stalled = 0;
  unsigned Row = 0;
  uint8_t Attribute = 0;
  const auto &Pauses = Vp().Pauses();
  size_t ConsoleIndex = 0;
  (void)Out;
  // Stalled sums pause lengths in ns, so each event's StallNs counts only earlier pauses. For
  // example, two 500 ms pauses and then a draw give that draw 1,000,000,000.
  for (const auto &Call : Vp().Calls().All()) {
    const std::string Service = Call.Service;
    if (Service == "I2cTransfer") {
      while (Wire < Records.size() && Records[Wire].Member != "I2cTransfer") Wire++;
      if (Wire < Records.size()) Events.push_back({Event::Transferred, Stalled, "", 0, 0, &Records[Wire++], 0});
    } else if (Service == "Stall") {
      if (Pause < Pauses.size()) {
        const uint64_t Us = Pauses[Pause].Ns / 1000;
        Events.push_back({Event::Paused, Stalled, "", 0, 0, nullptr, Us});
        Stalled += Pauses[Pause++].Ns;
      }
    } else if (Service == "SetCursorPosition" || Service == "SetAttribute" || Service == "OutputString") {
      while (ConsoleIndex < Console.size() && Console[ConsoleIndex].Member != Service) ConsoleIndex++;
      // A console call with no matching record is skipped, leaving Row and Attribute as they were.
      if (ConsoleIndex == Console.size()) continue;
      const auto &C = Console[ConsoleIndex++];
      // Row and Attribute persist and label every later OutputString until they are set again.
      if (Service == "SetCursorPosition") Row = static_cast<unsigned>(C.Args.at(1));
      if (Service == "SetAttribute") Attribute = static_cast<uint8_t>(C.Args.at(0));
      if (Service == "OutputString") Events.push_back({Event::Drawn, Stalled, C.Narrow(), Attribute, Row, nullptr, 0});
    }
  }
  return Events;
}

Bytes EcUpdaterTest::CommandsSent(const std::vector<vp::I2cRecord> &Transfers) {
  Bytes Commands;
  for (const auto &T : Transfers) {
    // Reads and transfers with a failed status are left out, so a refused command does not appear.
    if (T.ReadFlag == 0 && T.Status == EFI_SUCCESS && !T.Write.empty()) {
      Commands.push_back(T.Write[0]);
    }
  }
  return Commands;
}

std::vector<std::string> EcUpdaterTest::TextsDrawn() const {
  std::vector<std::string> Texts;
  for (const auto &C : mPlatform->ConOut().Calls()) {
    if (C.Member == "OutputString") Texts.push_back(C.Narrow());
  }
  return Texts;
}

}  // namespace updater_test
