// The EC update sequences through the installed protocol: the interactive update and its two ends,
// the erase-only and program-only members, the failure of each step, and the screen over time.
#include <functional>

#include "EcTest.h"
#include "vp/CallLog.h"
#include "vp/Cmos.h"
#include "vp/Console.h"
#include "vp/Faults.h"
#include "vp/I2c.h"
#include "vp/Io.h"

namespace updater_test {
namespace {

using EcUpdate = EcUpdaterTest;

constexpr uint8_t kNoExitRequest = 0x00;
constexpr uint8_t kAlternateExit = 0x55;

// The commands the EC carries out in a flash sequence: Head, then DataFrames 0xB0 frames, then Tail.
Bytes Executed(Bytes Head, size_t DataFrames, Bytes Tail = {}) {
  Head.insert(Head.end(), DataFrames, 0xB0);
  Head.insert(Head.end(), Tail.begin(), Tail.end());
  return Head;
}

// Every write-only transfer directly follows a status read that found the EC ready.
void ExpectEveryCommandAfterReadyPoll(const std::vector<vp::I2cRecord> &T) {
  for (size_t i = 0; i < T.size(); i++) {
    EXPECT_EQ(T[i].SlaveAddress, 0x20u);
    if (T[i].ReadFlag == 0) {
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(IsStatusPoll(T[i - 1]) && T[i - 1].Read == Bytes{0xFA}) << "command " << i << " without a poll";
    }
  }
}

// A good update leaves the image in the EC's flash and ends with 0x21, or with 0x22 when the CMOS
// request byte holds 0x55, which is then cleared so that the next update ends with 0x21 again. The
// last data frame carries the image's last 32 bytes (the page after the image is not readable).
TEST_F(EcUpdate, ReflashesAndEndsAsCmosAsks) {
  struct Case {
    uint8_t Request;
    std::vector<uint8_t> Exits;  // one per update
    uint8_t RequestAfter;
    uint64_t RequestWrites;
  };
  const Case Cases[] = {
      {0x00, {0x21, 0x21}, 0x00, 0},
      {0x75, {0x21}, 0x75, 0},
      {0xAA, {0x21}, 0xAA, 0},
      {kAlternateExit, {0x22, 0x21}, 0x00, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(::testing::Message() << "CMOS request byte 0x" << std::hex << unsigned(C.Request));
    SetExitRequest(C.Request);
    for (size_t Run = 0; Run < C.Exits.size(); Run++) {
      mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
      mBuses[0]->Attach(0x20, mEc.get());
      mImage->FillPattern(static_cast<uint32_t>(Run + 1));
      ClearRecords();
      ASSERT_EQ(Protocol()->UpdateEcFirmware(Protocol()), EFI_SUCCESS);

      EXPECT_TRUE(Bytes(mEc->Flash().begin(), mEc->Flash().end()) == mImage->Bytes()) << "flash differs";
      EXPECT_EQ(mEc->Executed(), Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks, {C.Exits[Run]}));
      EXPECT_TRUE(mEc->Refusals().empty()) << mEc->Refusals().front();
      const auto T = Transfers();
      ExpectEveryCommandAfterReadyPoll(T);
      Bytes LastFrame = {0xB0, 0x20};
      LastFrame.insert(LastFrame.end(), mImage->Data() + kImageSize - 32, mImage->Data() + kImageSize);
      EXPECT_EQ(T[T.size() - 3].Write, LastFrame);
    }
    EXPECT_EQ(ExitRequest(), C.RequestAfter);
    EXPECT_EQ(Vp().Cmos().Writes(1, 0x0C), C.RequestWrites);
    Vp().Cmos().Set(1, 0x0C, 0);
  }
}

// The erase-only and program-only members: their commands, each after a readiness poll, the one
// screen element each draws, no CMOS access; erase then program leaves the image in flash, program
// alone only clears bits of the old content.
TEST_F(EcUpdate, EraseAndProgramMembers) {
  SetExitRequest(kAlternateExit);
  Bytes OldFlash(mEc->Flash().begin(), mEc->Flash().end());

  ASSERT_EQ(Protocol()->EraseFlash(Protocol()), EFI_SUCCESS);
  EXPECT_EQ(mEc->Executed(), Executed({0x5A, 0x10, 0x80}, 0, {0x21}));
  EXPECT_EQ(TextsDrawn(), (std::vector<std::string>{kBlank, kErasing, kBlank}));
  EXPECT_EQ(Vp().StallsUs(), (std::vector<uint64_t>{500000, 500000, 1000000}));
  ExpectEveryCommandAfterReadyPoll(Transfers());
  EXPECT_EQ(Transfers().size(), 8u);

  ClearRecords();
  ASSERT_EQ(Protocol()->ProgramFlash(Protocol()), EFI_SUCCESS);
  EXPECT_EQ(mEc->Executed(), Executed({0x5A, 0x10, 0x80, 0x21, 0x5A, 0x10, 0xA0}, kChunks, {0x21}));
  const auto Draws = DrawsOf(Vp().ConOut());
  ASSERT_EQ(Draws.size(), kChunks);
  for (size_t i = 0; i < Draws.size(); i++) {
    ASSERT_EQ(Draws[i], (Draw{35, 51, kAttrNormal, ProgressText(i * 10 / kChunks)})) << "chunk " << i;
  }
  EXPECT_EQ(Vp().StallsUs(), (std::vector<uint64_t>{500000, 500000}));
  ExpectEveryCommandAfterReadyPoll(Transfers());
  EXPECT_TRUE(Bytes(mEc->Flash().begin(), mEc->Flash().end()) == mImage->Bytes());

  mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
  mBuses[0]->Attach(0x20, mEc.get());
  ASSERT_EQ(Protocol()->ProgramFlash(Protocol()), EFI_SUCCESS);
  for (size_t i = 0; i < kImageSize; i++) {
    ASSERT_EQ(mEc->Flash()[i], OldFlash[i] & mImage->Data()[i]) << "byte " << i;
  }

  EXPECT_TRUE(Vp().Io().PortLog(0x70, 0x73).empty()) << "these members do not use the CMOS";
  EXPECT_EQ(ExitRequest(), kAlternateExit);
}

// A failing step of a member ends it with the step's status: no screen of its own, no exit command.
// Refused flash commands are followed only by the member's first flash-mode step (an EC out of flash
// mode refuses it as well).
TEST_F(EcUpdate, MemberFailures) {
  struct Case {
    const char *Name;
    EC_FIRMWARE_UPDATE_OPERATION EC_FIRMWARE_UPDATE_PROTOCOL::*Member;
    uint8_t FailingCommand;
    Bytes Executed;
    uint8_t LastTried = 0;  // the last command sent (0: the failing one)
  };
  const Case Cases[] = {
      {"erase: flash commands", &EC_FIRMWARE_UPDATE_PROTOCOL::EraseFlash, 0x5A, {}, 0x80},
      {"program: flash commands", &EC_FIRMWARE_UPDATE_PROTOCOL::ProgramFlash, 0x5A, {}, 0xA0},
      {"erase: flash mode", &EC_FIRMWARE_UPDATE_PROTOCOL::EraseFlash, 0x10, {0x5A}},
      {"erase: erase", &EC_FIRMWARE_UPDATE_PROTOCOL::EraseFlash, 0x80, {0x5A, 0x10}},
      {"erase: exit", &EC_FIRMWARE_UPDATE_PROTOCOL::EraseFlash, 0x21, {0x5A, 0x10, 0x80}},
      {"program: begin", &EC_FIRMWARE_UPDATE_PROTOCOL::ProgramFlash, 0xA0, {0x5A, 0x10}},
      {"program: data", &EC_FIRMWARE_UPDATE_PROTOCOL::ProgramFlash, 0xB0, {0x5A, 0x10, 0xA0}},
      {"program: exit", &EC_FIRMWARE_UPDATE_PROTOCOL::ProgramFlash, 0x21, Executed({0x5A, 0x10, 0xA0}, kChunks)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
    mBuses[0]->Attach(0x20, mEc.get());
    mEc->FailCommand(C.FailingCommand, 1);
    ClearRecords();
    EXPECT_EQ((Protocol()->*C.Member)(Protocol()), EFI_DEVICE_ERROR);
    EXPECT_EQ(mEc->Executed(), C.Executed);
    for (const auto &Text : TextsDrawn()) {
      EXPECT_TRUE(Text == kBlank || Text == kErasing || Text.find_first_of("o.") == 9) << Text;
    }
    EXPECT_EQ(Transfers().back().Write[0], C.LastTried != 0 ? C.LastTried : C.FailingCommand)
        << "nothing else is sent after the failure";
    EXPECT_TRUE(mEc->Exits().empty());
  }

  // The identification check goes through the member unchanged and draws nothing.
  mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
  mBuses[0]->Attach(0x20, mEc.get());
  ClearRecords();
  EXPECT_EQ(Protocol()->CheckFlashId(Protocol()), EFI_SUCCESS);
  mEc->SetFlashIdReply({0x05, 0xEF, 0x11, 0xEF, 0x40, 0x13});
  EXPECT_EQ(Protocol()->CheckFlashId(Protocol()), EFI_NOT_FOUND);
  EXPECT_TRUE(TextsDrawn().empty());
  EXPECT_TRUE(mEc->Executed().empty());
}

// Each step of the interactive update failing: the fail screen with its 5 s pause, the step's status,
// nothing sent to the EC after the failure (no exit command), and the CMOS request byte untouched
// unless the failure came in the final step.
TEST_F(EcUpdate, FailureOfEachStep) {
  // Transfers of a good update: probe 3, 0x5A 2, 0x10 2, 0x80 2, 0xA0 2, data 2 x 2048, exit 2.
  constexpr uint64_t kFinishPoll = 3 + 2 + 2 + 2 + 2 + 2 * kChunks + 1;
  struct Case {
    const char *Name;
    uint8_t FailingCommand;  // NAKed by the EC on its Occurrence (0: none)
    unsigned Occurrence;
    uint64_t DeadFromTransfer;  // every transfer from this one (1-based) fails (0: none)
    uint8_t Request;
    EFI_STATUS Expected;
    Bytes Executed;
    bool Erasing;
  };
  const Case Cases[] = {
      {"probe: never ready", 0, 0, 1, kAlternateExit, EFI_TIMEOUT, {}, false},
      {"probe: count refused", 0xCE, 1, 0, kAlternateExit, EFI_DEVICE_ERROR, {}, false},
      {"probe: data refused", 0xCE, 2, 0, kAlternateExit, EFI_DEVICE_ERROR, {}, false},
      {"flash commands: not ready", 0, 0, 4, kAlternateExit, EFI_TIMEOUT, {}, false},
      {"flash commands: refused", 0x5A, 1, 0, kAlternateExit, EFI_DEVICE_ERROR, {}, true},
      {"flash mode: not ready", 0, 0, 6, kAlternateExit, EFI_TIMEOUT, {0x5A}, false},
      {"flash mode: refused", 0x10, 1, 0, kAlternateExit, EFI_DEVICE_ERROR, {0x5A}, false},
      {"erase: not ready", 0, 0, 8, kAlternateExit, EFI_TIMEOUT, {0x5A, 0x10}, false},
      {"erase: refused", 0x80, 1, 0, kAlternateExit, EFI_DEVICE_ERROR, {0x5A, 0x10}, true},
      {"begin programming: refused", 0xA0, 1, 0, kAlternateExit, EFI_DEVICE_ERROR, {0x5A, 0x10, 0x80}, true},
      {"first data frame refused", 0xB0, 1, 0, kAlternateExit, EFI_DEVICE_ERROR, {0x5A, 0x10, 0x80, 0xA0}, true},
      {"data frame 1000 refused", 0xB0, 1000, 0, kAlternateExit, EFI_DEVICE_ERROR,
       Executed({0x5A, 0x10, 0x80, 0xA0}, 999), true},
      {"last data frame: not ready", 0, 0, kFinishPoll - 2, kAlternateExit, EFI_TIMEOUT,
       Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks - 1), true},
      {"exit 0x21 refused", 0x21, 1, 0, kNoExitRequest, EFI_DEVICE_ERROR, Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks),
       true},
      {"exit 0x22 refused", 0x22, 1, 0, kAlternateExit, EFI_DEVICE_ERROR, Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks),
       true},
      {"exit 0x22: not ready", 0, 0, kFinishPoll, kAlternateExit, EFI_TIMEOUT,
       Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks), true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
    mBuses[0]->Attach(0x20, mEc.get());
    Vp().Faults().Clear();
    if (C.FailingCommand != 0) mEc->FailCommand(C.FailingCommand, C.Occurrence);
    if (C.DeadFromTransfer != 0) {
      Vp().Faults().FailFrom("I2cTransfer", Vp().Faults().Count("I2cTransfer") + C.DeadFromTransfer,
                             EFI_DEVICE_ERROR);
    }
    SetExitRequest(C.Request);
    ClearRecords();

