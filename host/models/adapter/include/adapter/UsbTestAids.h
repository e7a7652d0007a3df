// Test aids put between a host (the virtual platform, a test) and a USB device model: planted faults on
// chosen control and bulk transfers, and a log of every control transfer. The device behind it stays the
// chip as its maker documents it; these aids are what a bus analyser and a faulty cable would add.
// Whatever the aids hold is bounded when asked (SetRecordLimit): a planted fault with a count ends, and
// an unlimited one stays until ClearFaults, so the list never grows by itself.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "model/Usb.h"

namespace model {

enum class UsbFaultKind {
  Stall,      // the transfer ends in STALL; the device sees nothing
  Timeout,    // the device never answers; the device sees nothing
  ShortData,  // IN: only ShortLength bytes come; OUT: only ShortLength bytes reach the device
};

struct UsbFault {
  UsbFaultKind Kind = UsbFaultKind::Stall;
  size_t ShortLength = 0;
};

// Which control transfers a fault applies to; -1 matches anything.
struct UsbControlMatch {
  int RequestType = -1;
  int Request = -1;
  int Value = -1;
  int Index = -1;
};

class UsbTestAids : public UsbDevice {
 public:
  explicit UsbTestAids(UsbDevice &Device) : mDevice(Device) {}
  UsbTestAids(const UsbTestAids &) = delete;
  UsbTestAids &operator=(const UsbTestAids &) = delete;

  // model::UsbDevice: each call goes to the device unless a planted fault decides it.
  UsbSpeed Speed() const override { return mDevice.Speed(); }
  void BusReset() override { mDevice.BusReset(); }
  uint64_t NextEventNs() const override { return mDevice.NextEventNs(); }
  std::vector<uint8_t> DeviceDescriptor() const override { return mDevice.DeviceDescriptor(); }
  std::vector<uint8_t> ConfigurationDescriptor() const override { return mDevice.ConfigurationDescriptor(); }
  UsbResult Control(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) override;
  UsbResult Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) override;
  UsbResult Interrupt(uint8_t Endpoint, uint8_t *Data, size_t &Length) override {
    return mDevice.Interrupt(Endpoint, Data, Length);
  }

  // ---- Faults -------------------------------------------------------------------------------------
  // Fails Count matching control transfers (0 = every one from then on) after letting Skip of them pass.
  void FailControl(UsbFault F, UsbControlMatch Match = {}, unsigned Skip = 0, unsigned Count = 1);
  // The same for bulk transfers on one endpoint.
  void FailBulk(uint8_t Endpoint, UsbFault F, unsigned Skip = 0, unsigned Count = 1);
  void ClearFaults() {
    mFaults.clear();
    mQueued.clear();
  }
  // An exact answer for a coming IN transfer on Endpoint, given before the device is asked (whole, or
  // Babble when it does not fit; with a Result other than Ok, that result and no data). In order.
  void QueueIn(uint8_t Endpoint, std::vector<uint8_t> Bytes, UsbResult Result = UsbResult::Ok) {
    mQueued.push_back({Endpoint, std::move(Bytes), Result});
  }
  size_t PlantedFaults() const { return mFaults.size() + mQueued.size(); }

  // ---- What happened ------------------------------------------------------------------------------
  struct ControlRecord {
    UsbSetupPacket Setup;
    std::vector<uint8_t> Data;  // OUT: the bytes the device took; IN: the bytes delivered
    UsbResult Result;
    bool Faulted;  // a planted fault decided the outcome
    // The 8 setup bytes as they go on the wire.
    std::array<uint8_t, 8> SetupBytes() const { return model::SetupBytes(Setup); }
    bool IsVendor() const { return (Setup.RequestType & 0x60) == 0x40; }
  };
  const std::vector<ControlRecord> &ControlLog() const { return mControlLog; }
  // Only the vendor requests (what a driver sends to its chip), in order.
  std::vector<ControlRecord> VendorLog() const;
  void ClearLog() { mControlLog.clear(); }
  // Keeps only about the newest Limit control records (0 = all; see model::Record).
  void SetRecordLimit(size_t Limit) { mRecordLimit = Limit; }

 private:
  struct PlantedFault {
    UsbFault F;
    bool IsBulk;
    uint8_t Endpoint;
    UsbControlMatch Match;
    unsigned Skip;
    unsigned Count;  // 0 = unlimited
  };
  bool TakeFault(bool IsBulk, uint8_t Endpoint, const UsbSetupPacket *Setup, UsbFault &Out);
  UsbResult Faulted(const UsbSetupPacket &Setup, const UsbFault &F, uint8_t *Data, size_t &Length);

  struct QueuedAnswer {
    uint8_t Endpoint;
    std::vector<uint8_t> Bytes;
    UsbResult Result;
  };
  bool TakeQueued(uint8_t Endpoint, uint8_t *Data, size_t &Length, UsbResult &Result);

  UsbDevice &mDevice;
  std::vector<PlantedFault> mFaults;
  std::vector<QueuedAnswer> mQueued;
  std::vector<ControlRecord> mControlLog;
  size_t mRecordLimit = 0;
};

}  // namespace model
