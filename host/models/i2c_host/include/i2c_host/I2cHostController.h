// An on-chip I2C host controller as its 4 KiB register window shows it, with the wire side apart. The chip
// has no dynamic target update: the target address is part of the configuration.
//
// Register file: control, target address, data/command, clock counts, interrupt mask and raw status,
// FIFO thresholds, enable and enable status, status, FIFO level, SDA hold, abort source, the component
// type (0xFC, read only: 0x44570140, the identity of this kind of controller), and the two private
// registers at 0x800/0x804 (stored only).
//
// Target address (0x04): bits 0-6 the 7-bit address (bits 0-9 with 10-bit addressing), bit 10 general
// call or START byte, bit 11 special (bit 10 then chooses: 0 general call, 1 START byte), bit 12 10-bit
// addressing; the other bits read 0. A transfer takes them at its start: a general call addresses 0x00;
// a START byte (0x01, acknowledged by nobody, 9 clocks) precedes the address; a 10-bit address puts
// 11110 A9 A8 on the wire as the first address (a 7-bit target at 0x78-0x7B answers it) and A7-A0 as
// the next byte. A refused address ends the transfer with an abort, as any address does.
//
// Enable: the enable register (0x6C) is a request; the controller follows it after a settable latency, and
// the enable-status register (0x9C) shows the state it is in. Disabling also waits for the byte on the wire
// to finish (then a stop ends the transfer) and flushes the transmit FIFO at once. The configuration
// registers (control, target address, clock counts, SDA hold) take writes only while the controller is
// disabled: enable register and enable status both 0. Data/command words are taken only while the
// controller is enabled: enable register and enable status both 1.
//
// Wire engine: data/command words queue in a transmit FIFO of settable depth (64 at reset). While the
// controller is enabled the engine takes one word at a time: a start (or, with bit 10, a repeated start)
// puts the target's address on the wire first, then the data byte goes out; 9 clocks per address or byte.
// The clock period follows the speed mode of the control register (bits 1-2: 1 standard, 2 fast) and that
// mode's high and low counts against the settable input clock (100 MHz at reset): the high phase lasts
// high count + 7 input clocks, the low phase low count + 1. A word leaves the FIFO when the engine takes
// it. Bit 9 ends the transfer with a stop after the byte. With no stop and an empty FIFO the engine holds
// the bus (clock low) until the next word comes. Master activity is set from the first start to the stop.
// The target sees its start, bytes and stop when each phase completes (acknowledge time); a target that
// does not acknowledge sets the transmit-abort bit, flushes the FIFO and ends the transfer with a stop;
// the FIFO then discards every word until the abort is cleared by reading 0x54 (or 0x40). Disabling and
// enabling the controller leave a pending abort as it is.
//
// Status (0x70): bit 1 "transmit FIFO not full" and bit 2 "transmit FIFO empty" are separate bits.
//
// Time: the engine's state is computed from the clock on every register access, so a driver that polls
// while its delay advances the clock sees bytes leave at wire speed and the enable status follow.
//
// Checks: writes the hardware would ignore or lose are carried out as the hardware would and listed in
// Faults() (a configuration write ignored while the controller is not disabled, when it would have changed
// the register; data written while the controller is not enabled, into a full FIFO or while an abort is
// pending; unknown registers, misaligned or odd-width accesses; a transfer started with a control value
// that is not 7-bit master mode).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "model/Bus.h"
#include "model/Clock.h"
#include "model/I2c.h"

namespace model {

class I2cHostController : public MmioDevice {
 public:
  static constexpr uint64_t kWindowSize = 0x1000;
  static constexpr unsigned kResetTxFifoDepth = 64;
  static constexpr unsigned kClocksPerByte = 9;
  static constexpr uint64_t kResetInputClockHz = 100000000;
  static constexpr uint64_t kResetEnableLatencyNs = 2000;
  static constexpr uint64_t kResetDisableLatencyNs = 25000;
  // Input clocks an SCL period takes beyond the high and low counts.
  static constexpr uint32_t kSclExtraClocks = 8;

