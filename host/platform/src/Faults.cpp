// Call log, fault injection and failure-point sweeps.
#include "vp/Faults.h"

#include "vp/CallLog.h"
#include "vp/HandleDatabase.h"

#include <execinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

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

uint64_t FaultInjector::CountAtMark(const std::string &Service) const {
  auto it = mMarkCounts.find(Service);
  return it == mMarkCounts.end() ? 0 : it->second;
}

const std::vector<uint64_t> &FaultInjector::Sites(const std::string &Service) const {
  static const std::vector<uint64_t> kNone;
  auto it = mSites.find(Service);
  return it == mSites.end() ? kNone : it->second;
}

namespace {

// An identifier of the code path that made the current call: a hash of the return addresses on the
// stack (the platform's own frames are the same for every call of a service).
uint64_t CallSite() {
  void *frames[32];
  const int depth = backtrace(frames, 32);
  uint64_t hash = 1469598103934665603ull;
  for (int i = 0; i < depth; i++) {
    hash = (hash ^ reinterpret_cast<uintptr_t>(frames[i])) * 1099511628211ull;
  }
  return hash == 0 ? 1 : hash;
}

}  // namespace

bool FaultInjector::OnCall(const char *Service, EFI_STATUS *Status) {
  const uint64_t n = ++mCounts[Service];
  if (mRecordSites) {
    std::vector<uint64_t> &sites = mSites[Service];
    sites.resize(n - 1, 0);
    sites.push_back(CallSite());
  }
  EFI_STATUS splitStatus = EFI_SUCCESS;
  if (mSplit && mSplit(Service, n, &splitStatus)) {
    mRules.insert(mRules.begin(), {Service, n, n, splitStatus});
  }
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

// The pipe a child process of the sweep writes its results to. A child forked by a sweep run (below)
// is the child of its own failure point and writes to its own pipe.
int gChildOut = -1;

void WriteAll(int Fd, const std::string &Data) {
  size_t written = 0;
  while (written < Data.size()) {
    const ssize_t n = write(Fd, Data.data() + written, Data.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<size_t>(n);
  }
}

std::string ReadAll(int Fd) {
  std::string in;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(Fd, buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    in.append(buffer, static_cast<size_t>(n));
  }
  return in;
}

// Replays here (tagged with Label) the failures a child process sent and returns what its body put into
// its output string; Status is the child's wait status. A child that did not exit normally is a failure.
std::string ReplayChild(const std::string &Label, int Status, const std::string &In) {
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    ADD_FAILURE() << Label << ": the run crashed or aborted ("
                  << (WIFSIGNALED(Status) ? "signal " + std::to_string(WTERMSIG(Status))
                                          : "exit " + std::to_string(WEXITSTATUS(Status)))
                  << ")";
    return {};
  }
  size_t at = 0;
  std::string payload;
  GetString(In, at, payload);
  std::string file, line, message;
  while (GetString(In, at, file) && GetString(In, at, line) && GetString(In, at, message)) {
    if (file.empty()) {
      ADD_FAILURE() << Label << ": " << message;
    } else {
      ADD_FAILURE_AT(file.c_str(), std::stoi(line)) << Label << ": " << message;
    }
  }
  return payload;
}

// Runs Body in a child process with test results intercepted and returns what the child sent (what
// Body put into its output string, then its test failures), with its wait status in *Status.
std::string RunChild(const std::function<void(std::string &)> &Body, int *Status) {
  *Status = -1;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "sweep: pipe failed";
    return {};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    ADD_FAILURE() << "sweep: fork failed";
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    gChildOut = fds[1];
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
    WriteAll(gChildOut, out);
    close(gChildOut);
    std::fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  std::string in = ReadAll(fds[0]);
  close(fds[0]);
  waitpid(pid, Status, 0);
  return in;
}

// Runs Body in a child process with test results intercepted; replays the child's failures here
// (tagged with Label) and returns what Body put into its output string. A child that does not exit
// normally is a failure.
std::string RunIsolated(const std::string &Label, const std::function<void(std::string &)> &Body) {
  int status = -1;
  const std::string in = RunChild(Body, &status);
  return status == -1 ? std::string() : ReplayChild(Label, status, in);
}

}  // namespace

namespace {

// The calls of one service a sweep fails: numbers First..Last (those after the mark), all of them with
// Stride 1, else the first and last of each call site, every Stride-th and the last.
std::vector<uint64_t> ChooseCalls(uint64_t First, uint64_t Last, uint64_t Stride, const std::vector<uint64_t> &Sites) {
  std::vector<uint64_t> chosen;
  if (First > Last) {
    return chosen;
  }
  std::set<uint64_t> picked;
  if (Stride <= 1) {
    for (uint64_t n = First; n <= Last; n++) {
      chosen.push_back(n);
    }
    return chosen;
  }
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> bySite;  // site -> first, last call
  for (uint64_t n = First; n <= Last; n++) {
    const uint64_t site = n - 1 < Sites.size() ? Sites[n - 1] : 0;
    auto it = bySite.find(site);
    if (it == bySite.end()) {
      bySite[site] = {n, n};
    } else {
      it->second.second = n;
    }
  }
  for (const auto &entry : bySite) {
    picked.insert(entry.second.first);
    picked.insert(entry.second.second);
  }
  for (uint64_t n = First; n <= Last; n += Stride) {
    picked.insert(n);
  }
  picked.insert(Last);
  chosen.assign(picked.begin(), picked.end());
  return chosen;
}

}  // namespace

