// Fuzz target: arbitrary bulk-in data through Tarn's receive path. The driver is loaded on a fresh virtual
// platform and bound to the adapter model, whose bulk-in endpoint answers with transfers cut from the
// input; the driver reads them through the platform's EFI_USB_IO_PROTOCOL exactly as in firmware. Receive
// is then called until the input is used up. AddressSanitizer watches the 8192-byte batch buffer (its own
// pool block) and the caller's buffer; the target checks what Receive promises a caller. Inside the batch
// buffer, the bytes past the end of a whole batch (stale data of earlier batches) are poisoned from the
// moment the batch is complete until the next batch is read, so that a packet that reaches past the
// packet area but stays inside the buffer is caught as well.
//
// Input: [options] then transfers, each [length low] [length high] [bytes...] (the last one cut short
// by the end of the input). options bits 0-1: the caller's buffer (1514, 100, 60 or 2048 bytes);
// bit 2: calls carry the exclusive-receive tag; bit 3: outputs (HeaderSize, addresses, protocol) NULL;
// bits 4-7: a transfer that fails (stall) before the transfer of that number (0: none).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "vp/HandleDatabase.h"
#include "vp/PlatformCore.h"
#include "vp/UsbIo.h"

#include "Tarn.h"
#include "adapter/TestAdapter.h"

