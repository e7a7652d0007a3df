// The virtual platform object: the firmware services, devices and buses a driver under test meets, on
// the host. One Platform is "current" at a time (the newest one alive); the EFIAPI tables the drivers
// hold (gST, gBS, gRT, gSmst, ConOut, ...) are process-wide and forward every call to the current
// platform, so they stay valid across platforms in one process.
//
// Calls a test makes through the methods below are the platform's own: they are not logged as
// driver calls, not counted and not failed by the fault injector. Calls a driver makes through the
// tables are all three.
//
// The subsystems (the clock, the handle database, the I/O bus, ...) are only declared here; vp/Platform.h
// brings all of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vp/Edk2.h"
#include "vp/Images.h"
#include "vp/Leaks.h"

namespace model {
class Clock;
class I2cBus;
class UsbDevice;
}  // namespace model

namespace vp {

// The subsystems, each declared in a header of its own (vp/Clock.h, vp/HandleDatabase.h, ...): a source
// includes those it uses, so that editing one rebuilds only its users.
class AcpiPmTimer;
class CallLog;
class Cmos;
class Cpu;
class EventSystem;
class FaultInjector;
class HandleDatabase;
class I2cHandle;
class IoBus;
class MemoryMap;
class MemoryPool;
class PciEcam;
class PostCodePort;
class Smm;
class TextConsole;
class UsbIoDevice;
struct UsbOptions;
class VirtualClock;

}  // namespace vp

namespace vp {

// Fixed resources of the platform.
constexpr uint16_t kPostCodePort = 0x80;
constexpr uint16_t kSwSmiCommandPort = 0xB2;
constexpr uint16_t kSwSmiDataPort = 0xB3;
constexpr uint16_t kAcpiPmTimerPort = 0x408;
constexpr UINT32 kDefaultSystemTableRevision = EFI_2_70_SYSTEM_TABLE_REVISION;

// One pause a driver asked for: a boot-service Stall or a TimerLib delay.
struct Pause {
  std::string Source;  // "Stall", "MicroSecondDelay" or "NanoSecondDelay"
  uint64_t Ns;         // length
  uint64_t StartNs;    // clock value when it began
};

class Platform {
 public:
  // Creates a fresh platform and makes it current.
  Platform();
  // Makes the previously current platform (if any) current again.
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The current platform; fails the test (and aborts) when there is none.
  static Platform &Current();
  static Platform *CurrentOrNull();

  // ---- Tables ----
  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();
  DXE_SERVICES *DxeServices();
  void *HobList();
  // Sets the system table's header revision (default EFI_2_70_SYSTEM_TABLE_REVISION).
  void SetSystemTableRevision(UINT32 Revision);
  // Adds, replaces or (Table == nullptr) removes a configuration table, as the boot service does.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, void *Table);
  // The configuration table with Guid, or nullptr.
  void *ConfigurationTable(const EFI_GUID &Guid) const;
  // Adds a GUID extension HOB with Data to the HOB list (before the module's HobLib constructor runs).
  void AddGuidHob(const EFI_GUID &Guid, const std::vector<uint8_t> &Data);

  // ---- Subsystems ----
  VirtualClock &Clock() { return *mClock; }
  CallLog &Calls() { return *mCalls; }
  FaultInjector &Faults() { return *mFaults; }
  HandleDatabase &Handles() { return *mHandles; }
  MemoryPool &Memory() { return *mMemory; }
  // The memory map (GetMemoryMap) and GCD memory-space view (gDS) over everything above; Declare adds
  // regions the test owns (e.g. an ACPI NVS area).
  vp::MemoryMap &MemoryMap() { return *mMemoryMap; }
  EventSystem &Events() { return *mEvents; }
  TextConsole &ConOut() { return *mConOut; }
  IoBus &Io() { return *mIo; }
  vp::Cmos &Cmos() { return *mCmos; }
  PostCodePort &Post() { return *mPost; }
  AcpiPmTimer &PmTimer() { return *mPmTimer; }
  PciEcam &Pci() { return *mPci; }
  vp::Cpu &Cpu() { return *mCpu; }
  vp::Smm &Smm() { return *mSmm; }

  // ---- Time (the virtual clock, vp/Clock.h, seen from outside) ----
  // Sources that read or move the time use these, so that they need not include the clock's header.
  // Current time in nanoseconds since the platform was created.
  uint64_t NowNs() const;
  // Moves time forward by Ns (time that passes in a device or on a bus).
  void AdvanceClock(uint64_t Ns);
  // Every pause a driver asked for, in order.
  const std::vector<vp::Pause> &Pauses() const;
  // The lengths of the boot-service Stall calls, in microseconds, in order.
  std::vector<uint64_t> StallsUs() const;
  // Sum of the TimerLib delays (MicroSecondDelay, NanoSecondDelay) in nanoseconds.
  uint64_t TotalDelayNs() const;
  // Sum of all recorded pauses in nanoseconds.
  uint64_t TotalPausedNs() const;
  void ClearPauses();
  // The clock as the device models take it.
  model::Clock &ModelClock();

  // ---- Devices ----
  // Adds a USB device handle (see UsbIo.h). The platform keeps the UsbIoDevice; the model must outlive it.
  UsbIoDevice &AddUsbDevice(model::UsbDevice &Device);
  UsbIoDevice &AddUsbDevice(model::UsbDevice &Device, const UsbOptions &Options);
  std::vector<UsbIoDevice *> UsbDevices();
  // Adds a PLATFORM_I2C_PROTOCOL handle on Bus (nullptr: nothing answers). Handles are located in the
  // order they were added.
  I2cHandle &AddI2cHandle(model::I2cBus *Bus, const std::string &Name = "i2c");
  std::vector<I2cHandle *> I2cHandles();

