/*
 * The controller's state is computed lazily. Each MMIO access, Peek, HoldClockLine and
 * MasterActive first calls Advance with the clock's time, which completes due wire phases and
 * enable changes in time order. Writes pass through MmioWrite to WriteRegister, which queues
 * data/command words and calls TryStart. TryStart pops words and arms a phase with NextPhase.
 * CompletePhase runs at each phase end, drives mTransaction's Start, Write and Stop, and picks the
 * next stage. Reads pass through ReadRegister, which takes Peek's value and then applies the
 * clear-on-read effects.
 */
#include "i2c_host/I2cHostController.h"

#include <cstdio>

namespace model {

namespace {

// Sixteen characters hold "0x", eight hex digits and the terminator.
std::string Hex(uint32_t Value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", Value);
  return text;
}

// Registers that hold what is written (with their reset values).
const std::map<uint32_t, uint32_t> kStoredResetValues = {
    {I2cHostController::kControl, 0x7F},        {I2cHostController::kTargetAddress, 0x55},
    {I2cHostController::kStdHighCount, 0x190},  {I2cHostController::kStdLowCount, 0x1D6},
    {I2cHostController::kFastHighCount, 0x3C},  {I2cHostController::kFastLowCount, 0x82},
    {I2cHostController::kInterruptMask, 0x8FF}, {I2cHostController::kRxThreshold, 0},
    {I2cHostController::kTxThreshold, 0},       {I2cHostController::kSdaHold, 1},
    {I2cHostController::kPrivateClock, 0},      {I2cHostController::kPrivateReset, 0},
};

// Stored registers the hardware lets software change only while the controller is disabled.
bool IsConfiguration(uint32_t Offset) {
  switch (Offset) {
    case I2cHostController::kControl:
    case I2cHostController::kTargetAddress:
    case I2cHostController::kStdHighCount:
    case I2cHostController::kStdLowCount:
    case I2cHostController::kFastHighCount:
    case I2cHostController::kFastLowCount:
    case I2cHostController::kSdaHold:
      return true;
    default:
      return false;
  }
}

// Registers that are read only (computed, or cleared by reading).
bool IsReadOnly(uint32_t Offset) {
  switch (Offset) {
    case I2cHostController::kInterruptStatus:
    case I2cHostController::kRawInterruptStatus:
    case I2cHostController::kClearAll:
    case I2cHostController::kClearTxOverflow:
    case I2cHostController::kClearTxAbort:
    case I2cHostController::kClearStopDetected:
    case I2cHostController::kClearStartDetected:
    case I2cHostController::kStatus:
    case I2cHostController::kTxLevel:
    case I2cHostController::kRxLevel:
    case I2cHostController::kTxAbortSource:
    case I2cHostController::kEnableStatus:
    case I2cHostController::kComponentType:
      return true;
    default:
      return false;
  }
}

}  // namespace

// mRegs starts as a copy of the reset map and never gains keys, since WriteRegister only changes
// existing entries and reports any other offset as unknown. mNow starts at the construction time.
I2cHostController::I2cHostController(const Clock &Clock, I2cBus &Bus)
    : mClock(Clock), mTransaction(Bus), mRegs(kStoredResetValues), mNow(Clock.NowNs()) {}

void I2cHostController::Fault(const std::string &What) { mFaults.push_back(What); }

// Speed field 2 selects the fast counts and any other value selects the standard ones; counts are
// masked to 16 bits and the result is rounded to the nearest ns. At reset: 400 + 470 + 8 = 878
// input clocks at 100 MHz gives (878e9 + 5e7) / 1e8 = 8780 ns.
uint64_t I2cHostController::SclPeriodNs() const {
  uint32_t high;
  uint32_t low;
  if (((mRegs.at(kControl) >> 1) & 3) == 2) {
    high = mRegs.at(kFastHighCount) & 0xFFFF;
    low = mRegs.at(kFastLowCount) & 0xFFFF;
  } else {
    high = mRegs.at(kStdHighCount) & 0xFFFF;
    low = mRegs.at(kStdLowCount) & 0xFFFF;
  }
  uint64_t clocks = static_cast<uint64_t>(high) + low + kSclExtraClocks;
  return (clocks * 1000000000ull + mInputClockHz / 2) / mInputClockHz;
}

// One address or byte lasts 9 SCL periods, e.g. 79020 ns with the reset counts. The reset control
// value 0x7F has speed field 3, so it records this fault and then uses the standard counts.
uint64_t I2cHostController::PhaseNs() {
  uint32_t speed = (mRegs[kControl] >> 1) & 3;
  if (speed != 1 && speed != 2) {
    Fault("transfer at a speed setting that is not modelled (control " + Hex(mRegs[kControl]) +
          "); standard speed used");
  }
  return kClocksPerByte * SclPeriodNs();
}

// An enable follows as soon as its latency is over, but a disable also needs the wire Idle, so it
// waits for the stop.
bool I2cHostController::EnableFollowDue(uint64_t Now) const {
  if (mEnabled == mEnableRequest || mEnableFollowsAt > Now) {
    return false;
  }
  // A disable waits for the wire to come to rest.
  return mEnableRequest || mWire == Wire::Idle;
}

void I2cHostController::FollowEnable(uint64_t At) {
  mEnabled = mEnableRequest;
  if (mEnabled) {
    TryStart(At);
  }
}

// Time never runs backward here. Events are handled at their own timestamps in order, and a phase
// end goes first when it is no later than the enable follow time. One call can therefore carry
// several bytes, because each completed phase may arm a next one that is also due. A held clock
// freezes the phase.
void I2cHostController::Advance(uint64_t Now) {
  if (Now < mNow) {
    Now = mNow;
  }
  for (;;) {
    bool phaseDue = mWire == Wire::Phase && !mClockHeld && mPhaseEnd <= Now;
    bool enableDue = EnableFollowDue(Now);
    if (phaseDue && (!enableDue || mPhaseEnd <= mEnableFollowsAt)) {
      CompletePhase(mPhaseEnd);
    } else if (enableDue) {
      // The follow is applied no earlier than mNow, the time of the previous Advance.
      FollowEnable(mEnableFollowsAt > mNow ? mEnableFollowsAt : mNow);
    } else {
      break;
    }
  }
  mNow = Now;
}

// Sends the stop to the bus, latches stop-detected and drops any pending stop-after-phase; At is
// unused.
void I2cHostController::EndTransfer(uint64_t At) {
  (void)At;
  mTransaction.Stop();
  mRawStatus |= kIntStopDetected;
  mWire = Wire::Idle;
  mStopWhenPhaseEnds = false;
}

// Source bits accumulate until cleared. The flushed FIFO and the latched abort bit keep TryStart
// idle until 0x54 or 0x40 is read.
void I2cHostController::Abort(uint64_t At, uint32_t Source) {
  mRawStatus |= kIntTxAbort;
  mAbortSource |= Source;
  mTxFifo.clear();
  EndTransfer(At);
}

// mPhaseStart is kept so HoldClockLine can extend the phase correctly.
void I2cHostController::NextPhase(Stage Next, uint64_t At) {
  mStage = Next;
  mPhaseStart = At;
  mPhaseEnd = At + PhaseNs();
}

// General call means special set with bit 10 clear, and it overrides 10-bit mode. For example,
// target 0x12A5 (10-bit, address 0x2A5) puts 0x78 | 2 = 0x7A on the wire first and 0xA5 as the
// second address byte.
void I2cHostController::CompletePhase(uint64_t At) {
  const bool generalCall = (mCurrentTarget & (kTargetSpecial | kTargetGcOrStart)) == kTargetSpecial;
  const bool tenBit = !generalCall && (mCurrentTarget & kTarget10Bit) != 0;
  switch (mStage) {
    case Stage::StartByte:
      // Acknowledged by nobody by design; the address follows with a repeated start.
      if (mStopWhenPhaseEnds) {
        EndTransfer(At);
      } else {
        NextPhase(Stage::Address, At);
      }
      return;
    case Stage::Address: {
      const uint8_t address = generalCall ? 0x00
                              : tenBit    ? static_cast<uint8_t>(0x78 | ((mCurrentTarget >> 8) & 3))
                                          : static_cast<uint8_t>(mCurrentTarget & 0x7F);
      if (!mTransaction.Start(address, false)) {
        Abort(At, generalCall ? kAbortGeneralCallNak : tenBit ? kAbort10BitFirstNak : kAbortAddressNak);
        return;
      }
      // With a disable pending, the second address byte is not sent and the code below ends the
      // transfer.
      if (tenBit && !mStopWhenPhaseEnds) {
        NextPhase(Stage::SecondAddress, At);
        return;
      }
      break;
    }
    case Stage::SecondAddress:
      if (!mTransaction.Write(static_cast<uint8_t>(mCurrentTarget & 0xFF))) {
        Abort(At, kAbort10BitSecondNak);
        return;
      }
      break;
    case Stage::Data:
      if (!mTransaction.Write(static_cast<uint8_t>(mCurrent & 0xFF))) {
        Abort(At, kAbortDataNak);
        return;
      }
      // Without a stop, the wire is set to Holding (bus kept, clock low), and TryStart then takes
      // any queued word at once, so queued bytes follow each other without a gap.
      if ((mCurrent & kCmdStop) != 0 || mStopWhenPhaseEnds) {
        EndTransfer(At);
      } else {
        mWire = Wire::Holding;
      }
      TryStart(At);
      return;
  }
  // The address is through: the data byte follows.
  if (mStopWhenPhaseEnds) {
    EndTransfer(At);
    return;
  }
  NextPhase(Stage::Data, At);
}

// Words are started only from Idle or Holding, with the enable register and enable status both 1
// and no abort latched. Read words, and address-phase words under a bad control value, are dropped
// with a fault, and the loop tries the next word.
void I2cHostController::TryStart(uint64_t At) {
  if (mWire == Wire::Phase || !mEnabled || !mEnableRequest || (mRawStatus & kIntTxAbort) != 0) {
    return;
  }
  while (!mTxFifo.empty()) {
    uint32_t word = mTxFifo.front();
    mTxFifo.pop_front();
    if ((word & kCmdRead) != 0) {
      Fault("read command " + Hex(word) + ": reads are not modelled; word dropped");
      continue;
    }
    uint32_t control = mRegs[kControl];
    // An Idle wire or the restart bit opens an address phase. A plain word on a Holding wire goes
    // straight to the data stage to the same target.
    bool addressPhase = mWire == Wire::Idle || (word & kCmdRestart) != 0;
    if (addressPhase) {
      if ((control & 0x41) != 0x41 || (control & 0x10) != 0) {
        Fault("transfer started with control " + Hex(control) +
              " (not 7-bit master mode with the slave disabled); word " + Hex(word) + " dropped");
        continue;
      }
      if (mWire == Wire::Holding && (control & 0x20) == 0) {
        Fault("repeated start requested with restarts disabled (control " + Hex(control) + ")");
      }
      // The target address is latched here, so the rest of the transfer uses this value.
      mCurrentTarget = mRegs[kTargetAddress];
      mRawStatus |= kIntStartDetected;
    }
    const bool startByte = (mCurrentTarget & (kTargetSpecial | kTargetGcOrStart)) == (kTargetSpecial | kTargetGcOrStart);
    mCurrent = word;
    mWire = Wire::Phase;
    NextPhase(!addressPhase ? Stage::Data : startByte ? Stage::StartByte : Stage::Address, At);
    return;
  }
}

// TX empty is a level, not latched. It is set while the FIFO level is at most the threshold's low
// byte: with threshold 2 and 3 words queued it is clear, and it sets once one word leaves.
uint32_t I2cHostController::RawInterruptStatus() const {
  uint32_t value = mRawStatus;
  if (mTxFifo.size() <= (mRegs.at(kTxThreshold) & 0xFF)) {
    value |= kIntTxEmpty;
  }
  return value;
}

// The value is taken before clearing, so a clear register reads 1 when its bit was set. TryStart
// afterwards lets the engine resume if words are queued.
uint32_t I2cHostController::ReadRegister(uint32_t Offset, uint64_t Now) {
  uint32_t value = Peek(Offset);
  switch (Offset) {
    case kClearAll:
      mRawStatus &= ~(kIntTxOverflow | kIntTxAbort | kIntStopDetected | kIntStartDetected);
      mAbortSource = 0;
      break;
    case kClearTxOverflow:
      mRawStatus &= ~kIntTxOverflow;
      break;
    case kClearTxAbort:
      mRawStatus &= ~kIntTxAbort;
      mAbortSource = 0;
      break;
    case kClearStopDetected:
      mRawStatus &= ~kIntStopDetected;
      break;
    case kClearStartDetected:
      mRawStatus &= ~kIntStartDetected;
      break;
    case kDataCommand:
      Fault("read of the data/command register with an empty receive FIFO");
      break;
    default:
      break;
  }
  TryStart(Now);
  return value;
}

// Peek advances first, so computed registers reflect the present time. It never clears anything;
// unknown offsets and the data/command register read 0.
uint32_t I2cHostController::Peek(uint32_t Offset) {
  Advance(mClock.NowNs());
  switch (Offset) {
    case kDataCommand:
      return 0;
    case kInterruptStatus:
      return RawInterruptStatus() & mRegs[kInterruptMask];
    case kRawInterruptStatus:
      return RawInterruptStatus();
    case kClearAll:
      return (mRawStatus & (kIntTxOverflow | kIntTxAbort | kIntStopDetected | kIntStartDetected)) != 0;
    case kClearTxOverflow:
      return (mRawStatus & kIntTxOverflow) != 0;
    case kClearTxAbort:
      return (mRawStatus & kIntTxAbort) != 0;
    case kClearStopDetected:
      return (mRawStatus & kIntStopDetected) != 0;
    case kClearStartDetected:
      return (mRawStatus & kIntStartDetected) != 0;
    case kStatus: {
      uint32_t value = 0;
      // Activity is also reported while Holding, between words of an open transfer.
      if (mWire != Wire::Idle) {
        value |= kStatusActivity | kStatusMasterActivity;
      }
      if (mTxFifo.size() < mTxFifoDepth) {
        value |= kStatusTxNotFull;
      }
      if (mTxFifo.empty()) {
        value |= kStatusTxEmpty;
      }
      return value;
    }
    case kTxLevel:
      return static_cast<uint32_t>(mTxFifo.size());
    case kRxLevel:
      return 0;
    case kTxAbortSource:
      return mAbortSource;
    case kEnable:
      return mEnableRequest ? 1 : 0;
    case kEnableStatus:
      return mEnabled ? 1 : 0;
    case kComponentType:
      return kComponentTypeValue;
    default: {
      auto it = mRegs.find(Offset);
      return it == mRegs.end() ? 0 : it->second;
    }
  }
}

void I2cHostController::WriteRegister(uint32_t Offset, uint32_t Value, uint64_t Now) {
  if (Offset == kDataCommand) {
    // Only the byte and the read, stop and restart bits are kept. Only the full-FIFO case sets the
    // overflow bit.
    Value &= 0x7FF;
    if (!mEnabled || !mEnableRequest) {
      Fault("data/command " + Hex(Value) + " written while the controller is not enabled (enable " +
            std::to_string(mEnableRequest) + ", enable status " + std::to_string(mEnabled) + "): discarded");
    } else if ((mRawStatus & kIntTxAbort) != 0) {
      Fault("data/command " + Hex(Value) + " written while a transmit abort is pending: discarded");
    } else if (mTxFifo.size() >= mTxFifoDepth) {
      mRawStatus |= kIntTxOverflow;
      Fault("data/command " + Hex(Value) + " written into a full transmit FIFO: discarded");
    } else {
      mTxFifo.push_back(Value);
      TryStart(Now);
    }
    return;
  }
  if (Offset == kEnable) {
    bool enable = (Value & 1) != 0;
    // Rewriting the same value does not restart the latency.
    if (enable == mEnableRequest) {
      return;
    }
    mEnableRequest = enable;
    mEnableFollowsAt = Now + (enable ? mEnableLatencyNs : mDisableLatencyNs);
    // A disable flushes the FIFO at once. A held bus is stopped now, while a byte in flight is
    // finished first. For example, with the reset values, a disable 10 µs into a 79020 ns byte
    // shows enable status 0 only after the byte ends, although the 25 µs latency has passed.
    if (!enable) {
      mTxFifo.clear();
      if (mWire == Wire::Holding) {
        EndTransfer(Now);
      } else if (mWire == Wire::Phase) {
        mStopWhenPhaseEnds = true;
      }
    }
    Advance(Now);
    return;
  }
  if (IsReadOnly(Offset)) {
    Fault("write of " + Hex(Value) + " to read-only register " + Hex(Offset) + ": ignored");
    return;
  }
  if (Offset == kTargetAddress) {
    // Masking comes before the change check, so writing bits above bit 12 counts as writing the
    // masked value.
    Value &= kTargetWritable;
  }
  auto it = mRegs.find(Offset);
  if (it == mRegs.end()) {
    Fault("write of " + Hex(Value) + " to unknown register " + Hex(Offset) + ": ignored");
    return;
  }
  if (IsConfiguration(Offset) && (mEnabled || mEnableRequest)) {
    // Ignored by the hardware; a checker's concern only when the write meant a change.
    if (it->second != Value) {
      Fault("write of " + Hex(Value) + " to configuration register " + Hex(Offset) +
            " while the controller is not disabled (enable " + std::to_string(mEnableRequest) +
            ", enable status " + std::to_string(mEnabled) + "): ignored, " + Hex(it->second) + " kept");
    }
    return;
  }
  it->second = Value;
}

// Byte and halfword reads at natural alignment return a slice of the 32-bit register: a 1-byte
// read at 0xFD gives (0x44570140 >> 8) & 0xFF = 0x01. Rejected reads return 0 and are still
// logged.
uint64_t I2cHostController::MmioRead(uint64_t Offset, unsigned Width) {
  uint64_t now = mClock.NowNs();
  Advance(now);
  uint32_t offset = static_cast<uint32_t>(Offset);
  uint32_t value = 0;
  if (Offset >= kWindowSize || (Width != 1 && Width != 2 && Width != 4) || (Offset % Width) != 0) {
    Fault("read of width " + std::to_string(Width) + " at " + Hex(offset) + ": not a register access");
  } else {
    uint32_t reg = offset & ~3u;
    if (reg != kDataCommand && !IsReadOnly(reg) && reg != kEnable && mRegs.count(reg) == 0) {
      Fault("read of unknown register " + Hex(reg));
    }
    uint32_t full = ReadRegister(reg, now);
    unsigned shift = (offset & 3) * 8;
    value = Width == 4 ? full : (full >> shift) & ((1u << (Width * 8)) - 1);
  }
  mAccesses.push_back({now, false, offset, Width, value});
  return value;
}

void I2cHostController::MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) {
  uint64_t now = mClock.NowNs();
  Advance(now);
  uint32_t offset = static_cast<uint32_t>(Offset);
  uint32_t value = static_cast<uint32_t>(Value);
  // The write is logged before it is validated, so rejected and discarded writes still appear in
  // Accesses and DataCommands.
  mAccesses.push_back({now, true, offset, Width, value});
  if (Offset >= kWindowSize || Width != 4 || (Offset % 4) != 0) {
    Fault("write of width " + std::to_string(Width) + " at " + Hex(offset) +
          ": the registers take aligned 32-bit writes only; ignored");
    return;
  }
  WriteRegister(offset, value, now);
}

std::vector<uint32_t> I2cHostController::DataCommands() const {
  std::vector<uint32_t> words;
  for (const Access &access : mAccesses) {
    // Values are reported as written, before the 11-bit mask, including words that were discarded.
    if (access.Write && access.Offset == kDataCommand) {
      words.push_back(access.Value);
    }
  }
  return words;
}

void I2cHostController::HoldClockLine(bool Held) {
  uint64_t now = mClock.NowNs();
  Advance(now);
  // While held, Advance completes no phase, though enables still follow and may arm one.
  if (Held && !mClockHeld) {
    mClockHeld = true;
    mHeldSince = now;
  } else if (!Held && mClockHeld) {
    if (mWire == Wire::Phase) {
      // The phase end is pushed back by the held time that fell within the phase. With a hold from
      // 5000 to 9000 ns, a phase begun at 1000 gains 4000 ns, and one begun at 7000 gains 2000 ns.
      mPhaseEnd += now - (mPhaseStart > mHeldSince ? mPhaseStart : mHeldSince);
    }
    mClockHeld = false;
    Advance(now);
  }
}

// True while Holding as well as during a phase.
bool I2cHostController::MasterActive() {
  Advance(mClock.NowNs());
  return mWire != Wire::Idle;
}

}  // namespace model
