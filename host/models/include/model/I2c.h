// I2C at the level of the wire: a transaction is a start condition with the target's address and a
// direction, bytes that the target acknowledges (or not), possibly a repeated start, and a stop.
// Targets implement I2cTarget; whoever masters the bus (a host controller model, or the virtual
// platform's I2C protocol) drives an I2cBus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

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

// Targets by 7-bit address. The bus itself keeps no transaction state beyond the addressed target.
class I2cBus {
 public:
  void Attach(uint8_t Address, I2cTarget *Target) { mTargets[Address] = Target; }
  void Detach(uint8_t Address) { mTargets.erase(Address); }
  I2cTarget *Find(uint8_t Address) const {
    auto it = mTargets.find(Address);
    return it == mTargets.end() ? nullptr : it->second;
  }

  // One complete transaction as a plain I2C master performs it: start+write of WriteData (if any),
  // then repeated start+read of ReadLength bytes (if any), then stop. Returns false on any NAK (the
  // transaction is then ended with a stop and ReadData is left as far as it was filled).
  bool Transfer(uint8_t Address, const uint8_t *WriteData, size_t WriteLength, uint8_t *ReadData,
                size_t ReadLength) {
    I2cTarget *target = Find(Address);
    if (target == nullptr) {
      return false;
    }
    bool ok = true;
    if (WriteLength > 0 || ReadLength == 0) {
      ok = target->Event(I2cEvent::StartWrite);
      for (size_t i = 0; ok && i < WriteLength; i++) {
        ok = target->Send(WriteData[i]);
      }
    }
    if (ok && ReadLength > 0) {
      ok = target->Event(I2cEvent::StartRead);
      for (size_t i = 0; ok && i < ReadLength; i++) {
        ReadData[i] = target->Receive();
      }
    }
    target->Event(I2cEvent::Stop);
    return ok;
  }

 private:
  std::map<uint8_t, I2cTarget *> mTargets;
};

}  // namespace model
