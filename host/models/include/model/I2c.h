// I2C at the level of the wire: a transaction is a start condition with the target's address and a
// direction, bytes that the target acknowledges (or not), possibly a repeated start, and a stop.
// Targets implement I2cTarget; whoever masters the bus (a host controller model, the virtual platform's
// I2C protocol, an emulator's bridge) drives the transaction through I2cTransaction, the one place that
// knows the framing rules: which target a phase reaches, address NAK against data NAK, what reaches the
// master's read buffer, and how many bit times each phase holds the wire.
//
// Time: a target that needs the time (busy after a command, ready later) is given a model::Clock by
// whoever builds it. A master that owns the clock advances it as the wire moves: I2cTransaction reports
// the bit times of each phase before the target sees the phase's end (its acknowledge time), so a target
// polled by address reads the time at which its address arrived.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace model {

enum class I2cEvent { StartWrite, StartRead, Stop };

class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // A start (or repeated start) addressed to this target, or the stop that ends the transaction.
  // Returning false from a start means the address was not acknowledged.
  virtual bool Event(I2cEvent Event) = 0;
  // A byte written by the master; false = not acknowledged.
  virtual bool Send(uint8_t Byte) = 0;
  // A byte read by the master.
  virtual uint8_t Receive() = 0;
};

// Bit times each part of a transaction holds the wire: the start and the repeated start (set-up and hold
// of the condition), an address or data byte with its acknowledge bit, the stop.
constexpr uint64_t kI2cStartBits = 1;
constexpr uint64_t kI2cByteBits = 9;
constexpr uint64_t kI2cStopBits = 1;

// Nanoseconds that Bits bit times take at BitRateHz (0: no time).
constexpr uint64_t I2cBitsToNs(uint64_t Bits, uint64_t BitRateHz) {
  return BitRateHz == 0 ? 0 : (Bits * 1000000000ull + BitRateHz - 1) / BitRateHz;
}

// How a transaction ended.
enum class I2cOutcome {
  Ok,
  AddressNak,         // the first address was not acknowledged (nobody there, or the target is busy)
  DataNak,            // a written byte was not acknowledged
  RepeatedStartNak,   // the address after a repeated start was not acknowledged
};

// Targets by 7-bit address. The bus itself keeps no transaction state.
class I2cBus {
 public:
  void Attach(uint8_t Address, I2cTarget *Target) { mTargets[Address] = Target; }
  void Detach(uint8_t Address) { mTargets.erase(Address); }
  I2cTarget *Find(uint8_t Address) const {
    auto it = mTargets.find(Address);
    return it == mTargets.end() ? nullptr : it->second;
  }

  // One complete transaction as a plain I2C master performs it (see I2cTransaction::WriteRead).
  // Returns false on any NAK; ReadData then holds nothing the target did not send (it is untouched).
  bool Transfer(uint8_t Address, const uint8_t *WriteData, size_t WriteLength, uint8_t *ReadData,
                size_t ReadLength);

 private:
  std::map<uint8_t, I2cTarget *> mTargets;
};

// The master's side of transactions on one bus, phase by phase. Each phase first reports its bit times
// to the Elapse callback (if any), then reaches the target. Invariants: the stop goes to every target
// that saw a start of this transaction, acknowledged or not; a repeated start to another address ends
// the earlier target's part with a stop; a phase after a NAK is the master's error and reaches nobody.
class I2cTransaction {
 public:
  using ElapseFn = std::function<void(uint64_t Bits)>;

  explicit I2cTransaction(I2cBus &Bus, ElapseFn Elapse = nullptr) : mBus(Bus), mElapse(std::move(Elapse)) {}

  // A start (or, inside a transaction, a repeated start) and the address byte with direction. Returns
  // whether the address was acknowledged.
  bool Start(uint8_t Address, bool Read);
  // A data byte written to the addressed target; returns whether it was acknowledged.
  bool Write(uint8_t Byte);
  // A data byte read from the addressed target (the master acknowledges it). Reads outside an
  // acknowledged read phase see an idle bus: 0xFF, and the target is not asked.
  uint8_t Read();
  // The stop condition (nothing when no transaction is open).
  void Stop();

  // A transaction is open between its first start and its stop.
  bool Open() const { return mOpen; }
  // The 7-bit address of the last start.
  uint8_t Address() const { return mAddress; }
  // Bit times of everything done so far (kept across transactions).
  uint64_t Bits() const { return mBits; }

