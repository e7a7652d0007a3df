// Port and MMIO routing and logs, CMOS banks and NMI bit, POST widths, PCI ECAM, interrupt state,
// and MdePkg's IoLib helpers over the platform's accessors.
#include <gtest/gtest.h>

#include <map>

#include "vp/Cmos.h"
#include "vp/Cpu.h"
#include "vp/Io.h"
#include "vp/Pci.h"
#include "vp/PlatformTest.h"
#include "vp/PostCodes.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
}

namespace {

// A test device that serves both MMIO and port accesses from one map, ignoring the access width;
// every access reads or writes mRegs directly.
class Registers : public model::MmioDevice, public model::PortDevice {
 public:
  // std::map::operator[] inserts a zero entry for an offset never written, so such a read returns
  // 0 instead of failing.
  uint64_t MmioRead(uint64_t Offset, unsigned) override { return mRegs[Offset]; }
  void MmioWrite(uint64_t Offset, unsigned, uint64_t Value) override { mRegs[Offset] = Value; }
  uint32_t PortRead(uint16_t Port, unsigned) override { return static_cast<uint32_t>(mRegs[Port]); }
  void PortWrite(uint16_t Port, unsigned, uint32_t Value) override { mRegs[Port] = Value; }
  // Keyed by the offset within the MMIO window (a write to 0xFE910004 in the window at 0xFE910000
  // lands at key 4) and by the Port value passed in; both spaces share this one map.
  std::map<uint64_t, uint64_t> mRegs;
};

class IoTest : public vp::PlatformTest {};

TEST_F(IoTest, AccessesReachAttachedDevicesAndEverythingIsLogged) {
  Registers device;
  Vp().Io().AttachMmio(0xFE910000, 0x1000, &device, "i2c1");
  Vp().Io().AttachPort(0x3F8, 8, &device, "uart");
  MmioWrite32(0xFE910004, 0x66);
  EXPECT_EQ(device.mRegs[4], 0x66u);
  // The 16-bit read at the same address returns 0x66 because the value written fits in its low 16
  // bits.
  EXPECT_EQ(MmioRead16(0xFE910004), 0x66);
  EXPECT_EQ(MmioRead32(0xFE920000), 0xFFFFFFFFu);  // nothing there
  IoWrite8(0x3F9, 0x5A);
  EXPECT_EQ(IoRead8(0x3F9), 0x5A);
  // A port read where no device is attached returns all ones at the access width: 0xFFFF for 16
  // bits.
  EXPECT_EQ(IoRead16(0x1234), 0xFFFF);

  // Only the write and the 16-bit read in the i2c1 window are logged for this range; the unclaimed
  // read at 0xFE920000, the first address past base plus 0x10000, is not among them.
  const auto mmio = Vp().Io().MmioLog(0xFE910000, 0x10000);
  ASSERT_EQ(mmio.size(), 2u);
  EXPECT_TRUE(mmio[0].Write);
  EXPECT_EQ(mmio[0].Width, 4u);
  EXPECT_EQ(mmio[1].Width, 2u);
  EXPECT_EQ(mmio[1].Device, "i2c1");
  // Unclaimed holds the two accesses no device took, in the order made: the MMIO read at
  // 0xFE920000, then the port read at 0x1234.
  const auto unclaimed = Vp().Io().Unclaimed();
  ASSERT_EQ(unclaimed.size(), 2u);
  EXPECT_EQ(unclaimed[0].Address, 0xFE920000u);
  EXPECT_EQ(unclaimed[1].Kind, vp::IoAccess::Space::Port);
  EXPECT_TRUE(Vp().Io().MmioLog(0xFE900000, 0x10000).empty());  // "no access" to controller 0
  // The uart log holds the IoWrite8 and the IoRead8 at 0x3F9; logs are looked up by the name given
  // to AttachPort.
  EXPECT_EQ(Vp().Io().LogOf("uart").size(), 2u);
}

TEST_F(IoTest, IoLibHelpersAreBuiltOnTheAccessors) {
  Registers device;
  Vp().Io().AttachMmio(0xFED00000, 0x100, &device, "dev");
  device.mRegs[0x10] = 0x0F0F0F0F;
  // MmioOr32 reads, ORs and writes back, and returns the value written: 0x0F0F0F0F | 0x30 =
  // 0x0F0F0F3F.
  EXPECT_EQ(MmioOr32(0xFED00010, 0x30), 0x0F0F0F3Fu);
  // Bits 4 to 7 of 0x0F0F0F3F are the upper nibble of 0x3F, that is 0x3.
  EXPECT_EQ(MmioBitFieldRead32(0xFED00010, 4, 7), 0x3u);
  MmioAndThenOr32(0xFED00010, 0xFFFF0000, 0x1234);
  // (0x0F0F0F3F & 0xFFFF0000) | 0x1234 = 0x0F0F1234.
  EXPECT_EQ(device.mRegs[0x10], 0x0F0F1234u);
  const auto log = Vp().Io().LogOf("dev");
  // Or = read + write, BitFieldRead = read, AndThenOr = read + write.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_FALSE(log[0].Write);
  EXPECT_TRUE(log[1].Write);
}

TEST_F(IoTest, CmosBanksNmiBitAndReadHooks) {
  vp::Cmos &cmos = Vp().Cmos();
  cmos.Set(0, 0x48, 0x22);
  cmos.Set(1, 12, 0xA5);
  // Firmware keeps the NMI-disable bit it read from 0x70.
  IoWrite8(0x70, 0x80);
  const UINT8 nmi = IoRead8(0x70) & 0x80;
  IoWrite8(0x70, nmi | 0x48);
  // Bank 0 at 0x48 is read although the index register holds 0xC8, so bit 7 takes no part in
  // selecting the byte.
  EXPECT_EQ(IoRead8(0x71), 0x22);
  EXPECT_TRUE(cmos.NmiDisabled());
  EXPECT_EQ(cmos.IndexRegister(), 0xC8);
  // Ports 0x72 and 0x73 are index and data for bank 1, apart from the 0x70 index.
  IoWrite8(0x72, 12);
  EXPECT_EQ(IoRead8(0x73), 0xA5);
  IoWrite8(0x73, 0x5A);
  EXPECT_EQ(cmos.Get(1, 12), 0x5A);
  EXPECT_EQ(cmos.Reads(0, 0x48), 1u);
  EXPECT_EQ(cmos.Reads(1, 12), 1u);

  // Index 0x49 was never set and reads 0; after two reads it becomes 0x77, so the third read sees
  // the new byte.
  cmos.ChangeAfterReads(0, 0x49, 2, 0x77);
  IoWrite8(0x70, 0x49);
  EXPECT_EQ(IoRead8(0x71), 0x00);
  EXPECT_EQ(IoRead8(0x71), 0x00);  // the second read still sees the old byte
  EXPECT_EQ(IoRead8(0x71), 0x77);

  cmos.SetSecondBankPresent(false);
  IoWrite8(0x72, 12);
  // With no second bank the bank-1 data port reads 0xFF.
  EXPECT_EQ(IoRead8(0x73), 0xFF);
}

TEST_F(IoTest, PostCodesKeepTheirWidths) {
  // Each POST write is kept with its width in bytes: the 16-bit write gives 2, the 8-bit 1, the
  // 32-bit 4.
  IoWrite16(0x80, 0);
  IoWrite8(0x80, 0x22);
  IoWrite32(0x80, 0x10000);
  EXPECT_EQ(Vp().Post().Codes(),
            (std::vector<vp::PostCode>{{0, 2, 0}, {0x22, 1, 0}, {0x10000, 4, 0}}));
  EXPECT_EQ(Vp().Post().Values(), (std::vector<uint32_t>{0, 0x22, 0x10000}));
}

TEST_F(IoTest, PciConfigSpaceThroughEcam) {
  model::PciConfigFunction i2c(0x8086, 0x9C62);
  i2c.SetMemoryBar(0, 0x1000);
  Vp().Pci().Attach(0, 24, 1, &i2c);
  // Address = 0xE0000000 + (bus << 20 | device << 15 | function << 12 | register); device 24 adds
  // 0xC0000 and function 1 adds 0x1000, giving 0xE00C1000.
  const UINTN base = vp::PciEcam::Address(0, 24, 1, 0);
  EXPECT_EQ(base, 0xE00C1000u);
  EXPECT_EQ(MmioRead32(base), 0x9C628086u);
  EXPECT_EQ(MmioRead32(vp::PciEcam::Address(0, 24, 2, 0)), 0xFFFFFFFFu);  // absent function
  MmioWrite32(base + 0x10, 0xFFFFFFFF);
  // A BAR of 0x1000 bytes answers the all-ones write with ~(0x1000 - 1) = 0xFFFFF000.
  EXPECT_EQ(MmioRead32(base + 0x10), 0xFFFFF000u);  // BAR sizing
  MmioWrite32(base + 0x10, 0xFE910000);
  MmioOr32(base + 0x04, 0x6);
  EXPECT_EQ(i2c.Peek(0x10, 4), 0xFE910000u);
  EXPECT_EQ(i2c.Peek(0x04, 2), 0x6u);
  i2c.SetHidden(true);
  EXPECT_EQ(MmioRead32(base), 0xFFFFFFFFu);
  // Eight ECAM accesses: four reads (IDs, absent function, BAR after sizing, hidden function), two
  // BAR writes, and MmioOr32's read and write.
  EXPECT_EQ(Vp().Io().LogOf("pci-ecam").size(), 8u);
}

TEST_F(IoTest, InterruptStateIsOneFlagForBaseLib) {
  EXPECT_TRUE(GetInterruptState());
  // Bit 0x200 of EFLAGS is IF, the interrupt-enable flag; it tracks the same state
  // GetInterruptState reports.
  EXPECT_EQ(AsmReadEflags() & 0x200, 0x200u);
  const BOOLEAN saved = SaveAndDisableInterrupts();
  EXPECT_TRUE(saved);
  EXPECT_FALSE(GetInterruptState());
  EXPECT_FALSE(Vp().Cpu().InterruptsEnabled());
  EXPECT_EQ(AsmReadEflags() & 0x200, 0u);
  SetInterruptState(saved);
  EXPECT_TRUE(Vp().Cpu().InterruptsEnabled());
  // Only the disable and enable calls are recorded; the state and EFLAGS reads add no entries.
  const auto &history = Vp().Cpu().InterruptHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_STREQ(history[0].Service, "DisableInterrupts");
  EXPECT_STREQ(history[1].Service, "EnableInterrupts");
}

}  // namespace