  // Register offsets.
  static constexpr uint32_t kControl = 0x00;
  static constexpr uint32_t kTargetAddress = 0x04;
  static constexpr uint32_t kDataCommand = 0x10;
  static constexpr uint32_t kStdHighCount = 0x14;
  static constexpr uint32_t kStdLowCount = 0x18;
  static constexpr uint32_t kFastHighCount = 0x1C;
  static constexpr uint32_t kFastLowCount = 0x20;
  static constexpr uint32_t kInterruptStatus = 0x2C;
  static constexpr uint32_t kInterruptMask = 0x30;
  static constexpr uint32_t kRawInterruptStatus = 0x34;
  static constexpr uint32_t kRxThreshold = 0x38;
  static constexpr uint32_t kTxThreshold = 0x3C;
  static constexpr uint32_t kClearAll = 0x40;
  static constexpr uint32_t kClearTxOverflow = 0x4C;
  static constexpr uint32_t kClearTxAbort = 0x54;
  static constexpr uint32_t kClearStopDetected = 0x60;
  static constexpr uint32_t kClearStartDetected = 0x64;
  static constexpr uint32_t kEnable = 0x6C;
  static constexpr uint32_t kStatus = 0x70;
  static constexpr uint32_t kTxLevel = 0x74;
  static constexpr uint32_t kRxLevel = 0x78;
  static constexpr uint32_t kSdaHold = 0x7C;
  static constexpr uint32_t kTxAbortSource = 0x80;
  static constexpr uint32_t kEnableStatus = 0x9C;
  static constexpr uint32_t kComponentType = 0xFC;
  static constexpr uint32_t kPrivateClock = 0x800;
  static constexpr uint32_t kPrivateReset = 0x804;

  // The component type register's value: this kind of controller.
  static constexpr uint32_t kComponentTypeValue = 0x44570140;

  // Target address bits beyond the address.
  static constexpr uint32_t kTargetGcOrStart = 0x400;
  static constexpr uint32_t kTargetSpecial = 0x800;
  static constexpr uint32_t kTarget10Bit = 0x1000;
  static constexpr uint32_t kTargetWritable = 0x1FFF;

  // Data/command bits.
  static constexpr uint32_t kCmdRead = 0x100;
  static constexpr uint32_t kCmdStop = 0x200;
  static constexpr uint32_t kCmdRestart = 0x400;

  // Raw interrupt status bits.
  static constexpr uint32_t kIntTxOverflow = 0x08;
  static constexpr uint32_t kIntTxEmpty = 0x10;
  static constexpr uint32_t kIntTxAbort = 0x40;
  static constexpr uint32_t kIntStopDetected = 0x200;
  static constexpr uint32_t kIntStartDetected = 0x400;

  // Status bits.
  static constexpr uint32_t kStatusActivity = 0x01;
  static constexpr uint32_t kStatusTxNotFull = 0x02;
  static constexpr uint32_t kStatusTxEmpty = 0x04;
  static constexpr uint32_t kStatusMasterActivity = 0x20;

  // Abort source bits.
  static constexpr uint32_t kAbortAddressNak = 0x01;
  static constexpr uint32_t kAbort10BitFirstNak = 0x02;
  static constexpr uint32_t kAbort10BitSecondNak = 0x04;
  static constexpr uint32_t kAbortDataNak = 0x08;
  static constexpr uint32_t kAbortGeneralCallNak = 0x10;

  struct Access {
    uint64_t TimeNs;
    bool Write;
    uint32_t Offset;
    unsigned Width;
    uint32_t Value;  // written, or returned by the read
  };

  I2cHostController(const Clock &Clock, I2cBus &Bus);

  uint64_t MmioRead(uint64_t Offset, unsigned Width) override;
  void MmioWrite(uint64_t Offset, unsigned Width, uint64_t Value) override;

  // Stored value of a register as the register file holds it now (no read side effects). For the
  // computed registers (status, levels, enable status, raw status) the value at the clock's present time.
  uint32_t Peek(uint32_t Offset);

