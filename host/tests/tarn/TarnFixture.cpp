// Tarn test fixture.
#include "TarnFixture.h"
#include "vp/HandleDatabase.h"
#include "vp/Memory.h"
#include "vp/UsbIo.h"

#include <sstream>

namespace tarn {

// Child handles and their USB_NIC_DEVICE records are found by this GUID: Children lists the
// handles that carry it and Record casts the interface installed under it.
const EFI_GUID kDriverGuid = {0x27E5D3B6, 0x7839, 0x47C2, {0x86, 0x18, 0x5D, 0x21, 0x90, 0x72, 0x9B, 0xC7}};

// Loads the driver with runtime-services code and data types. A failed load is only a non-fatal
// expectation failure, and whatever handle StartModule returned is passed on.
EFI_HANDLE LoadDriver(vp::Platform &P) {
  vp::ImageOptions options;
  options.Name = "Tarn";
  options.CodeType = EfiRuntimeServicesCode;
  options.DataType = EfiRuntimeServicesData;
  vp::ImageResult result = P.StartModule(options);
  EXPECT_EQ(result.Status, EFI_SUCCESS) << vp::StatusName(result.Status);
  return result.Handle;
}

// A null handle, or one no longer in the database (for example after UnloadImage), yields nullptr
// instead of a query on a stale handle.
EFI_DRIVER_BINDING_PROTOCOL *Binding(vp::Platform &P, EFI_HANDLE Image) {
  if (Image == nullptr || !P.Handles().IsHandle(Image)) {
    return nullptr;
  }
  return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(P.Handles().Interface(Image, gEfiDriverBindingProtocolGuid));
}

std::vector<EFI_HANDLE> Children(vp::Platform &P) { return P.Handles().HandlesWith(kDriverGuid); }

USB_NIC_DEVICE *Record(vp::Platform &P, EFI_HANDLE Child) {
  return static_cast<USB_NIC_DEVICE *>(P.Handles().Interface(Child, kDriverGuid));
}

namespace {
// Visits every open of every protocol on every handle. It keeps each open whose agent is Agent and
// whose attributes share at least one bit with Mask, formatted as a readable line for failure
// messages. An empty vector means no matching open.
std::vector<std::string> Opens(vp::Platform &P, EFI_HANDLE Agent, UINT32 Mask) {
  std::vector<std::string> out;
  for (EFI_HANDLE handle : P.Handles().AllHandles()) {
    for (const EFI_GUID &guid : P.Handles().Protocols(handle)) {
      for (const vp::OpenInfo &open : P.Handles().Opens(handle, guid)) {
        if (open.Agent == Agent && (open.Attributes & Mask) != 0) {
          std::ostringstream line;
          line << vp::GuidName(guid) << " on " << P.Handles().Name(handle) << " (controller "
               << P.Handles().Name(open.Controller) << ", attributes 0x" << std::hex << open.Attributes << ")";
          out.push_back(line.str());
        }
      }
    }
  }
  return out;
}

}  // namespace

// The all-ones mask matches any open with a nonzero attribute.
std::vector<std::string> OpensBy(vp::Platform &P, EFI_HANDLE Agent) { return Opens(P, Agent, 0xFFFFFFFF); }

// Only the attributes that hold a protocol count, so opens with any other attribute bits are left
// out.
std::vector<std::string> HoldingOpensBy(vp::Platform &P, EFI_HANDLE Agent) {
  return Opens(P, Agent,
               EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
}

// Attributes must match exactly, not as a mask: an open with BY_DRIVER | EXCLUSIVE is not counted
// when asking for BY_DRIVER. A null Controller matches any controller.
size_t CountOpens(vp::Platform &P, EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, UINT32 Attributes,
                  EFI_HANDLE Controller) {
  size_t n = 0;
  for (const vp::OpenInfo &open : P.Handles().Opens(Handle, Protocol)) {
    if (open.Agent == Agent && open.Attributes == Attributes &&
        (Controller == nullptr || open.Controller == Controller)) {
      n++;
    }
  }
  return n;
}

// These are counts of live blocks, not bytes, so comparing two levels shows a leaked or extra
// allocation, not a change in size.
PoolLevel Pool(vp::Platform &P) {
  return {P.Memory().LiveCount(EfiRuntimeServicesData), P.Memory().LiveCount(EfiBootServicesData)};
}

std::string Describe(const PoolLevel &Level) {
  return std::to_string(Level.RuntimeData) + " runtime-data and " + std::to_string(Level.BootData) +
         " boot-data blocks";
}

// Attaches the chip to the platform's model clock before plugging it in, so that AdvanceClock
// drives it. The port also names the device: port 2 gives "adapter2".
vp::UsbIoDevice &TarnTest::Plug(model::TestAdapter &Adapter, uint8_t Port) {
  Adapter.Chip().AttachClock(&Vp().ModelClock());
  vp::UsbOptions options;
  options.Name = "adapter" + std::to_string(Port);
  options.Port = Port;
  return Vp().AddUsbDevice(Adapter, options);
}

EFI_HANDLE TarnTest::OtherDriver() {
  static const EFI_GUID kOtherGuid = {0x5d3e0c4e, 0x1b7a, 0x4f11, {0x9a, 0x61, 0x2c, 0x0b, 0x5e, 0x77, 0x31, 0x90}};
  // Only the address of token is used, as the interface pointer of a protocol that is not the
  // driver's.
  static int token;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(Vp().Handles().InstallProtocolInterface(&handle, &kOtherGuid, EFI_NATIVE_INTERFACE, &token), EFI_SUCCESS);
  Vp().Handles().SetName(handle, "other-driver");
  return handle;
}

// Expects exactly one child and returns nullptr when there is none, so callers can ASSERT on it.
EFI_HANDLE TarnTest::Bind() {
  Load();
  mUsb = &Plug(mAdapter);
  EXPECT_EQ(Vp().ConnectController(mUsb->Handle()), EFI_SUCCESS);
  std::vector<EFI_HANDLE> children = Children();
  EXPECT_EQ(children.size(), 1u);
  return children.empty() ? nullptr : children[0];
}

void TarnSnpTest::SetUp() {
  TarnTest::SetUp();
  mChild = Bind();
  ASSERT_NE(mChild, nullptr);
  mDevice = Record(mChild);
  mSnp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Vp().Handles().Interface(mChild, gEfiSimpleNetworkProtocolGuid));
  ASSERT_NE(mSnp, nullptr);
}

// Disconnects only while the USB handle still exists, and does so before the base teardown runs.
void TarnSnpTest::TearDown() {
  if (mUsb != nullptr && Vp().Handles().IsHandle(mUsb->Handle())) {
    EXPECT_EQ(vp::StatusName(Vp().DisconnectController(mUsb->Handle())), vp::StatusName(EFI_SUCCESS));
  }
  TarnTest::TearDown();
}

// A local stands in when the caller passes no InterruptStatus pointer, so GetStatus always gets a
// valid one.
EFI_STATUS TarnSnpTest::GetStatus(UINT32 *InterruptStatus, VOID **TxBuf) {
  UINT32 interrupts = 0;
  return mSnp->GetStatus(mSnp, InterruptStatus != nullptr ? InterruptStatus : &interrupts, TxBuf);
}

void TarnSnpTest::StartAndInitialize() {
  ASSERT_EQ(vp::StatusName(Start()), vp::StatusName(EFI_SUCCESS));
  ASSERT_EQ(vp::StatusName(Initialize()), vp::StatusName(EFI_SUCCESS));
}

void TarnSnpTest::BringUp() {
  StartAndInitialize();
  // Makes at most 100 polls, reading the record's LinkUp and AutoNegComplete after each GetStatus.
  // It advances the model clock by 100 * 1000 * 1000 only while the link is not yet up.
  for (int i = 0; i < 100 && !(mDevice->LinkUp && mDevice->AutoNegComplete); i++) {
    ASSERT_EQ(vp::StatusName(GetStatus()), vp::StatusName(EFI_SUCCESS));
    if (!(mDevice->LinkUp && mDevice->AutoNegComplete)) {
      Vp().AdvanceClock(100ull * 1000 * 1000);
    }
  }
  ASSERT_TRUE(mDevice->LinkUp && mDevice->AutoNegComplete) << "the link did not come up";
}

}  // namespace tarn
