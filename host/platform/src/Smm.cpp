// System Management Mode: SMST, SMRAM pool, SMM Base2/Access2, software SMI dispatch.
#include "vp/Smm.h"

#include "vp/HandleDatabase.h"
#include "vp/Io.h"

#include <sys/mman.h>

#include <cstring>
#include <sstream>

#include "Internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer the SMRAM arena stays poisoned except for live blocks, so any access
// outside them is reported. Without the sanitizer the macros only evaluate their arguments and
// discard them.
#define VP_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define VP_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define VP_POISON(Address, Size) ((void)(Address), (void)(Size))
#define VP_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace vp {

namespace {

// Each block is preceded by kRedZone bytes that stay poisoned, so an overrun from the previous
// block or an underrun into this one is reported. The arena is 8 MiB.
constexpr size_t kRedZone = 32;
constexpr size_t kArenaBytes = 8u << 20;

// ---------------------------------------------------------------------------------------------------
// The APM ports: 0xB2 raises a software SMI with the value written, 0xB3 is the data latch.

class ApmPorts : public model::PortDevice {
 public:
  explicit ApmPorts(Smm &Owner) : mOwner(Owner) {}
  // Port 0xB2 reads back the last command. Any other port this device serves reads the data latch.
  uint32_t PortRead(uint16_t Port, unsigned) override { return Port == 0xB2 ? mCommand : mData; }
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override {
    if (Port == 0xB3) {
      mData = static_cast<uint8_t>(Value);
      return;
    }
    // A write of width 2 or more to the command port also loads the data latch from the second
    // byte. For example, a 16-bit write of 0x55AA sets command 0xAA and data 0x55 before dispatch.
    mCommand = static_cast<uint8_t>(Value);
    if (Width >= 2) {
      mData = static_cast<uint8_t>(Value >> 8);
    }
    // Dispatch reads the data port back through the bus, so the latch must already hold its value
    // at this point.
    mOwner.OnSwSmiPortWrite(mCommand);
  }
  uint8_t Data() const { return mData; }

 private:
  Smm &mOwner;
  uint8_t mCommand = 0;
  uint8_t mData = 0;
};

Smm &S(ServiceCall &Call) { return Call.P().Smm(); }

// ---------------------------------------------------------------------------------------------------
// SMST members

EFI_STATUS EFIAPI SmstInstallConfigurationTable(CONST EFI_SMM_SYSTEM_TABLE2 *, CONST EFI_GUID *Guid, VOID *Table,
                                                UINTN) {
  ServiceCall call("SmmInstallConfigurationTable", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).InstallConfigurationTable(Guid, Table));
}

// The width enum value n means 2^n bytes: MM_IO_UINT8 is 1 byte and MM_IO_UINT64 is 8.
uint64_t IoWidthBytes(EFI_MM_IO_WIDTH Width) { return 1ull << static_cast<unsigned>(Width); }