  // ---- Images ----
  // Creates an image handle with EFI_LOADED_IMAGE_PROTOCOL and runs Entry(ImageHandle, gST). When the
  // entry returns an error the image is removed as firmware removes it (its opens closed, its
  // LoadedImage uninstalled; other protocols it left stay, and so does the handle then).
  ImageResult StartImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options = {});
  // Starts the module linked into the test executable (its _ModuleEntryPoint: UefiDriverEntryPoint
  // with the library constructors, the entry point and, on error, the destructors).
  ImageResult StartModule(const ImageOptions &Options = {});
  // The UnloadImage boot service: EFI_UNSUPPORTED without an Unload function, else its status; on
  // success the image is removed.
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE ImageHandle);
  // The handle standing for the firmware core (the agent of HandleProtocol opens).
  EFI_HANDLE CoreImageHandle() const { return mCoreImage; }

  // ---- Driver model (boot-service semantics) ----
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles = nullptr,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath = nullptr, bool Recursive = false);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle = nullptr,
                                  EFI_HANDLE ChildHandle = nullptr);

  // ---- End of boot services ----
  // Signals the ExitBootServices event group; from then on every boot-service call fails the test.
  EFI_STATUS ExitBootServices();
  bool BootServicesExited() const { return mExited; }

  // ---- Runtime variables ----
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                   const std::vector<uint8_t> &Data);
  std::optional<std::vector<uint8_t>> GetVariable(const std::u16string &Name, const EFI_GUID &Guid) const;

  // ---- Leak accounting (PlatformTest checks it at TearDown) ----
  // What drivers hold now: pool and page blocks by type, SMRAM pool blocks, open events, protocol
  // notifications (boot and SMM), opens held by the module's images (and those an Unload left behind),
  // interfaces installed through the services (boot and SMM).
  Holdings DriverHoldings();
  // Holdings just before the first StartModule (nullptr before it), and after the last module entry that
  // succeeded (nullptr when none did).
  const Holdings *BeforeModule() const { return mBeforeModule.get(); }
  const Holdings *AfterEntry() const { return mAfterEntry.get(); }
  // Image handles of the module starts (boot or SMM) whose entry succeeded, in order.
  const std::vector<EFI_HANDLE> &ModuleImages() const { return mModuleImages; }
  ImageResult RunModule(const ImageOptions &Options, bool InSmm);

  // ---- Misc ----
  // Last SetWatchdogTimer timeout in seconds (0 = disabled; firmware arms 300 s before a boot option).
  UINTN WatchdogSeconds() const { return mWatchdogSeconds; }
  // Appends "Label NANOSECONDS" (the virtual clock) to the file named by the environment variable
  // VP_FIRMWARE_TIME_FILE, if set. PlatformTest does this at TearDown with the test's full name.
  void AppendFirmwareTime(const std::string &Label) const;

  // ---- Internals used by the EFIAPI thunks ----
  struct Variable {
    UINT32 Attributes;
    std::vector<uint8_t> Data;
  };
  std::map<std::pair<std::u16string, std::string>, Variable> &Variables() { return mVariables; }
  void SetWatchdogSeconds(UINTN Seconds) { mWatchdogSeconds = Seconds; }
  EFI_STATUS ConnectSingle(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  ImageResult RunImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options, bool InSmm);
  void RemoveImage(EFI_HANDLE ImageHandle);
  void Activate();
  // Moves time forward for a pause a driver asked for (Stall, a TimerLib delay) and records it.
  void RecordPause(const char *Source, uint64_t Ns);

 private:
  void BuildTables();
  void BuildHobList();
  void SyncConfigurationTables();

  Platform *mPrevious;
  std::unique_ptr<VirtualClock> mClock;
  std::unique_ptr<CallLog> mCalls;
  std::unique_ptr<FaultInjector> mFaults;
  std::unique_ptr<vp::Cpu> mCpu;
  std::unique_ptr<MemoryPool> mMemory;
  std::unique_ptr<vp::MemoryMap> mMemoryMap;
  std::unique_ptr<HandleDatabase> mHandles;
  std::unique_ptr<EventSystem> mEvents;
  std::unique_ptr<IoBus> mIo;
  std::unique_ptr<vp::Cmos> mCmos;
  std::unique_ptr<PostCodePort> mPost;
  std::unique_ptr<AcpiPmTimer> mPmTimer;
  std::unique_ptr<PciEcam> mPci;
  std::unique_ptr<TextConsole> mConOut;
  std::unique_ptr<vp::Smm> mSmm;
  std::vector<std::unique_ptr<UsbIoDevice>> mUsb;
  std::vector<std::unique_ptr<I2cHandle>> mI2c;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> mLoadedImages;
  std::vector<EFI_CONFIGURATION_TABLE> mConfigTables;
  std::vector<uint64_t> mHobs;  // the HOB list, 8-byte aligned
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> mGuidHobs;
  std::map<std::pair<std::u16string, std::string>, Variable> mVariables;
  EFI_HANDLE mCoreImage = nullptr;
  UINT32 mRevision = kDefaultSystemTableRevision;
  UINTN mWatchdogSeconds = 0;
  bool mExited = false;
  std::unique_ptr<Holdings> mBeforeModule;
  std::unique_ptr<Holdings> mAfterEntry;
  std::vector<EFI_HANDLE> mModuleImages;
  Holdings mLeftByUnload;  // opens an image still held when its Unload returned
};

}  // namespace vp
