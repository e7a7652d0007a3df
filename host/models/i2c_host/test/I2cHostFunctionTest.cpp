// The controller's PCI function: the decode of the register window follows BAR0 and the memory-space
// bit, also when the function is hidden from configuration access.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "i2c_host/I2cHostFunction.h"

namespace {

TEST(I2cHostFunction, DecodeFollowsBar0AndMemorySpace) {
  model::I2cHostFunction function;
  std::vector<std::pair<bool, uint32_t>> changes;
  function.OnDecodeChange([&](bool Decoding, uint32_t Base) { changes.push_back({Decoding, Base}); });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].first);

  function.ConfigWrite(0x10, 4, 0xFE910FFF);  // address bits only
  function.ConfigWrite(0x14, 4, 0xFE918000);
  EXPECT_EQ(function.Bar(0), 0xFE910000u);
  EXPECT_FALSE(function.Decoding());
  function.ConfigWrite(0x04, 4, 0x6);
  EXPECT_TRUE(function.Decoding());
  EXPECT_EQ(function.DecodeBase(), 0xFE910000u);
  function.ConfigWrite(0x10, 4, 0xFE940000);  // moved by software while decoding
  EXPECT_EQ(function.DecodeBase(), 0xFE940000u);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2], std::make_pair(true, 0xFE940000u));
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