EFI_STATUS CpuIo(ServiceCall &Call, bool Port, bool Write, EFI_MM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                 VOID *Buffer) {
  // Port access has no 64-bit width. A Count of 0 performs no access and still succeeds.
  if (static_cast<unsigned>(Width) > MM_IO_UINT64 || Buffer == nullptr || (Port && Width == MM_IO_UINT64)) {
    return EFI_INVALID_PARAMETER;
  }
  const unsigned bytes = static_cast<unsigned>(IoWidthBytes(Width));
  auto *data = static_cast<uint8_t *>(Buffer);
  IoBus &io = Call.P().Io();
  for (UINTN i = 0; i < Count; i++) {
    // Each element advances the address by one width. For port access the address is cut to 16
    // bits.
    const uint64_t address = Address + i * bytes;
    uint64_t value = 0;
    if (Write) {
      // memcpy handles a buffer of any alignment and moves only the low `bytes` bytes of value.
      std::memcpy(&value, data + i * bytes, bytes);
      if (Port) {
        io.PortWrite(static_cast<uint16_t>(address), bytes, static_cast<uint32_t>(value));
      } else {
        io.MmioWrite(address, bytes, value);
      }
    } else {
      value = Port ? io.PortRead(static_cast<uint16_t>(address), bytes) : io.MmioRead(address, bytes);
      std::memcpy(data + i * bytes, &value, bytes);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemRead(CONST EFI_MM_CPU_IO_PROTOCOL *, EFI_MM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                             VOID *Buffer) {
  ServiceCall call("SmmIo.Mem.Read", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(CpuIo(call, false, false, Width, Address, Count, Buffer));
}

EFI_STATUS EFIAPI SmmMemWrite(CONST EFI_MM_CPU_IO_PROTOCOL *, EFI_MM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                              VOID *Buffer) {
  ServiceCall call("SmmIo.Mem.Write", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(CpuIo(call, false, true, Width, Address, Count, Buffer));
}

EFI_STATUS EFIAPI SmmIoRead(CONST EFI_MM_CPU_IO_PROTOCOL *, EFI_MM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                            VOID *Buffer) {
  ServiceCall call("SmmIo.Io.Read", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(CpuIo(call, true, false, Width, Address, Count, Buffer));
}

EFI_STATUS EFIAPI SmmIoWrite(CONST EFI_MM_CPU_IO_PROTOCOL *, EFI_MM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                             VOID *Buffer) {
  ServiceCall call("SmmIo.Io.Write", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(CpuIo(call, true, true, Width, Address, Count, Buffer));
}

EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  ServiceCall call("SmmAllocatePool", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).Pool().AllocatePool(Type, Size, Buffer));
}

EFI_STATUS EFIAPI SmstFreePool(VOID *Buffer) {
  ServiceCall call("SmmFreePool", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).Pool().FreePool(Buffer));
}

EFI_STATUS EFIAPI SmstAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory) {
  ServiceCall call("SmmAllocatePages", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).Pool().AllocatePages(Type, MemoryType, Pages, Memory));
}

EFI_STATUS EFIAPI SmstFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  ServiceCall call("SmmFreePages", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).Pool().FreePages(Memory, Pages));
}

EFI_STATUS EFIAPI SmstStartupThisAp(EFI_AP_PROCEDURE, UINTN, VOID *) {
  ServiceCall call("SmmStartupThisAp", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  // There is one processor, so any request to start another fails the test.
  VP_FAIL() << "SmmStartupThisAp: the virtual platform has one processor";
  return call.Done(EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                               VOID *Interface) {
  ServiceCall call("SmmInstallProtocolInterface", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  // Only a native interface is accepted, and the install then always records EFI_NATIVE_INTERFACE.
  if (!IsNativeInterface(Type)) return call.Done(EFI_INVALID_PARAMETER);
  DriverInstalls scope(S(call).Handles());
  return call.Done(S(call).Handles().InstallProtocolInterface(Handle, Protocol, EFI_NATIVE_INTERFACE, Interface));
}

EFI_STATUS EFIAPI SmstUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  ServiceCall call("SmmUninstallProtocolInterface", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).Handles().UninstallProtocolInterface(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  ServiceCall call("SmmHandleProtocol", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).Handles().HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmstRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                             VOID **Registration) {
  ServiceCall call("SmmRegisterProtocolNotify", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).RegisterProtocolNotify(Protocol, Function, Registration));
}

EFI_STATUS EFIAPI SmstLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer) {
  ServiceCall call("SmmLocateHandle", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).Handles().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer));
}

EFI_STATUS EFIAPI SmstLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  ServiceCall call("SmmLocateProtocol", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  // A lookup by registration key fails the test instead of being emulated.
  if (Registration != nullptr) {
    VP_FAIL() << "SmmLocateProtocol with a registration key is not modelled";
    return call.Done(EFI_UNSUPPORTED);
  }
  return call.Done(S(call).Handles().LocateProtocol(Protocol, nullptr, Interface));
}

EFI_STATUS EFIAPI SmstSmiManage(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize) {
  ServiceCall call("SmiManage", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).SmiManage(HandlerType, Context, CommBuffer, CommBufferSize));
}

EFI_STATUS EFIAPI SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType,
                                         EFI_HANDLE *DispatchHandle) {
  ServiceCall call("SmiHandlerRegister", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).SmiHandlerRegister(Handler, HandlerType, DispatchHandle));
}

EFI_STATUS EFIAPI SmstSmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  ServiceCall call("SmiHandlerUnRegister", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).SmiHandlerUnRegister(DispatchHandle));
}

// One 0x400-byte save-state buffer serves the single CPU. The table points at gSaveStateSize and
// gSaveState.
UINTN gSaveStateSize = 0x400;
uint8_t gSaveStateArea[0x400];
VOID *gSaveState = gSaveStateArea;
CHAR16 gSmmVendor[] = {'V', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'S', 'M', 'M', 0};

