// Leak accounting: what drivers hold on the platform.
#include "vp/Leaks.h"

#include <sstream>

#include "Internal.h"
#include "vp/Events.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/Smm.h"

namespace vp {

// Returns the description of each entry in Now whose key is found in none of the Allowed sets, in
// Now's key order. Null pointers in Allowed are skipped, so an empty or all-null Allowed reports
// every entry.
std::vector<std::string> Unreleased(const Holdings &Now, const std::vector<const Holdings *> &Allowed) {
  std::vector<std::string> left;
  for (const auto &entry : Now) {
    bool allowed = false;
    for (const Holdings *holdings : Allowed) {
      allowed = allowed || (holdings != nullptr && holdings->count(entry.first) != 0);
    }
    if (!allowed) {
      left.push_back(entry.second);
    }
  }
  return left;
}

// Builds one snapshot of everything drivers still hold, keyed so that two snapshots can be passed
// to Unreleased. Pool and pages use "pool#<seq>", events use "event:<pointer>", and unload
// leftovers get an ":unload" suffix. The SMM handle database uses the "SMM " prefix, which keeps
// its keys apart from the DXE ones.
Holdings Platform::DriverHoldings() {
  Holdings out;
  // Live() with no types lists every memory type.
  for (const Allocation &block : mMemory->Live()) {
    std::ostringstream text;
    text << MemoryTypeName(block.Type) << (block.Pages ? " pages" : " pool block") << " of " << block.Size
         << " bytes (allocation #" << block.Seq << ")";
    out["pool#" + std::to_string(block.Seq)] = text.str();
  }
  for (EFI_EVENT event : mEvents->OpenEvents()) {
    const EventInfo *info = mEvents->Info(event);
    std::ostringstream key, text;
    key << "event:" << event;
    text << "open event (type 0x" << std::hex << info->Type << ", notify TPL " << std::dec << info->NotifyTpl << ")";
    out[key.str()] = text.str();
  }
  mHandles->AddHoldings(out, mModuleImages, "");
  mSmm->Handles().AddHoldings(out, mModuleImages, "SMM ");
  mSmm->AddHoldings(out);
  for (const auto &entry : mLeftByUnload) {
    out[entry.first + ":unload"] = entry.second;
  }
  return out;
}

}  // namespace vp
