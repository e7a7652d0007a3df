// Every service call a driver makes through the platform's tables and protocols, in order, with the
// task priority level it ran at. Services are named by their member names: boot services
// ("AllocatePool", "OpenProtocol", ...), runtime services ("GetVariable"), SMST members
// ("SmmLocateProtocol", ...), and protocol members ("UsbControlTransfer", "I2cTransfer",
// "I2cConfigure", "OutputString", "SwDispatchRegister", ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vp/Edk2.h"

namespace vp {

struct CallRecord {
  const char *Service;  // member name, a static string
  EFI_TPL Tpl;          // TPL when the call was made
  uint64_t TimeNs;      // virtual time when the call was made
  bool InSmm;           // made while running in SMM (SMM image entry or SMI handler)
  bool Faulted;         // failed by the fault injector
  EFI_STATUS Status;    // what the call returned (EFI_SUCCESS for calls without a status)
};

class CallLog {
 public:
  const std::vector<CallRecord> &All() const { return mCalls; }
  // The calls of one service, in order.
  std::vector<CallRecord> Of(const std::string &Service) const;
  // Number of calls of one service.
  size_t Count(const std::string &Service) const;
  // Names of the services called, in order of the calls (a readable trace).
  std::vector<std::string> Trace() const;
  void Clear() { mCalls.clear(); }

  // Platform side: appends a record and returns its index.
  size_t Add(const CallRecord &Record) {
    mCalls.push_back(Record);
    return mCalls.size() - 1;
  }
  CallRecord &At(size_t Index) { return mCalls[Index]; }

 private:
  std::vector<CallRecord> mCalls;
};

}  // namespace vp
