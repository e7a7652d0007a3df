// The Simple Network interface brought up from a fresh child: Start, Initialize and GetStatus until the
// link is up, with the adapter's register traffic and the mode they leave.
#include "TarnFixture.h"
#include "vp/Events.h"

namespace tarn {
namespace {

TEST_F(TarnSnpTest, StartInitializeAndGetStatusBringTheLinkUp) {
  ExpectNoLeaksAtTearDown({EfiRuntimeServicesData, EfiBootServicesData});
  BringUp();
  EXPECT_EQ(Mode()->State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(Mode()->ReceiveFilterSetting, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST);
  EXPECT_EQ(mAdapter.Chip().ResetCommands(), 1u);
  EXPECT_EQ(mAdapter.Chip().Mac16(0x0B), 0x0280) << "receive control for unicast only";
  EXPECT_EQ(mAdapter.Chip().Mac16(0x22), 0x0137) << "medium mode for 1000 Mbit/s full duplex";
  EXPECT_TRUE(mDevice->Link1000Mbps);
  EXPECT_TRUE(mDevice->FullDuplex);
  EXPECT_TRUE(mAdapter.Violations().empty()) << testing::PrintToString(mAdapter.Violations());
  EXPECT_EQ(Vp().Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

}  // namespace
}  // namespace tarn
