// Register access over vendor control transfers, called on a record whose USB I/O is the platform's
// handle for the adapter model: what goes on the wire, what the chip makes of it, and how failures are
// reported.
#include <functional>

#include "TarnFixture.h"
#include "vp/Faults.h"
#include "vp/HandleDatabase.h"
#include "vp/UsbIo.h"

namespace tarn {
namespace {

using model::UsbFaultKind;

class TarnRegisters : public TarnTest {
 protected:
  void SetUp() override {
    TarnTest::SetUp();
    mUsb = &Plug(mAdapter);
    // Zeroing first leaves every field the register helpers do not set at a known value.
    ZeroMem(&mDevice, sizeof mDevice);
    mDevice.Signature = USB_NIC_DEVICE_SIGNATURE;
    mDevice.UsbIo = mUsb->Protocol();
    // PhyId reaches the wire as wValue of PHY requests: with 3 here, a read of register 17 sends
    // setup bytes C0 02 03 00 11 00 02 00.
    mDevice.PhyId = 3;
  }
  USB_NIC_DEVICE mDevice;
};

// One row of the table: a call into a register helper, the single control transfer it must
// produce, and what the chip model must hold afterwards.
struct Encoding {
  const char *What;
  std::function<EFI_STATUS(USB_NIC_DEVICE *, std::vector<uint8_t> &)> Call;  // may fill a read result
  // Standard USB setup packet: request type, request, then wValue, wIndex and wLength, each
  // little-endian; 0xC0 is a vendor request to the host, 0x40 a vendor request to the device.
  std::array<uint8_t, 8> Setup;
  EFI_USB_DATA_DIRECTION Direction;
  std::vector<uint8_t> Data;  // OUT: bytes sent; IN: bytes the caller gets
  // Null for reads, where the returned bytes are the only check.
  std::function<bool(const model::AdapterChip &)> ChipSaw;
};

TEST_F(TarnRegisters, EveryRequestEncodingOnTheWire) {
  const auto &station = model::AdapterChip::kDefaultStationAddress;
  // The link is set up first so PHY register reads return the values the rows expect.
  mAdapter.Chip().Phy().SetLink(true, model::AdapterPhy::Speed::Mbps1000, true);
  const uint8_t medium[] = {0x37, 0x01};
  // Medium mode 0x0137 stored low byte first, so reading register 0x22 must give the caller {0x37,
  // 0x01}.
  mAdapter.Chip().WriteMac(0x22, medium, 2);

  const Encoding encodings[] = {
      {"ReadStationAddress",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &Out) {
         // Sized to six bytes before the call so ReadStationAddress has room to write the address.
         Out.assign(6, 0);
         return ReadStationAddress(D, Out.data());
       },
       {0xC0, 0x01, 0x10, 0x00, 0x06, 0x00, 0x06, 0x00}, EfiUsbDataIn,
       std::vector<uint8_t>(station.begin(), station.end()), nullptr},
      {"WriteStationAddress",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &) {
         UINT8 address[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
         return WriteStationAddress(D, address);
       },
       {0x40, 0x01, 0x10, 0x00, 0x06, 0x00, 0x06, 0x00}, EfiUsbDataOut, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
       [](const model::AdapterChip &C) { return C.NodeId() == std::array<uint8_t, 6>{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}; }},
      {"ReadMacRegister MediumMode",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &Out) {
         UINT16 value = 0;
         EFI_STATUS s = ReadMacRegister(0x22, 2, D, &value);
         // Splits the value low byte first so it compares directly with the bytes on the wire.
         Out = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
         return s;
       },
       {0xC0, 0x01, 0x22, 0x00, 0x02, 0x00, 0x02, 0x00}, EfiUsbDataIn, {0x37, 0x01}, nullptr},
      {"WriteMacRegister RxControl 0x0288",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &) {
         UINT16 value = 0x0288;
         return WriteMacRegister(0x0B, 2, D, &value);
       },
       {0x40, 0x01, 0x0B, 0x00, 0x02, 0x00, 0x02, 0x00}, EfiUsbDataOut, {0x88, 0x02},
       [](const model::AdapterChip &C) { return C.Mac16(0x0B) == 0x0288; }},
      {"WriteMacRegister MulticastArray",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &) {
         UINT8 hash[8] = {0, 0, 0, 0x80, 0, 0, 0, 0xC0};
         return WriteMacRegister(0x16, 8, D, hash);
       },
       {0x40, 0x01, 0x16, 0x00, 0x08, 0x00, 0x08, 0x00}, EfiUsbDataOut, {0, 0, 0, 0x80, 0, 0, 0, 0xC0},
       [](const model::AdapterChip &C) { return C.Mac8(0x19) == 0x80 && C.Mac8(0x1D) == 0xC0; }},
      {"WriteMacRegister one byte",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &) {
         UINT8 value = 0x03;
         return WriteMacRegister(0x33, 1, D, &value);
       },
       {0x40, 0x01, 0x33, 0x00, 0x01, 0x00, 0x01, 0x00}, EfiUsbDataOut, {0x03},
       [](const model::AdapterChip &C) { return C.Mac8(0x33) == 0x03; }},
      {"ReadPhyRegister 17",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &Out) {
         UINT16 value = 0;
         EFI_STATUS s = ReadPhyRegister(D, 17, &value);
         Out = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
         return s;
       },
       {0xC0, 0x02, 0x03, 0x00, 0x11, 0x00, 0x02, 0x00}, EfiUsbDataIn, {0x00, 0xAC}, nullptr},
      {"ReadPhyRegister 1",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &Out) {
         UINT16 value = 0;
         EFI_STATUS s = ReadPhyRegister(D, 1, &value);
         Out = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
         return s;
       },
       {0xC0, 0x02, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00}, EfiUsbDataIn, {0x6D, 0x79}, nullptr},
      {"WritePhyRegister 0 = 0x1340",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &) { return WritePhyRegister(D, 0, 0x1340); },
       {0x40, 0x02, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00}, EfiUsbDataOut, {0x40, 0x13},
       [](const model::AdapterChip &C) {
         return C.Phy().Writes().size() == 1 && C.Phy().Writes()[0] == std::pair<uint8_t, uint16_t>{0, 0x1340};
       }},
      {"SendVendorCommand 0xFF",
       [](USB_NIC_DEVICE *D, std::vector<uint8_t> &) { return SendVendorCommand(D, 0xFF); },
       {0x40, 0x91, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, EfiUsbNoData, {},
       [](const model::AdapterChip &C) { return C.ResetCommands() == 1; }},
  };

  for (const Encoding &e : encodings) {
    SCOPED_TRACE(e.What);
    // Cleared per row so the count and contents below cover this row's transfer alone.
    mUsb->ClearTransfers();
    std::vector<uint8_t> result;
    ASSERT_EQ(e.Call(&mDevice, result), EFI_SUCCESS);
    const auto transfers = mUsb->Transfers();
    // Each helper makes exactly one control transfer; a retry or an extra read would fail here.
    ASSERT_EQ(transfers.size(), 1u);
    const vp::UsbTransfer &t = transfers[0];
    EXPECT_EQ(t.Member, "UsbControlTransfer");
    EXPECT_EQ(t.SetupBytes(), std::vector<uint8_t>(e.Setup.begin(), e.Setup.end()));
    EXPECT_EQ(t.Direction, e.Direction);
    EXPECT_EQ(t.TimeoutMs, 1000u);
    // The requested length must match wLength; only its low byte is read, and every row asks for
    // fewer than 256 bytes.
    EXPECT_EQ(t.Requested, static_cast<size_t>(e.Setup[6]));
    EXPECT_EQ(t.Data, e.Data);
    if (e.Direction == EfiUsbDataIn) {
      // For IN rows the bytes the caller receives must equal the wire bytes, with no reordering.
      EXPECT_EQ(result, e.Data) << "the caller did not get the bytes in the adapter's order";
    }
    if (e.ChipSaw) {
      EXPECT_TRUE(e.ChipSaw(mAdapter.Chip()));
    }
  }
  // Checked once after all rows, so a protocol violation in any row fails the test.
  EXPECT_TRUE(mAdapter.Violations().empty()) << testing::PrintToString(mAdapter.Violations());
}

