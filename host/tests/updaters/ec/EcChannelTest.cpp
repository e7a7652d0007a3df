// The EC command channel: the readiness poll, the counted read and the flash identification, and
// every command frame with its waits, on the EC model behind the updater's I2C handle.
#include <functional>

#include "CountWriteBack.h"
#include "EcTest.h"
#include "vp/Faults.h"

namespace updater_test {
namespace {

using EcChannel = EcUpdaterTest;

// Up to 100 status reads back to back, no pause; ready only on 0xFA from a transfer that worked. The
// same on a platform that leaves the counts alone and on one that writes 0 back after a failure: each
// attempt still writes the one status byte and reads one.
TEST_F(EcChannel, ReadinessPoll) {
  struct Case {
    const char *Name;
    std::function<void(EcChannel &)> Arrange;
    EFI_STATUS Expected;
    size_t Transfers;
  };
  auto FailNext = [](EcChannel &T, uint64_t Count) {
    const uint64_t Next = T.Platform().Faults().Count("I2cTransfer") + 1;
    for (uint64_t i = 0; i < Count; i++) T.Platform().Faults().FailNth("I2cTransfer", Next + i, EFI_DEVICE_ERROR);
  };
  const Case Cases[] = {
      {"ready at once", [](EcChannel &) {}, EFI_SUCCESS, 1},
      {"ready on the 100th read", [](EcChannel &T) { T.mEc->StartBusy(99); }, EFI_SUCCESS, 100},
      {"busy for 100 reads", [](EcChannel &T) { T.mEc->StartBusy(100); }, EFI_TIMEOUT, 100},
      {"never ready", [](EcChannel &T) { T.mEc->SetNeverReady(true); }, EFI_TIMEOUT, 100},
      {"every transfer fails",
       [](EcChannel &T) { T.Platform().Faults().FailFrom("I2cTransfer", 1, EFI_DEVICE_ERROR); }, EFI_TIMEOUT, 100},
      {"EC absent", [](EcChannel &T) { T.mEc->SetPresent(false); }, EFI_TIMEOUT, 100},
      {"fails, then ready", [&](EcChannel &T) { FailNext(T, 1); }, EFI_SUCCESS, 2},
      {"fails 99 times, then ready", [&](EcChannel &T) { FailNext(T, 99); }, EFI_SUCCESS, 100},
      {"address not acknowledged once, then ready",
       [](EcChannel &T) { T.mEc->FailCommand(0x40, 1); }, EFI_SUCCESS, 2},
  };
  for (bool WritesBack : {false, true}) {
    SetCountWriteBack(Bus().Protocol(), WritesBack);
    for (const Case &C : Cases) {
      SCOPED_TRACE(::testing::Message() << C.Name << (WritesBack ? " / counts written back" : " / counts kept"));
      mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
      mBuses[0]->Attach(0x20, mEc.get());
      Vp().Faults().Clear();
      C.Arrange(*this);
      ClearRecords();
      EXPECT_EQ(EcWaitReady(), C.Expected);
      const auto T = Transfers();
      ASSERT_EQ(T.size(), C.Transfers);
      for (const auto &R : T) {
        EXPECT_TRUE(IsStatusPoll(R));
        EXPECT_EQ(R.SlaveAddress, 0x20u);
      }
      EXPECT_TRUE(Vp().Pauses().empty()) << "no pause between status reads";
      EXPECT_TRUE(TextsDrawn().empty());
    }
  }
  SetCountWriteBack(Bus().Protocol(), false);
}

// Only 0xFA means ready: an EC that answers any other status byte on every read is never ready.
TEST_F(EcChannel, OnlyTheReadyStatusByteIsReady) {
  struct Case {
    uint8_t Status;
    EFI_STATUS Expected;
    size_t Transfers;
  };
  const Case Cases[] = {
      {0xFA, EFI_SUCCESS, 1}, {0xFB, EFI_TIMEOUT, 100}, {0x00, EFI_TIMEOUT, 100},
      {0xFF, EFI_TIMEOUT, 100}, {0xF8, EFI_TIMEOUT, 100}, {0x7A, EFI_TIMEOUT, 100},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(::testing::Message() << "status byte 0x" << std::hex << unsigned(C.Status));
    mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
    mBuses[0]->Attach(0x20, mEc.get());
    mEc->SetBusyStatus(C.Status);
    mEc->SetNeverReady(C.Status != model::EmbeddedController::kStatusReady);
    ClearRecords();
    EXPECT_EQ(EcWaitReady(), C.Expected);
    EXPECT_EQ(Transfers().size(), C.Transfers);
  }
}

// The counted read and the identification check: the two transfers and what they ask for, and the
// outcome of the comparison, for well-formed, short, reordered, long and oversized replies.
TEST_F(EcChannel, CountedReadAndFlashIdentification) {
  struct Case {
    const char *Name;
    Bytes Reply;
    EFI_STATUS Expected;
    size_t SecondRead;
  };
  const Case Cases[] = {
      {"the expected part", {0x05, 0xEF, 0x11, 0xEF, 0x40, 0x12}, EFI_SUCCESS, 6},
      {"JEDEC identification first", {0x05, 0xEF, 0x40, 0x12, 0xEF, 0x11}, EFI_NOT_FOUND, 6},
      {"another part", {0x05, 0xC2, 0x11, 0xC2, 0x20, 0x12}, EFI_NOT_FOUND, 6},
      {"another capacity", {0x05, 0xEF, 0x11, 0xEF, 0x40, 0x13}, EFI_NOT_FOUND, 6},
      {"count 4: the fifth byte stays zero", {0x04, 0xEF, 0x11, 0xEF, 0x40}, EFI_NOT_FOUND, 5},
      {"extra bytes ignored", {0x07, 0xEF, 0x11, 0xEF, 0x40, 0x12, 0x99, 0x98}, EFI_SUCCESS, 8},
      {"count 0: five zero bytes compared", {0x00}, EFI_NOT_FOUND, 1},
      {"count 3: missing bytes stay zero", {0x03, 0xEF, 0x11, 0xEF}, EFI_NOT_FOUND, 4},
      {"count 33 fills the buffer", Bytes{0x21, 0xEF, 0x11, 0xEF, 0x40, 0x12}, EFI_SUCCESS, 34},
      {"count 34 is cut to the buffer", Bytes{0x22, 0xEF, 0x11, 0xEF, 0x40, 0x12}, EFI_SUCCESS, 34},
      {"count 255 is cut to the buffer", Bytes{0xFF, 0xEF, 0x11, 0xEF, 0x40, 0x12}, EFI_SUCCESS, 34},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    mEc->SetFlashIdReply(C.Reply);
    ClearRecords();
    EXPECT_EQ(EcCheckFlashId(), C.Expected);
    const auto T = Transfers();
    ASSERT_EQ(T.size(), 3u);
    EXPECT_TRUE(IsStatusPoll(T[0]));
    for (size_t i = 1; i < 3; i++) {
      EXPECT_EQ(T[i].Write, Bytes{0xC0});
      EXPECT_EQ(T[i].ReadFlag, 1u);
    }
    EXPECT_EQ(T[1].ReadRequested, 1u);
    EXPECT_EQ(T[2].ReadRequested, C.SecondRead);
  }

  // The probe reads the same way and does not look at the data.
  mEc->SetProbeReply({0x02, 0x00, 0x00});
  ClearRecords();
  EXPECT_EQ(EcProbe(), EFI_SUCCESS);
  const auto T = Transfers();
  ASSERT_EQ(T.size(), 3u);
  EXPECT_EQ(T[1].Write, Bytes{0xCE});
  EXPECT_EQ(T[2].ReadRequested, 3u);
}

// A counted read hands up the status of whichever step failed, and stops there.
TEST_F(EcChannel, CountedReadFailures) {
  struct Case {
    const char *Name;
    std::function<void(EcChannel &)> Arrange;
    EFI_STATUS Expected;
    size_t Transfers;
  };
  const Case Cases[] = {
      {"not ready", [](EcChannel &T) { T.mEc->SetNeverReady(true); }, EFI_TIMEOUT, 100},
      {"count read fails", [](EcChannel &T) { T.mEc->FailCommand(0xC0, 1); }, EFI_DEVICE_ERROR, 2},
      {"data read fails", [](EcChannel &T) { T.mEc->FailCommand(0xC0, 2); }, EFI_DEVICE_ERROR, 3},
      {"data read lost on the bus",
       [](EcChannel &T) {
         T.Platform().Faults().FailNth("I2cTransfer", T.Platform().Faults().Count("I2cTransfer") + 3, EFI_NO_RESPONSE);
       },
       EFI_NO_RESPONSE, 3},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
    mBuses[0]->Attach(0x20, mEc.get());
    C.Arrange(*this);
    ClearRecords();
    EXPECT_EQ(EcCheckFlashId(), C.Expected);
    EXPECT_EQ(Transfers().size(), C.Transfers);
  }
}

// Every command: the readiness poll, the exact frame as one write-only transfer, and the waits and
// screen around it; when the EC is never ready nothing is sent and only the wait before the poll
// happens; when the frame's transfer fails its status comes back and the wait after it is skipped.
TEST_F(EcChannel, CommandFrames) {
  Bytes Chunk(32);
  for (size_t i = 0; i < Chunk.size(); i++) {
    Chunk[i] = static_cast<uint8_t>(0xA5 ^ i);
  }
  Bytes DataFrame = {0xB0, 0x20};
  DataFrame.insert(DataFrame.end(), Chunk.begin(), Chunk.end());
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Operation;
    // State the EC must be in to take the command.
    std::vector<std::function<EFI_STATUS()>> Before;
    Bytes Frame;
    std::vector<uint64_t> StallsBefore;
    bool Erasing;
    std::vector<uint64_t> StallsAfter;
  };
  const std::vector<std::function<EFI_STATUS()>> InFlashMode = {EcSetFlashCommands, EcEnterFlashMode};
  const Case Cases[] = {
      {"flash commands", EcSetFlashCommands, {},
       {0x5A, 0x0C, 0x90, 0x06, 0x06, 0x05, 0x01, 0x02, 0xD8, 0x01, 0x00, 0xFF, 0x08, 0x00}, {}, false, {}},
      {"enter flash mode", EcEnterFlashMode, {EcSetFlashCommands},
       {0x10, 0x04, 0x55, 0x4E, 0x4C, 0x4B}, {500000}, false, {500000}},
      {"erase", EcEraseFlash, InFlashMode, {0x80, 0x04, 0, 0, 0, 0}, {}, true, {1000000}},
      {"begin programming", EcBeginProgram, InFlashMode, {0xA0, 0x04, 0, 0, 0, 0}, {}, false, {}},
      {"program data", [&] { return EcSendProgramData(Chunk.data()); }, {EcSetFlashCommands, EcEnterFlashMode, EcBeginProgram},
       DataFrame, {}, false, {}},
      {"exit", EcExitFlashMode, InFlashMode, {0x21}, {}, false, {}},
      {"exit, alternate", EcExitFlashModeAlternate, InFlashMode, {0x22}, {}, false, {}},
  };
  enum class Mode { Works, NeverReady, FrameFails };
  for (const Case &C : Cases) {
    for (Mode M : {Mode::Works, Mode::NeverReady, Mode::FrameFails}) {
      SCOPED_TRACE(::testing::Message() << C.Name << " / mode " << static_cast<int>(M));
      mEc = std::make_unique<model::EmbeddedController>(&Vp().ModelClock());
      mBuses[0]->Attach(0x20, mEc.get());
      for (const auto &Step : C.Before) {
        ASSERT_EQ(Step(), EFI_SUCCESS);
      }
      if (M == Mode::NeverReady) mEc->SetNeverReady(true);
      if (M == Mode::FrameFails) mEc->FailCommand(C.Frame[0], 1);
      ClearRecords();

      const EFI_STATUS Expected =
          M == Mode::Works ? EFI_SUCCESS : (M == Mode::NeverReady ? EFI_TIMEOUT : EFI_DEVICE_ERROR);
      EXPECT_EQ(C.Operation(), Expected);

      const auto T = Transfers();
      const size_t Polls = M == Mode::NeverReady ? 100 : 1;
      ASSERT_EQ(T.size(), Polls + (M == Mode::NeverReady ? 0 : 1));
      for (size_t i = 0; i < Polls; i++) {
        EXPECT_TRUE(IsStatusPoll(T[i]));
      }
      if (M != Mode::NeverReady) {
        EXPECT_EQ(T.back().Write, C.Frame);
        EXPECT_EQ(T.back().ReadFlag, 0u);
        EXPECT_EQ(T.back().ReadRequested, 0u);
        EXPECT_EQ(T.back().SlaveAddress, 0x20u);
      }
      std::vector<uint64_t> Stalls = C.StallsBefore;
      if (M == Mode::Works) Stalls.insert(Stalls.end(), C.StallsAfter.begin(), C.StallsAfter.end());
      EXPECT_EQ(Vp().StallsUs(), Stalls);

      // The erasing text comes between the poll and the frame, and only once the EC is ready.
      const auto Events = Timeline();
      std::vector<std::string> Order;
      for (const auto &E : Events) {
        if (E.What == Event::Drawn && E.Row == 51) Order.push_back(E.Text);
        if (E.What == Event::Transferred) Order.push_back(IsStatusPoll(*E.Wire) ? "poll" : "frame");
      }
      if (C.Erasing && M != Mode::NeverReady) {
        EXPECT_EQ(Order, (std::vector<std::string>{"poll", kErasing, "frame"}));
        EXPECT_EQ(TextsDrawn(), (std::vector<std::string>{kBlank, kErasing, kBlank}));
      } else {
        EXPECT_TRUE(TextsDrawn().empty());
      }
    }
  }
}

}  // namespace
}  // namespace updater_test
