// The device end of a usbredir connection: presents a model::UsbDevice to a USB host on the other end
// (QEMU's usb-redir device) over a byte stream.
//
// After the peer's hello it announces the device: interface info and endpoint info taken from the model's
// configuration descriptor, then the connect message with the model's speed and identity. It answers the
// standard requests itself from the model's descriptors (device and configuration descriptors, status,
// features) and hands set/get configuration, set/get interface, other descriptors, vendor requests and
// bulk and interrupt traffic to the model. An IN transfer the model NAKs stays pending under its id and is
// asked again by Service() (after something happened on the model's wire or clock); the peer's cancel
// answers it with the cancelled status.
//
// A cancel that crosses the answer (the peer gave the transfer up before the answer reached it, and drops
// the answer on arrival) leaves the data where a USB device keeps data its host never took: the next IN
// transfer on that endpoint gets those bytes before anything new from the model. On a real bus the host
// controller either takes the data or it stays in the device; it is never lost between the two.
//
// Counted as protocol errors: messages a device end never receives (device connect, statuses meant for a
// host), packets for endpoints the device does not have, parse errors, duplicate ids, and vendor requests
// the model refused (STALL) when the caller did not expect refusals.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "model/Usb.h"

struct usbredirparser;

namespace emulator {

struct TransportAccess;

struct UsbRedirCounts {
  uint64_t Hellos = 0;
  uint64_t ControlTransfers = 0;
  uint64_t VendorRequests = 0;
  uint64_t StandardRequests = 0;
  uint64_t BulkOut = 0;
  uint64_t BulkOutBytes = 0;
  uint64_t BulkIn = 0;       // IN transfers answered
  uint64_t BulkInBytes = 0;
  uint64_t BulkInEmpty = 0;  // IN transfers answered with no data
  uint64_t BulkInWaited = 0;  // IN transfers that were NAKed first and answered later
  uint64_t MaxPending = 0;
  uint64_t Cancelled = 0;
  uint64_t Resent = 0;  // IN answers a crossing cancel took from the peer, sent again
  uint64_t Resets = 0;
  uint64_t SetConfigurations = 0;
  uint64_t ProtocolErrors = 0;
};

class UsbRedirDevice {
 public:
  // Reads and writes bytes on the connection: Read returns the bytes read, 0 when none are there now, -1
  // when the connection is gone; Write returns the bytes taken, 0 when it would block, -1 on an error.
  struct Transport {
    std::function<int(uint8_t *, int)> Read;
    std::function<int(const uint8_t *, int)> Write;
  };

  UsbRedirDevice(model::UsbDevice &Device, Transport Io);
  ~UsbRedirDevice();
  UsbRedirDevice(const UsbRedirDevice &) = delete;
  UsbRedirDevice &operator=(const UsbRedirDevice &) = delete;

  // Parses what arrived. Returns false when the connection is gone.
  bool ReadInput();
  // Asks the model again for every pending IN transfer and polls started interrupt endpoints.
  void Service();
  // Writes what is queued; returns false on a write error.
  bool Flush();
  bool HasOutput() const;

  const UsbRedirCounts &Counts() const { return mCounts; }
  size_t Pending() const { return mPending.size(); }
  // Protocol errors, one line each (the first kMaxErrorLines).
  const std::vector<std::string> &Errors() const { return mErrors; }
  // Whether a model STALL of a vendor request counts as a protocol error (default: yes).
  void SetStallIsError(bool Error) { mStallIsError = Error; }
  // Called for every control and bulk transfer when it arrives (Answer false; Length: the bytes asked
  // for or carried) and when its answer is queued (Answer true; Length: the bytes answered, Status: the
  // usbredir status), for a timing trace of the traffic.
  using TraceHook = std::function<void(bool Answer, uint8_t Endpoint, uint32_t Length, uint8_t Status)>;
  void SetTrace(TraceHook Hook) { mTrace = std::move(Hook); }

  // usbredir callbacks (public for the C callback table; not for other callers).
  void OnHello();
  void OnReset();
  void OnSetConfiguration(uint64_t Id, uint8_t Configuration);
  void OnGetConfiguration(uint64_t Id);
  void OnSetAltSetting(uint64_t Id, uint8_t Interface, uint8_t Alt);
  void OnGetAltSetting(uint64_t Id, uint8_t Interface);
  void OnStartInterruptReceiving(uint64_t Id, uint8_t Endpoint);
  void OnStopInterruptReceiving(uint64_t Id, uint8_t Endpoint);
  void OnAllocBulkStreams(uint64_t Id, uint32_t Endpoints, uint32_t Streams);
  void OnFreeBulkStreams(uint64_t Id, uint32_t Endpoints);
  void OnCancel(uint64_t Id);
  void OnControl(uint64_t Id, const model::UsbSetupPacket &Setup, uint8_t *Data, int DataLength);
  void OnBulk(uint64_t Id, uint8_t Endpoint, uint32_t Length, uint8_t *Data, int DataLength);
  void OnInterrupt(uint64_t Id, uint8_t Endpoint);
  void ProtocolError(const std::string &What);

  static constexpr size_t kMaxErrorLines = 50;
  static constexpr size_t kMaxPending = 64;

 private:
  struct PendingIn {
    uint64_t Id;
    uint8_t Endpoint;
    uint32_t Length;
    bool Waited;
  };
  struct EndpointInfo {
    uint8_t Type = 0xFF;  // usbredir type; 0xFF = not present
    uint8_t Interval = 0;
    uint8_t Interface = 0;
    uint16_t MaxPacket = 0;
  };
  static int Index(uint8_t Endpoint) { return ((Endpoint & 0x80) >> 3) | (Endpoint & 0x0F); }
  void Announce();
  bool AnswerStandard(const model::UsbSetupPacket &Setup, std::vector<uint8_t> &Data, model::UsbResult &Result);
  bool TryIn(PendingIn &In);
  void SendBulkIn(const PendingIn &In, uint8_t Status, const uint8_t *Data, uint32_t Length);
  static uint8_t Status(model::UsbResult Result);

  model::UsbDevice &mDevice;
  Transport mIo;
  usbredirparser *mParser = nullptr;
  EndpointInfo mEndpoints[32];
  bool mInterruptReceiving[32] = {};
  std::deque<PendingIn> mPending;
  // Per endpoint: the id and data of the last IN answer (to give the data again when a cancel crossed
  // it), and bytes waiting to be sent again.
  struct LastIn {
    uint64_t Id = 0;
    std::vector<uint8_t> Data;
  };
  LastIn mLastIn[32];
  std::vector<uint8_t> mResend[32];
  std::vector<uint8_t> mInBuffer;  // what the model answers an IN transfer, before it goes out
  UsbRedirCounts mCounts;
  std::vector<std::string> mErrors;
  bool mStallIsError = true;
  TraceHook mTrace;
  void Trace(bool Answer, uint8_t Endpoint, uint32_t Length, uint8_t Status) const {
    if (mTrace) mTrace(Answer, Endpoint, Length, Status);
  }
  friend struct TransportAccess;
};

}  // namespace emulator
