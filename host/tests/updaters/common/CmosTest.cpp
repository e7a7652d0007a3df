// The CMOS byte access shared by the updaters: both banks, reads and writes. Each access selects the
// byte and then touches the data port with interrupts off, keeps the NMI-disable bit of port 0x70,
// writes the upper bank's index as it is, and leaves the interrupt flag as it found it.
#include "UpdaterTest.h"
#include "vp/Cmos.h"
#include "vp/Cpu.h"
#include "vp/Io.h"

namespace updater_test {
namespace {

using UPDATER_SUITE(Cmos) = UpdaterTest;

// Runs 4 bank/direction cases × NMI bit × interrupt flag, which gives 16 fresh platforms.
TEST_F(UPDATER_SUITE(Cmos), ByteAccessInBothBanks) {
  struct Case {
    CMOS_BANK Bank;
    bool Write;
  };
  const Case Cases[] = {
      {CMOS_BANK_LOWER, false}, {CMOS_BANK_LOWER, true}, {CMOS_BANK_UPPER, false}, {CMOS_BANK_UPPER, true}};
  for (const Case &C : Cases) {
    for (bool NmiDisabled : {false, true}) {
      for (bool Interrupts : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "bank " << C.Bank << (C.Write ? " write" : " read")
                                          << (NmiDisabled ? ", NMI disabled" : ", NMI enabled")
                                          << (Interrupts ? ", interrupts on" : ", interrupts off"));
        vp::Platform P;
        const unsigned Bank = C.Bank == CMOS_BANK_LOWER ? 0 : 1;
        // Presets the lower index register, so the expected read of port 0x70 shows whether its
        // NMI bit is kept.
        P.Io().PortWrite(0x70, 1, NmiDisabled ? 0x80 : 0x0D, false);
        // Port 0x72 holds 0x80 beforehand, but the expected write is just 0x0C, because the upper
        // bank carries no bit over from the old value.
        P.Io().PortWrite(0x72, 1, 0x80, false);
        // Both banks get different values at the same index, so an access to the wrong bank shows.
        P.Cmos().Set(Bank, 0x0C, 0x55);
        P.Cmos().Set(1 - Bank, 0x0C, 0x66);
        P.Cpu().SetInterrupts(Interrupts, "test");
        // Only history entries added by the access itself are checked later.
        const size_t HistoryBefore = P.Cpu().InterruptHistory().size();
        // The spy is attached after the setup writes, so it records only the access under test.
        CmosSpy Spy(P);

        if (C.Write) {
          WriteCmosByte(C.Bank, 0x0C, 0x00);
        } else {
          EXPECT_EQ(ReadCmosByte(C.Bank, 0x0C), 0x55);
        }

        const uint16_t IndexPort = C.Bank == CMOS_BANK_LOWER ? 0x70 : 0x72;
        // For the lower bank with NMI disabled, the expected sequence is read 0x70 → 0x80, write
        // 0x70 ← 0x8C, then a read of 0x71 → 0x55.
        const uint8_t Nmi = (C.Bank == CMOS_BANK_LOWER && NmiDisabled) ? 0x80 : 0x00;
        std::vector<CmosSpy::Access> Expected;
        if (C.Bank == CMOS_BANK_LOWER) {
          Expected.push_back({0x70, false, NmiDisabled ? 0x80u : 0x0Du, false});
        }
        Expected.push_back({IndexPort, true, static_cast<uint32_t>(Nmi | 0x0C), false});
        Expected.push_back({static_cast<uint16_t>(IndexPort + 1), C.Write, C.Write ? 0x00u : 0x55u, false});
        // ASSERT stops the test on a count mismatch, so the indexing below stays in range.
        ASSERT_EQ(Spy.Accesses.size(), Expected.size());
        for (size_t i = 0; i < Expected.size(); i++) {
          SCOPED_TRACE(i);
          EXPECT_EQ(Spy.Accesses[i].Port, Expected[i].Port);
          EXPECT_EQ(Spy.Accesses[i].Write, Expected[i].Write);
          EXPECT_EQ(Spy.Accesses[i].Value, Expected[i].Value);
          // Every access must happen with interrupts off, even in the cases that start with them
          // on.
          EXPECT_FALSE(Spy.Accesses[i].InterruptsEnabled) << "interrupts on during the CMOS access";
        }
        EXPECT_EQ(P.Cmos().Get(Bank, 0x0C), C.Write ? 0x00 : 0x55);
        EXPECT_EQ(P.Cmos().Get(1 - Bank, 0x0C), 0x66) << "the other bank is untouched";
        EXPECT_EQ(P.Cmos().NmiDisabled(), NmiDisabled);
        // The interrupt flag must be back in its starting state.
        EXPECT_EQ(P.Cpu().InterruptsEnabled(), Interrupts);
        if (!Interrupts) {
          // When interrupts start off, they must not be turned on at any point, not even briefly.
          for (size_t i = HistoryBefore; i < P.Cpu().InterruptHistory().size(); i++) {
            EXPECT_FALSE(P.Cpu().InterruptHistory()[i].Enabled) << "interrupts turned on";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace updater_test
