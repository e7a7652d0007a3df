// tarn_emulator: the USB Ethernet adapter model presented to QEMU over usbredir, with a user-mode network
// (DHCP, TFTP) on its cable.
//
//   tarn_emulator --socket PATH --tftp DIR --result FILE [--log FILE] [--accept-timeout SECONDS]
//                 [--idle empty|nak|nak:MS] [--boot-file NAME] [--trace FILE]
//
// Listens on the Unix socket PATH for QEMU's usb-redir chardev (QEMU connects as client), serves the
// adapter until QEMU closes the connection, then writes its counters (JSON) to FILE and exits 0. Exits 1
// when nobody connects within the accept timeout or on a socket error (the result is written all the
// same). --idle chooses what the chip does with a bulk-in read when it has no frame: answer an empty
// transfer at once (empty, the chip's power-on behaviour), NAK until a frame arrives (nak), or NAK until a
// frame arrives or its bulk-in idle timer of MS milliseconds runs out, then answer empty (nak:MS).
// --boot-file names the file the DHCP server offers for a network boot (a file of the TFTP folder; at most
// 127 bytes). --trace writes one line per control or bulk transfer when it arrives and when it is answered
// (microseconds since start, '>' or '<', endpoint, bytes, usbredir status), to see where a transfer's time
// goes. The result counts the emulator's own CPU time (cpu_seconds). SIGUSR1 pulls the adapter's cable
// (the link partner goes away), SIGUSR2 plugs it back (the partner negotiates anew); the log notes each
// with the count of DHCP client messages the adapter had sent by then (the result has the final count).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/AdapterUsbDevice.h"
#include "emulator/SlirpWire.h"
#include "emulator/UsbRedirDevice.h"
#include "model/Clock.h"
#include "tool/HostTool.h"

namespace {

constexpr size_t kRecordLimit = 256;  // what the adapter model keeps of its traffic while serving

struct Options {
  std::string Socket;
  std::string Tftp;
  std::string Result;
  std::string Log;
  int AcceptTimeoutS = 60;
  model::AdapterFrames::IdleAnswer Idle = model::AdapterFrames::IdleAnswer::EmptyTransfer;
  uint64_t IdleTimerMs = 0;
  std::string BootFile;
  std::string Trace;
};

// --idle: "empty", "nak" or "nak:MS" with MS from 1 to 60000.
bool ParseIdle(const std::string &Value, Options &Out) {
  using Idle = model::AdapterFrames::IdleAnswer;
  if (Value == "empty" || Value == "nak") {
    Out.Idle = Value == "nak" ? Idle::Silent : Idle::EmptyTransfer;
    return true;
  }
  if (Value.rfind("nak:", 0) != 0 || Value.size() == 4 || Value.size() > 9 ||
      Value.find_first_not_of("0123456789", 4) != std::string::npos) {
    return false;
  }
  Out.IdleTimerMs = std::stoull(Value.substr(4));
  Out.Idle = Idle::EmptyAfterTimer;
  return Out.IdleTimerMs >= 1 && Out.IdleTimerMs <= 60000;
}

class MonotonicClock : public model::Clock {
 public:
  MonotonicClock() : mStart(emulator::SlirpWire::NowNs()) {}
  uint64_t NowNs() const override { return static_cast<uint64_t>(emulator::SlirpWire::NowNs() - mStart); }

