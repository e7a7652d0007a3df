// Test aids around a USB device model: planted faults and the control transfer log.
#include "adapter/UsbTestAids.h"

#include <algorithm>
#include <iterator>

#include "model/Recording.h"

namespace model {

namespace {
// Bit 7 of bmRequestType set means the data stage runs device-to-host (IN); clear means
// host-to-device (OUT).
constexpr uint8_t kDirectionIn = 0x80;

// A negative field in the match is a wildcard, and every non-negative field must equal the setup
// packet's field. For example, Request 6 with the other fields at -1 matches any packet whose
// Request is 6.
bool Matches(const UsbControlMatch &M, const UsbSetupPacket &Setup) {
  return (M.RequestType < 0 || M.RequestType == Setup.RequestType) && (M.Request < 0 || M.Request == Setup.Request) &&
         (M.Value < 0 || M.Value == Setup.Value) && (M.Index < 0 || M.Index == Setup.Index);
}
}  // namespace

// Returns a copy of the control log holding only the records whose IsVendor() is true, in their
// logged order.
std::vector<UsbTestAids::ControlRecord> UsbTestAids::VendorLog() const {
  std::vector<ControlRecord> out;
  std::copy_if(mControlLog.begin(), mControlLog.end(), std::back_inserter(out),
               [](const ControlRecord &r) { return r.IsVendor(); });
  return out;
}

// Control faults carry IsBulk false and endpoint 0, so TakeFault compares only their Match against
// the setup packet.
void UsbTestAids::FailControl(UsbFault F, UsbControlMatch Match, unsigned Skip, unsigned Count) {
  mFaults.push_back({F, false, 0, Match, Skip, Count});
}

// Bulk faults carry an empty Match, which TakeFault ignores; only the endpoint is compared.
void UsbTestAids::FailBulk(uint8_t Endpoint, UsbFault F, unsigned Skip, unsigned Count) {
  mFaults.push_back({F, true, Endpoint, {}, Skip, Count});
}

// Scans the faults in the order they were planted, and the first one that matches decides. Setup
// must be non-null when IsBulk is false. For example, Skip 1 with Count 2 lets the first matching
// transfer through, faults the next two and then removes itself.
bool UsbTestAids::TakeFault(bool IsBulk, uint8_t Endpoint, const UsbSetupPacket *Setup, UsbFault &Out) {
  for (auto it = mFaults.begin(); it != mFaults.end(); ++it) {
    if (it->IsBulk != IsBulk || (IsBulk && it->Endpoint != Endpoint) || (!IsBulk && !Matches(it->Match, *Setup))) {
      continue;
    }
    // A matching fault that is still skipping ends the search, so faults planted after it are not
    // consulted for this transfer.
    if (it->Skip > 0) {
      it->Skip--;
      return false;
    }
    Out = it->F;
    // Count 0 never reaches zero here, so such a fault stays and fires on every later match.
    if (it->Count > 0 && --it->Count == 0) {
      // The function returns right after the erase, so the invalidated iterator is never advanced.
      mFaults.erase(it);
    }
    return true;
  }
  return false;
}

// Stall and Timeout answer with zero length and never reach the device. Any other kind is treated
// as ShortData.
UsbResult UsbTestAids::Faulted(const UsbSetupPacket &Setup, const UsbFault &F, uint8_t *Data, size_t &Length) {
  if (F.Kind != UsbFaultKind::ShortData) {
    Length = 0;
    return F.Kind == UsbFaultKind::Stall ? UsbResult::Stall : UsbResult::Timeout;
  }
  // For an OUT stage, the device sees at most ShortLength bytes, capped by wLength. For example,
  // ShortLength 3 and wLength 8 hand the device Length 3.
  if ((Setup.RequestType & kDirectionIn) == 0) {
    // A short OUT stage: the device is handed only the bytes that arrived.
    Length = std::min<size_t>(F.ShortLength, Setup.Length);
    return mDevice.Control(Setup, Data, Length);
  }
  // For an IN stage, the device answers in full, and only the length reported back is trimmed to
  // ShortLength.
  const UsbResult result = mDevice.Control(Setup, Data, Length);
  Length = std::min(Length, F.ShortLength);
  return result;
}

// Every control transfer is logged, whether or not a fault was planted for it.
UsbResult UsbTestAids::Control(const UsbSetupPacket &Setup, uint8_t *Data, size_t &Length) {
  ControlRecord record{Setup, {}, UsbResult::Ok, false};
  UsbFault fault;
  record.Faulted = TakeFault(false, 0, &Setup, fault);
  record.Result = record.Faulted ? Faulted(Setup, fault, Data, Length) : mDevice.Control(Setup, Data, Length);
  // A failed transfer reports zero length, so neither the caller nor the log sees any data bytes.
  if (record.Result != UsbResult::Ok) {
    Length = 0;
  }
  if (Data != nullptr) {
    record.Data.assign(Data, Data + Length);
  }
  Record(mControlLog, std::move(record), mRecordLimit);
  return mControlLog.back().Result;
}

// Queued answers are taken first-in first-out per endpoint, and an answer is consumed even when it
// fails. An Ok answer longer than the caller's buffer becomes Babble with length 0.
bool UsbTestAids::TakeQueued(uint8_t Endpoint, uint8_t *Data, size_t &Length, UsbResult &Result) {
  auto it = std::find_if(mQueued.begin(), mQueued.end(), [&](const QueuedAnswer &Q) { return Q.Endpoint == Endpoint; });
  if (it == mQueued.end()) {
    return false;
  }
  const QueuedAnswer answer = std::move(*it);
  mQueued.erase(it);
  if (answer.Result != UsbResult::Ok || answer.Bytes.size() > Length) {
    Length = 0;
    Result = answer.Result != UsbResult::Ok ? answer.Result : UsbResult::Babble;
    return true;
  }
  std::copy(answer.Bytes.begin(), answer.Bytes.end(), Data);
  Length = answer.Bytes.size();
  Result = UsbResult::Ok;
  return true;
}

// A planted fault takes priority over a queued answer, and a queued answer over the device. A bulk
// ShortData fault never calls the device: it only trims Length and returns Ok, so the buffer keeps
// whatever the caller put there.
UsbResult UsbTestAids::Bulk(uint8_t Endpoint, uint8_t *Data, size_t &Length) {
  UsbFault fault;
  UsbResult queued;
  if (!TakeFault(true, Endpoint, nullptr, fault)) {
    return TakeQueued(Endpoint, Data, Length, queued) ? queued : mDevice.Bulk(Endpoint, Data, Length);
  }
  if (fault.Kind == UsbFaultKind::ShortData) {
    Length = std::min(Length, fault.ShortLength);
    return UsbResult::Ok;
  }
  Length = 0;
  return fault.Kind == UsbFaultKind::Stall ? UsbResult::Stall : UsbResult::Timeout;
}

}  // namespace model
