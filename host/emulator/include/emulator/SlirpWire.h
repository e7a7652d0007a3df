// The far end of the adapter's cable in the emulator: a user-mode network (libslirp) with its DHCP server
// and its TFTP server rooted at one folder. Restricted: the guest reaches only the virtual host's own
// services; nothing leaves the machine, DNS is off and the host's loopback is out of reach.
//
// Network 10.0.2.0/24, virtual host (gateway, DHCP and TFTP server) 10.0.2.2, leases from 10.0.2.15.
// Frames slirp sends shorter than the 60-byte Ethernet minimum are padded as a transmitting MAC pads them.
#pragma once
#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/AdapterFrames.h"

struct Slirp;

namespace emulator {

struct WireCounts {
  uint64_t ToNetwork = 0;    // frames the adapter put on the wire
  uint64_t FromNetwork = 0;  // frames slirp sent towards the adapter
  uint64_t TakenByAdapter = 0;
  uint64_t GuestErrors = 0;  // frames slirp found malformed
  uint64_t DhcpRequests = 0;  // frames the adapter put on the wire for a DHCP server (IPv4, UDP port 67)
};

class SlirpWire : public model::EthernetStation {
 public:
  // The longest boot file name the DHCP server can offer: the BOOTP file field holds 128 bytes with its
  // terminating zero (libslirp crashes on a longer one).
  static constexpr size_t kMaxBootFile = 127;

  // BootFile: the boot file name the DHCP server offers (empty, or longer than kMaxBootFile: none; the
  // caller refuses such a name before).
  explicit SlirpWire(const std::string &TftpRoot, const std::string &BootFile = std::string());
  ~SlirpWire() override;
  SlirpWire(const SlirpWire &) = delete;
  SlirpWire &operator=(const SlirpWire &) = delete;

  // Where frames for the guest go (the adapter's wire side).
  void Connect(model::EthernetStation *Adapter) { mAdapter = Adapter; }
  // EthernetStation: a frame the adapter transmitted.
  bool FrameIn(const model::EthernetFrame &Frame) override;

  // Adds slirp's descriptors to Fds and lowers TimeoutMs to its next deadline.
  void FillPoll(std::vector<pollfd> &Fds, int &TimeoutMs);
  // Lets slirp handle what poll() reported for its descriptors (from index First on) and its due timers.
  void HandlePoll(const std::vector<pollfd> &Fds, size_t First, bool PollFailed);

  const WireCounts &Counts() const { return mCounts; }
  const std::vector<std::string> &GuestErrors() const { return mGuestErrors; }

  // Callbacks from slirp (public for its C callback table).
  void ToGuest(const uint8_t *Data, size_t Length);
  void GuestError(const char *Message);
  struct Timer;
  Timer *NewTimer(void (*Callback)(void *), void *Opaque);
  void FreeTimer(Timer *T);
  static int64_t NowNs();

 private:
  void RunTimers();

  Slirp *mSlirp = nullptr;
  std::string mTftpRoot;
  std::string mBootFile;
  model::EthernetStation *mAdapter = nullptr;
  std::vector<std::unique_ptr<Timer>> mTimers;
  WireCounts mCounts;
  std::vector<std::string> mGuestErrors;
};

}  // namespace emulator
