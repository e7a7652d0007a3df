// The embedded controller's command protocol and flash: see EmbeddedController.h.
#include "ec/EmbeddedController.h"

#include <cstdio>

namespace model {

namespace {

// The wire codes of the EC commands, as listed in EmbeddedController.h.
constexpr uint8_t kCmdStatus = 0x40;
constexpr uint8_t kCmdProbe = 0xCE;
constexpr uint8_t kCmdFlashId = 0xC0;
constexpr uint8_t kCmdFlashCommands = 0x5A;
constexpr uint8_t kCmdEnterFlashMode = 0x10;
constexpr uint8_t kCmdErase = 0x80;
constexpr uint8_t kCmdBeginProgram = 0xA0;
constexpr uint8_t kCmdProgramData = 0xB0;
constexpr uint8_t kCmdExit = 0x21;
constexpr uint8_t kCmdExitAlternate = 0x22;

// What the 0x5A frame must carry after its command byte for this EC's flash part: the count, the
// read-ID, prefix (write enable, twice), read-status, write-status, page-program and 64 KiB
// block-erase opcodes, then the part's parameters (one block, no protection, 0xFF erased value,
// 8 address-mode bits and a reserved zero).
const uint8_t kFlashCommandFrame[] = {0x0C, 0x90, 0x06, 0x06, 0x05, 0x01, 0x02, 0xD8, 0x01, 0x00, 0xFF, 0x08, 0x00};

// Total frame length of a write command (command byte included); 0 for an unknown command.
size_t FrameLength(uint8_t Command) {
  // The length counts the command byte, the count byte and the data bytes, and AcceptData and
  // Event(Stop) both check frames against it.
  switch (Command) {
    case kCmdStatus:
    case kCmdProbe:
    case kCmdFlashId:
    case kCmdExit:
    case kCmdExitAlternate:
      return 1;
    case kCmdFlashCommands:
      // The table starts with its own count byte, which doubles as the frame's count: 2 + 13 - 1 =
      // 14 bytes.
      return 2 + sizeof(kFlashCommandFrame) - 1;
    case kCmdEnterFlashMode:
    case kCmdErase:
    case kCmdBeginProgram:
      // One command byte, one count byte and a 4-byte word or address make 6 bytes.
      return 6;
    case kCmdProgramData:
      // One command byte, one count byte and 32 data bytes make 34 bytes.
      return 2 + EmbeddedController::kProgramChunk;
    default:
      return 0;
  }
}

// Only these commands may be followed by a repeated-start read, and Stop never executes them.
bool IsRead(uint8_t Command) { return Command == kCmdStatus || Command == kCmdProbe || Command == kCmdFlashId; }

// An 8-byte buffer holds "0x", up to five hex digits and the terminating NUL. Byte values give
// "0x5A" and the like.
std::string Hex(unsigned Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Value);
  return Text;
}

}  // namespace

EmbeddedController::EmbeddedController(const Clock *Clock)
    : mClock(Clock), mProbeReply{0x03, 0x01, 0x04, 0x00}, mFlashIdReply{0x05, 0xEF, 0x11, 0xEF, 0x40, 0x12} {
  // The firmware it shipped with.
  for (size_t i = 0; i < kFlashSize; i++) {
    // Presets the flash with a pattern that varies by address and is not all 0xFF, so programming
    // without an erase ANDs into existing content.
    mFlash[i] = static_cast<uint8_t>(i * 31 + 7);
  }
}

// Derived from the executed-command log, so an exit refused or cut short is not listed.
std::vector<uint8_t> EmbeddedController::Exits() const {
  std::vector<uint8_t> Exits;
  for (uint8_t Command : mExecuted) {
    if (Command == kCmdExit || Command == kCmdExitAlternate) {
      Exits.push_back(Command);
    }
  }
  return Exits;
}

// All three conditions must hold for the EC to be ready. Without a clock only the poll count
// matters. For example, a busy time of 5000000 ns set at time 0 reads busy at 4999999 and ready at
// 5000000.
bool EmbeddedController::Ready() const {
  if (mNeverReady || mBusyPollsLeft > 0) {
    return false;
  }
  return mClock == nullptr || mClock->NowNs() >= mBusyUntilNs;
}

