// The platform object: creation, the process-wide tables, configuration tables and the HOB list.
#include "vp/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Internal.h"

namespace vp {

namespace {

// The innermost live platform. Platforms nest, and each one remembers the one it replaced in
// mPrevious.
Platform *gCurrent = nullptr;

// One system table for the whole process, so a module that caches its pointer still sees the
// current platform's contents.
EFI_SYSTEM_TABLE gSystemTable;
// The HOB list lives at one address for the whole process, like the tables: DxeHobLib caches the
// pointer in a module global that outlives a platform.
uint64_t gHobStorage[1024];
CHAR16 gVendor[] = {'V', 'i', 'r', 't', 'u', 'a', 'l', ' ', 'p', 'l', 'a', 't', 'f', 'o', 'r', 'm', 0};

void SetTableCrc(EFI_TABLE_HEADER *Header) {
  Header->CRC32 = 0;
  // The CRC covers the header, including its own field, so the field must be zero while the CRC is
  // computed.
  Header->CRC32 = Crc32(Header, Header->HeaderSize);
}

}  // namespace

EFI_SYSTEM_TABLE *StaticSystemTable() { return &gSystemTable; }

Platform *Platform::CurrentOrNull() { return gCurrent; }

Platform &Platform::Current() {
  if (gCurrent == nullptr) {
    VP_FAIL() << "no virtual platform exists";
    // Flushes the failure text before abort ends the process.
    std::fflush(nullptr);
    std::abort();
  }
  return *gCurrent;
}

Platform::Platform()
    : mPrevious(gCurrent),
      mClock(std::make_unique<VirtualClock>()),
      mCalls(std::make_unique<CallLog>()),
      mFaults(std::make_unique<FaultInjector>()) {
  // A machine of its own: the module is loaded afresh on it (not when it stands in for another).
  if (mPrevious == nullptr) {
    // Only a platform with no predecessor resets the module's globals to their load-time values. A
    // nested platform keeps the module state it stands in for.
    RestoreModuleData();
  }
  // Becomes current before the subsystems are built.
  gCurrent = this;
  InstallBaseLibHooks();
  mCpu = std::make_unique<vp::Cpu>(*this);
  mMemory = std::make_unique<MemoryPool>("boot-services pool");
  mMemoryMap = std::make_unique<vp::MemoryMap>(*this);
  mHandles = std::make_unique<HandleDatabase>(*this, false);
  mEvents = std::make_unique<EventSystem>(*this);
  mIo = std::make_unique<IoBus>(*this);
  mCmos = std::make_unique<vp::Cmos>();
  mPost = std::make_unique<PostCodePort>(*mClock);
  mPmTimer = std::make_unique<AcpiPmTimer>(*mClock);
  mPci = std::make_unique<PciEcam>();
  mConOut = std::make_unique<TextConsole>(*this);

  mIo->AttachPort(0x70, 4, mCmos.get(), "cmos");
  mIo->AttachPort(kPostCodePort, 4, mPost.get(), "post");
  mIo->AttachPort(kAcpiPmTimerPort, 4, mPmTimer.get(), "acpi-pm-timer");
  mIo->AttachMmio(PciEcam::kBase, PciEcam::kSize, mPci.get(), "pci-ecam");

  // The firmware core's own image handle: the agent of HandleProtocol opens.
  auto core = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  // Zeroed so that every field not set below reads as empty.
  std::memset(core.get(), 0, sizeof(*core));
  core->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  core->SystemTable = &gSystemTable;
  core->ImageCodeType = EfiBootServicesCode;
  core->ImageDataType = EfiBootServicesData;
  // The loaded-image structure is owned by mLoadedImages, which keeps the installed interface
  // pointer valid for the platform's life.
  mHandles->InstallProtocolInterface(&mCoreImage, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, core.get());
  mHandles->SetName(mCoreImage, "core");
  mLoadedImages.push_back(std::move(core));

  mConOut->InstallHandle();
  mSmm = std::make_unique<vp::Smm>(*this);
  mSmm->InstallDxeProtocols();

  // Builds the HOB list before its address is published as a configuration table.
  BuildHobList();
  mConfigTables.push_back({gEfiDxeServicesTableGuid, StaticDxeServices()});
  mConfigTables.push_back({gEfiHobListGuid, gHobStorage});
  // Writes the shared tables last, once every subsystem they point into exists.
  Activate();
}

Platform::~Platform() {
  // Hands the globals back to the previous platform and rewrites the shared tables from its state,
  // so its console, HOBs and configuration tables are in force again.
  gCurrent = mPrevious;
  if (mPrevious != nullptr) {
    mPrevious->Activate();
  }
}

void Platform::Activate() {
  EFI_SYSTEM_TABLE &st = gSystemTable;
  // Rebuilds the system table from zero, so nothing from another platform's table survives the
  // switch.
  std::memset(&st, 0, sizeof(st));
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, mRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st.FirmwareVendor = gVendor;
  st.FirmwareRevision = 0x00010000;
  st.ConsoleOutHandle = mConOut->Handle();
  st.ConOut = mConOut->Protocol();
  st.StandardErrorHandle = mConOut->Handle();
  st.StdErr = mConOut->Protocol();
  st.RuntimeServices = StaticRuntimeServices();
  st.BootServices = StaticBootServices();
  SyncConfigurationTables();
  // Restores this platform's HOB list into the shared storage, which a nested platform may have
  // overwritten.
  std::memcpy(gHobStorage, mHobs.data(), mHobs.size() * 8);
  SetTableCrc(&StaticBootServices()->Hdr);
  SetTableCrc(&StaticRuntimeServices()->Hdr);
  SetTableCrc(&StaticDxeServices()->Hdr);
  mSmm->Smst();
}

void Platform::SyncConfigurationTables() {
  gSystemTable.NumberOfTableEntries = mConfigTables.size();
  // The table points into mConfigTables' buffer, which a push_back may move. Every change
  // therefore goes through this function.
  gSystemTable.ConfigurationTable = mConfigTables.empty() ? nullptr : mConfigTables.data();
  SetTableCrc(&gSystemTable.Hdr);
}

EFI_SYSTEM_TABLE *Platform::SystemTable() { return &gSystemTable; }
EFI_BOOT_SERVICES *Platform::BootServices() { return StaticBootServices(); }
EFI_RUNTIME_SERVICES *Platform::RuntimeServices() { return StaticRuntimeServices(); }
DXE_SERVICES *Platform::DxeServices() { return StaticDxeServices(); }
void *Platform::HobList() { return gHobStorage; }

void Platform::SetSystemTableRevision(UINT32 Revision) {
  mRevision = Revision;
  // Stored in mRevision so that a later Activate keeps it, and written to the live table now with
  // a new CRC.
  gSystemTable.Hdr.Revision = Revision;
  SetTableCrc(&gSystemTable.Hdr);
}

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID &Guid, void *Table) {
  for (size_t i = 0; i < mConfigTables.size(); i++) {
    // For a known GUID, a null Table removes the entry and any other Table replaces it. The
    // remaining entries keep their order.
    if (GuidEqual(mConfigTables[i].VendorGuid, Guid)) {
      if (Table == nullptr) {
        mConfigTables.erase(mConfigTables.begin() + static_cast<ptrdiff_t>(i));
      } else {
        mConfigTables[i].VendorTable = Table;
      }
      SyncConfigurationTables();
      return EFI_SUCCESS;
    }
  }
  // A null Table for a GUID that is not installed is NOT_FOUND, and nothing changes.
  if (Table == nullptr) {
    return EFI_NOT_FOUND;
  }
  mConfigTables.push_back({Guid, Table});
  SyncConfigurationTables();
  return EFI_SUCCESS;
}

