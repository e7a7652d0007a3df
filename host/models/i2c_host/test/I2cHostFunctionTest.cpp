// The controller's PCI function: the decode of the register window follows BAR0 and the memory-space
// bit, also when the function is hidden from configuration access; the decoder routes by it.
#include <gtest/gtest.h>

#include "i2c_host/I2cHostFunction.h"

namespace {

class StoppedClock : public model::Clock {
 public:
  uint64_t NowNs() const override { return 0; }
};

TEST(I2cHostFunction, DecodeFollowsBar0AndMemorySpace) {
  StoppedClock clock;
  model::I2cBus bus;
  model::I2cHostController controller(clock, bus);
  model::I2cHostFunction function;
  model::I2cHostDecoder decoder(function, controller, 0xFE800000);

  function.ConfigWrite(0x10, 4, 0xFE910FFF);  // address bits only
  function.ConfigWrite(0x14, 4, 0xFE918000);
  EXPECT_EQ(function.Bar(0), 0xFE910000u);
  EXPECT_FALSE(function.Decoding());
  EXPECT_EQ(decoder.MmioRead(0x110000 + 0x9C, 4), 0xFFFFFFFFu);
  function.ConfigWrite(0x04, 4, 0x6);
  EXPECT_TRUE(function.Decoding());
  decoder.MmioWrite(0x110000 + 0x6C, 4, 1);
  EXPECT_EQ(decoder.MmioRead(0x110000 + 0x6C, 4), 1u);
  function.ConfigWrite(0x10, 4, 0xFE940000);  // moved by software while decoding
  EXPECT_EQ(decoder.MmioRead(0x110000 + 0x6C, 4), 0xFFFFFFFFu);
  EXPECT_EQ(decoder.MmioRead(0x140000 + 0x6C, 4), 1u);
  EXPECT_EQ(decoder.Stray().size(), 2u);
  EXPECT_EQ(function.ConfigWrites().size(), 4u);

  // Hidden after set-up: configuration reads all ones, writes dropped, the decode stays.
  function.SetHidden(true);
  EXPECT_EQ(function.ConfigRead(0x00, 4), 0xFFFFFFFFu);
  function.ConfigWrite(0x04, 4, 0);
  EXPECT_TRUE(function.Decoding());
  function.Setup(0xFE950000, 0xFE958000, true);  // the platform moves it
  EXPECT_EQ(function.DecodeBase(), 0xFE950000u);
  function.Setup(0xFE950000, 0xFE958000, false);
  EXPECT_FALSE(function.Decoding());
}

}  // namespace