    EXPECT_EQ(Protocol()->UpdateEcFirmware(Protocol()), C.Expected);

    EXPECT_EQ(mEc->Executed(), C.Executed);
    EXPECT_TRUE(mEc->Exits().empty());
    const bool FinalStep = C.Executed.size() == 4 + kChunks;
    if (C.Request == kAlternateExit && FinalStep) {
      EXPECT_EQ(ExitRequest(), 0x00) << "the request is cleared before the end command is tried";
    } else {
      EXPECT_EQ(ExitRequest(), C.Request);
      EXPECT_EQ(Vp().Cmos().Writes(1, 0x0C), 0u);
    }

    // Start box, then whatever the steps drew, then the fail text on rows 50-52 and its pause last.
    const auto Draws = DrawsOf(Vp().ConOut());
    ASSERT_GE(Draws.size(), 8u);
    EXPECT_EQ(Draws[3], (Draw{35, 51, kAttrNormal, kExpected.StartText}));
    const std::vector<Draw> FailScreen = {{35, 50, kAttrBlank, kBlank},
                                          {35, 51, kAttrFail, kExpected.FailText},
                                          {35, 52, kAttrBlank, kBlank}};
    EXPECT_EQ(std::vector<Draw>(Draws.end() - 3, Draws.end()), FailScreen);
    bool ErasingDrawn = false;
    for (const auto &D : Draws) {
      ErasingDrawn |= D.Text == kErasing;
      EXPECT_NE(D.Text, kExpected.SuccessText);
      EXPECT_NE(D.Text, kWaitText);
    }
    EXPECT_EQ(ErasingDrawn, C.Erasing);
    if (C.FailingCommand == 0xB0 && C.Occurrence > 1) {
      // The bar stays as it was until the fail screen covers it.
      EXPECT_EQ(Draws[Draws.size() - 4].Text, ProgressText((C.Occurrence - 1) * 10 / kChunks));
    }
    ASSERT_FALSE(Vp().StallsUs().empty());
    EXPECT_EQ(Vp().StallsUs().back(), 5000000u);
    EXPECT_EQ(Vp().Calls().All().back().Service, std::string("Stall")) << "the fail pause is the last thing done";
  }
}