void *Platform::ConfigurationTable(const EFI_GUID &Guid) const {
  for (const auto &entry : mConfigTables) {
    if (GuidEqual(entry.VendorGuid, Guid)) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

void Platform::BuildHobList() {
  std::vector<uint8_t> bytes;
  auto append = [&](const void *Data, size_t Size) {
    const auto *p = static_cast<const uint8_t *>(Data);
    bytes.insert(bytes.end(), p, p + Size);
  };
  EFI_HOB_HANDOFF_INFO_TABLE phit = {};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(phit), 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // The handoff table comes first because its EfiEndOfHobList is patched below. The CPU HOB, the
  // GUID HOBs and the end HOB follow.
  append(&phit, sizeof(phit));
  EFI_HOB_CPU cpu = {};
  cpu.Header = {EFI_HOB_TYPE_CPU, sizeof(cpu), 0};
  cpu.SizeOfMemorySpace = 48;  // host addresses need more than the 36 bits an IA32 CPU reports
  cpu.SizeOfIoSpace = 16;
  append(&cpu, sizeof(cpu));
  for (const auto &hob : mGuidHobs) {
    EFI_HOB_GUID_TYPE header = {};
    // Each GUID HOB is padded to 8 bytes. For example, a 24-byte header plus 5 data bytes gives
    // (29 + 7) & ~7 = 32, so 3 zero bytes are added.
    const size_t length = (sizeof(header) + hob.second.size() + 7) & ~size_t(7);
    header.Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0};
    header.Name = hob.first;
    append(&header, sizeof(header));
    append(hob.second.data(), hob.second.size());
    bytes.resize(bytes.size() + (length - sizeof(header) - hob.second.size()), 0);
  }
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(end), 0};
  append(&end, sizeof(end));
  // A list larger than the 8192-byte storage fails the test. The previous list stays in mHobs and
  // in storage.
  if (bytes.size() > sizeof(gHobStorage)) {
    VP_FAIL() << "the HOB list outgrows its " << sizeof(gHobStorage) << " bytes";
    return;
  }
  mHobs.assign((bytes.size() + 7) / 8, 0);
  std::memcpy(mHobs.data(), bytes.data(), bytes.size());
  auto *handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(mHobs.data());
  // Points at the end HOB at its final address in the shared storage, not in mHobs.
  handoff->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gHobStorage) + bytes.size() - sizeof(end);
  // Also written to storage now, not only on the next Activate.
  std::memcpy(gHobStorage, mHobs.data(), mHobs.size() * 8);
}

