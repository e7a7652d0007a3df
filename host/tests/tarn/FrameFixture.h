// Tarn's frame members on the virtual platform: a bound adapter whose interface is Initialized with the
// link seen up, frames made to measure, and the bulk transfers the driver made.
#pragma once

#include <cstdint>
#include <vector>

#include "TarnFixture.h"
#include "adapter/AdapterFrames.h"
#include "vp/UsbIo.h"

namespace tarn {

// A frame of Length bytes: destination, source, EtherType, then a counting pattern that starts at Seed.
model::EthernetFrame MakeFrame(size_t Length, const std::array<uint8_t, 6> &Dest, uint16_t Type = 0x88B5,
                               uint8_t Seed = 0);

class TarnFrameTest : public TarnSnpTest {
 protected:
  // Brings the interface to where Transmit and Receive work through the Simple Network members: Started,
  // Initialized, the link seen up by GetStatus, unicast and broadcast reception on. Clears the logs.
  void Ready();
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp() { return mSnp; }
  model::AdapterFrames &Frames() { return mAdapter.Frames(); }
  std::array<uint8_t, 6> Station() const { return model::AdapterChip::kDefaultStationAddress; }

  // The next successful bulk transfer on Endpoint reaches the device and moves its data, then returns
  // EFI_SUCCESS with Word in its USB status word: a host controller that reports an error only there.
  void ReportUsbStatus(uint8_t Endpoint, UINT32 Word);

  // The driver's bulk transfers on one endpoint, in order.
  std::vector<vp::UsbTransfer> Bulk(uint8_t Endpoint) const;
  // The driver's MAC register writes (register, bytes), in order.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> MacWrites() const;

  struct Received {
    EFI_STATUS Status;
    std::vector<uint8_t> Frame;
    UINTN HeaderSize;
    UINTN BufferSize;
    EFI_MAC_ADDRESS Src;
    EFI_MAC_ADDRESS Dest;
    UINT16 Protocol;
  };
  // One Receive with a buffer of Room bytes and every output asked for; HeaderSize starts at HeaderIn.
  Received Receive(size_t Room = 1514, UINTN HeaderIn = 0);

  USB_NIC_DEVICE *mDev = nullptr;
};

}  // namespace tarn