// Probe, flash-ID and status are allowed in every state. The busy check is separate, in
// AcceptCommand.
bool EmbeddedController::Allowed(uint8_t Command) const {
  switch (Command) {
    case kCmdStatus:
    case kCmdProbe:
    case kCmdFlashId:
      return true;
    case kCmdFlashCommands:
      return mState == State::Idle || mState == State::FlashCommandsSet || mFlashCommandsInFlashMode;
    case kCmdEnterFlashMode:
      return mState == State::FlashCommandsSet;
    case kCmdErase:
    case kCmdBeginProgram:
    case kCmdExit:
    case kCmdExitAlternate:
      return mState == State::FlashMode || mState == State::Programming;
    case kCmdProgramData:
      // The address grows by 32 per chunk, so at most 65536 / 32 = 2048 chunks are taken after
      // each 0xA0.
      return mState == State::Programming && mProgramAddress < kFlashSize;
    default:
      return false;
  }
}

// Marks the whole transaction as refused, so Send NAKs every later byte and Stop executes nothing.
void EmbeddedController::Refuse(const std::string &Why) {
  mRefusals.push_back(Why);
  mRefused = true;
}

// The checks run in a fixed order: planted wire fault, unknown code, busy, then sequence. The
// occurrence counter counts every transaction carrying the command, refused or not, so
// FailCommand(0x5A, 2) hits exactly the second one. Status alone skips the busy check, so the EC
// can be polled while busy; probe and flash-ID reads are refused while busy.
bool EmbeddedController::AcceptCommand(uint8_t Command) {
  const unsigned Occurrence = ++mOccurrences[Command];
  auto Rule = mFailures.find(Command);
  if (Rule != mFailures.end()) {
    for (unsigned N : Rule->second) {
      if (N == 0 || N == Occurrence) {
        Refuse("wire fault on command " + Hex(Command));
        return false;
      }
    }
  }
  if (FrameLength(Command) == 0) {
    Refuse("unknown command " + Hex(Command));
    return false;
  }
  if (Command != kCmdStatus && !Ready()) {
    Refuse("command " + Hex(Command) + " while busy");
    return false;
  }
  if (!Allowed(Command)) {
    Refuse("command " + Hex(Command) + " out of order");
    return false;
  }
  mFrame.push_back(Command);
  return true;
}

bool EmbeddedController::AcceptData(uint8_t Byte) {
  const uint8_t Command = mFrame[0];
  // Position is the index the incoming byte will take in the frame, where 1 is the count byte.
  const size_t Position = mFrame.size();
  if (Position >= FrameLength(Command)) {
    Refuse("frame of " + Hex(Command) + " too long");
    return false;
  }
  // The count must equal the number of data bytes: 4 for 0x10, 0x80 and 0xA0, 32 for 0xB0, and 12
  // for 0x5A.
  if (Position == 1 && Byte != FrameLength(Command) - 2) {
    Refuse("count " + Hex(Byte) + " in the frame of " + Hex(Command));
    return false;
  }
  // Every 0x5A byte, the count included, must equal the table entry at the same place, and the
  // first mismatch is NAKed.
  if (Command == kCmdFlashCommands && Byte != kFlashCommandFrame[Position - 1]) {
    Refuse("0x5A byte " + std::to_string(Position) + " is " + Hex(Byte) + ", the flash part needs " +
           Hex(kFlashCommandFrame[Position - 1]));
    return false;
  }
  // Positions 2 to 5 hold the address, and every byte of it must be 0.
  if ((Command == kCmdErase || Command == kCmdBeginProgram) && Position >= 2 && Byte != 0) {
    Refuse("address of " + Hex(Command) + " is not 0");
    return false;
  }
  mFrame.push_back(Byte);
  return true;
}

