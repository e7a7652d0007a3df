// libslirp behind the adapter's cable: configuration, frames both ways, descriptors and timers.
#include "emulator/SlirpWire.h"

#include <arpa/inet.h>
#include <slirp/libslirp.h>
#include <time.h>

#include <algorithm>
#include <climits>

namespace emulator {

// One libslirp timer: mTimers owns it and libslirp keeps only the pointer NewTimer returns;
// timer_mod sets Armed, and RunTimers clears it just before the callback runs.
struct SlirpWire::Timer {
  void (*Callback)(void *) = nullptr;
  void *Opaque = nullptr;
  int64_t ExpireMs = 0;
  bool Armed = false;
};

namespace {

constexpr size_t kMinFrame = 60;
constexpr size_t kMaxGuestErrorLines = 50;

SlirpWire *WireOf(void *Opaque) { return static_cast<SlirpWire *>(Opaque); }

// Every frame libslirp emits goes through ToGuest, and the full length is reported as sent whether
// or not an adapter takes it.
ssize_t CbSendPacket(const void *Data, size_t Length, void *Opaque) {
  WireOf(Opaque)->ToGuest(static_cast<const uint8_t *>(Data), Length);
  return static_cast<ssize_t>(Length);
}
void CbGuestError(const char *Message, void *Opaque) { WireOf(Opaque)->GuestError(Message); }
int64_t CbClock(void *) { return SlirpWire::NowNs(); }
void *CbTimerNew(SlirpTimerCb Callback, void *CbOpaque, void *Opaque) {
  return WireOf(Opaque)->NewTimer(Callback, CbOpaque);
}
void CbTimerFree(void *T, void *Opaque) { WireOf(Opaque)->FreeTimer(static_cast<SlirpWire::Timer *>(T)); }
// Arming only stores the deadline; nothing fires until RunTimers finds ExpireMs at or before the
// current millisecond of NowNs.
void CbTimerMod(void *T, int64_t ExpireMs, void *) {
  auto *timer = static_cast<SlirpWire::Timer *>(T);
  timer->ExpireMs = ExpireMs;
  timer->Armed = true;
}
// Descriptors are handed over afresh on every FillPoll, so per-descriptor registration keeps no
// state here.
void CbRegisterPollFd(int, void *) {}
void CbUnregisterPollFd(int, void *) {}
void CbNotify(void *) {}

// Shared by the two poll callbacks: FillPoll fills Fds, HandlePoll reads Polled, and First marks
// where this wire's entries start, since indices given to libslirp are relative to it.
struct PollContext {
  std::vector<pollfd> *Fds;
  const std::vector<pollfd> *Polled;
  size_t First;
};

int CbAddPoll(int Fd, int Events, void *Opaque) {
  auto *context = static_cast<PollContext *>(Opaque);
  short events = 0;
  if (Events & SLIRP_POLL_IN) events |= POLLIN;
  if (Events & SLIRP_POLL_OUT) events |= POLLOUT;
  if (Events & SLIRP_POLL_PRI) events |= POLLPRI;
  context->Fds->push_back({Fd, events, 0});
  // Example: the caller already had 3 entries, so First is 3; libslirp's first descriptor lands at
  // Fds[3] and is reported as index 0, which CbGetREvents maps back to Polled[3].
  return static_cast<int>(context->Fds->size() - 1 - context->First);
}

int CbGetREvents(int Index, void *Opaque) {
  auto *context = static_cast<PollContext *>(Opaque);
  const short revents = (*context->Polled)[context->First + static_cast<size_t>(Index)].revents;
  int events = 0;
  if (revents & POLLIN) events |= SLIRP_POLL_IN;
  if (revents & POLLOUT) events |= SLIRP_POLL_OUT;
  if (revents & POLLPRI) events |= SLIRP_POLL_PRI;
  if (revents & POLLERR) events |= SLIRP_POLL_ERR;
  if (revents & POLLHUP) events |= SLIRP_POLL_HUP;
  return events;
}

const SlirpCb kCallbacks = [] {
  SlirpCb cb = {};
  cb.send_packet = CbSendPacket;
  cb.guest_error = CbGuestError;
  cb.clock_get_ns = CbClock;
  cb.timer_new = CbTimerNew;
  cb.timer_free = CbTimerFree;
  cb.timer_mod = CbTimerMod;
  cb.register_poll_fd = CbRegisterPollFd;
  cb.unregister_poll_fd = CbUnregisterPollFd;
  cb.notify = CbNotify;
  return cb;
}();

in_addr Address(const char *Text) {
  in_addr a = {};
  inet_pton(AF_INET, Text, &a);
  return a;
}

}  // namespace

SlirpWire::SlirpWire(const std::string &TftpRoot, const std::string &BootFile)
    : mTftpRoot(TftpRoot), mBootFile(BootFile) {
  SlirpConfig config = {};
  config.version = 4;
  config.restricted = 1;
  config.in_enabled = true;
  config.vnetwork = Address("10.0.2.0");
  config.vnetmask = Address("255.255.255.0");
  config.vhost = Address("10.0.2.2");
  config.in6_enabled = false;
  config.vhostname = "emulator";
  config.tftp_server_name = nullptr;
  // An empty root gives TFTP no directory, and a boot file name that is empty or longer than
  // kMaxBootFile is not offered at all rather than cut.
  config.tftp_path = mTftpRoot.empty() ? nullptr : mTftpRoot.c_str();
  config.bootfile = (mBootFile.empty() || mBootFile.size() > kMaxBootFile) ? nullptr : mBootFile.c_str();
  config.vdhcp_start = Address("10.0.2.15");
  config.vnameserver = Address("10.0.2.3");
  config.if_mtu = 1500;
  config.if_mru = 1500;
  config.disable_host_loopback = true;
  config.enable_emu = false;
  config.disable_dns = true;
  config.disable_dhcp = false;
  mSlirp = slirp_new(&config, &kCallbacks, this);
}

SlirpWire::~SlirpWire() {
  if (mSlirp != nullptr) {
    slirp_cleanup(mSlirp);
  }
}

int64_t SlirpWire::NowNs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// Whether a frame is an IPv4 UDP datagram to port 67 (a DHCP client's message to a server).
bool ToDhcpServer(const model::EthernetFrame &Frame) {
  constexpr size_t kEthernet = 14;
  // Requires the Ethernet header plus a minimal 20-byte IPv4 header, EtherType 0x0800 in bytes
  // 12-13, and protocol 17 (UDP) in the IPv4 header's tenth byte.
  if (Frame.size() < kEthernet + 20 || Frame[12] != 0x08 || Frame[13] != 0x00 || Frame[kEthernet + 9] != 17) {
    return false;
  }
  // IHL counts 32-bit words: IHL 5 puts UDP at 14 + 20 = 34, its big-endian destination port at
  // bytes 36-37, so the frame needs 42 bytes.
  const size_t udp = kEthernet + static_cast<size_t>(Frame[kEthernet] & 0x0F) * 4;
  return Frame.size() >= udp + 8 && Frame[udp + 2] == 0 && Frame[udp + 3] == 67;
}

}  // namespace