namespace {

void Fail(const char *What) {
  std::fprintf(stderr, "tarn receive: %s\n", What);
  std::abort();
}

const size_t kRooms[] = {1514, 100, 60, 2048};

// The bulk-in reads of a batch go through this wrapper of the platform's UsbBulkTransfer: a read into
// the start of the batch buffer begins a batch (the whole buffer is made readable again), and a read
// that makes the batch whole, as its trailer tells, poisons what lies past the batch. The trailer itself
// stays writable: the driver wipes it.
USB_NIC_DEVICE *gDevice;
EFI_USB_IO_BULK_TRANSFER gBulkTransfer;

EFI_STATUS EFIAPI WatchedBulkTransfer(EFI_USB_IO_PROTOCOL *This, UINT8 Endpoint, VOID *Data, UINTN *DataLength,
                                      UINTN Timeout, UINT32 *Status) {
  UINT8 *const buffer = gDevice->BulkInBuffer;
  const bool batchRead = Endpoint == USB_NIC_BULK_IN_ENDPOINT && static_cast<UINT8 *>(Data) >= buffer &&
                         static_cast<UINT8 *>(Data) < buffer + USB_NIC_BULK_IN_BUFFER_SIZE;
  if (batchRead && Data == buffer) {
    ASAN_UNPOISON_MEMORY_REGION(buffer, USB_NIC_BULK_IN_BUFFER_SIZE);
  }
  const EFI_STATUS status = gBulkTransfer(This, Endpoint, Data, DataLength, Timeout, Status);
  if (!batchRead || status != EFI_SUCCESS || DataLength == nullptr) {
    return status;
  }
  const size_t total = static_cast<size_t>(static_cast<UINT8 *>(Data) - buffer) + *DataLength;
  if (total < 8 || total > USB_NIC_BULK_IN_BUFFER_SIZE) {
    return status;
  }
  const size_t count = buffer[total - 4] | buffer[total - 3] << 8;
  const size_t hdrOff = buffer[total - 2] | buffer[total - 1] << 8;
  if (total == hdrOff + ((count * 4 + 11) & ~static_cast<size_t>(7))) {
    ASAN_POISON_MEMORY_REGION(buffer + total, USB_NIC_BULK_IN_BUFFER_SIZE - total);
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) {
    return 0;
  }
  const uint8_t options = Data[0];
  const size_t room = kRooms[options & 3];
  const bool tagged = (options & 4) != 0;
  const bool bare = (options & 8) != 0;
  const unsigned stallBefore = options >> 4;

  vp::Platform platform;
  model::TestAdapter adapter;
  unsigned transfers = 0;
  for (size_t at = 1; at < Size;) {
    if (++transfers == stallBefore) {
      adapter.QueueBulkIn({}, model::UsbResult::Stall);
    }
    size_t length = Data[at];
    if (at + 1 < Size) {
      length |= static_cast<size_t>(Data[at + 1]) << 8;
    }
    at += 2;
    const size_t available = at < Size ? Size - at : 0;
    if (length > available) {
      length = available;
    }
    adapter.QueueBulkIn(std::vector<uint8_t>(Data + at, Data + at + length));
    at += length;
  }

  vp::ImageOptions image;
  image.Name = "Tarn";
  image.CodeType = EfiRuntimeServicesCode;
  image.DataType = EfiRuntimeServicesData;
  if (platform.StartModule(image).Status != EFI_SUCCESS) {
    Fail("the driver did not load");
  }
  vp::UsbIoDevice &usb = platform.AddUsbDevice(adapter, {});
  if (platform.ConnectController(usb.Handle()) != EFI_SUCCESS) {
    Fail("the driver did not bind");
  }
  std::vector<EFI_HANDLE> children = platform.Handles().HandlesWith(gEfiSimpleNetworkProtocolGuid);
  if (children.size() != 1) {
    Fail("no Simple Network child");
  }
  auto *snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(
      platform.Handles().Interface(children[0], gEfiSimpleNetworkProtocolGuid));
  // Where Start, Initialize and GetStatus leave the interface (the control path is not under test here).
  USB_NIC_DEVICE *device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK(snp);
  device->SimpleNetworkMode.State = EfiSimpleNetworkInitialized;
  device->LinkUp = TRUE;
  device->AutoNegComplete = TRUE;
  gDevice = device;
  gBulkTransfer = usb.Protocol()->UsbBulkTransfer;
  usb.Protocol()->UsbBulkTransfer = WatchedBulkTransfer;

  // Every queued transfer is answered once; each Receive reads at least one unless packets are left or
  // it backs off after an idle read (an empty transfer), for at most USB_NIC_RX_MAX_BACK_OFF calls.
  const size_t calls = (USB_NIC_RX_MAX_BACK_OFF + 2) * (transfers + 1) + 8;
  for (size_t call = 0; call < calls && (adapter.PlantedFaults() > 0 || device->RxPacketsLeft > 0 || call < 8);
       call++) {
    std::vector<uint8_t> buffer(room, 0xA5);
    UINTN bufferSize = room;
    UINTN headerSize = tagged ? RX_EXCLUSIVE_TAG : 0;
    EFI_MAC_ADDRESS src, dest;
    UINT16 protocol = 0;
    const EFI_STATUS status = bare ? snp->Receive(snp, nullptr, &bufferSize, buffer.data(), nullptr, nullptr, nullptr)
                                   : snp->Receive(snp, &headerSize, &bufferSize, buffer.data(), &src, &dest, &protocol);
    if (status == EFI_SUCCESS) {
      if (bufferSize < 60 || bufferSize > 1514 || bufferSize > room) {
        Fail("a delivered frame outside 60 to 1514 bytes or the caller's buffer");
      }
      if (!bare) {
        if (headerSize != (tagged ? RX_EXCLUSIVE_TAG : 14)) {
          Fail("HeaderSize not as promised");
        }
        if (std::memcmp(dest.Addr, buffer.data(), 6) != 0 || std::memcmp(src.Addr, buffer.data() + 6, 6) != 0 ||
            protocol != ((buffer[12] << 8) | buffer[13])) {
          Fail("addresses or protocol differ from the delivered frame");
        }
      }
    } else if (status == EFI_BUFFER_TOO_SMALL) {
      if (bufferSize != room) {
        Fail("BufferSize changed by a refused call");
      }
    } else if (status != EFI_NOT_READY) {
      Fail("unexpected status");
    }
    if (device->RxPacketsLeft > 0 &&
        (device->RxDataCursor < device->BulkInBuffer || device->RxPacketAreaEnd > device->BulkInBuffer + 8192 ||
         device->RxHeaderCursor + 4 > device->BulkInBuffer + 8192)) {
      Fail("batch cursors outside the receive buffer");
    }
  }
  ASAN_UNPOISON_MEMORY_REGION(device->BulkInBuffer, USB_NIC_BULK_IN_BUFFER_SIZE);
  return 0;
}
