// Call log, fault injection and failure-point sweeps.
#include "vp/Faults.h"

#include <cstring>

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

std::vector<FaultPoint> SweepFaults(const std::function<void(Platform &)> &Flow,
                                    const std::function<void(Platform &, const FaultPoint &)> &Check,
                                    const SweepOptions &Options) {
  std::map<std::string, uint64_t> counts;
  {
    Platform clean;
    Flow(clean);
    counts = clean.Faults().Counts();
  }
  std::vector<FaultPoint> points;
  std::vector<std::string> services = Options.Services;
  if (services.empty()) {
    for (const auto &entry : counts) {
      services.push_back(entry.first);
    }
  }
  for (const auto &service : services) {
    const uint64_t calls = counts.count(service) ? counts[service] : 0;
    for (uint64_t n = 1; n <= calls; n++) {
      const EFI_STATUS status = Options.StatusFor ? Options.StatusFor(service) : DefaultFaultStatus(service);
      points.push_back({service, n, status});
    }
  }
  for (const auto &point : points) {
    SCOPED_TRACE("failing call " + std::to_string(point.N) + " of " + point.Service + " with " +
                 StatusName(point.Status));
    Platform faulty;
    faulty.Faults().FailNth(point.Service, point.N, point.Status);
    Flow(faulty);
    Check(faulty, point);
  }
  return points;
}

}  // namespace vp
