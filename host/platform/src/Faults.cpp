// Call log, fault injection and failure-point sweeps.
#include "vp/Faults.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest-spi.h>

#include "Internal.h"

namespace vp {

std::vector<CallRecord> CallLog::Of(const std::string &Service) const {
  std::vector<CallRecord> calls;
  for (const auto &call : mCalls) {
    if (Service == call.Service) {
      calls.push_back(call);
    }
  }
  return calls;
}

size_t CallLog::Count(const std::string &Service) const {
  size_t count = 0;
  for (const auto &call : mCalls) {
    count += (Service == call.Service) ? 1 : 0;
  }
  return count;
}

std::vector<std::string> CallLog::Trace() const {
  std::vector<std::string> names;
  names.reserve(mCalls.size());
  for (const auto &call : mCalls) {
    names.emplace_back(call.Service);
  }
  return names;
}

void FaultInjector::FailNth(const std::string &Service, uint64_t N, EFI_STATUS Status) {
  mRules.push_back({Service, N, N, Status});
}

void FaultInjector::FailFrom(const std::string &Service, uint64_t N, EFI_STATUS Status) {
  mRules.push_back({Service, N, UINT64_MAX, Status});
}

uint64_t FaultInjector::Count(const std::string &Service) const {
  auto it = mCounts.find(Service);
  return it == mCounts.end() ? 0 : it->second;
}

bool FaultInjector::OnCall(const char *Service, EFI_STATUS *Status) {
  const uint64_t n = ++mCounts[Service];
  if (Status == nullptr) {
    return false;
  }
  for (const auto &rule : mRules) {
    if (rule.Service == Service && n >= rule.First && n <= rule.Last) {
      *Status = rule.Status;
      mFired.push_back({Service, n, rule.Status});
      return true;
    }
  }
  return false;
}

EFI_STATUS DefaultFaultStatus(const std::string &Service) {
  if (Service.find("Allocate") != std::string::npos) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Service.find("Locate") != std::string::npos || Service == "HandleProtocol") {
    return EFI_NOT_FOUND;
  }
  return EFI_DEVICE_ERROR;
}

namespace {

// Records a child process sends to the sweep: test failures and call counts.
void PutString(std::string &Out, const std::string &Text) {
  const uint32_t length = static_cast<uint32_t>(Text.size());
  Out.append(reinterpret_cast<const char *>(&length), sizeof(length));
  Out += Text;
}

bool GetString(const std::string &In, size_t &At, std::string &Text) {
  uint32_t length;
  if (At + sizeof(length) > In.size()) {
    return false;
  }
  std::memcpy(&length, In.data() + At, sizeof(length));
  At += sizeof(length);
  if (At + length > In.size()) {
    return false;
  }
  Text = In.substr(At, length);
  At += length;
  return true;
}

// Runs Body in a child process with test results intercepted; replays the child's failures here
// (tagged with Label) and returns what Body put into its output string. A child that does not exit
// normally is a failure.
std::string RunIsolated(const std::string &Label, const std::function<void(std::string &)> &Body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "sweep: pipe failed";
    return {};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "sweep: fork failed";
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    std::string payload;
    std::string failures;
    {
      ::testing::TestPartResultArray results;
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      Body(payload);
      for (int i = 0; i < results.size(); i++) {
        const ::testing::TestPartResult &result = results.GetTestPartResult(i);
        if (result.failed()) {
          PutString(failures, result.file_name() ? result.file_name() : "");
          PutString(failures, std::to_string(result.line_number()));
          PutString(failures, result.message());
        }
      }
    }
    std::string out;
    PutString(out, payload);
    out += failures;
    size_t written = 0;
    while (written < out.size()) {
      const ssize_t n = write(fds[1], out.data() + written, out.size() - written);
      if (n <= 0) {
        break;
      }
      written += static_cast<size_t>(n);
    }
    close(fds[1]);
    std::fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  std::string in;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << Label << ": the run crashed or aborted ("
                  << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "exit " + std::to_string(WEXITSTATUS(status)))
                  << ")";
    return {};
  }
  size_t at = 0;
  std::string payload;
  GetString(in, at, payload);
  std::string file, line, message;
  while (GetString(in, at, file) && GetString(in, at, line) && GetString(in, at, message)) {
    if (file.empty()) {
      ADD_FAILURE() << Label << ": " << message;
    } else {
      ADD_FAILURE_AT(file.c_str(), std::stoi(line)) << Label << ": " << message;
    }
  }
  return payload;
}

}  // namespace

std::vector<FaultPoint> SweepFaults(const std::function<void(Platform &)> &Flow,
                                    const std::function<void(Platform &, const FaultPoint &)> &Check,
                                    const SweepOptions &Options) {
  std::map<std::string, uint64_t> counts;
  auto cleanRun = [&](std::string &Out) {
    Platform clean;
    Flow(clean);
    for (const auto &entry : clean.Faults().Counts()) {
      PutString(Out, entry.first);
      PutString(Out, std::to_string(entry.second));
    }
  };
  std::string countText;
  if (Options.Isolate) {
    countText = RunIsolated("clean run", cleanRun);
  } else {
    cleanRun(countText);
  }
  size_t at = 0;
  std::string service, count;
  while (GetString(countText, at, service) && GetString(countText, at, count)) {
    counts[service] = std::stoull(count);
  }

  std::vector<FaultPoint> points;
  std::vector<std::string> services = Options.Services;
  if (services.empty()) {
    for (const auto &entry : counts) {
      services.push_back(entry.first);
    }
  }
  for (const auto &name : services) {
    const uint64_t calls = counts.count(name) ? counts[name] : 0;
    for (uint64_t n = 1; n <= calls; n++) {
      const EFI_STATUS status = Options.StatusFor ? Options.StatusFor(name) : DefaultFaultStatus(name);
      points.push_back({name, n, status});
    }
  }
  for (const auto &point : points) {
    const std::string label =
        "failing call " + std::to_string(point.N) + " of " + point.Service + " with " + StatusName(point.Status);
    auto run = [&](std::string &) {
      SCOPED_TRACE(label);
      Platform faulty;
      faulty.Faults().FailNth(point.Service, point.N, point.Status);
      Flow(faulty);
      Check(faulty, point);
    };
    if (Options.Isolate) {
      RunIsolated(label, run);
    } else {
      std::string unused;
      run(unused);
    }
  }
  return points;
}

}  // namespace vp