  // Every register access, in order; the words written to the data/command register.
  const std::vector<Access> &Accesses() const { return mAccesses; }
  std::vector<uint32_t> DataCommands() const;
  void ClearAccesses() { mAccesses.clear(); }

  // What the hardware ignored or lost (see the header comment); empty when the driver used it correctly.
  const std::vector<std::string> &Faults() const { return mFaults; }

  // ---- The chip's build and board options (set before use) ----
  // Depth of the transmit FIFO (at least 1).
  void SetTxFifoDepth(unsigned Depth) { mTxFifoDepth = Depth; }
  unsigned TxFifoDepth() const { return mTxFifoDepth; }
  // Frequency of the input clock the high and low counts are counted in.
  void SetInputClockHz(uint64_t Hz) { mInputClockHz = Hz; }
  // Time from a write of the enable register to the enable status following it (for a disable, at the
  // earliest; the byte on the wire is finished first).
  void SetEnableLatencyNs(uint64_t EnableNs, uint64_t DisableNs) {
    mEnableLatencyNs = EnableNs;
    mDisableLatencyNs = DisableNs;
  }

  // The SCL period the present control register and clock counts give, in nanoseconds.
  uint64_t SclPeriodNs() const;

  // A target stretching the clock: while held, nothing on the wire moves on.
  void HoldClockLine(bool Held);

  // Bring the wire up to the clock's present time (the target sees what has happened by now). Register
  // accesses do this themselves; a test calls it before looking at the target.
  void Sync() { Advance(mClock.NowNs()); }
  // The transfer state the wire shows at the clock's present time.
  bool MasterActive();

 private:
  enum class Wire { Idle, Phase, Holding };
  enum class Stage { StartByte, Address, SecondAddress, Data };

  void Advance(uint64_t Now);
  bool EnableFollowDue(uint64_t Now) const;
  void FollowEnable(uint64_t At);
  void NextPhase(Stage Next, uint64_t At);
  void CompletePhase(uint64_t At);
  void TryStart(uint64_t At);
  void Abort(uint64_t At, uint32_t Source);
  void EndTransfer(uint64_t At);
  void WriteRegister(uint32_t Offset, uint32_t Value, uint64_t Now);
  uint32_t ReadRegister(uint32_t Offset, uint64_t Now);
  uint32_t RawInterruptStatus() const;
  uint64_t PhaseNs();
  void Fault(const std::string &What);

  const Clock &mClock;
  I2cTransaction mTransaction;  // the wire side: what the targets see, with the bus's framing rules
  std::map<uint32_t, uint32_t> mRegs;  // stored registers
  std::deque<uint32_t> mTxFifo;
  std::vector<Access> mAccesses;
  std::vector<std::string> mFaults;

  unsigned mTxFifoDepth = kResetTxFifoDepth;
  uint64_t mInputClockHz = kResetInputClockHz;
  uint64_t mEnableLatencyNs = kResetEnableLatencyNs;
  uint64_t mDisableLatencyNs = kResetDisableLatencyNs;

  bool mEnableRequest = false;  // the enable register
  bool mEnabled = false;        // the state the controller is in (enable status)
  uint64_t mEnableFollowsAt = 0;  // when mEnabled follows a differing mEnableRequest (at the earliest)
  bool mStopWhenPhaseEnds = false;  // disabled during a phase: finish the byte, then stop
  Wire mWire = Wire::Idle;
  Stage mStage = Stage::Address;
  uint32_t mCurrent = 0;       // the data/command word on the wire
  uint32_t mCurrentTarget = 0;  // the target address register as the transfer in progress took it
  uint64_t mPhaseStart = 0;
  uint64_t mPhaseEnd = 0;
  uint32_t mRawStatus = 0;  // latched interrupt bits (overflow, abort, stop, start)
  uint32_t mAbortSource = 0;
  bool mClockHeld = false;
  uint64_t mHeldSince = 0;
  uint64_t mNow = 0;
};

}  // namespace model
