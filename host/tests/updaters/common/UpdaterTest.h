// Shared support of the two updaters' host tests: the texts each updater must show (written out here,
// independently of the drivers' tables), the fixture that loads the updater, and readers for what
// the console shows and what the driver asked of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vp/Cmos.h"
#include "vp/Console.h"
#include "vp/Cpu.h"
#include "vp/I2c.h"
#include "vp/Io.h"
#include "vp/PlatformTest.h"

#include "UpdateScreen.h"

// The shared tests are compiled once and linked into both executables; ctest puts the updater's name
// (Touch or Ec) in front of their suite names so that it tells the two apart (TouchScreen.X, EcScreen.X).
#define UPDATER_SUITE(Name) Name

namespace updater_test {

// What one updater shows, as a person reads it, and how it loads.
struct ExpectedTexts {
  const char *Title;
  const char *StartText;
  const char *FailText;
  const char *SuccessText;
  bool FailDrawsWholeBox;
  // Loading.
  const EFI_GUID *ProtocolGuid;  // the updater's protocol
  size_t InterfaceSize;          // its size
  unsigned I2cHandleIndex;       // which platform I2C handle leads to the device
  bool PostsCodeWithoutI2c;      // POST code 0x22 and a 1 s pause when the I2C service is missing
  bool ConfiguresI2c;            // Configure(1) once at load
};

// Defined by each test executable for the updater it links.
extern const ExpectedTexts kExpected;

constexpr unsigned kBoxColumn = 35;
constexpr unsigned kBoxTop = 48;
constexpr unsigned kBoxWidth = 29;
constexpr unsigned kBoxHeight = 5;

constexpr uint8_t kAttrBlank = 0x7F;
constexpr uint8_t kAttrNormal = 0x79;
constexpr uint8_t kAttrFail = 0x7C;
constexpr uint8_t kAttrSuccess = 0x7A;
constexpr uint8_t kAttrWaitAlt = 0x7B;

extern const char *const kBlank;
extern const char *const kErasing;
// Progress bar of Step 0..10.
std::string ProgressText(unsigned Step);

// One row a screen operation drew: the three console calls SetCursorPosition, SetAttribute,
// OutputString.
struct Draw {
  unsigned Column;
  unsigned Row;
  uint8_t Attribute;
  std::string Text;
  bool operator==(const Draw &Other) const {
    return Column == Other.Column && Row == Other.Row && Attribute == Other.Attribute && Text == Other.Text;
  }
};
void PrintTo(const Draw &D, std::ostream *Os);

// Turns the console's call log into draws; fails the test when the calls (QueryMode aside, which
// changes nothing) are anything but complete SetCursorPosition/SetAttribute/OutputString triples: no
// clearing, no mode change, no cursor change; and when a text is not 29 characters long.
std::vector<Draw> DrawsOf(const vp::TextConsole &Console);

// The box as a person sees it: five rows of text and five rows of attributes (two hex digits a cell).
struct BoxPicture {
  std::vector<std::string> Text;
  std::vector<std::string> Attrs;
  bool operator==(const BoxPicture &Other) const { return Text == Other.Text && Attrs == Other.Attrs; }
};
void PrintTo(const BoxPicture &P, std::ostream *Os);

// The 5 x 29 rectangle of the console at Column/Top.
BoxPicture PictureAt(const vp::TextConsole &Console, unsigned Column = kBoxColumn, unsigned Top = kBoxTop);
// A picture from five (attribute, text) rows.
BoxPicture Picture(const std::vector<std::pair<uint8_t, std::string>> &Rows);
// The untouched console: spaces, light grey on black.
std::vector<std::pair<uint8_t, std::string>> BlankRows(unsigned Count);

// A device in front of ports 0x70-0x73 that notes, for every access, whether interrupts were on.
class CmosSpy : public model::PortDevice {
 public:
  struct Access {
    uint16_t Port;
    bool Write;
    uint32_t Value;
    bool InterruptsEnabled;
  };
  explicit CmosSpy(vp::Platform &P) : mPlatform(P) { P.Io().AttachPort(0x70, 4, this, "cmos-spy"); }
  uint32_t PortRead(uint16_t Port, unsigned Width) override {
    uint32_t Value = mPlatform.Cmos().PortRead(Port, Width);
    Accesses.push_back({Port, false, Value, mPlatform.Cpu().InterruptsEnabled()});
    return Value;
  }
  void PortWrite(uint16_t Port, unsigned Width, uint32_t Value) override {
    Accesses.push_back({Port, true, Value, mPlatform.Cpu().InterruptsEnabled()});
    mPlatform.Cmos().PortWrite(Port, Width, Value);
  }
  std::vector<Access> Accesses;

 private:
  vp::Platform &mPlatform;
};

// Fixture: a fresh platform whose console is large enough for the box (80 x 53 unless a test
// changes it).
class UpdaterTest : public vp::PlatformTest {
 protected:
  // Adds Count I2C handles to Platform, each on its own empty bus.
  void AddI2cHandles(vp::Platform &Platform, unsigned Count);
  // Loads the updater with the handles it needs, expects success, and forgets the calls, pauses and
  // port accesses of the load so that the test sees only its own.
  void LoadUpdater();
  // Forgets the console calls, pauses, POST codes, port accesses and service calls so far.
  void ForgetTraces();
  // Stall lengths in microseconds since the last ClearPauses.
  std::vector<uint64_t> Stalls();

  std::vector<std::unique_ptr<model::I2cBus>> mBuses;
};

}  // namespace updater_test