bool SlirpWire::FrameIn(const model::EthernetFrame &Frame) {
  mCounts.ToNetwork++;
  mCounts.DhcpRequests += ToDhcpServer(Frame) ? 1 : 0;
  slirp_input(mSlirp, Frame.data(), static_cast<int>(Frame.size()));
  return true;
}

void SlirpWire::ToGuest(const uint8_t *Data, size_t Length) {
  mCounts.FromNetwork++;
  model::EthernetFrame frame(Data, Data + Length);
  // Frames below the 60-byte Ethernet minimum (without checksum) are padded with zeros; a 42-byte
  // ARP reply goes out as 60 bytes.
  if (frame.size() < kMinFrame) {
    frame.resize(kMinFrame, 0);
  }
  if (mAdapter != nullptr && mAdapter->FrameIn(frame)) {
    mCounts.TakenByAdapter++;
  }
}

void SlirpWire::GuestError(const char *Message) {
  mCounts.GuestErrors++;
  // Every error is counted, but only the first kMaxGuestErrorLines messages are kept.
  if (mGuestErrors.size() < kMaxGuestErrorLines) {
    mGuestErrors.emplace_back(Message);
  }
}

SlirpWire::Timer *SlirpWire::NewTimer(void (*Callback)(void *), void *Opaque) {
  mTimers.push_back(std::make_unique<Timer>());
  mTimers.back()->Callback = Callback;
  mTimers.back()->Opaque = Opaque;
  return mTimers.back().get();
}

void SlirpWire::FreeTimer(Timer *T) {
  mTimers.erase(std::remove_if(mTimers.begin(), mTimers.end(),
                               [T](const std::unique_ptr<Timer> &Each) { return Each.get() == T; }),
                mTimers.end());
}

void SlirpWire::FillPoll(std::vector<pollfd> &Fds, int &TimeoutMs) {
  PollContext context = {&Fds, nullptr, Fds.size()};
  // A negative TimeoutMs means wait forever and becomes UINT32_MAX, so libslirp and armed timers
  // can only lower it.
  uint32_t timeout = TimeoutMs < 0 ? UINT32_MAX : static_cast<uint32_t>(TimeoutMs);
  slirp_pollfds_fill(mSlirp, &timeout, CbAddPoll, &context);
  const int64_t nowMs = NowNs() / 1000000;
  for (const auto &timer : mTimers) {
    if (timer->Armed) {
      // An overdue timer gives 0 so poll returns at once; example: TimeoutMs -1 and a timer due in
      // 250 ms leave 250.
      timeout = static_cast<uint32_t>(std::min<int64_t>(timeout, std::max<int64_t>(0, timer->ExpireMs - nowMs)));
    }
  }
  // Anything still above INT_MAX, including an untouched UINT32_MAX, goes back as -1.
  TimeoutMs = timeout > INT_MAX ? -1 : static_cast<int>(timeout);
}

// First must equal the size Fds had when FillPoll ran, with its added entries left in place, or
// revents are read from the wrong descriptors.
void SlirpWire::HandlePoll(const std::vector<pollfd> &Fds, size_t First, bool PollFailed) {
  PollContext context = {nullptr, &Fds, First};
  slirp_pollfds_poll(mSlirp, PollFailed ? 1 : 0, CbGetREvents, &context);
  RunTimers();
}

void SlirpWire::RunTimers() {
  const int64_t nowMs = NowNs() / 1000000;
  // A callback may free or re-arm timers: collect the due ones first.
  std::vector<Timer *> due;
  for (const auto &timer : mTimers) {
    if (timer->Armed && timer->ExpireMs <= nowMs) {
      // Cleared before any callback runs, so a callback that re-arms its own timer keeps the new
      // deadline.
      timer->Armed = false;
      due.push_back(timer.get());
    }
  }
  for (Timer *timer : due) {
    // Skips a timer that an earlier callback in this same pass has freed.
    if (std::any_of(mTimers.begin(), mTimers.end(), [timer](const std::unique_ptr<Timer> &T) { return T.get() == timer; })) {
      timer->Callback(timer->Opaque);
    }
  }
}

}  // namespace emulator
