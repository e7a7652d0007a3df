// An I2C target that records every transfer addressed to it with its framing: the start, each repeated
// start with its direction, every byte (with its acknowledge) and the stop. It can be told not to
// acknowledge its address, or the byte at a given position of a transfer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/I2c.h"

namespace model {

class I2cRecordingTarget : public I2cTarget {
 public:
  struct Transfer {
    // Tokens separated by blanks: "S" start, "Sr" repeated start, each followed by "W" or "R"; bytes in
    // two-digit upper-case hex; "!" appended to an address direction or a byte that was not acknowledged;
    // "P" stop. Example: "S W ED F0 P".
    std::string Framing;
    std::vector<uint8_t> Written;  // acknowledged bytes written to the target, in order
    bool Stopped = false;
  };

  bool Event(I2cEvent Event) override;
  bool Send(uint8_t Byte) override;
  uint8_t Receive() override;

  // Transfers in the order they started; the last one may still be open (no stop yet).
  const std::vector<Transfer> &Transfers() const { return mTransfers; }
  void Clear() { mTransfers.clear(); }

  // Acknowledge policy. NakByteAt: the byte with this index (0 = first byte after the address) within each
  // transfer is not acknowledged; a negative value acknowledges every byte.
  void SetAddressAck(bool Ack) { mAddressAck = Ack; }
  void SetNakByteAt(int Index) { mNakByteAt = Index; }

 private:
  void Append(const std::string &Token);

  std::vector<Transfer> mTransfers;
  bool mOpen = false;
  bool mAddressAck = true;
  int mNakByteAt = -1;
  int mBytesInTransfer = 0;
};

}  // namespace model
