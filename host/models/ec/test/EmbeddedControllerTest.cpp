// The EC model on its own, driven through a plain I2C bus: the flash sequence, the refusals, the busy
// behaviour and the counted replies.
#include <gtest/gtest.h>

#include "ec/EmbeddedController.h"

namespace {

using model::EmbeddedController;
using Bytes = std::vector<uint8_t>;

class ManualClock : public model::Clock {
 public:
  uint64_t NowNs() const override { return Now; }
  uint64_t Now = 0;
};

const Bytes kFlashCommands = {0x5A, 0x0C, 0x90, 0x06, 0x06, 0x05, 0x01, 0x02, 0xD8, 0x01, 0x00, 0xFF, 0x08, 0x00};
const Bytes kUnlock = {0x10, 0x04, 0x55, 0x4E, 0x4C, 0x4B};
const Bytes kErase = {0x80, 0x04, 0, 0, 0, 0};
const Bytes kBeginProgram = {0xA0, 0x04, 0, 0, 0, 0};

class EcModel : public ::testing::Test {
 protected:
  EcModel() { Bus.Attach(0x20, &Ec); }
  bool Write(const Bytes &Frame) { return Bus.Transfer(0x20, Frame.data(), Frame.size(), nullptr, 0); }
  bool Read(uint8_t Command, size_t Count, Bytes *Reply) {
    Reply->assign(Count, 0);
    return Bus.Transfer(0x20, &Command, 1, Reply->data(), Count);
  }
  uint8_t Status() {
    Bytes Reply;
    EXPECT_TRUE(Read(0x40, 1, &Reply));
    return Reply[0];
  }
  Bytes Chunk(size_t Index, const Bytes &Image) {
    Bytes Frame = {0xB0, 0x20};
    Frame.insert(Frame.end(), Image.begin() + Index * 32, Image.begin() + Index * 32 + 32);
    return Frame;
  }
  ManualClock Clock;
  EmbeddedController Ec{&Clock};
  model::I2cBus Bus;
};

// The whole sequence leaves the image in flash and the EC back out of flash mode.
TEST_F(EcModel, FlashSequenceWritesTheImage) {
  Bytes Image(EmbeddedController::kFlashSize);
  for (size_t i = 0; i < Image.size(); i++) {
    Image[i] = static_cast<uint8_t>((i >> 5) ^ (i * 13));
  }
  for (const Bytes &Frame : {kFlashCommands, kUnlock, kErase, kBeginProgram}) {
    ASSERT_EQ(Status(), 0xFA);
    ASSERT_TRUE(Write(Frame));
  }
  for (size_t i = 0; i < Image.size() / 32; i++) {
    ASSERT_TRUE(Write(Chunk(i, Image)));
  }
  EXPECT_FALSE(Write(Chunk(0, Image))) << "a full flash takes no further data";
  ASSERT_TRUE(Write({0x22}));
  EXPECT_TRUE(Bytes(Ec.Flash().begin(), Ec.Flash().end()) == Image);
  EXPECT_EQ(Ec.Exits(), Bytes{0x22});
  EXPECT_EQ(Ec.CurrentState(), EmbeddedController::State::Idle);
  EXPECT_EQ(Ec.Refusals().size(), 1u);
}

// Commands out of their place in the sequence, bad frames and commands sent while busy are refused
// at the byte that shows the fault, and change nothing.
TEST_F(EcModel, RefusesWhatAnEcWouldRefuse) {
  struct Case {
    const char *Name;
    std::vector<Bytes> Before;  // accepted first
    Bytes Frame;                // refused
  };
  const Case Cases[] = {
      {"unlock before the flash commands", {}, kUnlock},
      {"erase outside flash mode", {kFlashCommands}, kErase},
      {"data before 0xA0", {kFlashCommands, kUnlock, kErase}, {0xB0, 0x20, 1, 2}},
      {"exit outside flash mode", {}, {0x21}},
      {"flash commands inside flash mode", {kFlashCommands, kUnlock}, kFlashCommands},
      {"wrong opcode in 0x5A", {}, {0x5A, 0x0C, 0x90, 0x06, 0x06, 0x05, 0x01, 0x02, 0x20}},
      {"wrong count", {kFlashCommands}, {0x10, 0x05, 0x55, 0x4E, 0x4C, 0x4B, 0}},
      {"erase at another address", {kFlashCommands, kUnlock}, {0x80, 0x04, 0, 0, 1, 0}},
      {"unknown command", {}, {0x33}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EmbeddedController Fresh;
    Bus.Attach(0x20, &Fresh);
    for (const Bytes &Frame : C.Before) {
      ASSERT_TRUE(Write(Frame));
    }
    const auto Executed = Fresh.Executed();
    const auto State = Fresh.CurrentState();
    EXPECT_FALSE(Write(C.Frame));
    EXPECT_EQ(Fresh.Executed(), Executed);
    EXPECT_EQ(Fresh.CurrentState(), State);
    EXPECT_EQ(Fresh.Refusals().size(), 1u);
  }
}

// A wrong unlock word is taken in but leaves the EC out of flash mode; the right one then works.
TEST_F(EcModel, WrongUnlockWordKeepsFlashModeShut) {
  ASSERT_TRUE(Write(kFlashCommands));
  ASSERT_TRUE(Write({0x10, 0x04, 0x55, 0x4E, 0x4C, 0x4C}));
  EXPECT_EQ(Ec.CurrentState(), EmbeddedController::State::FlashCommandsSet);
  EXPECT_FALSE(Write(kErase));
  ASSERT_TRUE(Write(kUnlock));
  EXPECT_TRUE(Write(kErase));
}

// Without an erase, programming only clears bits: the old firmware shows through.
TEST_F(EcModel, ProgrammingWithoutEraseAndsTheOldContent) {
  Ec.FillFlash(0x0F);
  for (const Bytes &Frame : {kFlashCommands, kUnlock, kBeginProgram}) {
    ASSERT_TRUE(Write(Frame));
  }
  Bytes Data(34, 0x3C);
  Data[0] = 0xB0;
  Data[1] = 0x20;
  ASSERT_TRUE(Write(Data));
  EXPECT_EQ(Ec.Flash()[0], 0x0C);
  EXPECT_EQ(Ec.Flash()[32], 0x0F);
}

// Busy after each command: for the set number of status reads, and for the set time on the clock;
// a command sent while busy is refused.
TEST_F(EcModel, BusyForPollsAndForTime) {
  Ec.SetBusyPolls(2);
  Ec.SetBusyTime(0x80, 5000000);
  ASSERT_TRUE(Write(kFlashCommands));
  EXPECT_FALSE(Write(kUnlock)) << "busy";
  EXPECT_EQ(Status(), 0xFB);
  EXPECT_EQ(Status(), 0xFB);
  EXPECT_EQ(Status(), 0xFA);
  ASSERT_TRUE(Write(kUnlock));
  Status();
  Status();
  ASSERT_TRUE(Write(kErase));
  Status();
  Status();
  Clock.Now = 4999999;
  EXPECT_EQ(Status(), 0xFB);
  Clock.Now = 5000000;
  EXPECT_EQ(Status(), 0xFA);
  EXPECT_EQ(Ec.StatusReads(), 9u);

  Ec.SetNeverReady(true);
  EXPECT_EQ(Status(), 0xFB);
  Bytes Reply;
  EXPECT_FALSE(Read(0xCE, 1, &Reply));
}

// A counted block: the count alone, then count and data; a read may stop early and reads past the
// block get 0xFF; a command without a reply cannot be read.
TEST_F(EcModel, CountedReplies) {
  Bytes Reply;
  ASSERT_TRUE(Read(0xC0, 1, &Reply));
  EXPECT_EQ(Reply, Bytes{0x05});
  ASSERT_TRUE(Read(0xC0, 6, &Reply));
  EXPECT_EQ(Reply, (Bytes{0x05, 0xEF, 0x11, 0xEF, 0x40, 0x12}));
  ASSERT_TRUE(Read(0xC0, 8, &Reply));
  EXPECT_EQ(Reply, (Bytes{0x05, 0xEF, 0x11, 0xEF, 0x40, 0x12, 0xFF, 0xFF}));
  Ec.SetProbeReply({0x28, 0xAA});
  ASSERT_TRUE(Read(0xCE, 3, &Reply));
  EXPECT_EQ(Reply, (Bytes{0x28, 0xAA, 0xFF}));
  EXPECT_FALSE(Read(0x21, 1, &Reply));
  EXPECT_TRUE(Ec.Executed().empty());
}

// Planted wire faults hit exactly the chosen occurrence of a command; an absent EC acknowledges
// nothing.
TEST_F(EcModel, PlantedFaults) {
  Ec.FailCommand(0x5A, 2);
  EXPECT_TRUE(Write(kFlashCommands));
  EXPECT_FALSE(Write(kFlashCommands));
  EXPECT_TRUE(Write(kFlashCommands));
  Ec.SetPresent(false);
  EXPECT_FALSE(Write(kUnlock));
  EXPECT_EQ(Ec.Executed(), (Bytes{0x5A, 0x5A}));
}

// An EC left in flash mode (here in the middle of programming): by default it refuses the flash
// commands there and still takes the flash-mode commands; set to take them, it ends that session and
// waits for the unlock word before it erases again.
TEST_F(EcModel, FlashCommandsInFlashMode) {
  for (bool Taken : {false, true}) {
    SCOPED_TRACE(Taken ? "taken in flash mode" : "refused in flash mode");
    EmbeddedController Left(&Clock);
    Bus.Attach(0x20, &Left);
    Left.SetFlashCommandsInFlashMode(Taken);
    for (const Bytes &Frame : {kFlashCommands, kUnlock, kBeginProgram}) ASSERT_TRUE(Write(Frame));
    ASSERT_EQ(Left.CurrentState(), EmbeddedController::State::Programming);

    EXPECT_EQ(Write(kFlashCommands), Taken);
    EXPECT_EQ(Write(kErase), !Taken) << "erase without a new unlock only while the session stays open";
    EXPECT_EQ(Write(kUnlock), Taken);
    EXPECT_TRUE(Write(kErase));
    EXPECT_TRUE(Write({0x21}));
    EXPECT_EQ(Left.CurrentState(), EmbeddedController::State::Idle);
    Bus.Attach(0x20, &Ec);
  }
}

}  // namespace