 private:
  int64_t mStart;
};

bool ParseOptions(int Argc, char **Argv, Options &Out) {
  for (int i = 1; i + 1 < Argc; i += 2) {
    const std::string name = Argv[i];
    const std::string value = Argv[i + 1];
    if (name == "--socket") {
      Out.Socket = value;
    } else if (name == "--tftp") {
      Out.Tftp = value;
    } else if (name == "--result") {
      Out.Result = value;
    } else if (name == "--log") {
      Out.Log = value;
    } else if (name == "--accept-timeout") {
      Out.AcceptTimeoutS = std::atoi(value.c_str());
    } else if (name == "--idle") {
      if (!ParseIdle(value, Out)) return false;
    } else if (name == "--trace") {
      Out.Trace = value;
    } else if (name == "--boot-file" && !value.empty() && value.size() <= emulator::SlirpWire::kMaxBootFile) {
      Out.BootFile = value;
    } else {
      return false;
    }
  }
  return (Argc % 2) == 1 && !Out.Socket.empty() && !Out.Result.empty() && !Out.Tftp.empty();
}

// The cable change a signal asked for: 0 none, SIGUSR1 pull, SIGUSR2 plug back.
volatile sig_atomic_t sCableRequest = 0;

void OnCableSignal(int Signal) { sCableRequest = Signal; }

void WatchCableSignals() {
  struct sigaction action = {};
  action.sa_handler = OnCableSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
}

// Pulls or plugs the cable as a signal asked.
void ApplyCableRequest(model::AdapterPhy &Phy, const emulator::SlirpWire &Wire, tool::BoundedLog &Log) {
  const int request = sCableRequest;
  if (request == 0) return;
  sCableRequest = 0;
  model::AdapterPhy::LinkPartner partner;
  partner.Present = request == SIGUSR2;
  Phy.SetPartner(partner);
  Log.Line(std::string(partner.Present ? "cable plugged back" : "cable pulled") + " after " +
           std::to_string(Wire.Counts().DhcpRequests) + " DHCP client messages");
}

// Serves one connection until QEMU closes it. Returns false on a socket error.
bool Serve(int Fd, emulator::UsbRedirDevice &Usb, emulator::SlirpWire &Wire, model::AdapterUsbDevice &Device,
           const model::Clock &Clock, tool::BoundedLog &Log) {
  uint64_t errorsSeen = 0;
  for (;;) {
    ApplyCableRequest(Device.Chip().Phy(), Wire, Log);
    std::vector<pollfd> fds = {{Fd, static_cast<short>(POLLIN | (Usb.HasOutput() ? POLLOUT : 0)), 0}};
    // Wake up for the device's next change on its own clock (a link coming up, a scheduled frame).
    int timeoutMs = 1000;
    const uint64_t next = Device.NextEventNs();
    if (next != model::UsbDevice::kNoEvent) {
      const uint64_t now = Clock.NowNs();
      timeoutMs = next <= now ? 0 : static_cast<int>(std::min<uint64_t>(1000, (next - now + 999999) / 1000000));
    }
    Wire.FillPoll(fds, timeoutMs);
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!Usb.ReadInput()) return true;
    }
    Wire.HandlePoll(fds, 1, ready < 0);
    Usb.Service();
    if (!Usb.Flush()) return false;
    if (Usb.Counts().ProtocolErrors != errorsSeen) {
      for (size_t i = errorsSeen; i < Usb.Errors().size(); i++) Log.Line("protocol error: " + Usb.Errors()[i]);
      errorsSeen = Usb.Counts().ProtocolErrors;
    }
  }
}

std::string ResultJson(const emulator::UsbRedirDevice &Usb, const emulator::SlirpWire &Wire,
                       const model::AdapterUsbDevice &Adapter, bool Connected, bool ClosedByPeer) {
  const emulator::UsbRedirCounts &u = Usb.Counts();
  const emulator::WireCounts &w = Wire.Counts();
  const model::AdapterFrames &f = Adapter.Frames();
  const uint64_t refusals = Adapter.ViolationCount() + f.RefusalCount();
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ostringstream out;
  out << "{\n  \"connected\": " << (Connected ? "true" : "false")
      << ",\n  \"cpu_seconds\": " << cpu
      << ",\n  \"closed_by_peer\": " << (ClosedByPeer ? "true" : "false")
      << ",\n  \"protocol_errors\": " << (u.ProtocolErrors + refusals + w.GuestErrors)
      << ",\n  \"errors\": " << tool::JsonStrings(Usb.Errors())
      << ",\n  \"usbredir\": {\"hellos\": " << u.Hellos << ", \"control\": " << u.ControlTransfers
      << ", \"standard\": " << u.StandardRequests << ", \"vendor\": " << u.VendorRequests
      << ", \"bulk_out\": " << u.BulkOut << ", \"bulk_out_bytes\": " << u.BulkOutBytes << ", \"bulk_in\": " << u.BulkIn
      << ", \"bulk_in_bytes\": " << u.BulkInBytes << ", \"bulk_in_empty\": " << u.BulkInEmpty
      << ", \"bulk_in_waited\": " << u.BulkInWaited << ", \"max_pending\": " << u.MaxPending
      << ", \"cancelled\": " << u.Cancelled << ", \"resent\": " << u.Resent << ", \"resets\": " << u.Resets
      << ", \"set_configurations\": " << u.SetConfigurations << ", \"protocol_errors\": " << u.ProtocolErrors << "}"
      << ",\n  \"wire\": {\"to_network\": " << w.ToNetwork << ", \"from_network\": " << w.FromNetwork
      << ", \"taken_by_adapter\": " << w.TakenByAdapter << ", \"dhcp_requests\": " << w.DhcpRequests
      << ", \"guest_errors\": " << w.GuestErrors
      << ", \"guest_error_lines\": " << tool::JsonStrings(Wire.GuestErrors()) << "}"
      << ",\n  \"adapter\": {\"configuration\": " << int(Adapter.Configuration())
      << ", \"reset_commands\": " << Adapter.Chip().ResetCommands() << ", \"rx_control\": " << Adapter.Chip().RxControl()
      << ", \"frames_sent\": " << f.FramesSent() << ", \"filtered_out\": " << f.FilteredOut()
      << ", \"overruns\": " << f.Overruns() << ", \"bulk_in_reads\": " << f.BulkInReads()
      << ", \"violations\": " << tool::JsonStrings(Adapter.Violations()) << ", \"tx_refusals\": " << tool::JsonStrings(f.Refusals()) << "}\n}\n";
  return out.str();
}

}  // namespace

