// Fault injection: make the Nth call of a named service fail with a chosen status, and count the
// calls of every service so a test can sweep every failure point of a flow. Service names are those
// of CallLog.h. A failed call does nothing else: it returns the status (for USB transfers with the
// USB status EFI_USB_ERR_SYSTEM) without reaching the database, the pool or the device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vp/Edk2.h"

namespace vp {

class Platform;

struct FaultRule {
  std::string Service;
  uint64_t First;  // 1-based number of the first failing call
  uint64_t Last;   // number of the last failing call (UINT64_MAX: every later call)
  EFI_STATUS Status;
};

struct FiredFault {
  std::string Service;
  uint64_t N;  // which call of the service failed
  EFI_STATUS Status;
};

class FaultInjector {
 public:
  // The Nth call (1-based, counted since the platform was created) of Service fails with Status.
  void FailNth(const std::string &Service, uint64_t N, EFI_STATUS Status);
  // The Nth and every later call of Service fail with Status.
  void FailFrom(const std::string &Service, uint64_t N, EFI_STATUS Status);
  // Removes all rules (counts are kept).
  void Clear() { mRules.clear(); }

  // Marks the start of the part of a flow a sweep covers: calls before the mark (the set-up) are not
  // failed by SweepFaults. The last mark counts.
  void Mark() { mMarkCounts = mCounts; }
  // Calls of Service before the last mark (0 without a mark).
  uint64_t CountAtMark(const std::string &Service) const;
  // Records, for every later call, an identifier of its call site: the chain of return addresses that
  // led to it, so two calls share a site when the same code path made them (a loop's iterations do).
  void RecordSites(bool On) { mRecordSites = On; }
  // Site identifiers of the calls of Service, by call number - 1 (0 for calls made while not recording).
  const std::vector<uint64_t> &Sites(const std::string &Service) const;

  // Calls of Service so far, failed ones included.
  uint64_t Count(const std::string &Service) const;
  // Calls so far of every service called at least once.
  const std::map<std::string, uint64_t> &Counts() const { return mCounts; }
  // Faults that fired, in order.
  const std::vector<FiredFault> &Fired() const { return mFired; }

  // Sweep side: Split is asked about every call once it is counted (Service, its number); where it
  // returns TRUE, that call fails with the status it put in *Status, ahead of every other rule.
  void SetSplit(std::function<bool(const char *Service, uint64_t N, EFI_STATUS *Status)> Split) {
    mSplit = std::move(Split);
  }

  // Platform side: counts a call of Service and tells whether it must fail (and with what status);
  // Status nullptr: only count (services that cannot fail).
  bool OnCall(const char *Service, EFI_STATUS *Status);

 private:
  std::vector<FaultRule> mRules;
  std::map<std::string, uint64_t> mCounts;
  std::vector<FiredFault> mFired;
  std::map<std::string, uint64_t> mMarkCounts;
  std::map<std::string, std::vector<uint64_t>> mSites;
  bool mRecordSites = false;
  std::function<bool(const char *Service, uint64_t N, EFI_STATUS *Status)> mSplit;
};

// One failure point of a sweep: the Nth call of Service fails.
struct FaultPoint {
  std::string Service;
  uint64_t N;
  EFI_STATUS Status;
};

struct SweepOptions {
  // Services whose calls are failed one at a time; empty = every service the clean run called.
  std::vector<std::string> Services;
  // Which calls of a service after the flow's mark (FaultInjector::Mark; the whole flow without one)
  // are failed. 1: every call. N > 1 (long flows): the first and the last call of each distinct call
  // site, every Nth call counted from the first after the mark, and the last call.
  uint64_t Stride = 1;
  // Status a failed call of a service returns; default: DefaultFaultStatus.
  std::function<EFI_STATUS(const std::string &Service)> StatusFor;
  // Run the clean run and every failure point in a child process of its own (fork), so every run
  // starts with the driver's module globals as they were before the sweep. Test failures of a child
  // are reported in the test, tagged with the failure point; a child that crashes or halts outside
  // RunUntilHalt is reported as a failure. The failure points do not redo the flow up to their call:
  // one more run of the flow, in a process of its own, forks at each chosen call, and the fork's child
  // fails that call and goes on to the end of the flow and the check; the run itself goes on with the
  // call succeeding. Each child is thus in the state a fresh run reaches at that call (the flow must
  // be deterministic, as choosing calls by number already assumes); a point that run did not reach
  // is run afresh. FALSE runs everything in this process.
  bool Isolate = true;
};

// The status a sweep gives a failed call of Service when the options name none: EFI_OUT_OF_RESOURCES
// for allocations, EFI_NOT_FOUND for lookups, EFI_DEVICE_ERROR otherwise.
EFI_STATUS DefaultFaultStatus(const std::string &Service);

// Runs Flow on a fresh platform without faults and counts the calls, then once more for every chosen
// call (Options.Services, Options.Stride; only calls after the flow's mark), each time on a fresh
// platform with exactly that call failing, and hands the platform and the failure point to Check after
// Flow returned. Flow must set up the platform it is given (devices, handles, module start) itself and
// may call P.Faults().Mark() when the set-up is done. Returns the failure points it ran.
std::vector<FaultPoint> SweepFaults(const std::function<void(Platform &)> &Flow,
                                    const std::function<void(Platform &, const FaultPoint &)> &Check,
                                    const SweepOptions &Options = {});

}  // namespace vp
