// Instructions spent in Tarn's own receive and transmit code per 1514-byte frame, counted by callgrind,
// next to a bare copy of the same bytes. Nothing is asserted; the figures are printed.
//
// Run without arguments, the program runs itself under callgrind once per measured function
// (--toggle-collect), then sums, with callgrind_annotate, the instructions of the functions that belong to
// the driver image: the driver's sources and the MdePkg libraries linked into it. The virtual platform
// (boot services, USB I/O) and the adapter model are left out.
//   receive  SnpReceive over whole batches of five 1514-byte frames (each batch announced and read once)
//   receive1 SnpReceive over batches of one frame each, as firmware mostly sees them (each frame costs
//            its own batch announcement and read)
//   transmit SnpTransmit of 1514-byte frames
//   copy     CopyMem of the 1514 frame bytes from where they lie in a batch (2 bytes past an 8-byte
//            boundary) to a caller's buffer: the bare copy a receive cannot avoid
// The driver and MdePkg's memory library (whose CopyMem both the driver and the bare copy call) are
// compiled at -Os, as the firmware build compiles them, so the ratios show what the driver adds to the
// copy. For reference it also prints CopyMem between 8-byte aligned buffers and the C library's memcpy.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vp/HandleDatabase.h"
#include "vp/PlatformCore.h"
#include "vp/UsbIo.h"

#include "Tarn.h"
#include "adapter/AdapterUsbDevice.h"

namespace {

constexpr size_t kFrame = 1514;
constexpr int kBatches = 40;
constexpr int kFramesPerBatch = 5;
constexpr int kTransmits = 200;
constexpr int kCopies = 200;

// Kept out of line so callgrind can collect exactly them.
__attribute__((noinline)) void BareCopy(void *Dest, const void *Source) { CopyMem(Dest, Source, kFrame); }
__attribute__((noinline)) void BareMemcpy(void *Dest, const void *Source) { std::memcpy(Dest, Source, kFrame); }

struct Rig {
  vp::Platform Platform;
  model::AdapterUsbDevice Adapter;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;

