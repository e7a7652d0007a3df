// i2c_bridge: serves the firmware test platform's I2C buses with the device models.
//
//   i2c_bridge --socket PATH --images DIR --result FILE [--log FILE] [--accept-timeout SECONDS]
//              [--lossy SEED [--lossy-one-in N]] [--ec-refuse-data N]
//
// Writes the test images (TouchImage.bin, EcImage.bin) into DIR, then
// listens on the Unix socket PATH for the emulator's UART (a socket chardev connecting as client),
// serves requests until the emulator closes the connection, then writes the board's result (JSON) to
// FILE and exits 0. Exits 1 when no emulator connects within the accept timeout or on a socket error
// (the result file is written all the same). The log holds one line per event worth reading (session
// start, refused and damaged frames, the end) and at most kMaxLogLines lines.
//
// --lossy SEED puts a lossy line (LossyLink.h) between the UART and the session: about one frame in N
// (--lossy-one-in, 150 by default) each way is dropped, damaged, duplicated, delayed or preceded by a
// stray sync byte; the result then holds the line's counts under "lossy". --ec-refuse-data N makes the
// EC refuse the Nth program-data frame once (a failed update that leaves it in flash mode).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bridge/Board.h"
#include "bridge/BridgeSession.h"
#include "bridge/LossyLink.h"
#include "bridge/TestImages.h"
#include "tool/HostTool.h"

namespace {

constexpr int kIdlePollMs = 1000;

struct Options {
  std::string Socket;
  std::string Result;
  std::string Log;
  std::string Images;
  int AcceptTimeoutS = 120;
  long LossySeed = -1;
  unsigned LossyOneIn = 150;
  unsigned EcRefuseData = 0;
};

constexpr uint8_t kEcCmdProgramData = 0xB0;

bool ParseOptions(int Argc, char **Argv, Options &Out) {
  for (int i = 1; i + 1 < Argc; i += 2) {
    const std::string name = Argv[i];
    const std::string value = Argv[i + 1];
    if (name == "--socket") {
      Out.Socket = value;
    } else if (name == "--result") {
      Out.Result = value;
    } else if (name == "--images") {
      Out.Images = value;
    } else if (name == "--log") {
      Out.Log = value;
    } else if (name == "--accept-timeout") {
      Out.AcceptTimeoutS = std::atoi(value.c_str());
    } else if (name == "--lossy") {
      Out.LossySeed = std::atol(value.c_str());
    } else if (name == "--lossy-one-in") {
      Out.LossyOneIn = static_cast<unsigned>(std::atoi(value.c_str()));
    } else if (name == "--ec-refuse-data") {
      Out.EcRefuseData = static_cast<unsigned>(std::atoi(value.c_str()));
    } else {
      return false;
    }
  }
  return (Argc % 2) == 1 && !Out.Socket.empty() && !Out.Result.empty() && !Out.Images.empty();
}

bool WriteAll(int Fd, const std::vector<uint8_t> &Bytes) {
  size_t done = 0;
  while (done < Bytes.size()) {
    const ssize_t n = write(Fd, Bytes.data() + done, Bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Serves one connection until the peer closes it, through the lossy line when there is one. Returns false
// on a socket error.
bool Serve(int Fd, bridge::BridgeSession &Session, bridge::LossyLink *Lossy, tool::BoundedLog &Log) {
  uint8_t buffer[4096];
  for (;;) {
    pollfd waiting = {Fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, kIdlePollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      if (Lossy != nullptr) {
        Lossy->Idle();
      } else {
        Session.Idle();
      }
      continue;
    }
    const ssize_t n = read(Fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const uint64_t badBefore = Session.Counts().BadFrames + Session.Counts().BadRequests;
    const auto answer = Lossy != nullptr ? Lossy->Feed(buffer, static_cast<size_t>(n))
                                         : Session.Feed(buffer, static_cast<size_t>(n));
    if (!WriteAll(Fd, answer)) return false;
    if (Session.Counts().BadFrames + Session.Counts().BadRequests != badBefore) {
      Log.Line("damaged or refused request (bad frames " + std::to_string(Session.Counts().BadFrames) +
               ", refused " + std::to_string(Session.Counts().BadRequests) + ")");
    }
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  Options options;
  if (!ParseOptions(Argc, Argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --socket PATH --images DIR --result FILE [--log FILE] [--accept-timeout SECONDS]\n"
                 "       [--lossy SEED [--lossy-one-in N]] [--ec-refuse-data N]\n",
                 Argv[0]);
    return 2;
  }
  tool::BoundedLog log(options.Log);
  bridge::Board board;
  bridge::BridgeSession session(board);
  std::unique_ptr<bridge::LossyLink> lossy;
  if (options.LossySeed >= 0) {
    lossy = std::make_unique<bridge::LossyLink>(session, static_cast<uint32_t>(options.LossySeed), options.LossyOneIn);
  }
  if (options.EcRefuseData != 0) board.Ec().FailCommand(kEcCmdProgramData, options.EcRefuseData);

  bool ok = false;
  if (!bridge::WriteFile(options.Images + "/TouchImage.bin", board.TouchImage()) ||
      !bridge::WriteFile(options.Images + "/EcImage.bin", board.EcImage())) {
    std::fprintf(stderr, "cannot write the test images to %s\n", options.Images.c_str());
    return 1;
  }
  const int listener = tool::ListenUnix(options.Socket);
  if (listener < 0) {
    log.Line("cannot listen on " + options.Socket + ": " + std::strerror(errno));
  } else {
    log.Line("listening on " + options.Socket);
    pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, options.AcceptTimeoutS * 1000) == 1) {
      const int connection = accept(listener, nullptr, nullptr);
      if (connection >= 0) {
        log.Line("emulator connected");
        ok = Serve(connection, session, lossy.get(), log);
        log.Line(ok ? "emulator closed the connection" : std::string("socket error: ") + std::strerror(errno));
        close(connection);
      }
    } else {
      log.Line("no emulator connected within " + std::to_string(options.AcceptTimeoutS) + " s");
    }
    close(listener);
    unlink(options.Socket.c_str());
  }

  std::ofstream result(options.Result);
  result << board.ResultJson(session.Counts(), lossy ? lossy->Json() : std::string());
  log.Line("requests " + std::to_string(session.Counts().Requests) + ", replays " +
           std::to_string(session.Counts().Replays) + ", bad frames " + std::to_string(session.Counts().BadFrames) +
           ", resyncs " + std::to_string(session.Counts().Resyncs));
  return ok && result.good() ? 0 : 1;
}