int main(int Argc, char **Argv) {
  Options options;
  if (!ParseOptions(Argc, Argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --socket PATH --tftp DIR --result FILE [--log FILE] [--accept-timeout SECONDS] "
                 "[--idle empty|nak|nak:MS] [--boot-file NAME] [--trace FILE]\n",
                 Argv[0]);
    return 2;
  }
  tool::BoundedLog log(options.Log);
  MonotonicClock clock;
  model::AdapterUsbDevice adapter;
  adapter.Chip().AttachClock(&clock);
  adapter.SetRecordLimit(kRecordLimit);
  adapter.Frames().SetIdleAnswer(options.Idle, options.IdleTimerMs * 1000000);
  // A link partner on the cable from the start: the network's switch port.
  adapter.Chip().Phy().SetPartner({});
  WatchCableSignals();
  emulator::SlirpWire wire(options.Tftp, options.BootFile);
  wire.Connect(&adapter);
  adapter.Frames().Connect(&wire);

  bool ok = false;
  bool connected = false;
  int connection = -1;
  const int listener = tool::ListenUnix(options.Socket);
  if (listener < 0) {
    log.Line("cannot listen on " + options.Socket + ": " + std::strerror(errno));
  } else {
    log.Line("listening on " + options.Socket);
    pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, options.AcceptTimeoutS * 1000) == 1) {
      connection = accept(listener, nullptr, nullptr);
    } else {
      log.Line("nobody connected within " + std::to_string(options.AcceptTimeoutS) + " s");
    }
    close(listener);
    unlink(options.Socket.c_str());
  }

  emulator::UsbRedirDevice::Transport io;
  // The parser asks for a packet's header, its type header and its data one read at a time; whatever the
  // socket holds is taken in one system call and handed out from here.
  std::vector<uint8_t> input(64 * 1024);
  size_t inputAt = 0;
  size_t inputEnd = 0;
  io.Read = [&connection, &input, &inputAt, &inputEnd](uint8_t *Data, int Count) {
    if (inputAt == inputEnd) {
      const ssize_t n = read(connection, input.data(), input.size());
      if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
      if (n == 0) return -1;  // end of stream: QEMU is gone
      inputAt = 0;
      inputEnd = static_cast<size_t>(n);
    }
    const size_t n = std::min(inputEnd - inputAt, static_cast<size_t>(std::max(Count, 0)));
    std::memcpy(Data, input.data() + inputAt, n);
    inputAt += n;
    return static_cast<int>(n);
  };
  io.Write = [&connection](const uint8_t *Data, int Count) {
    const ssize_t n = send(connection, Data, static_cast<size_t>(Count), MSG_NOSIGNAL);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return static_cast<int>(n);
  };
  emulator::UsbRedirDevice usb(adapter, io);
  FILE *trace = options.Trace.empty() ? nullptr : std::fopen(options.Trace.c_str(), "w");
  if (trace != nullptr) {
    usb.SetTrace([trace, &clock](bool Answer, uint8_t Endpoint, uint32_t Length, uint8_t Status) {
      std::fprintf(trace, "%llu %c %02X %u %u\n", static_cast<unsigned long long>(clock.NowNs() / 1000),
                   Answer ? '<' : '>', Endpoint, Length, Status);
    });
  }
  if (connection >= 0) {
    connected = true;
    fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
    log.Line("QEMU connected");
    ok = usb.Flush() && Serve(connection, usb, wire, adapter, clock, log);
    log.Line(ok ? "QEMU closed the connection" : std::string("socket error: ") + std::strerror(errno));
    close(connection);
  }
  for (const std::string &line : adapter.Violations()) log.Line("adapter refused: " + line);
  for (const std::string &line : adapter.Frames().Refusals()) log.Line("adapter dropped: " + line);
  for (const std::string &line : wire.GuestErrors()) log.Line("network: " + line);

  if (trace != nullptr) {
    usb.SetTrace(nullptr);
    std::fclose(trace);
  }
  std::ofstream result(options.Result);
  result << ResultJson(usb, wire, adapter, connected, ok);
  return ok && result.good() ? 0 : 1;
}