// A second run after a run that failed in the middle of programming (a data frame refused), which
// left the EC in flash mode. Whether an EC takes its flash commands there is the EC's; either way the
// interactive update, and the erase member followed by the program member, reflash it and leave flash
// mode once; the program member alone programs over what the failed run left (no erase).
TEST_F(EcUpdate, SecondRunAfterARefusedDataFrame) {
  struct Second {
    const char *Name;
    std::vector<EC_FIRMWARE_UPDATE_OPERATION EC_FIRMWARE_UPDATE_PROTOCOL::*> Members;
    bool Reflashed;
  };
  const Second Runs[] = {
      {"interactive update", {&EC_FIRMWARE_UPDATE_PROTOCOL::UpdateEcFirmware}, true},
      {"erase, then program",
       {&EC_FIRMWARE_UPDATE_PROTOCOL::EraseFlash, &EC_FIRMWARE_UPDATE_PROTOCOL::ProgramFlash}, true},
      {"program alone", {&EC_FIRMWARE_UPDATE_PROTOCOL::ProgramFlash}, false},
  };
  for (bool Taken : {false, true}) {
    for (const Second &R : Runs) {
      SCOPED_TRACE(::testing::Message() << R.Name << (Taken ? " / EC takes flash commands in flash mode"
                                                            : " / EC refuses flash commands in flash mode"));
      mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
      mBuses[0]->Attach(0x20, mEc.get());
      mEc->SetFlashCommandsInFlashMode(Taken);
      mEc->FailCommand(0xB0, 1000);
      ASSERT_EQ(Protocol()->UpdateEcFirmware(Protocol()), EFI_DEVICE_ERROR);
      ASSERT_EQ(mEc->CurrentState(), model::EmbeddedController::State::Programming);
      const Bytes Left(mEc->Flash().begin(), mEc->Flash().end());
      const size_t Before = mEc->Executed().size();
      ClearRecords();

      for (auto Member : R.Members) {
        EXPECT_EQ((Protocol()->*Member)(Protocol()), EFI_SUCCESS);
      }
      EXPECT_EQ(mEc->CurrentState(), model::EmbeddedController::State::Idle);
      EXPECT_EQ(mEc->Exits(), Bytes(R.Members.size(), 0x21));
      const Bytes Flash(mEc->Flash().begin(), mEc->Flash().end());
      if (R.Reflashed) {
        EXPECT_TRUE(Flash == mImage->Bytes()) << "flash differs from the image";
      } else {
        for (size_t i = 0; i < kImageSize; i++) {
          ASSERT_EQ(Flash[i], Left[i] & mImage->Data()[i]) << "byte " << i;
        }
      }
      // The first command the EC carried out in the second run: the flash commands where it takes them,
      // else the member's flash-mode step in the session the failed run left open.
      ASSERT_GT(mEc->Executed().size(), Before);
      const uint8_t FirstStep = R.Members[0] == &EC_FIRMWARE_UPDATE_PROTOCOL::ProgramFlash ? 0xA0 : 0x80;
      EXPECT_EQ(mEc->Executed()[Before], Taken ? 0x5A : FirstStep);
      ExpectEveryCommandAfterReadyPoll(Transfers());
    }
  }
}

