// The virtual platform with every subsystem: the Platform object (vp/PlatformCore.h) and the headers of
// its clock, call log, fault injector, handle database, memory, events, console, buses and devices. A
// source that uses only some of them includes those instead, so that editing one header rebuilds only
// the sources that use it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vp/AcpiPmTimer.h"
#include "vp/CallLog.h"
#include "vp/Clock.h"
#include "vp/Cmos.h"
#include "vp/Console.h"
#include "vp/Cpu.h"
#include "vp/Edk2.h"
#include "vp/Events.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/I2c.h"
#include "vp/Images.h"
#include "vp/Io.h"
#include "vp/Leaks.h"
#include "vp/Memory.h"
#include "vp/MemoryMap.h"
#include "vp/Pci.h"
#include "vp/PlatformCore.h"
#include "vp/PostCodes.h"
#include "vp/Smm.h"
#include "vp/UsbIo.h"
