// System Management Mode: the SMM system table (gSmst) with its own protocol database and SMRAM pool,
// EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL in the boot-service database (what MdePkg's
// SmmServicesTableLib, SmmMemoryAllocationLib and SmmMemLib constructors look for), and
// EFI_SMM_SW_DISPATCH2_PROTOCOL in the SMM database with a way to raise a software SMI.
//
// SMRAM: the SMRAM pool lives in a host arena that is reported as the first SMRAM range, so
// SmmMemoryAllocationLib's FreePool routes SMRAM blocks back to SmmFreePool and SmmIsBufferOutsideSmmValid
// treats the arena as SMRAM. More ranges can be added (before an SMM image starts: SmmMemLib copies the
// list in its constructor).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <model/Bus.h>

#include "vp/Edk2.h"
#include "vp/HandleDatabase.h"
#include "vp/Images.h"

namespace vp {

class Platform;

struct SwSmiRegistration {
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  UINTN SwSmiInputValue;
  EFI_HANDLE DispatchHandle;
  bool Active;  // FALSE after UnRegister
};

struct SmiRecord {
  uint8_t Value;      // written to port 0xB2
  uint8_t Data;       // written to port 0xB3
  size_t Handlers;    // handlers run
  EFI_STATUS Status;  // status of the last handler run (EFI_NOT_FOUND when none ran)
};

// SMRAM pool: blocks from one host arena (8 MiB by default) with poisoned red zones, and its own leak
// accounting. Freed blocks are never reused, so a use after free is caught by AddressSanitizer.
class SmramPool {
 public:
  explicit SmramPool(size_t ArenaBytes);
  ~SmramPool();
  SmramPool(const SmramPool &) = delete;
  SmramPool &operator=(const SmramPool &) = delete;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer);
  EFI_STATUS FreePool(void *Buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

  uint64_t Base() const { return reinterpret_cast<uint64_t>(mArena); }
  uint64_t Size() const { return mArenaBytes; }
  bool Contains(const void *Address) const;
  // Live blocks: address -> size.
  const std::map<void *, size_t> &Live() const { return mLive; }
  size_t LiveCount() const { return mLive.size(); }
  // Fails the test, listing the blocks, when an SMRAM block is live. TRUE when nothing leaked.
  bool ExpectNoLeaks() const;

 private:
  void *Carve(size_t Size, size_t Align);
  uint8_t *mArena = nullptr;
  size_t mArenaBytes = 0;
  size_t mUsed = 0;
  std::map<void *, size_t> mLive;
};

class Smm {
 public:
  explicit Smm(Platform &Owner);
  ~Smm();
  Smm(const Smm &) = delete;
  Smm &operator=(const Smm &) = delete;

  EFI_SMM_SYSTEM_TABLE2 *Smst();
  HandleDatabase &Handles() { return *mHandles; }
  SmramPool &Pool() { return *mPool; }

  // TRUE while an SMM image's entry or an SMI handler runs.
  bool InSmm() const { return mDepth > 0; }

  // Starts an image in SMM context: like Platform::StartImage (the LoadedImage goes to the boot-service
  // database, the entry gets gST) but with InSmm TRUE while it runs.
  ImageResult StartImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options = {});
  // Starts the linked module's _ModuleEntryPoint in SMM context.
  ImageResult StartModule(const ImageOptions &Options = {});

  // Raises a software SMI: writes Data to port 0xB3 and Value to port 0xB2, which runs (in SMM) every
  // active handler registered for Value, in registration order. Returns the last handler's status, or
  // EFI_NOT_FOUND when no handler is registered for Value.
  EFI_STATUS RaiseSwSmi(uint8_t Value, uint8_t Data = 0);
  // The software SMI registrations made through EFI_SMM_SW_DISPATCH2_PROTOCOL.Register.
  const std::vector<SwSmiRegistration> &SwHandlers() const { return mSwHandlers; }
  // Every SMI raised, in order.
  const std::vector<SmiRecord> &Smis() const { return mSmis; }
  // Largest software SMI value Register accepts (MaximumSwiValue; default 0xFF).
  void SetMaximumSwiValue(UINTN Value);

  // SMRAM ranges reported by EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities (the pool arena first).
  void AddSmramRange(uint64_t Base, uint64_t Size);
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramRanges() const;

  // Installs a protocol in the SMM database from the test side (runs SMM protocol notifications).
  EFI_HANDLE InstallProtocol(const EFI_GUID &Protocol, void *Interface, EFI_HANDLE Handle = nullptr);

  // ---- Internals used by the EFIAPI thunks ----
  struct Notify {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function;
    bool Live;
  };
  struct RootHandler {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    bool HasType;
    EFI_GUID Type;
    bool Live;
  };
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, void **Registration);
  EFI_STATUS SwRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_SMM_SW_REGISTER_CONTEXT *Context,
                        EFI_HANDLE *DispatchHandle);
  EFI_STATUS SwUnRegister(EFI_HANDLE DispatchHandle);
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *Type, EFI_HANDLE *Handle);
  EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE Handle);
  EFI_STATUS SmiManage(const EFI_GUID *Type, const void *Context, void *CommBuffer, UINTN *CommBufferSize);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *Guid, void *Table);
  EFI_STATUS GetCapabilities(UINTN *Size, EFI_SMRAM_DESCRIPTOR *Map);
  void Enter() { mDepth++; }
  void Leave() { mDepth--; }
  unsigned Depth() const { return mDepth; }
  void SetDepth(unsigned Depth) { mDepth = Depth; }
  void OnSwSmiPortWrite(uint8_t Value);
  // Adds the live SMM protocol notifications and SMRAM pool blocks (leak accounting).
  void AddHoldings(Holdings &Out) const;
  void InstallDxeProtocols();

 private:
  Platform &mOwner;
  std::unique_ptr<HandleDatabase> mHandles;
  std::unique_ptr<SmramPool> mPool;
  std::unique_ptr<model::PortDevice> mApm;  // ports 0xB2-0xB3
  unsigned mDepth = 0;
  std::vector<SwSmiRegistration> mSwHandlers;
  std::vector<std::unique_ptr<uint8_t>> mDispatchHandles;
  std::vector<std::unique_ptr<Notify>> mNotifies;
  std::vector<std::unique_ptr<RootHandler>> mRootHandlers;
  std::vector<SmiRecord> mSmis;
  std::vector<std::pair<uint64_t, uint64_t>> mExtraRanges;
  std::vector<EFI_CONFIGURATION_TABLE> mConfigTables;
  UINTN mMaximumSwiValue = 0xFF;
  uint8_t mDataPort = 0;
  EFI_HANDLE mDispatchHandle = nullptr;
};

}  // namespace vp
