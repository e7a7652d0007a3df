// The processor's I/O port space and physical memory bus as MdePkg's IoLib reaches them on the host.
// Port ranges and MMIO regions are attached to device models; an access that hits no device reads as
// all ones and is dropped on write. Every access, attached or not, is logged with its width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <model/Bus.h>

namespace vp {

class Platform;

struct IoAccess {
  enum class Space { Port, Mmio };
  Space Kind;
  bool Write;
  uint64_t Address;    // port number or physical address
  unsigned Width;      // bytes: 1, 2, 4 or 8
  uint64_t Value;      // value written, or value the read returned
  std::string Device;  // name of the device that answered; "" when none did
  uint64_t TimeNs;
};

class IoBus {
 public:
  explicit IoBus(Platform &Owner) : mOwner(Owner) {}

  // Attaches Device to ports First..First+Count-1 (it sees absolute port numbers). A later attachment
  // overlapping an earlier one takes precedence.
  void AttachPort(uint16_t First, uint32_t Count, model::PortDevice *Device, const std::string &Name);
  // Attaches Device to the physical range Base..Base+Size-1 (it sees offsets from Base).
  void AttachMmio(uint64_t Base, uint64_t Size, model::MmioDevice *Device, const std::string &Name);
  // Removes every attachment of Device.
  void Detach(const void *Device);
  // The attached MMIO windows (base, size, name), in the order attached; the memory map lists them.
  struct MmioWindow {
    uint64_t Base;
    uint64_t Size;
    std::string Name;
  };
  std::vector<MmioWindow> MmioWindows() const;
  // Changes with every attach and detach (part of the memory map's key).
  uint64_t Generation() const { return mGeneration; }

  // Accesses as the processor makes them (IoLib calls these; tests may too, unlogged if Log is false).
  uint32_t PortRead(uint16_t Port, unsigned Width, bool Log = true);
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value, bool Log = true);
  uint64_t MmioRead(uint64_t Address, unsigned Width, bool Log = true);
  void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value, bool Log = true);

  // ---- Access log ----
  const std::vector<IoAccess> &Log() const { return mLog; }
  // Accesses answered by the named device.
  std::vector<IoAccess> LogOf(const std::string &Device) const;
  // Port accesses touching First..Last (inclusive).
  std::vector<IoAccess> PortLog(uint16_t First, uint16_t Last) const;
  // MMIO accesses touching Base..Base+Size-1, attached or not.
  std::vector<IoAccess> MmioLog(uint64_t Base, uint64_t Size) const;
  // Accesses that hit no device.
  std::vector<IoAccess> Unclaimed() const;
  void ClearLog() { mLog.clear(); }

 private:
  struct PortRange {
    uint16_t First;
    uint32_t Count;
    model::PortDevice *Device;
    std::string Name;
  };
  struct MmioRange {
    uint64_t Base;
    uint64_t Size;
    model::MmioDevice *Device;
    std::string Name;
  };
  const PortRange *FindPort(uint16_t Port) const;
  const MmioRange *FindMmio(uint64_t Address) const;
  void Record(IoAccess::Space Kind, bool Write, uint64_t Address, unsigned Width, uint64_t Value,
              const std::string *Device);

  Platform &mOwner;
  std::vector<PortRange> mPorts;  // later entries take precedence
  std::vector<MmioRange> mMmio;
  uint64_t mGeneration = 0;
  std::vector<IoAccess> mLog;
};

}  // namespace vp
