// The adapter as the host tests plug it in: the bare adapter model behind the test aids (planted transfer
// faults, queued answers, the control log, damaged receive batches). The platform talks to the aids; the
// aids pass everything they do not decide themselves to the model.
#pragma once
#include <array>
#include <cstdint>

#include "adapter/AdapterBatchFaults.h"
#include "adapter/AdapterUsbDevice.h"
#include "adapter/UsbTestAids.h"

namespace model {

namespace detail {
// Holds the model and the batch damage next to it so that both are built before the aids that wrap them.
struct AdapterHolder {
  template <class... Args>
  explicit AdapterHolder(Args &&...A) : Held(static_cast<Args &&>(A)...), Batches(Held) {}
  AdapterUsbDevice Held;
  AdapterBatchFaults Batches;
};
}  // namespace detail

class TestAdapter : private detail::AdapterHolder, public UsbTestAids, public EthernetStation {
 public:
  explicit TestAdapter(uint16_t ProductId = AdapterUsbDevice::kProductId,
                       uint16_t VendorId = AdapterUsbDevice::kVendorId,
                       const std::array<uint8_t, 6> &StationAddress = AdapterChip::kDefaultStationAddress)
      : AdapterHolder(ProductId, VendorId, StationAddress), UsbTestAids(Batches) {}

  // The model behind the aids (what the emulator runs on its own).
  AdapterUsbDevice &Model() { return Held; }
  const AdapterUsbDevice &Model() const { return Held; }
  AdapterChip &Chip() { return Held.Chip(); }
  const AdapterChip &Chip() const { return Held.Chip(); }
  AdapterFrames &Frames() { return Held.Frames(); }
  const AdapterFrames &Frames() const { return Held.Frames(); }
  // Damages the next receive batch the chip sends whole (see AdapterBatchFaults).
  void FaultNextBatch(const BatchFault &Fault) { Batches.FaultNextBatch(Fault); }
  // An exact answer for a coming bulk-in transfer, given before the chip is asked.
  void QueueBulkIn(std::vector<uint8_t> Bytes, UsbResult Result = UsbResult::Ok) {
    QueueIn(AdapterUsbDevice::kBulkInEndpoint, std::move(Bytes), Result);
  }
  void ScheduleFrame(uint64_t AtNs, const EthernetFrame &Frame) { Held.ScheduleFrame(AtNs, Frame); }
  bool FrameIn(const EthernetFrame &Frame) override { return Held.FrameIn(Frame); }
  const std::vector<std::string> &Violations() const { return Held.Violations(); }
  uint8_t Configuration() const { return Held.Configuration(); }
  // Bounds the aids' control log and the model's recordings alike.
  void SetRecordLimit(size_t Limit) {
    UsbTestAids::SetRecordLimit(Limit);
    Held.SetRecordLimit(Limit);
  }
};

}  // namespace model
