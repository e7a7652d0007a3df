// The embedded controller (EC) as the system firmware meets it on I2C address 0x20: a small command
// protocol in front of the 64 KiB serial flash that holds the EC's own firmware.
//
// Every command is a write transaction whose first byte is the command code. Block commands carry a
// count byte and exactly that many data bytes. Two commands are read back with a repeated start:
//   0x40  status: one byte, 0xFA when the EC accepts a command, a busy byte otherwise.
//   0xCE  probe and 0xC0 flash identification: a counted block (count byte, then the data); a read
//         may stop early, and reads past the block return 0xFF.
// Flash programming is a strict sequence; a command outside it is refused by not acknowledging its
// command byte, and so is any command sent while the EC is busy:
//   0x5A  (12 bytes) the SPI opcodes and parameters of the flash part: they must be the ones this EC's
//         part needs, else the first wrong byte is not acknowledged. Allowed outside flash mode; in flash
//         mode only when the EC is set to take them there (SetFlashCommandsInFlashMode), which ends that
//         flash session without a restart: the EC then waits for the unlock word again.
//   0x10  (4 bytes) enter flash mode with the 32-bit unlock word, little-endian. Allowed after 0x5A.
//         A wrong word is taken in but leaves the EC out of flash mode.
//   0x80  (4 bytes, address 0) erase the whole flash to 0xFF. Allowed in flash mode.
//   0xA0  (4 bytes, address 0) start programming at address 0. Allowed in flash mode.
//   0xB0  (32 bytes) program the next 32 bytes. Allowed after 0xA0, until the flash is full. Like any
//         NOR flash, programming only clears bits: unerased bytes end up as old AND new.
//   0x21 / 0x22  (no data) leave flash mode; the EC restarts its firmware (0x22 the alternate way).
// A block command takes effect at the stop of its transaction, and only when the frame is complete.
// After each command that took effect the EC is busy, for a settable number of status reads and/or
// a settable time on the model's clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/Clock.h"
#include "model/I2c.h"

namespace model {

class EmbeddedController : public I2cTarget {
 public:
  static constexpr uint8_t kAddress = 0x20;
  static constexpr size_t kFlashSize = 0x10000;
  static constexpr size_t kProgramChunk = 32;
  static constexpr uint8_t kStatusReady = 0xFA;
  static constexpr uint8_t kStatusBusy = 0xFB;
  // The word this EC's firmware takes as the key to flash mode.
  static constexpr uint32_t kUnlockWord = 0x4B4C4E55;  // "UNLK"

  enum class State { Idle, FlashCommandsSet, FlashMode, Programming };

  // Clock: for busy times (nullptr: only busy counts in status reads apply).
  explicit EmbeddedController(const Clock *Clock = nullptr);

  // ---- Wire side ----
  bool Event(I2cEvent Event) override;
  bool Send(uint8_t Byte) override;
  uint8_t Receive() override;

  // ---- Settings ----
  // After each command that took effect, the next Count status reads answer busy.
  void SetBusyPolls(unsigned Count) { mBusyPolls = Count; }
  // Busy from now on for the next Count status reads (an EC still starting up).
  void StartBusy(unsigned Count) { mBusyPollsLeft = Count; }
  // After Command took effect, the EC is busy for Ns on the clock.
  void SetBusyTime(uint8_t Command, uint64_t Ns) { mBusyTimeNs[Command] = Ns; }
  // Never ready (a hung EC): every status read answers busy.
  void SetNeverReady(bool NeverReady) { mNeverReady = NeverReady; }
  // The address is not acknowledged (EC held in reset, or absent).
  void SetPresent(bool Present) { mPresent = Present; }
  // The Nth transaction (1-based) that carries Command has its command byte not acknowledged, as a
  // wire fault; 0 = every one.
  void FailCommand(uint8_t Command, unsigned Occurrence) { mFailures[Command].push_back(Occurrence); }
  // The counted blocks the EC answers (count byte first). The count need not match the data length:
  // a faulty EC can announce more than it has.
  void SetProbeReply(const std::vector<uint8_t> &Block) { mProbeReply = Block; }
  void SetFlashIdReply(const std::vector<uint8_t> &Block) { mFlashIdReply = Block; }
  // Whether a 0x5A sent in flash mode (a session a failed run left open) is taken; by default it is
  // refused as out of order, like any command outside the sequence.
  void SetFlashCommandsInFlashMode(bool Taken) { mFlashCommandsInFlashMode = Taken; }
  // Status byte the EC answers when busy.
  void SetBusyStatus(uint8_t Status) { mBusyStatus = Status; }
  // Presets the flash (e.g. an old firmware).
  void FillFlash(uint8_t Value) { mFlash.fill(Value); }

  // ---- Outcome ----
  const std::array<uint8_t, kFlashSize> &Flash() const { return mFlash; }
  State CurrentState() const { return mState; }
  // Commands that took effect, in order (status reads and counted reads excluded).
  const std::vector<uint8_t> &Executed() const { return mExecuted; }
  // The ways flash mode was left (0x21 or 0x22), in order.
  std::vector<uint8_t> Exits() const;
  // Everything the EC refused or ignored, one line each.
  const std::vector<std::string> &Refusals() const { return mRefusals; }
  uint64_t StatusReads() const { return mStatusReads; }
  // Bytes programmed since the last 0xA0.
  size_t ProgramAddress() const { return mProgramAddress; }
  bool Erased() const { return mErased; }

 private:
  bool Ready() const;
  bool Allowed(uint8_t Command) const;
  bool AcceptCommand(uint8_t Command);
  bool AcceptData(uint8_t Byte);
  void Execute();
  void Refuse(const std::string &Why);

  const Clock *mClock;
  std::array<uint8_t, kFlashSize> mFlash;
  State mState = State::Idle;
  bool mErased = false;
  size_t mProgramAddress = 0;

  // The transaction in progress.
  bool mInWrite = false;
  bool mReading = false;
  bool mRefused = false;
  std::vector<uint8_t> mFrame;
  std::vector<uint8_t> mReply;
  size_t mReplyPosition = 0;

  // Busy state.
  unsigned mBusyPolls = 0;
  unsigned mBusyPollsLeft = 0;
  uint64_t mBusyUntilNs = 0;
  std::map<uint8_t, uint64_t> mBusyTimeNs;
  bool mNeverReady = false;
  bool mPresent = true;
  bool mFlashCommandsInFlashMode = false;
  uint8_t mBusyStatus = kStatusBusy;

  std::map<uint8_t, std::vector<unsigned>> mFailures;
  std::map<uint8_t, unsigned> mOccurrences;
  std::vector<uint8_t> mProbeReply;
  std::vector<uint8_t> mFlashIdReply;

  std::vector<uint8_t> mExecuted;
  std::vector<std::string> mRefusals;
  uint64_t mStatusReads = 0;
};

}  // namespace model