void Platform::AddGuidHob(const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
  // GUID HOBs are appended in call order, and the whole list is rebuilt each time.
  mGuidHobs.emplace_back(Guid, Data);
  BuildHobList();
  SyncConfigurationTables();
}

UsbIoDevice &Platform::AddUsbDevice(model::UsbDevice &Device) { return AddUsbDevice(Device, UsbOptions{}); }

UsbIoDevice &Platform::AddUsbDevice(model::UsbDevice &Device, const UsbOptions &Options) {
  // Each device is held by unique_ptr, so the returned reference stays valid as more devices are
  // added.
  mUsb.push_back(std::make_unique<UsbIoDevice>(*this, Device, Options));
  return *mUsb.back();
}

std::vector<UsbIoDevice *> Platform::UsbDevices() {
  std::vector<UsbIoDevice *> devices;
  for (auto &device : mUsb) {
    devices.push_back(device.get());
  }
  return devices;
}

I2cHandle &Platform::AddI2cHandle(model::I2cBus *Bus, const std::string &Name) {
  mI2c.push_back(std::make_unique<I2cHandle>(*this, Bus, Name));
  return *mI2c.back();
}

std::vector<I2cHandle *> Platform::I2cHandles() {
  std::vector<I2cHandle *> handles;
  for (auto &handle : mI2c) {
    handles.push_back(handle.get());
  }
  return handles;
}

EFI_STATUS Platform::ExitBootServices() {
  if (mExited) {
    VP_FAIL() << "ExitBootServices called twice";
    return EFI_INVALID_PARAMETER;
  }
  // The group is signalled before mExited is set, so the notify functions run while the platform
  // still counts as not exited.
  mEvents->SignalGroup(gEfiEventExitBootServicesGuid);
  mExited = true;
  return EFI_SUCCESS;
}

void Platform::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                           const std::vector<uint8_t> &Data) {
  // Variables are keyed by name and GUID text. Setting an existing one replaces both its
  // attributes and its data.
  mVariables[{Name, GuidText(Guid)}] = {Attributes, Data};
}

std::optional<std::vector<uint8_t>> Platform::GetVariable(const std::u16string &Name, const EFI_GUID &Guid) const {
  auto it = mVariables.find({Name, GuidText(Guid)});
  if (it == mVariables.end()) {
    return std::nullopt;
  }
  // Returns a copy of the data only. The attributes are not returned.
  return it->second.Data;
}

void Platform::AppendFirmwareTime(const std::string &Label) const {
  const char *path = std::getenv("VP_FIRMWARE_TIME_FILE");
  // Timing is written only when the variable names a file. An unset or empty variable, or a file
  // that cannot be opened, writes nothing.
  if (path == nullptr || *path == 0) {
    return;
  }
  if (FILE *file = std::fopen(path, "a")) {
    // Appends one line of label and virtual-clock nanoseconds per call.
    std::fprintf(file, "%s %llu\n", Label.c_str(), static_cast<unsigned long long>(mClock->NowNs()));
    std::fclose(file);
  }
}

}  // namespace vp