// Runs only for a complete frame at Stop. Each command that took effect is logged and re-arms the
// busy state.
void EmbeddedController::Execute() {
  const uint8_t Command = mFrame[0];
  switch (Command) {
    case kCmdFlashCommands:
      mState = State::FlashCommandsSet;
      break;
    case kCmdEnterFlashMode: {
      // The unlock word is assembled little-endian from frame bytes 2 to 5.
      const uint32_t Word = static_cast<uint32_t>(mFrame[2]) | (static_cast<uint32_t>(mFrame[3]) << 8) |
                            (static_cast<uint32_t>(mFrame[4]) << 16) | (static_cast<uint32_t>(mFrame[5]) << 24);
      // A wrong word has already been acknowledged, so it is only recorded. Returning here skips
      // the executed log and the busy re-arm, and leaves the state unchanged.
      if (Word != kUnlockWord) {
        mRefusals.push_back("wrong unlock word");
        return;
      }
      mState = State::FlashMode;
      break;
    }
    case kCmdErase:
      mFlash.fill(0xFF);
      mErased = true;
      break;
    case kCmdBeginProgram:
      mProgramAddress = 0;
      mState = State::Programming;
      break;
    case kCmdProgramData:
      for (size_t i = 0; i < kProgramChunk; i++) {
        // Uses AND, like NOR programming, so bits only clear. Allowed keeps mProgramAddress below
        // kFlashSize in 32-byte steps, so the index stays in range.
        mFlash[mProgramAddress + i] &= mFrame[2 + i];
      }
      mProgramAddress += kProgramChunk;
      break;
    case kCmdExit:
    case kCmdExitAlternate:
      mState = State::Idle;
      // Exiting clears the erased flag but leaves mProgramAddress as it was.
      mErased = false;
      break;
    default:
      return;
  }
  mExecuted.push_back(Command);
  // Busy polls are re-armed after each command that took effect. A busy time applies only when one
  // was set for this command; otherwise any earlier deadline stays.
  mBusyPollsLeft = mBusyPolls;
  auto Busy = mBusyTimeNs.find(Command);
  if (mClock != nullptr && Busy != mBusyTimeNs.end()) {
    mBusyUntilNs = mClock->NowNs() + Busy->second;
  }
}

// Returning false means the address was not acknowledged.
bool EmbeddedController::Event(I2cEvent Event) {
  switch (Event) {
    case I2cEvent::StartWrite:
      if (!mPresent) {
        return false;
      }
      mInWrite = true;
      mReading = false;
      mRefused = false;
      mFrame.clear();
      return true;
    case I2cEvent::StartRead: {
      // A read is accepted only as a repeated start after an accepted read command in the same
      // write transaction.
      if (!mPresent || !mInWrite || mRefused || mFrame.empty() || !IsRead(mFrame[0])) {
        return false;
      }
      mReading = true;
      mReplyPosition = 0;
      if (mFrame[0] == kCmdStatus) {
        mStatusReads++;
        // The reply is decided before the poll count drops. With two busy polls set, the reads
        // answer busy, busy, then ready.
        mReply.assign(1, Ready() ? kStatusReady : mBusyStatus);
        if (mBusyPollsLeft > 0) {
          mBusyPollsLeft--;
        }
      } else {
        mReply = mFrame[0] == kCmdProbe ? mProbeReply : mFlashIdReply;
      }
      return true;
    }
    case I2cEvent::Stop:
      // Stop executes only complete, unrefused, non-read frames. A short frame is recorded as cut
      // short and does not make the EC busy.
      if (mInWrite && !mReading && !mRefused && !mFrame.empty() && !IsRead(mFrame[0])) {
        if (mFrame.size() == FrameLength(mFrame[0])) {
          Execute();
        } else {
          mRefusals.push_back("frame of " + Hex(mFrame[0]) + " cut short");
        }
      }
      mInWrite = false;
      mReading = false;
      mFrame.clear();
      return true;
  }
  return false;
}

bool EmbeddedController::Send(uint8_t Byte) {
  if (!mInWrite || mRefused || mReading) {
    return false;
  }
  // The first byte of a transaction is the command, and every later byte is data checked against
  // it.
  return mFrame.empty() ? AcceptCommand(Byte) : AcceptData(Byte);
}

uint8_t EmbeddedController::Receive() {
  // Outside a read, or past the end of the reply block, the bus reads 0xFF.
  if (!mReading || mReplyPosition >= mReply.size()) {
    return 0xFF;
  }
  return mReply[mReplyPosition++];
}

}  // namespace model