// The SMST reports executing CPU 0 of 1. The configuration-table count and pointer start empty and
// are filled in by Smm::Smst().
EFI_SMM_SYSTEM_TABLE2 gSmst = {
    {SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE2_REVISION, sizeof(EFI_SMM_SYSTEM_TABLE2), 0, 0},
    gSmmVendor,
    0x00010000,
    SmstInstallConfigurationTable,
    {{SmmMemRead, SmmMemWrite}, {SmmIoRead, SmmIoWrite}},
    SmstAllocatePool,
    SmstFreePool,
    SmstAllocatePages,
    SmstFreePages,
    SmstStartupThisAp,
    0,
    1,
    &gSaveStateSize,
    &gSaveState,
    0,
    nullptr,
    SmstInstallProtocolInterface,
    SmstUninstallProtocolInterface,
    SmstHandleProtocol,
    SmstRegisterProtocolNotify,
    SmstLocateHandle,
    SmstLocateProtocol,
    SmstSmiManage,
    SmstSmiHandlerRegister,
    SmstSmiHandlerUnRegister,
};

// ---------------------------------------------------------------------------------------------------
// EFI_SMM_BASE2_PROTOCOL, EFI_SMM_ACCESS2_PROTOCOL (boot-service database)

EFI_STATUS EFIAPI Base2InSmm(CONST EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  ServiceCall call("InSmm", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  if (InSmram == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  *InSmram = S(call).InSmm() ? TRUE : FALSE;
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Base2GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  ServiceCall call("GetSmstLocation", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  if (Smst == nullptr) {
    return call.Done(EFI_INVALID_PARAMETER);
  }
  if (!S(call).InSmm()) {
    return call.Done(EFI_UNSUPPORTED);
  }
  *Smst = S(call).Smst();
  return call.Done(EFI_SUCCESS);
}

EFI_SMM_BASE2_PROTOCOL gBase2 = {Base2InSmm, Base2GetSmstLocation};

EFI_STATUS EFIAPI Access2Open(EFI_MM_ACCESS_PROTOCOL *This) {
  ServiceCall call("SmmAccessOpen", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  // Once locked, SMRAM can no longer be opened. Close and Lock always succeed, and nothing here
  // clears the lock except InstallDxeProtocols.
  if (This->LockState) {
    return call.Done(EFI_DEVICE_ERROR);
  }
  This->OpenState = TRUE;
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Access2Close(EFI_MM_ACCESS_PROTOCOL *This) {
  ServiceCall call("SmmAccessClose", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  This->OpenState = FALSE;
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Access2Lock(EFI_MM_ACCESS_PROTOCOL *This) {
  ServiceCall call("SmmAccessLock", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  This->LockState = TRUE;
  return call.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Access2GetCapabilities(CONST EFI_MM_ACCESS_PROTOCOL *, UINTN *SmramMapSize,
                                         EFI_MMRAM_DESCRIPTOR *SmramMap) {
  ServiceCall call("GetCapabilities", ServiceKind::Boot);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).GetCapabilities(SmramMapSize, SmramMap));
}

EFI_SMM_ACCESS2_PROTOCOL gAccess2 = {Access2Open, Access2Close, Access2Lock, Access2GetCapabilities, FALSE, FALSE};

// ---------------------------------------------------------------------------------------------------
// EFI_SMM_SW_DISPATCH2_PROTOCOL (SMM database)

EFI_STATUS EFIAPI SwRegister(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                             EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle) {
  ServiceCall call("SwDispatchRegister", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).SwRegister(DispatchFunction, RegisterContext, DispatchHandle));
}

EFI_STATUS EFIAPI SwUnRegister(CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_HANDLE DispatchHandle) {
  ServiceCall call("SwDispatchUnRegister", ServiceKind::Smm);
  if (call.Blocked()) return call.Status();
  return call.Done(S(call).SwUnRegister(DispatchHandle));
}

// The 0xFF here is replaced by the Smm constructor and by SetMaximumSwiValue.
EFI_SMM_SW_DISPATCH2_PROTOCOL gSwDispatch = {SwRegister, SwUnRegister, 0xFF};

}  // namespace

EFI_SMM_SYSTEM_TABLE2 *StaticSmst() { return &gSmst; }

// ---------------------------------------------------------------------------------------------------
// SMRAM pool

SmramPool::SmramPool(size_t ArenaBytes) : mArenaBytes(ArenaBytes) {
  // If the mapping fails, mArena stays null and the size becomes 0, so every later Carve fails its
  // bounds test and allocations return EFI_OUT_OF_RESOURCES.
  void *arena = mmap(nullptr, ArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (arena == MAP_FAILED) {
    VP_FAIL() << "cannot map the SMRAM arena";
    mArenaBytes = 0;
    return;
  }
  mArena = static_cast<uint8_t *>(arena);
  // The whole arena starts poisoned. Carve unpoisons only the bytes it hands out, so red zones and
  // unused space stay poisoned.
  VP_POISON(mArena, mArenaBytes);
}

SmramPool::~SmramPool() {
  if (mArena != nullptr) {
    VP_UNPOISON(mArena, mArenaBytes);
    munmap(mArena, mArenaBytes);
  }
}

bool SmramPool::Contains(const void *Address) const {
  const auto *p = static_cast<const uint8_t *>(Address);
  return p >= mArena && p < mArena + mArenaBytes;
}

void *SmramPool::Carve(size_t Size, size_t Align) {
  // This is a bump allocator. The start skips one red zone past mUsed and rounds up to Align,
  // which must be a power of two. For example, mUsed 100 with Align 16 gives (100+32+15)&~15 =
  // 144, and mUsed 0 with Align 4096 gives 4096.
  size_t start = (mUsed + kRedZone + Align - 1) & ~(Align - 1);
  if (start + Size + kRedZone > mArenaBytes) {
    return nullptr;
  }
  // mUsed only grows. A freed block is re-poisoned but its space is never handed out again, so
  // repeated allocations use up the arena.
  mUsed = start + Size;
  void *block = mArena + start;
  VP_UNPOISON(block, Size);
  // New memory is filled with a fixed non-zero pattern, so code that reads it before writing does
  // not see zeroes.
  std::memset(block, 0xAF, Size);
  // mLive maps each block's start to its size. FreePool, FreePages, the leak report and
  // AddHoldings all look blocks up here.
  mLive[block] = Size;
  return block;
}

EFI_STATUS SmramPool::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer) {
  // Only runtime-services code or data types are accepted, matching the SMRAM descriptor reported
  // as allocated.
  if (Buffer == nullptr || (Type != EfiRuntimeServicesCode && Type != EfiRuntimeServicesData)) {
    return EFI_INVALID_PARAMETER;
  }
  // A zero-size request still takes one byte, so every allocation has its own address and its own
  // mLive entry.
  void *block = Carve(Size == 0 ? 1 : Size, 16);
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS SmramPool::FreePool(void *Buffer) {
  // Only the exact start of a live block is accepted. A second free of the same pointer fails the
  // test because its entry has already been erased.
  auto it = mLive.find(Buffer);
  if (it == mLive.end()) {
    VP_FAIL() << "SmmFreePool(" << Buffer << ") of a pointer that is not a live SMRAM pool block";
    return EFI_INVALID_PARAMETER;
  }
  VP_POISON(Buffer, it->second);
  mLive.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS SmramPool::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type != AllocateAnyPages ||
      (MemoryType != EfiRuntimeServicesCode && MemoryType != EfiRuntimeServicesData)) {
    return EFI_INVALID_PARAMETER;
  }
  // A page allocation is page-aligned and comes from the same arena and mLive map as pool blocks.
  void *block = Carve(Pages * EFI_PAGE_SIZE, EFI_PAGE_SIZE);
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(block);
  return EFI_SUCCESS;
}

EFI_STATUS SmramPool::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  void *block = reinterpret_cast<void *>(Memory);
  auto it = mLive.find(block);
  // The page count must match the block's size exactly. Partial frees, and frees of a pool block
  // whose size is not the same page multiple, fail the test.
  if (it == mLive.end() || it->second != Pages * EFI_PAGE_SIZE) {
    VP_FAIL() << "SmmFreePages(0x" << std::hex << Memory << std::dec << ", " << Pages
                  << ") does not match a live SMRAM page block";
    return EFI_NOT_FOUND;
  }
  VP_POISON(block, it->second);
  mLive.erase(it);
  return EFI_SUCCESS;
}

bool SmramPool::ExpectNoLeaks() const {
  if (mLive.empty()) {
    return true;
  }
  std::ostringstream text;
  text << "SMRAM pool: " << mLive.size() << " block(s) leaked:";
  for (const auto &block : mLive) {
    text << "\n  " << block.second << " bytes at " << block.first;
  }
  VP_FAIL() << text.str();
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Smm

Smm::Smm(Platform &Owner) : mOwner(Owner) {
  mHandles = std::make_unique<HandleDatabase>(Owner, true);
  mPool = std::make_unique<SmramPool>(kArenaBytes);
  // The loop uses an index because a notify function may register another notification, which
  // grows mNotifies and would invalidate iterators. Notifications added during the loop are also
  // called for this install.
  mHandles->OnInstall = [this](const EFI_GUID &Guid, void *Interface, EFI_HANDLE Handle) {
    for (size_t i = 0; i < mNotifies.size(); i++) {
      Notify *notify = mNotifies[i].get();
      if (notify->Live && GuidEqual(notify->Guid, Guid)) {
        notify->Function(&notify->Guid, Interface, Handle);
      }
    }
  };
  auto ports = std::make_unique<ApmPorts>(*this);
  // The raw pointer given to the bus stays valid after the move below, because moving the
  // unique_ptr does not move the ApmPorts object.
  mOwner.Io().AttachPort(kSwSmiCommandPort, 2, ports.get(), "apm");
  mApm = std::move(ports);
  // gSwDispatch is one global, so every new Smm resets its maximum from this instance's value.
  gSwDispatch.MaximumSwiValue = mMaximumSwiValue;
  mHandles->InstallProtocolInterface(&mDispatchHandle, &gEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &gSwDispatch);
  mHandles->SetName(mDispatchHandle, "sw-dispatch");
}

Smm::~Smm() = default;

EFI_SMM_SYSTEM_TABLE2 *Smm::Smst() {
  // The vector's storage can move on push_back or erase, so each call republishes the count and
  // data pointer. An empty vector gives a null pointer.
  gSmst.NumberOfTableEntries = mConfigTables.size();
  gSmst.SmmConfigurationTable = mConfigTables.empty() ? nullptr : mConfigTables.data();
  return &gSmst;
}

void Smm::InstallDxeProtocols() {
  EFI_HANDLE handle = nullptr;
  // gAccess2 is global, so its lock and open flags are cleared on each install to keep a lock from
  // an earlier platform from carrying over.
  gAccess2.LockState = FALSE;
  gAccess2.OpenState = FALSE;
  mOwner.Handles().InstallProtocolInterface(&handle, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE, &gBase2);
  mOwner.Handles().InstallProtocolInterface(&handle, &gEfiSmmAccess2ProtocolGuid, EFI_NATIVE_INTERFACE, &gAccess2);
  mOwner.Handles().SetName(handle, "smm");
}

void Smm::SetMaximumSwiValue(UINTN Value) {
  mMaximumSwiValue = Value;
  gSwDispatch.MaximumSwiValue = Value;
}

void Smm::AddSmramRange(uint64_t Base, uint64_t Size) { mExtraRanges.emplace_back(Base, Size); }

std::vector<EFI_SMRAM_DESCRIPTOR> Smm::SmramRanges() const {
  std::vector<EFI_SMRAM_DESCRIPTOR> ranges;
  // The arena comes first and is marked allocated. Ranges from AddSmramRange follow as closed and
  // cacheable, each with the same value as its physical and CPU start.
  ranges.push_back({mPool->Base(), mPool->Base(), mPool->Size(), EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED});
  for (const auto &range : mExtraRanges) {
    ranges.push_back({range.first, range.first, range.second, EFI_SMRAM_CLOSED | EFI_CACHEABLE});
  }
  return ranges;
}

EFI_STATUS Smm::GetCapabilities(UINTN *Size, EFI_SMRAM_DESCRIPTOR *Map) {
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto ranges = SmramRanges();
  const UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // This follows the two-call pattern: the size is checked before Map, so a first call with size 0
  // learns the number of bytes needed.
  if (*Size < needed) {
    *Size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Map, ranges.data(), needed);
  *Size = needed;
  return EFI_SUCCESS;
}

EFI_HANDLE Smm::InstallProtocol(const EFI_GUID &Protocol, void *Interface, EFI_HANDLE Handle) {
  EFI_STATUS status = mHandles->InstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, Interface);
  // A failure is reported, but the handle is returned anyway.
  if (status != EFI_SUCCESS) {
    VP_FAIL() << "installing " << GuidName(Protocol) << " in the SMM database: status 0x" << std::hex << status;
  }
  return Handle;
}

EFI_STATUS Smm::InstallConfigurationTable(const EFI_GUID *Guid, void *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < mConfigTables.size(); i++) {
    // For a GUID already present, a null Table removes the entry and any other Table replaces it.
    // A new GUID with a null Table returns EFI_NOT_FOUND.
    if (GuidEqual(mConfigTables[i].VendorGuid, *Guid)) {
      if (Table == nullptr) {
        mConfigTables.erase(mConfigTables.begin() + static_cast<ptrdiff_t>(i));
      } else {
        mConfigTables[i].VendorTable = Table;
      }
      Smst();
      return EFI_SUCCESS;
    }
  }
  if (Table == nullptr) {
    return EFI_NOT_FOUND;
  }
  mConfigTables.push_back({*Guid, Table});
  Smst();
  return EFI_SUCCESS;
}

EFI_STATUS Smm::RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, void **Registration) {
  if (Protocol == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null Function unregisters. *Registration must be the key from an earlier call for the same
  // GUID. The entry is only marked not live, so other keys stay valid and a second unregister
  // returns EFI_NOT_FOUND.
  if (Function == nullptr) {
    for (auto &notify : mNotifies) {
      if (notify.get() == *Registration && notify->Live && GuidEqual(notify->Guid, *Protocol)) {
        notify->Live = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Each Notify is allocated on its own, so its address, handed back as the registration key,
  // stays fixed while the vector grows.
  mNotifies.push_back(std::make_unique<Notify>(Notify{*Protocol, Function, true}));
  *Registration = mNotifies.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS Smm::SwRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, EFI_SMM_SW_REGISTER_CONTEXT *Context,
                           EFI_HANDLE *DispatchHandle) {
  if (Handler == nullptr || Context == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN value = Context->SwSmiInputValue;
  // Only active registrations count, so a value becomes free again once SwUnRegister has run on
  // it.
  auto used = [&](UINTN candidate) {
    for (const auto &registration : mSwHandlers) {
      if (registration.Active && registration.SwSmiInputValue == candidate) {
        return true;
      }
    }
    return false;
  };
  // The value -1 asks for the smallest free value from 1 up to the maximum, so 0 is never chosen.
  // For example, with a maximum of 3 and values 1 and 2 in use, 3 is chosen. If all are in use the
  // call returns EFI_OUT_OF_RESOURCES.
  if (value == static_cast<UINTN>(-1)) {
    // Any free value will do; the caller learns it from the context.
    for (value = 1; value <= mMaximumSwiValue && used(value); value++) {
    }
    if (value > mMaximumSwiValue) {
      return EFI_OUT_OF_RESOURCES;
    }
    Context->SwSmiInputValue = value;
  }
  // An explicit value above the maximum, or one already active, is rejected as
  // EFI_INVALID_PARAMETER.
  if (value > mMaximumSwiValue || used(value)) {
    return EFI_INVALID_PARAMETER;
  }
  // Each dispatch handle is the address of a fresh heap byte kept until Smm is destroyed, so
  // handles are unique and never reused.
  mDispatchHandles.push_back(std::make_unique<uint8_t>(0));
  EFI_HANDLE handle = mDispatchHandles.back().get();
  mSwHandlers.push_back({Handler, value, handle, true});
  *DispatchHandle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS Smm::SwUnRegister(EFI_HANDLE DispatchHandle) {
  for (auto &registration : mSwHandlers) {
    // Unregistering only deactivates the entry. Repeating the call, or passing an unknown handle,
    // returns EFI_INVALID_PARAMETER.
    if (registration.Active && registration.DispatchHandle == DispatchHandle) {
      registration.Active = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Smm::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *Type,
                                   EFI_HANDLE *Handle) {
  if (Handler == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // HasType keeps a root handler, registered with a null Type, apart from a handler registered for
  // an all-zero GUID.
  mRootHandlers.push_back(
      std::make_unique<RootHandler>(RootHandler{Handler, Type != nullptr, Type ? *Type : EFI_GUID{}, true}));
  *Handle = mRootHandlers.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS Smm::SmiHandlerUnRegister(EFI_HANDLE Handle) {
  for (auto &handler : mRootHandlers) {
    if (handler.get() == Handle && handler->Live) {
      handler->Live = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Smm::SmiManage(const EFI_GUID *Type, const void *Context, void *CommBuffer, UINTN *CommBufferSize) {
  EFI_STATUS result = EFI_NOT_FOUND;
  for (size_t i = 0; i < mRootHandlers.size(); i++) {
    RootHandler *handler = mRootHandlers[i].get();
    // A null Type matches only handlers registered without a type. A non-null Type matches only
    // typed handlers with an equal GUID.
    const bool match = Type == nullptr ? !handler->HasType : (handler->HasType && GuidEqual(handler->Type, *Type));
    if (!handler->Live || !match) {
      continue;
    }
    // The handler receives its own RootHandler address as DispatchHandle, the same value
    // SmiHandlerRegister returned to it.
    const EFI_STATUS status = handler->Handler(handler, Context, CommBuffer, CommBufferSize);
    // The result is EFI_SUCCESS if any matching handler returned success or quiesced. Otherwise it
    // is EFI_WARN_INTERRUPT_SOURCE_PENDING if some matching handler ran, and EFI_NOT_FOUND if none
    // did. For example, EFI_UNSUPPORTED then EFI_SUCCESS gives EFI_SUCCESS, while EFI_UNSUPPORTED
    // alone gives the pending warning.
    if (status == EFI_SUCCESS || status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) {
      result = EFI_SUCCESS;
    } else if (result == EFI_NOT_FOUND) {
      result = EFI_WARN_INTERRUPT_SOURCE_PENDING;
    }
  }
  return result;
}

void Smm::OnSwSmiPortWrite(uint8_t Value) {
  // The data byte is read through the bus from whatever device serves the data port, not from mApm
  // directly.
  const uint8_t data = static_cast<uint8_t>(mOwner.Io().PortRead(kSwSmiDataPort, 1, false));
  SmiRecord record = {Value, data, 0, EFI_NOT_FOUND};
  Enter();
  for (size_t i = 0; i < mSwHandlers.size(); i++) {
    // The registration is copied by value because a handler may register another one and
    // reallocate mSwHandlers. The index loop also reaches registrations appended during dispatch.
    const SwSmiRegistration registration = mSwHandlers[i];
    if (!registration.Active || registration.SwSmiInputValue != Value) {
      continue;
    }
    EFI_SMM_SW_REGISTER_CONTEXT context = {registration.SwSmiInputValue};
    // The context carries CPU index 0, the command byte and the latched data byte.
    EFI_SMM_SW_CONTEXT sw = {0, Value, record.Data};
    UINTN size = sizeof(sw);
    // The recorded status is the last matching handler's status. It stays EFI_NOT_FOUND if no
    // handler matched, and Handlers counts how many ran.
    record.Status = registration.Handler(registration.DispatchHandle, &context, &sw, &size);
    record.Handlers++;
  }
  Leave();
  // A record is appended even when no handler matched. RaiseSwSmi relies on this to tell whether
  // the port write reached this code.
  mSmis.push_back(record);
}

EFI_STATUS Smm::RaiseSwSmi(uint8_t Value, uint8_t Data) {
  const size_t before = mSmis.size();
  // The data goes out first because the command write dispatches at once and reads the latch.
  mOwner.Io().PortWrite(kSwSmiDataPort, 1, Data);
  mOwner.Io().PortWrite(kSwSmiCommandPort, 1, Value);
  // No new record means the command write never reached OnSwSmiPortWrite.
  if (mSmis.size() == before) {
    VP_FAIL() << "the software SMI port 0xB2 is not attached to the SMI logic";
    return EFI_NOT_FOUND;
  }
  return mSmis.back().Status;
}

void Smm::AddHoldings(Holdings &Out) const {
  // Each key includes an address, so every live notification and every live SMRAM block gets its
  // own entry in Out. Notifications that were unregistered are left out.
  for (const auto &notify : mNotifies) {
    if (notify->Live) {
      std::ostringstream key;
      key << "SMM notify:" << notify.get();
      Out[key.str()] = "SMM protocol notification for " + GuidName(notify->Guid);
    }
  }
  for (const auto &block : mPool->Live()) {
    std::ostringstream key, text;
    key << "smram:" << block.first;
    text << "SMRAM pool block of " << block.second << " bytes at " << block.first;
    Out[key.str()] = text.str();
  }
}

}  // namespace vp