TEST_F(TarnRegisters, TheRecordsPhyIdAddressesThePhy) {
  mDevice.PhyId = 5;
  UINT16 value = 0;
  EXPECT_EQ(ReadPhyRegister(&mDevice, 2, &value), EFI_SUCCESS);
  EXPECT_EQ(mUsb->Transfers().at(0).Setup.Value, 5);
  // With no PHY at address 5, the read still succeeds and returns all ones.
  EXPECT_EQ(value, 0xFFFF);  // nothing answers at that address
}

// Every operation is crossed with every failure, and each pairing is followed by a clean call that
// must succeed.
TEST_F(TarnRegisters, FailuresAreReportedAsTheBusGivesThemExceptTimeouts) {
  struct Operation {
    const char *What;
    std::function<EFI_STATUS(USB_NIC_DEVICE *)> Call;
    bool In;
  };
  const Operation operations[] = {
      {"ReadMacRegister", [](USB_NIC_DEVICE *D) { UINT8 b[6]; return ReadMacRegister(0x10, 6, D, b); }, true},
      {"WriteMacRegister", [](USB_NIC_DEVICE *D) { UINT16 v = 0x0030; return WriteMacRegister(0x26, 2, D, &v); }, false},
      {"ReadPhyRegister", [](USB_NIC_DEVICE *D) { UINT16 v; return ReadPhyRegister(D, 17, &v); }, true},
      {"WritePhyRegister", [](USB_NIC_DEVICE *D) { return WritePhyRegister(D, 0, 0x1200); }, false},
      {"SendVendorCommand", [](USB_NIC_DEVICE *D) { return SendVendorCommand(D, 0xFF); }, false},
      {"ReadStationAddress", [](USB_NIC_DEVICE *D) { UINT8 b[6]; return ReadStationAddress(D, b); }, true},
  };
  struct Failure {
    const char *What;
    // Whether the fault is planted in the adapter model or injected through the platform's fault
    // hook.
    bool FromAdapter;  // planted in the adapter model; else failed by the platform's fault hook
    UsbFaultKind Kind;
    EFI_STATUS Injected;
    // A platform EFI_TIMEOUT comes back as EFI_DEVICE_ERROR; every other injected status is
    // returned as given.
    EFI_STATUS Expected;
    // Short data can only happen on an IN transfer, so OUT operations skip this failure.
    bool InOnly;
  };
  const Failure failures[] = {
      {"adapter never answers", true, UsbFaultKind::Timeout, 0, EFI_DEVICE_ERROR, false},
      {"adapter stalls", true, UsbFaultKind::Stall, 0, EFI_DEVICE_ERROR, false},
      {"adapter sends short data", true, UsbFaultKind::ShortData, 0, EFI_DEVICE_ERROR, true},
      {"transfer times out", false, UsbFaultKind::Stall, EFI_TIMEOUT, EFI_DEVICE_ERROR, false},
      {"invalid parameter", false, UsbFaultKind::Stall, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, false},
      {"no response", false, UsbFaultKind::Stall, EFI_NO_RESPONSE, EFI_NO_RESPONSE, false},
      {"device error", false, UsbFaultKind::Stall, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false},
  };
  for (const Operation &op : operations) {
    for (const Failure &f : failures) {
      if (f.InOnly && !op.In) {
        continue;
      }
      SCOPED_TRACE(std::string(op.What) + ": " + f.What);
      // Virtual time is captured before the call so the wait for an unanswered request can be
      // measured.
      const uint64_t start = Vp().NowNs();
      if (f.FromAdapter) {
        mAdapter.FailControl({f.Kind, 1});
      } else {
        // Failing call number Count+1 targets only the next control transfer, so the retry below
        // is unaffected.
        Vp().Faults().FailNth("UsbControlTransfer", Vp().Faults().Count("UsbControlTransfer") + 1, f.Injected);
      }
      EXPECT_EQ(vp::StatusName(op.Call(&mDevice)), vp::StatusName(f.Expected));
      if (f.FromAdapter && f.Kind == UsbFaultKind::Timeout) {
        // 1000u * 1000 * 1000 ns is the 1000 ms timeout every transfer carries.
        EXPECT_GE(Vp().NowNs() - start, 1000u * 1000 * 1000) << "the request did not wait 1000 ms";
      }
      // The follow-up call confirms that the fault covered a single transfer and left no state
      // behind in the helper.
      EXPECT_EQ(op.Call(&mDevice), EFI_SUCCESS) << "the failure outlived its transfer";
    }
  }
}