  bool BringUp() {
    vp::ImageOptions image;
    image.Name = "Tarn";
    image.CodeType = EfiRuntimeServicesCode;
    image.DataType = EfiRuntimeServicesData;
    if (Platform.StartModule(image).Status != EFI_SUCCESS) {
      return false;
    }
    vp::UsbIoDevice &usb = Platform.AddUsbDevice(Adapter, {});
    if (Platform.ConnectController(usb.Handle()) != EFI_SUCCESS) {
      return false;
    }
    std::vector<EFI_HANDLE> children = Platform.Handles().HandlesWith(gEfiSimpleNetworkProtocolGuid);
    if (children.size() != 1) {
      return false;
    }
    Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(
        Platform.Handles().Interface(children[0], gEfiSimpleNetworkProtocolGuid));
    if (Snp->Start(Snp) != EFI_SUCCESS || Snp->Initialize(Snp, 0, 0) != EFI_SUCCESS) {
      return false;
    }
    USB_NIC_DEVICE *device = USB_NIC_DEVICE_FROM_SIMPLE_NETWORK(Snp);
    for (int i = 0; i < 100 && !(device->LinkUp && device->AutoNegComplete); i++) {
      UINT32 interrupts;
      Snp->GetStatus(Snp, &interrupts, nullptr);
      Platform.AdvanceClock(100ull * 1000 * 1000);
    }
    return device->LinkUp && device->AutoNegComplete;
  }
};

model::EthernetFrame StationFrame(uint8_t Seed) {
  model::EthernetFrame f(kFrame, Seed);
  const auto station = model::AdapterChip::kDefaultStationAddress;
  std::copy(station.begin(), station.end(), f.begin());
  f[12] = 0x08;
  return f;
}

// The measured work, run inside callgrind. Returns the process status.
int Measure(const std::string &What) {
  if (What == "copy" || What == "aligned" || What == "memcpy") {
    // One block: the destination below the source, as a caller's buffer lies below the batch buffer in
    // the receive measurement (CopyMem takes a different loop for each direction).
    std::vector<uint64_t> block(8192 / 8, 0x1234);
    uint64_t *dest = block.data();
    const uint8_t *from = reinterpret_cast<const uint8_t *>(block.data()) + 4096 + (What == "copy" ? 2 : 0);
    for (int i = 0; i < kCopies; i++) {
      if (What == "memcpy") {
        BareMemcpy(dest, from);
      } else {
        BareCopy(dest, from);
      }
    }
    return 0;
  }
  Rig rig;
  if (!rig.BringUp()) {
    std::fprintf(stderr, "bench: the interface did not come up\n");
    return 1;
  }
  std::vector<uint8_t> buffer(kFrame);
  if (What == "receive" || What == "receive1") {
    const int perBatch = What == "receive" ? kFramesPerBatch : 1;
    const int batches = kBatches * kFramesPerBatch / perBatch;
    int delivered = 0;
    for (int b = 0; b < batches; b++) {
      for (int f = 0; f < perBatch; f++) {
        rig.Adapter.FrameIn(StationFrame(static_cast<uint8_t>(f)));
      }
      for (int f = 0; f < perBatch; f++) {
        UINTN size = buffer.size();
        UINTN header = 0;
        EFI_MAC_ADDRESS src, dest;
        UINT16 protocol;
        if (rig.Snp->Receive(rig.Snp, &header, &size, buffer.data(), &src, &dest, &protocol) == EFI_SUCCESS) {
          delivered++;
        }
      }
    }
    return delivered == kBatches * kFramesPerBatch ? 0 : 2;
  }
  const model::EthernetFrame frame = StationFrame(1);
  for (int t = 0; t < kTransmits; t++) {
    if (rig.Snp->Transmit(rig.Snp, 0, frame.size(), const_cast<uint8_t *>(frame.data()), nullptr, nullptr,
                          nullptr) != EFI_SUCCESS) {
      return 3;
    }
    VOID *sent = nullptr;  // handed back, as a caller recycles its transmit buffers
    rig.Snp->GetStatus(rig.Snp, nullptr, &sent);
  }
  return 0;
}

// Runs this program under callgrind collecting only Function (and what it calls); returns the
// instructions of the driver image's own functions among them (of all of them when Everything), or -1.
long long Collect(const char *Self, const std::string &What, const std::string &Function, bool Everything) {
  char out[] = "/tmp/tarn-bench-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) {
    return -1;
  }
  close(fd);
  const std::string run = "valgrind --tool=callgrind --callgrind-out-file=" + std::string(out) +
                          " --toggle-collect='" + Function + "' " + Self + " --measure " + What + " >/dev/null 2>&1";
  if (std::system(run.c_str()) != 0) {
    std::fprintf(stderr, "bench: %s failed under callgrind\n", What.c_str());
    unlink(out);
    return -1;
  }
  const std::string annotate = "callgrind_annotate --auto=no --inclusive=no --threshold=100 " + std::string(out);
  FILE *pipe = popen(annotate.c_str(), "r");
  long long total = 0;
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    // "  1,234 (12.34%)  /path/file.c:Function [/path/binary]"
    std::string text(line);
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[first]))) {
      continue;
    }
    const bool driver =
        text.find("/UsbNetworking/Tarn/") != std::string::npos || text.find("/MdePkg/Library/") != std::string::npos;
    if ((!Everything && !driver) || text.find("PROGRAM TOTALS") != std::string::npos) {
      continue;
    }
    std::string digits;
    for (size_t i = first; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ',');
         i++) {
      if (text[i] != ',') {
        digits += text[i];
      }
    }
    total += std::atoll(digits.c_str());
  }
  if (pipe != nullptr) {
    pclose(pipe);
  }
  unlink(out);
  return total;
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc == 3 && std::strcmp(Argv[1], "--measure") == 0) {
    return Measure(Argv[2]);
  }
  if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
    std::printf("tarn frames: valgrind not installed, no figures\n");
    return 0;
  }
  const long long receive = Collect(Argv[0], "receive", "SnpReceive*", false);
  const long long receiveOne = Collect(Argv[0], "receive1", "SnpReceive*", false);
  const long long transmit = Collect(Argv[0], "transmit", "SnpTransmit*", false);
  const long long copy = Collect(Argv[0], "copy", "*BareCopy*", true);
  const long long aligned = Collect(Argv[0], "aligned", "*BareCopy*", true);
  const long long libc = Collect(Argv[0], "memcpy", "*BareMemcpy*", true);
  if (receive < 0 || receiveOne < 0 || transmit < 0 || copy <= 0) {
    std::printf("tarn frames: measurement failed\n");
    return 1;
  }
  const double perReceive = static_cast<double>(receive) / (kBatches * kFramesPerBatch);
  const double perReceiveOne = static_cast<double>(receiveOne) / (kBatches * kFramesPerBatch);
  const double perTransmit = static_cast<double>(transmit) / kTransmits;
  const double perCopy = static_cast<double>(copy) / kCopies;
  std::printf("tarn frames (callgrind, instructions per %zu-byte frame in the driver image's own code):\n", kFrame);
  std::printf("  receive   %8.0f  (%.2fx the bare copy; goal <= 1.5x; one-frame batches)\n", perReceiveOne,
              perReceiveOne / perCopy);
  std::printf("  receive   %8.0f  (%.2fx the bare copy; goal <= 1.5x; full batches of %d frames)\n", perReceive,
              perReceive / perCopy, kFramesPerBatch);
  std::printf("  transmit  %8.0f  (%.2fx the bare copy)\n", perTransmit, perTransmit / perCopy);
  std::printf("  bare copy %8.0f  (CopyMem at -Os of the frame bytes from their place in a batch)\n", perCopy);
  std::printf("  reference: CopyMem between aligned buffers %.0f, C library memcpy %.0f\n",
              static_cast<double>(aligned) / kCopies, static_cast<double>(libc) / kCopies);
  return 0;
}
