// See Board.h.
#include "bridge/Board.h"

#include <chrono>
#include <sstream>

#include "bridge/TestImages.h"

namespace bridge {

namespace {

uint64_t MonotonicNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

HostClock::HostClock() : mStartNs(MonotonicNs()) {}

uint64_t HostClock::NowNs() const { return MonotonicNs() - mStartNs; }

Board::Board() : mTouchImage(MakeTouchImage()), mEcImage(MakeEcImage()) {
  mBuses[kScratchBus].Attach(ScratchMemory::kAddress, &mScratch);
}

uint8_t Board::Transfer(uint8_t Bus, uint8_t Address, const std::vector<uint8_t> &Write, size_t ReadLength,
                        std::vector<uint8_t> &Read, size_t &WrittenAcked) {
  BusCounts &counts = mCounts[Bus];
  counts.Transfers++;
  Read.assign(ReadLength, 0);
  WrittenAcked = 0;
  model::I2cBus &bus = mBuses[Bus];
  const bool present = bus.Find(Address) != nullptr;
  const bool ok = bus.Transfer(Address, Write.data(), Write.size(), Read.data(), ReadLength);
  if (!ok) {
    Read.clear();
    if (!present) {
      counts.AddressNaks++;
      return I2C_BRIDGE_STATUS_ADDRESS_NAK;
    }
    counts.DataNaks++;
    return I2C_BRIDGE_STATUS_DATA_NAK;
  }
  WrittenAcked = Write.size();
  counts.BytesWritten += Write.size();
  counts.BytesRead += ReadLength;
  return I2C_BRIDGE_STATUS_OK;
}

uint8_t Board::Configure(uint8_t Bus, uint32_t Value) {
  mCounts[Bus].ConfigureValues.push_back(Value);
  return I2C_BRIDGE_STATUS_OK;
}

std::string Board::ResultJson(const SessionCounts &Session) const {
  std::ostringstream json;
  json << "{\n  \"link\": {\"hellos\": " << mHellos << ", \"requests\": " << Session.Requests
       << ", \"replays\": " << Session.Replays << ", \"bad_frames\": " << Session.BadFrames
       << ", \"bad_requests\": " << Session.BadRequests << ", \"skipped_bytes\": " << Session.SkippedBytes
       << ", \"abandoned\": " << Session.Abandoned << "},\n  \"buses\": [";
  for (int i = 0; i < I2C_BRIDGE_BUS_COUNT; i++) {
    const BusCounts &counts = mCounts[i];
    json << (i ? ",\n    " : "\n    ") << "{\"index\": " << i << ", \"transfers\": " << counts.Transfers
         << ", \"address_naks\": " << counts.AddressNaks << ", \"data_naks\": " << counts.DataNaks
         << ", \"bytes_written\": " << counts.BytesWritten << ", \"bytes_read\": " << counts.BytesRead
         << ", \"configure\": [";
    for (size_t v = 0; v < counts.ConfigureValues.size(); v++) {
      json << (v ? ", " : "") << counts.ConfigureValues[v];
    }
    json << "]}";
  }
  json << "\n  ]\n}\n";
  return json.str();
}

}  // namespace bridge