  // The whole exchange the platform's Transfer stands for: start + write of WriteLength bytes (when
  // WriteLength > 0 or nothing is to be read), repeated start + read of ReadLength bytes (when
  // ReadLength > 0), stop. ReadData receives bytes only from an acknowledged read phase, and only
  // after every earlier phase was acknowledged, so it is untouched on any NAK. WrittenAcked (optional)
  // gets the number of data bytes the target acknowledged.
  I2cOutcome WriteRead(uint8_t Address, const uint8_t *WriteData, size_t WriteLength, uint8_t *ReadData,
                       size_t ReadLength, size_t *WrittenAcked = nullptr);

 private:
  void Elapse(uint64_t Bits);

  I2cBus &mBus;
  ElapseFn mElapse;
  I2cTarget *mTarget = nullptr;  // the target of the last start (nullptr: nobody at the address)
  uint8_t mAddress = 0;
  bool mOpen = false;
  bool mAcked = false;  // the last start was acknowledged and no byte was refused since
  bool mReading = false;
  uint64_t mBits = 0;
};

// ---- Implementation (header-only: the models' interface library has no sources) ----

inline void I2cTransaction::Elapse(uint64_t Bits) {
  mBits += Bits;
  if (mElapse) {
    mElapse(Bits);
  }
}

inline bool I2cTransaction::Start(uint8_t Address, bool Read) {
  Elapse(kI2cStartBits + kI2cByteBits);
  I2cTarget *target = mBus.Find(static_cast<uint8_t>(Address & 0x7F));
  if (mOpen && mTarget != nullptr && mTarget != target) {
    mTarget->Event(I2cEvent::Stop);  // the repeated start to another address ends its part
  }
  mOpen = true;
  mAddress = static_cast<uint8_t>(Address & 0x7F);
  mTarget = target;
  mReading = Read;
  mAcked = target != nullptr && target->Event(Read ? I2cEvent::StartRead : I2cEvent::StartWrite);
  return mAcked;
}

inline bool I2cTransaction::Write(uint8_t Byte) {
  Elapse(kI2cByteBits);
  if (!mAcked || mReading) {
    return false;
  }
  mAcked = mTarget->Send(Byte);
  return mAcked;
}

inline uint8_t I2cTransaction::Read() {
  Elapse(kI2cByteBits);
  if (!mAcked || !mReading) {
    return 0xFF;
  }
  return mTarget->Receive();
}

inline void I2cTransaction::Stop() {
  if (!mOpen) {
    return;
  }
  Elapse(kI2cStopBits);
  if (mTarget != nullptr) {
    mTarget->Event(I2cEvent::Stop);
  }
  mOpen = false;
  mAcked = false;
  mTarget = nullptr;
}

inline I2cOutcome I2cTransaction::WriteRead(uint8_t Address, const uint8_t *WriteData, size_t WriteLength,
                                            uint8_t *ReadData, size_t ReadLength, size_t *WrittenAcked) {
  I2cOutcome outcome = I2cOutcome::Ok;
  size_t acked = 0;
  bool addressed = false;
  if (WriteLength > 0 || ReadLength == 0) {
    if (!Start(Address, false)) {
      outcome = I2cOutcome::AddressNak;
    } else {
      addressed = true;
      for (size_t i = 0; i < WriteLength; i++) {
        if (!Write(WriteData[i])) {
          outcome = I2cOutcome::DataNak;
          break;
        }
        acked++;
      }
    }
  }
  if (outcome == I2cOutcome::Ok && ReadLength > 0) {
    if (!Start(Address, true)) {
      outcome = addressed ? I2cOutcome::RepeatedStartNak : I2cOutcome::AddressNak;
    } else {
      for (size_t i = 0; i < ReadLength; i++) {
        ReadData[i] = Read();
      }
    }
  }
  Stop();
  if (WrittenAcked != nullptr) {
    *WrittenAcked = acked;
  }
  return outcome;
}

inline bool I2cBus::Transfer(uint8_t Address, const uint8_t *WriteData, size_t WriteLength, uint8_t *ReadData,
                             size_t ReadLength) {
  I2cTransaction transaction(*this);
  return transaction.WriteRead(Address, WriteData, WriteLength, ReadData, ReadLength) == I2cOutcome::Ok;
}

}  // namespace model
