// Tarn frame-member fixture.
#include "FrameFixture.h"
#include "vp/HandleDatabase.h"
#include "vp/UsbIo.h"

namespace tarn {

// Every byte gets Seed + i, wrapping at 256, and then bytes 0 to 13 are overwritten by the header,
// so the visible payload pattern starts at Seed + 14. Length must be at least 14 for the header
// writes.
model::EthernetFrame MakeFrame(size_t Length, const std::array<uint8_t, 6> &Dest, uint16_t Type, uint8_t Seed) {
  model::EthernetFrame f(Length, 0);
  for (size_t i = 0; i < Length; i++) {
    f[i] = static_cast<uint8_t>(Seed + i);
  }
  std::copy(Dest.begin(), Dest.end(), f.begin());
  const std::array<uint8_t, 6> source = {0x02, 0xEE, 0x00, 0x00, 0x00, 0x01};
  std::copy(source.begin(), source.end(), f.begin() + 6);
  // The EtherType is stored big-endian: 0x88B5 becomes 0x88 then 0xB5.
  f[12] = static_cast<uint8_t>(Type >> 8);
  f[13] = static_cast<uint8_t>(Type);
  return f;
}

namespace {

// The platform's UsbBulkTransfer, and the status word the wrapper in front of it reports once.
EFI_USB_IO_BULK_TRANSFER gPlatformBulk;
// This one-shot state is armed by ReportUsbStatus and consumed by BulkWithStatusWord.
uint8_t gWordEndpoint;
UINT32 gWord;
bool gWordPending;

// The platform transfer runs first, so data really moves. The status word is replaced only after a
// successful call on the armed endpoint with a non-null Status. Clearing the pending flag leaves
// every later transfer untouched.
EFI_STATUS EFIAPI BulkWithStatusWord(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *DataLength,
                                     UINTN Timeout, UINT32 *Status) {
  const EFI_STATUS status = gPlatformBulk(This, Endpoint, Data, DataLength, Timeout, Status);
  if (gWordPending && Endpoint == gWordEndpoint && status == EFI_SUCCESS && Status != nullptr) {
    *Status = gWord;
    gWordPending = false;
  }
  return status;
}

}  // namespace

void TarnFrameTest::ReportUsbStatus(uint8_t Endpoint, UINT32 Word) {
  EFI_USB_IO_PROTOCOL *usbIo = mUsb->Protocol();
  // Without this check, a second call would save the wrapper itself as gPlatformBulk, and the
  // wrapper would then call itself.
  if (usbIo->UsbBulkTransfer != BulkWithStatusWord) {
    gPlatformBulk = usbIo->UsbBulkTransfer;
    usbIo->UsbBulkTransfer = BulkWithStatusWord;
  }
  // Re-arming replaces a word that is still pending.
  gWordEndpoint = Endpoint;
  gWord = Word;
  gWordPending = true;
}

void TarnFrameTest::Ready() {
  BringUp();
  mDev = mDevice;
  ASSERT_EQ(vp::StatusName(mSnp->ReceiveFilters(mSnp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST |
                                                          EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST,
                                                0, FALSE, 0, nullptr)),
            vp::StatusName(EFI_SUCCESS));
  ASSERT_EQ(mAdapter.Chip().Mac16(model::AdapterFrames::kRxControlRegister), 0x0288);
  // Clearing after setup means Bulk and MacWrites see only the test's own traffic.
  mUsb->ClearTransfers();
  mAdapter.ClearLog();
}

std::vector<vp::UsbTransfer> TarnFrameTest::Bulk(uint8_t Endpoint) const {
  std::vector<vp::UsbTransfer> out;
  for (const vp::UsbTransfer &t : mUsb->TransfersOf("UsbBulkTransfer")) {
    if (t.Endpoint == Endpoint) {
      out.push_back(t);
    }
  }
  return out;
}

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> TarnFrameTest::MacWrites() const {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  for (const auto &r : mAdapter.VendorLog()) {
    // Only vendor host-to-device requests (0x40) with request 0x01 are kept. Their setup Value is
    // the register number.
    if (r.Setup.RequestType == 0x40 && r.Setup.Request == 0x01) {
      out.emplace_back(static_cast<uint8_t>(r.Setup.Value), r.Data);
    }
  }
  return out;
}

TarnFrameTest::Received TarnFrameTest::Receive(size_t Room, UINTN HeaderIn) {
  Received r{};
  // The 0x5A fill lets a test see whether the driver copied anything, for example on
  // EFI_BUFFER_TOO_SMALL.
  r.Frame.assign(Room, 0x5A);
  r.HeaderSize = HeaderIn;
  r.BufferSize = Room;
  r.Protocol = 0xFFFF;
  r.Status = Snp()->Receive(Snp(), &r.HeaderSize, &r.BufferSize, r.Frame.data(), &r.Src, &r.Dest, &r.Protocol);
  if (r.Status == EFI_SUCCESS) {
    // The frame is trimmed to the driver's length only on success. On failure it keeps all Room
    // bytes.
    r.Frame.resize(r.BufferSize);
  }
  return r;
}

}  // namespace tarn
