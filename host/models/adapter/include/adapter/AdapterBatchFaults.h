// A test aid between a host and the adapter model: damage done to the next receive batches the chip
// sends (for the host side's error paths). The batch is damaged as it leaves the chip in one bulk-in
// transfer; a batch the chip splits across transfers (AdapterFrames::SetTransferLimit) is not damaged.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "adapter/AdapterUsbDevice.h"

namespace model {

enum class BatchFaultKind {
  MalformedTrailer,  // HdrOff in the trailer does not describe the batch
  BadMarker,         // packet Packet's marker is not 0xEEEE
  Length,            // packet Packet's descriptor gives length Value (marker included); layout unchanged
  PastHdrOff,        // packet Packet's descriptor length reaches past HdrOff
  PastBuffer,        // packet Packet's descriptor length reaches past 8192 bytes
  CutShort,          // the batch ends after CutAt bytes
};

struct BatchFault {
  BatchFaultKind Kind = BatchFaultKind::BadMarker;
  unsigned Packet = 0;
  uint16_t Value = 0;
  size_t CutAt = 0;
};

class AdapterBatchFaults : public UsbDevice {
 public:
  explicit AdapterBatchFaults(AdapterUsbDevice &Adapter) : mAdapter(Adapter) {}
  AdapterBatchFaults(const AdapterBatchFaults &) = delete;
  AdapterBatchFaults &operator=(const AdapterBatchFaults &) = delete;

  // Damages the next batch the chip sends (one fault per batch, in the order planted).
  void FaultNextBatch(const BatchFault &Fault) { mFaults.push_back(Fault); }
  size_t PlantedBatchFaults() const { return mFaults.size(); }
  // Damages Batch (a whole batch in the chip's layout) as Fault says.
  static void Damage(std::vector<uint8_t> &Batch, const BatchFault &Fault);

  // model::UsbDevice: everything goes to the adapter; bulk-in batches are damaged on the way.
  UsbSpeed Speed() const override { return mAdapter.Speed(); }
  void BusReset() override { mAdapter.BusReset(); }
  uint64_t NextEventNs() const override { return mAdapter.NextEventNs(); }
  std::vector<uint8_t> DeviceDescriptor() const override { return mAdapter.DeviceDescriptor(); }
  std::vector<uint8_t> ConfigurationDescriptor() const override { return mAdapter.ConfigurationDescriptor(); }
  UsbResult Control(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) override {
    return mAdapter.Control(Setup, Data, Length);
  }
  UsbResult Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) override;
  UsbResult Interrupt(uint8_t Endpoint, uint8_t *Data, size_t &Length) override {
    return mAdapter.Interrupt(Endpoint, Data, Length);
  }

 private:
  AdapterUsbDevice &mAdapter;
  std::deque<BatchFault> mFaults;
};

}  // namespace model