// What a person sees over time during a good update (times as the sum of the pauses, so that the bus
// speed does not matter): the start box, the erasing text 1 s in (after the two 500 ms waits around
// flash mode), the bar from 2 s with each step first drawn at its chunk, the success text, 3 s later
// the wait text blinking green and cyan once a second for 30 s, and the return at 35 s.
TEST_F(EcUpdate, ScreenTimeline) {
  const uint64_t Start = Vp().NowNs();
  ASSERT_EQ(Protocol()->UpdateEcFirmware(Protocol()), EFI_SUCCESS);
  EXPECT_GE(Vp().NowNs() - Start, 35000000000ull);

  struct Seen {
    uint64_t Ms;
    uint8_t Attribute;
    std::string Text;
    bool operator==(const Seen &O) const { return Ms == O.Ms && Attribute == O.Attribute && Text == O.Text; }
  };
  std::vector<Seen> MessageRow;
  std::vector<size_t> FirstChunkOfStep(11, SIZE_MAX);
  size_t DataFrames = 0;
  uint64_t TotalStalled = 0;
  for (const auto &E : Timeline()) {
    if (E.What == Event::Transferred && E.Wire->Write.size() == 34 && E.Wire->Write[0] == 0xB0) DataFrames++;
    if (E.What == Event::Paused) TotalStalled = E.StallNs + E.Us * 1000;
    if (E.What != Event::Drawn || E.Row != 51) continue;
    for (unsigned Step = 0; Step <= 10; Step++) {
      if (E.Text == ProgressText(Step) && FirstChunkOfStep[Step] == SIZE_MAX) FirstChunkOfStep[Step] = DataFrames;
    }
    if (E.Text.find_first_of("o.") == 9 && !MessageRow.empty() && MessageRow.back().Text.find_first_of("o.") == 9 &&
        MessageRow.back().Text == E.Text) {
      continue;  // the same bar drawn again before the next chunk
    }
    MessageRow.push_back({E.StallNs / 1000000, E.Attribute, E.Text});
  }

  std::vector<Seen> Expected = {{0, kAttrNormal, kExpected.StartText}, {1000, kAttrNormal, kErasing}};
  for (unsigned Step = 0; Step <= 9; Step++) Expected.push_back({2000, kAttrNormal, ProgressText(Step)});
  Expected.push_back({2000, kAttrSuccess, kExpected.SuccessText});
  for (uint64_t Blink = 0; Blink < 15; Blink++) {
    Expected.push_back({5000 + 2000 * Blink, kAttrSuccess, kWaitText});
    Expected.push_back({6000 + 2000 * Blink, kAttrWaitAlt, kWaitText});
  }
  ASSERT_EQ(MessageRow.size(), Expected.size());
  for (size_t i = 0; i < Expected.size(); i++) {
    EXPECT_TRUE(MessageRow[i] == Expected[i]) << i << ": at " << MessageRow[i].Ms << " ms, 0x" << std::hex
                                              << unsigned(MessageRow[i].Attribute) << " \"" << MessageRow[i].Text
                                              << "\"; expected at " << std::dec << Expected[i].Ms << " ms \""
                                              << Expected[i].Text << "\"";
  }
  EXPECT_EQ(FirstChunkOfStep,
            (std::vector<size_t>{0, 205, 410, 615, 820, 1024, 1229, 1434, 1639, 1844, SIZE_MAX}));
  EXPECT_EQ(TotalStalled, 35000000000ull);
  EXPECT_EQ(Vp().StallsUs().size(), 4u + 30u);

  // The EC is not asked anything once the success text is up.
  size_t LastTransfer = 0, SuccessAt = 0;
  const auto Events = Timeline();
  for (size_t i = 0; i < Events.size(); i++) {
    if (Events[i].What == Event::Transferred) LastTransfer = i;
    if (Events[i].What == Event::Drawn && Events[i].Text == kExpected.SuccessText) SuccessAt = i;
  }
  EXPECT_LT(LastTransfer, SuccessAt);
}