std::vector<FaultPoint> SweepFaults(const std::function<void(Platform &)> &Flow,
                                    const std::function<void(Platform &, const FaultPoint &)> &Check,
                                    const SweepOptions &Options) {
  // The clean run chooses the calls to fail and sends them as (service, number) pairs.
  auto cleanRun = [&](std::string &Out) {
    Platform clean;
    clean.Faults().RecordSites(Options.Stride > 1);
    Flow(clean);
    std::vector<std::string> services = Options.Services;
    if (services.empty()) {
      for (const auto &entry : clean.Faults().Counts()) {
        services.push_back(entry.first);
      }
    }
    for (const auto &name : services) {
      const FaultInjector &faults = clean.Faults();
      for (uint64_t n : ChooseCalls(faults.CountAtMark(name) + 1, faults.Count(name), Options.Stride,
                                    faults.Sites(name))) {
        PutString(Out, name);
        PutString(Out, std::to_string(n));
      }
    }
  };
  std::string chosenText;
  if (Options.Isolate) {
    chosenText = RunIsolated("clean run", cleanRun);
  } else {
    cleanRun(chosenText);
  }

  std::vector<FaultPoint> points;
  size_t at = 0;
  std::string service, number;
  while (GetString(chosenText, at, service) && GetString(chosenText, at, number)) {
    const EFI_STATUS status = Options.StatusFor ? Options.StatusFor(service) : DefaultFaultStatus(service);
    points.push_back({service, std::stoull(number), status});
  }
  auto labelOf = [](const FaultPoint &Point) {
    return "failing call " + std::to_string(Point.N) + " of " + Point.Service + " with " + StatusName(Point.Status);
  };
  auto run = [&](const FaultPoint &Point) {
    SCOPED_TRACE(labelOf(Point));
    Platform faulty;
    faulty.Faults().FailNth(Point.Service, Point.N, Point.Status);
    Flow(faulty);
    Check(faulty, Point);
  };
  if (!Options.Isolate) {
    for (const auto &point : points) {
      run(point);
    }
    return points;
  }

  // One run of the flow forks at every chosen call (see SweepOptions::Isolate) and sends, for each
  // point it reached, its number, the child's wait status and what the child sent.
  std::map<std::string, std::map<uint64_t, size_t>> byCall;
  for (size_t i = 0; i < points.size(); i++) {
    byCall[points[i].Service][points[i].N] = i;
  }
  auto splitRun = [&](std::string &Out) {
    std::string reached;
    bool inChild = false;
    size_t index = 0;
    Platform faulty;
    faulty.Faults().SetSplit([&](const char *Service, uint64_t N, EFI_STATUS *Status) {
      if (inChild) {
        return false;
      }
      const auto service = byCall.find(Service);
      if (service == byCall.end()) {
        return false;
      }
      const auto call = service->second.find(N);
      if (call == service->second.end()) {
        return false;
      }
      int fds[2];
      if (pipe(fds) != 0) {
        return false;  // the point is run afresh
      }
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
      }
      if (pid == 0) {
        close(fds[0]);
        close(gChildOut);
        gChildOut = fds[1];
        inChild = true;
        index = call->second;
        // Left in place: this process ends with _exit once its point is checked.
        new ::testing::ScopedTrace(__FILE__, __LINE__, labelOf(points[index]));
        *Status = points[index].Status;
        return true;
      }
      close(fds[1]);
      const std::string in = ReadAll(fds[0]);
      close(fds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      PutString(reached, std::to_string(call->second));
      PutString(reached, std::to_string(status));
      PutString(reached, in);
      return false;
    });
    Flow(faulty);
    if (inChild) {
      Check(faulty, points[index]);
    } else {
      Out = reached;
    }
  };
  // This run's own test results are those of the clean run, reported above; should it not end
  // normally, the points it did not report are run afresh.
  int splitStatus = -1;
  const std::string splitText = RunChild(splitRun, &splitStatus);
  std::string reachedText;
  at = 0;
  if (splitStatus != -1 && WIFEXITED(splitStatus) && WEXITSTATUS(splitStatus) == 0) {
    GetString(splitText, at, reachedText);
  }
  std::vector<bool> done(points.size(), false);
  std::vector<std::pair<int, std::string>> results(points.size());
  at = 0;
  std::string index, status, in;
  while (GetString(reachedText, at, index) && GetString(reachedText, at, status) && GetString(reachedText, at, in)) {
    const size_t i = std::stoul(index);
    if (i < points.size()) {
      done[i] = true;
      results[i] = {std::stoi(status), in};
    }
  }
  for (size_t i = 0; i < points.size(); i++) {
    const std::string label = labelOf(points[i]);
    if (done[i]) {
      ReplayChild(label, results[i].first, results[i].second);
    } else {
      RunIsolated(label, [&](std::string &) { run(points[i]); });
    }
  }
  return points;
}

}  // namespace vp