// A USB I/O standing between the record and the platform's adapter handle: it notes the data buffer of
// each control transfer and can report an error in the transfer status word of a call that succeeded.
struct UsbIoTap {
  // Static because the tap is installed as a plain protocol function pointer, which receives no
  // context of its own; the fixture resets these fields in SetUp.
  static EFI_USB_IO_PROTOCOL *Real;
  static VOID *LastData;
  // Nonzero values overwrite the transfer status word only after a call that succeeded.
  static UINT32 StatusWord;  // 0: the real call's word
  static EFI_STATUS EFIAPI Control(EFI_USB_IO_PROTOCOL *, EFI_USB_DEVICE_REQUEST *Request,
                                   EFI_USB_DATA_DIRECTION Direction, UINT32 Timeout, VOID *Data, UINTN DataLength,
                                   UINT32 *Status) {
    // Recorded so a test can tell whether the helper handed over the caller's own variable or a
    // buffer of its own.
    LastData = Data;
    EFI_STATUS status = Real->UsbControlTransfer(Real, Request, Direction, Timeout, Data, DataLength, Status);
    if (!EFI_ERROR(status) && StatusWord != 0) {
      *Status = StatusWord;
    }
    return status;
  }
};
EFI_USB_IO_PROTOCOL *UsbIoTap::Real;
VOID *UsbIoTap::LastData;
UINT32 UsbIoTap::StatusWord;

