// Tarn on the virtual platform: the driver image, adapters plugged in as USB I/O handles, and what the
// tests inspect (children, records, the driver's opens, pool).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vp/PlatformTest.h"
#include "vp/UsbIo.h"

#include "Tarn.h"
#include "adapter/TestAdapter.h"

namespace tarn {

// The receive filter bits, short.
constexpr UINT32 kUnicast = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, kMulticast = EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST,
                 kBroadcast = EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
// The Ethernet broadcast address.
constexpr std::array<uint8_t, 6> kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Nanoseconds in a millisecond.
constexpr uint64_t kMs = 1000ull * 1000;

// The driver's own GUID, under which each child carries its record.
extern const EFI_GUID kDriverGuid;

// Starts the Tarn image on P (as firmware loads a runtime driver); fails the test unless the entry
// succeeds. Returns the image handle.
EFI_HANDLE LoadDriver(vp::Platform &P);
// The driver binding installed on the image handle (nullptr when absent).
EFI_DRIVER_BINDING_PROTOCOL *Binding(vp::Platform &P, EFI_HANDLE Image);
// Handles carrying the driver's record GUID, in creation order.
std::vector<EFI_HANDLE> Children(vp::Platform &P);
// The record a child carries under the driver's GUID.
USB_NIC_DEVICE *Record(vp::Platform &P, EFI_HANDLE Child);
// Every open held by Agent on any handle, one readable line each.
std::vector<std::string> OpensBy(vp::Platform &P, EFI_HANDLE Agent);
// The opens of Agent that hold something (by driver, by child controller, exclusive): GET_PROTOCOL
// look-ups are left out.
std::vector<std::string> HoldingOpensBy(vp::Platform &P, EFI_HANDLE Agent);
// Opens held by Agent on Protocol of Handle with exactly these attributes (and Controller when given).
size_t CountOpens(vp::Platform &P, EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, UINT32 Attributes,
                  EFI_HANDLE Controller = nullptr);
// Live pool blocks of the two types the driver allocates from.
struct PoolLevel {
  size_t RuntimeData;
  size_t BootData;
  bool operator==(const PoolLevel &O) const { return RuntimeData == O.RuntimeData && BootData == O.BootData; }
};
PoolLevel Pool(vp::Platform &P);
std::string Describe(const PoolLevel &Level);

class TarnTest : public vp::PlatformTest {
 protected:
  // Loads the driver into mImage.
  void Load() { mImage = LoadDriver(Vp()); }
  // Adds Adapter as a USB I/O handle on root port Port, its chip running on the platform's clock.
  vp::UsbIoDevice &Plug(model::TestAdapter &Adapter, uint8_t Port = 1);
  EFI_DRIVER_BINDING_PROTOCOL *Binding() { return tarn::Binding(Vp(), mImage); }
  std::vector<EFI_HANDLE> Children() { return tarn::Children(Vp()); }
  USB_NIC_DEVICE *Record(EFI_HANDLE Child) { return tarn::Record(Vp(), Child); }
  std::vector<std::string> DriverOpens() { return OpensBy(Vp(), mImage); }
  std::vector<std::string> HoldingOpens() { return HoldingOpensBy(Vp(), mImage); }
  // Loads the driver, plugs mAdapter in and connects it; fails the test unless one child appears.
  EFI_HANDLE Bind();

  // A further adapter (or another USB device), kept for the test's whole run.
  model::TestAdapter &NewAdapter(uint16_t ProductId = USB_NIC_PRODUCT_ID, uint16_t VendorId = USB_NIC_VENDOR_ID,
                                      const std::array<uint8_t, 6> &Address = model::AdapterChip::kDefaultStationAddress) {
    return mMoreAdapters.emplace_back(ProductId, VendorId, Address);
  }
  // A handle standing for another driver (an agent for OpenProtocol).
  EFI_HANDLE OtherDriver();

  EFI_HANDLE mImage = nullptr;
  model::TestAdapter mAdapter;
  std::deque<model::TestAdapter> mMoreAdapters;
  vp::UsbIoDevice *mUsb = nullptr;
};

// The adapter bound and its Simple Network at hand: what the Simple Network tests start from.
class TarnSnpTest : public TarnTest {
 protected:
  void SetUp() override;
  // Disconnects the adapter (from whatever state the interface is in), so the leak check sees
  // everything released.
  void TearDown() override;
  // The child's Simple Network member calls, from the instance as a caller finds it.
  EFI_STATUS Start() { return mSnp->Start(mSnp); }
  EFI_STATUS Stop() { return mSnp->Stop(mSnp); }
  EFI_STATUS Initialize(UINTN ExtraRx = 0, UINTN ExtraTx = 0) { return mSnp->Initialize(mSnp, ExtraRx, ExtraTx); }
  EFI_STATUS Reset() { return mSnp->Reset(mSnp, FALSE); }
  EFI_STATUS Shutdown() { return mSnp->Shutdown(mSnp); }
  EFI_STATUS GetStatus(UINT32 *InterruptStatus = nullptr, VOID **TxBuf = nullptr);
  // Start and Initialize, both expected to succeed.
  void StartAndInitialize();
  // StartAndInitialize, then GetStatus until the link is up with auto-negotiation complete (the
  // adapter's default link partner answers within a few seconds of virtual time).
  void BringUp();
  EFI_SIMPLE_NETWORK_MODE *Mode() { return mSnp->Mode; }
  // The PHY register reads (vendor request 0x02, device to host) in the adapter's log.
  size_t PhyReads() const {
    size_t n = 0;
    for (const auto &r : mAdapter.VendorLog()) n += r.Setup.RequestType == 0xC0 && r.Setup.Request == 0x02;
    return n;
  }

  EFI_HANDLE mChild = nullptr;
  USB_NIC_DEVICE *mDevice = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL *mSnp = nullptr;
};

}  // namespace tarn