// An EC that takes time: busy for a few status reads after every command, or busy for a time on the
// clock while the bus moves the clock by the wire time of each read. The update waits it out where
// its waits and polls allow, and fails with EFI_TIMEOUT in the step after an erase that outlasts the
// 1 s wait and a 100-read poll.
TEST_F(EcUpdate, EcThatTakesTime) {
  struct Case {
    const char *Name;
    unsigned BusyPolls;
    uint64_t EraseNs;
    uint64_t DataNs;
    EFI_STATUS Expected;
    Bytes Executed;
  };
  const Case Cases[] = {
      {"busy for 9 reads after each command", 9, 0, 0, EFI_SUCCESS,
       Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks, {0x21})},
      {"2 ms per data frame", 0, 0, 2000000, EFI_SUCCESS, Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks, {0x21})},
      {"erase done within the wait and the poll", 0, 1020000000, 0, EFI_SUCCESS,
       Executed({0x5A, 0x10, 0x80, 0xA0}, kChunks, {0x21})},
      {"erase outlasts the wait and the poll", 0, 1100000000, 0, EFI_TIMEOUT, {0x5A, 0x10, 0x80}},
  };
  Bus().SetBitRate(100000);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
    mBuses[0]->Attach(0x20, mEc.get());
    mEc->SetBusyPolls(C.BusyPolls);
    mEc->SetBusyTime(0x80, C.EraseNs);
    mEc->SetBusyTime(0xB0, C.DataNs);
    ClearRecords();
    EXPECT_EQ(Protocol()->UpdateEcFirmware(Protocol()), C.Expected);
    EXPECT_EQ(mEc->Executed(), C.Executed);
    EXPECT_TRUE(mEc->Refusals().empty()) << "nothing was sent while the EC was busy";
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_TRUE(Bytes(mEc->Flash().begin(), mEc->Flash().end()) == mImage->Bytes());
    }
  }
}

}  // namespace
}  // namespace updater_test