class TarnRegistersTapped : public TarnRegisters {
 protected:
  void SetUp() override {
    TarnRegisters::SetUp();
    // The statics outlive each test, so they are reset here before any call goes through the tap.
    UsbIoTap::Real = mUsb->Protocol();
    UsbIoTap::LastData = nullptr;
    UsbIoTap::StatusWord = 0;
    // Copies every protocol member and then replaces only UsbControlTransfer, so all other calls
    // go straight to the platform's handle.
    mTap = *mUsb->Protocol();
    mTap.UsbControlTransfer = UsbIoTap::Control;
    mDevice.UsbIo = &mTap;
  }
  // mDevice.UsbIo points at this member, so the record is valid only as long as the fixture
  // exists.
  EFI_USB_IO_PROTOCOL mTap;
};

TEST_F(TarnRegistersTapped, APhyReadFillsTheCallersVariableThroughTheTransfer) {
  mAdapter.Chip().Phy().SetLink(true, model::AdapterPhy::Speed::Mbps1000, true);
  UINT16 value = 0xBEEF;
  ASSERT_EQ(ReadPhyRegister(&mDevice, 17, &value), EFI_SUCCESS);
  // Equal pointers show the PHY read passes the caller's UINT16 directly as the transfer buffer.
  EXPECT_EQ(UsbIoTap::LastData, &value) << "the read went through a buffer of its own";
  EXPECT_EQ(value, 0xAC00);

  // A short read: the caller sees what the transfer left, its first byte from the adapter.
  value = 0xBEEF;
  mAdapter.FailControl({UsbFaultKind::ShortData, 1});
  EXPECT_EQ(ReadPhyRegister(&mDevice, 1, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(UsbIoTap::LastData, &value);
  // Only the adapter's first byte, 0x6D from register 1, arrives; the high byte 0xBE is left over
  // from 0xBEEF, giving 0xBE6D.
  EXPECT_EQ(value, 0xBE6D);
}

TEST_F(TarnRegistersTapped, ASuccessfulCallWithAnErrorInTheTransferStatusWordIsADeviceError) {
  // Each of these error bits alone in the status word must turn a successful call into a device
  // error.
  const UINT32 words[] = {EFI_USB_ERR_NOTEXECUTE, EFI_USB_ERR_STALL,    EFI_USB_ERR_BUFFER, EFI_USB_ERR_BABBLE,
                          EFI_USB_ERR_NAK,        EFI_USB_ERR_CRC,      EFI_USB_ERR_TIMEOUT, EFI_USB_ERR_BITSTUFF,
                          EFI_USB_ERR_SYSTEM};
  const std::function<EFI_STATUS(USB_NIC_DEVICE *)> operations[] = {
      [](USB_NIC_DEVICE *D) { UINT8 b[6]; return ReadStationAddress(D, b); },
      [](USB_NIC_DEVICE *D) { UINT16 v = 0x0288; return WriteMacRegister(0x0B, 2, D, &v); },
      [](USB_NIC_DEVICE *D) { UINT16 v; return ReadPhyRegister(D, 1, &v); },
      [](USB_NIC_DEVICE *D) { return WritePhyRegister(D, 0, 0x1340); },
      [](USB_NIC_DEVICE *D) { return SendVendorCommand(D, 0xFF); },
  };
  for (UINT32 word : words) {
    for (size_t i = 0; i < std::size(operations); i++) {
      SCOPED_TRACE("status word " + std::to_string(word) + ", operation " + std::to_string(i));
      UsbIoTap::StatusWord = word;
      EXPECT_EQ(vp::StatusName(operations[i](&mDevice)), vp::StatusName(EFI_DEVICE_ERROR));
      // Cleared again at once, so the repeat call shows the error word alone caused the failure.
      UsbIoTap::StatusWord = 0;
      EXPECT_EQ(vp::StatusName(operations[i](&mDevice)), vp::StatusName(EFI_SUCCESS));
    }
  }
}

TEST_F(TarnRegisters, TheNvRamStandInMakesNoTransfer) {
  UINT8 buffer[4] = {0x11, 0x22, 0x33, 0x44};
  // Any offset, and even a null buffer, gets EFI_UNSUPPORTED.
  EXPECT_EQ(UnsupportedNvRamOperation(&mDevice, 0, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(UnsupportedNvRamOperation(&mDevice, 255, buffer + 2), EFI_UNSUPPORTED);
  EXPECT_EQ(UnsupportedNvRamOperation(&mDevice, 0, nullptr), EFI_UNSUPPORTED);
  // No transfer and no vendor log entry shows the helper returns before reaching the USB I/O.
  EXPECT_TRUE(mUsb->Transfers().empty());
  EXPECT_TRUE(mAdapter.VendorLog().empty());
  EXPECT_EQ(buffer[0], 0x11);
  // The first and last bytes stay unchanged, showing the buffer was never written.
  EXPECT_EQ(buffer[3], 0x44);
}

}  // namespace
}  // namespace tarn
