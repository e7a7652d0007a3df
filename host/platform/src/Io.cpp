// Port and MMIO dispatch to device models, with the access log.
#include "vp/Io.h"

#include "vp/Cpu.h"

#include "Internal.h"

namespace vp {

namespace {

// Routes port and MMIO accesses to the device models attached to the platform's IoBus and logs
// each access made with Log set. Devices are attached as ranges, and lookups scan from the newest
// range backwards, so a later attachment overlapping an earlier one takes its accesses. Every
// access notes CPU activity and masks its value to the access width; where nothing claims the
// address, reads return all ones, writes go nowhere, and the log entry carries an empty device
// name, which is what Unclaimed collects. The remaining queries filter the log by device name or
// by address overlap.
uint64_t Ones(unsigned Width) { return Width >= 8 ? ~0ull : ((1ull << (8 * Width)) - 1); }

// Intersection of the half-open ranges [A, A+ASize) and [B, B+BSize): a 4-byte access at 0x3F8
// overlaps a range starting at 0x3FB but not one starting at 0x3FC.
bool Overlaps(uint64_t A, uint64_t ASize, uint64_t B, uint64_t BSize) { return A < B + BSize && B < A + ASize; }

}  // namespace

// Unlike AttachMmio, leaves mGeneration unchanged.
void IoBus::AttachPort(uint16_t First, uint32_t Count, model::PortDevice *Device, const std::string &Name) {
  mPorts.push_back({First, Count, Device, Name});
}

void IoBus::AttachMmio(uint64_t Base, uint64_t Size, model::MmioDevice *Device, const std::string &Name) {
  mMmio.push_back({Base, Size, Device, Name});
  // Counts changes to the MMIO map; Detach also bumps it, even when it removes nothing.
  mGeneration++;
}

std::vector<IoBus::MmioWindow> IoBus::MmioWindows() const {
  std::vector<MmioWindow> windows;
  for (const auto &range : mMmio) {
    windows.push_back({range.Base, range.Size, range.Name});
  }
  return windows;
}

// Removes every port and MMIO range of Device; walking backwards keeps the indices still to visit
// valid after each erase.
void IoBus::Detach(const void *Device) {
  mGeneration++;
  for (size_t i = mPorts.size(); i-- > 0;) {
    if (mPorts[i].Device == Device) {
      mPorts.erase(mPorts.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  for (size_t i = mMmio.size(); i-- > 0;) {
    if (mMmio[i].Device == Device) {
      mMmio.erase(mMmio.begin() + static_cast<ptrdiff_t>(i));
    }
  }
}

// The newest matching range wins: with one device on 0x60 to 0x6F and another attached later on
// 0x60 to 0x63, port 0x62 reaches the later one.
const IoBus::PortRange *IoBus::FindPort(uint16_t Port) const {
  for (size_t i = mPorts.size(); i-- > 0;) {
    if (Port >= mPorts[i].First && Port < mPorts[i].First + mPorts[i].Count) {
      return &mPorts[i];
    }
  }
  return nullptr;
}

const IoBus::MmioRange *IoBus::FindMmio(uint64_t Address) const {
  for (size_t i = mMmio.size(); i-- > 0;) {
    // Subtracting Base before comparing keeps Base + Size from overflowing for windows at the top
    // of the address space.
    if (Address >= mMmio[i].Base && Address - mMmio[i].Base < mMmio[i].Size) {
      return &mMmio[i];
    }
  }
  return nullptr;
}

void IoBus::Record(IoAccess::Space Kind, bool Write, uint64_t Address, unsigned Width, uint64_t Value,
                   const std::string *Device) {
  mLog.push_back({Kind, Write, Address, Width, Value, Device ? *Device : std::string(), mOwner.NowNs()});
}

// An unclaimed port reads as all ones for the width, e.g. 0xFF for a byte; a device's value is
// masked the same way.
uint32_t IoBus::PortRead(uint16_t Port, unsigned Width, bool Log) {
  mOwner.Cpu().NoteActivity();
  const PortRange *range = FindPort(Port);
  const uint32_t value = range ? static_cast<uint32_t>(range->Device->PortRead(Port, Width) & Ones(Width))
                               : static_cast<uint32_t>(Ones(Width));
  if (Log) {
    Record(IoAccess::Space::Port, false, Port, Width, value, range ? &range->Name : nullptr);
  }
  return value;
}

void IoBus::PortWrite(uint16_t Port, unsigned Width, uint32_t Value, bool Log) {
  mOwner.Cpu().NoteActivity();
  const PortRange *range = FindPort(Port);
  Value = static_cast<uint32_t>(Value & Ones(Width));
  // Name and device are copied out of range first, so nothing after this depends on range staying
  // valid.
  const std::string name = range ? range->Name : std::string();
  model::PortDevice *device = range ? range->Device : nullptr;
  // Logging precedes the device write, so any access the device makes in response appears after
  // this one in the log.
  if (Log) {
    Record(IoAccess::Space::Port, true, Port, Width, Value, range ? &name : nullptr);
  }
  if (device != nullptr) {
    device->PortWrite(Port, Width, Value);
  }
}

uint64_t IoBus::MmioRead(uint64_t Address, unsigned Width, bool Log) {
  mOwner.Cpu().NoteActivity();
  const MmioRange *range = FindMmio(Address);
  // The device sees an offset from its window base: a read at Base + 0x10 arrives as offset 0x10.
  const uint64_t value = range ? (range->Device->MmioRead(Address - range->Base, Width) & Ones(Width)) : Ones(Width);
  if (Log) {
    Record(IoAccess::Space::Mmio, false, Address, Width, value, range ? &range->Name : nullptr);
  }
  return value;
}

void IoBus::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value, bool Log) {
  mOwner.Cpu().NoteActivity();
  const MmioRange *range = FindMmio(Address);
  Value &= Ones(Width);
  const std::string name = range ? range->Name : std::string();
  model::MmioDevice *device = range ? range->Device : nullptr;
  // An unclaimed write keeps base 0 only to satisfy the subtraction; the device call is skipped.
  const uint64_t base = range ? range->Base : 0;
  if (Log) {
    Record(IoAccess::Space::Mmio, true, Address, Width, Value, range ? &name : nullptr);
  }
  if (device != nullptr) {
    device->MmioWrite(Address - base, Width, Value);
  }
}

// Exact name match; an empty Device selects the unclaimed accesses.
std::vector<IoAccess> IoBus::LogOf(const std::string &Device) const {
  std::vector<IoAccess> accesses;
  for (const auto &access : mLog) {
    if (access.Device == Device) {
      accesses.push_back(access);
    }
  }
  return accesses;
}

// First and Last are both inclusive: a 2-byte access at 0x3FF matches a query for 0x400 to 0x400.
std::vector<IoAccess> IoBus::PortLog(uint16_t First, uint16_t Last) const {
  std::vector<IoAccess> accesses;
  for (const auto &access : mLog) {
    if (access.Kind == IoAccess::Space::Port &&
        Overlaps(access.Address, access.Width, First, static_cast<uint64_t>(Last) - First + 1)) {
      accesses.push_back(access);
    }
  }
  return accesses;
}

// Base and Size form a half-open range: an 8-byte access starting 4 bytes below Base is included.
std::vector<IoAccess> IoBus::MmioLog(uint64_t Base, uint64_t Size) const {
  std::vector<IoAccess> accesses;
  for (const auto &access : mLog) {
    if (access.Kind == IoAccess::Space::Mmio && Overlaps(access.Address, access.Width, Base, Size)) {
      accesses.push_back(access);
    }
  }
  return accesses;
}

std::vector<IoAccess> IoBus::Unclaimed() const { return LogOf(""); }

}  // namespace vp
