// The emulator's usbredir device end against a usbredir host end (the part QEMU plays), over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/AdapterUsbDevice.h"
#include "emulator/UsbRedirDevice.h"

namespace {

using model::AdapterFrames;
using model::AdapterUsbDevice;

// What the host end received, in order.
struct Message {
  std::string Kind;
  uint64_t Id = 0;
  uint8_t Status = 0;
  std::vector<uint8_t> Data;
  usb_redir_ep_info_header EpInfo = {};
  // Filled only for "connect" messages; a "bulk" message borrows its vendor_id to carry the length
  // field of the answer's header, since Data holds only the bytes actually sent.
  usb_redir_device_connect_header Connect = {};
};

// A usbredir host end built on usbredirparser over one end of the socket pair: every callback
// appends a Message to Received in arrival order, and the tests drive it through Parser().
class HostEnd {
 public:
  explicit HostEnd(int Fd) : mFd(Fd) {
    mParser = usbredirparser_create();
    usbredirparser &p = *mParser;
    p.priv = this;
    p.log_func = [](void *, int, const char *) {};
    // EAGAIN on the nonblocking socket means nothing is queued yet and maps to 0, so the parser
    // waits rather than failing.
    p.read_func = [](void *Priv, uint8_t *Data, int Count) {
      const ssize_t n = read(static_cast<HostEnd *>(Priv)->mFd, Data, static_cast<size_t>(Count));
      return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(n);
    };
    p.write_func = [](void *Priv, uint8_t *Data, int Count) {
      return static_cast<int>(write(static_cast<HostEnd *>(Priv)->mFd, Data, static_cast<size_t>(Count)));
    };
    p.hello_func = [](void *Priv, usb_redir_hello_header *) { Self(Priv)->Add({"hello"}); };
    p.interface_info_func = [](void *Priv, usb_redir_interface_info_header *) { Self(Priv)->Add({"interface"}); };
    p.ep_info_func = [](void *Priv, usb_redir_ep_info_header *H) {
      Message m{"ep"};
      m.EpInfo = *H;
      Self(Priv)->Add(m);
    };
    p.device_connect_func = [](void *Priv, usb_redir_device_connect_header *H) {
      Message m{"connect"};
      m.Connect = *H;
      Self(Priv)->Add(m);
    };
    // The configuration the device reports is kept as the single byte of Data.
    p.configuration_status_func = [](void *Priv, uint64_t Id, usb_redir_configuration_status_header *H) {
      Self(Priv)->Add({"configuration", Id, H->status, {H->configuration}});
    };
    // The parser owns the payload buffer: it is copied into the Message first, then handed back
    // with usbredirparser_free_packet_data.
    p.control_packet_func = [](void *Priv, uint64_t Id, usb_redir_control_packet_header *H, uint8_t *Data, int N) {
      Self(Priv)->Add({"control", Id, H->status, std::vector<uint8_t>(Data, Data + N)});
      usbredirparser_free_packet_data(Self(Priv)->mParser, Data);
    };
    p.bulk_packet_func = [](void *Priv, uint64_t Id, usb_redir_bulk_packet_header *H, uint8_t *Data, int N) {
      Message m{"bulk", Id, H->status, std::vector<uint8_t>(Data, Data + N)};
      m.Connect.vendor_id = static_cast<uint16_t>(H->length);  // the length the answer claims
      Self(Priv)->Add(m);
      usbredirparser_free_packet_data(Self(Priv)->mParser, Data);
    };
    // The capabilities this host announces. 64-bit ids and 32-bit bulk lengths shape the packets
    // below: BulkIn splits a length across two 16-bit fields, and the raw header at 709 uses an
    // 8-byte id.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_filter, usb_redir_cap_device_disconnect_ack,
                    usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                    usb_redir_cap_32bits_bulk_length}) {
      usbredirparser_caps_set_cap(caps, cap);
    }
    usbredirparser_init(mParser, "test host", caps, USB_REDIR_CAPS_SIZE, 0);
  }
  ~HostEnd() { usbredirparser_destroy(mParser); }
  static HostEnd *Self(void *Priv) { return static_cast<HostEnd *>(Priv); }
  void Add(const Message &M) { Received.push_back(M); }
  usbredirparser *Parser() { return mParser; }
  std::vector<Message> Received;

 private:
  int mFd;
  usbredirparser *mParser;
};

class UsbRedirDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends are nonblocking. mFds[0] belongs to the host parser, mFds[1] to the device.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, mFds), 0);
    emulator::UsbRedirDevice::Transport io;
    // End of stream maps to -1, so the device sees a closed connection as an error rather than as
    // no data.
    io.Read = [this](uint8_t *Data, int Count) {
      const ssize_t n = read(mFds[1], Data, static_cast<size_t>(Count));
      return n < 0 ? (errno == EAGAIN ? 0 : -1) : (n == 0 ? -1 : static_cast<int>(n));
    };
    io.Write = [this](const uint8_t *Data, int Count) {
      return static_cast<int>(write(mFds[1], Data, static_cast<size_t>(Count)));
    };
    // The device is built over Adapter by reference. The Pump that follows carries the whole
    // opening exchange, so every test starts with the hello, interface, endpoint and connect
    // messages already received.
    Device = std::make_unique<emulator::UsbRedirDevice>(Adapter, io);
    Host = std::make_unique<HostEnd>(mFds[0]);
    Pump();
  }
  void TearDown() override {
    // Both ends are destroyed before their sockets are closed.
    Host.reset();
    Device.reset();
    close(mFds[0]);
    close(mFds[1]);
  }
  // Moves everything queued on both ends across until both are quiet.
  void Pump() {
    // A fixed ten rounds bounds the loop. In each round the host writes everything it has queued,
    // the device reads and flushes, and the host parses what came back. An exchange needing more
    // round trips than that would not finish within one Pump.
    for (int round = 0; round < 10; round++) {
      while (usbredirparser_has_data_to_write(Host->Parser()) > 0) usbredirparser_do_write(Host->Parser());
      Device->ReadInput();
      Device->Flush();
      usbredirparser_do_read(Host->Parser());
    }
  }
  // Only valid once Received holds something. Callers use it after a Pump that produced an answer.
  const Message &Last() { return Host->Received.back(); }
  void Control(uint64_t Id, uint8_t Type, uint8_t Request, uint16_t Value, uint16_t Index, uint16_t Length,
               std::vector<uint8_t> Out = {}) {
    // Header fields in order: endpoint (0x80 when Type has its device-to-host bit, else 0),
    // request, requesttype, status, value, index, length. For example, Control(1, 0x80, 6, 0x0100,
    // 0, 8) asks endpoint 0x80 for 8 bytes of the device descriptor.
    usb_redir_control_packet_header h = {static_cast<uint8_t>(Type & 0x80), Request, Type, 0, Value, Index, Length};
    usbredirparser_send_control_packet(Host->Parser(), Id, &h, Out.empty() ? nullptr : Out.data(),
                                       static_cast<int>(Out.size()));
    Pump();
  }
  void BulkIn(uint64_t Id, uint32_t Length) {
    // Endpoint 0x82 with the length split low and high. For 8192, length is 8192 and length_high
    // is 0.
    usb_redir_bulk_packet_header h = {0x82, 0, static_cast<uint16_t>(Length), 0, static_cast<uint16_t>(Length >> 16)};
    usbredirparser_send_bulk_packet(Host->Parser(), Id, &h, nullptr, 0);
    Pump();
  }
  void ReceiverOn() {
    // The vendor write of {0x88, 0x00} leaves RxControl at 0x0088, as the test at 605 checks.
    // Tests that feed the adapter frames call this first.
    Control(90, 0x40, 0x01, 0x0B, 2, 2, {0x88, 0x00});  // RxControl: receiver on, broadcast
  }

  // Declared before Device, which refers to it, so it is destroyed after Device.
  AdapterUsbDevice Adapter;
  std::unique_ptr<emulator::UsbRedirDevice> Device;
  std::unique_ptr<HostEnd> Host;
  int mFds[2] = {-1, -1};
};

TEST_F(UsbRedirDeviceTest, AnnouncesInterfacesEndpointsThenTheDeviceAfterTheHello) {
  std::vector<std::string> kinds;
  for (const Message &m : Host->Received) kinds.push_back(m.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"hello", "interface", "ep", "connect"}));
  const usb_redir_ep_info_header &ep = Host->Received[2].EpInfo;
  EXPECT_EQ(ep.type[0], usb_redir_type_control);
  // usbredir indexes endpoints by address number plus 16 for IN: 0x81 is 17, 0x82 is 18, and 0x03
  // is 3.
  EXPECT_EQ(ep.type[16 + 1], usb_redir_type_interrupt);  // 0x81
  EXPECT_NE(ep.interval[16 + 1], 0) << "QEMU refuses an interrupt endpoint with interval 0";
  EXPECT_EQ(ep.type[16 + 2], usb_redir_type_bulk);  // 0x82
  EXPECT_EQ(ep.type[3], usb_redir_type_bulk);       // 0x03
  EXPECT_EQ(ep.max_packet_size[16 + 2], 512);
  // OUT endpoint 1 does not exist, so its slot stays invalid.
  EXPECT_EQ(ep.type[1], usb_redir_type_invalid);
  const usb_redir_device_connect_header &c = Host->Received[3].Connect;
  EXPECT_EQ(c.speed, usb_redir_speed_high);
  EXPECT_EQ(c.vendor_id, AdapterUsbDevice::kVendorId);
  EXPECT_EQ(c.product_id, AdapterUsbDevice::kProductId);
  EXPECT_EQ(c.device_class, 0xFF);
  EXPECT_EQ(Device->Counts().ProtocolErrors, 0u);
}

TEST_F(UsbRedirDeviceTest, StandardRequestsFromTheDescriptorsVendorRequestsToTheChip) {
  Control(1, 0x80, 6, 0x0100, 0, 8);  // the first 8 bytes of the device descriptor, as an enumeration asks
  EXPECT_EQ(Last().Id, 1u);
  EXPECT_EQ(Last().Status, usb_redir_success);
  const std::vector<uint8_t> device = Adapter.DeviceDescriptor();
  EXPECT_EQ(Last().Data, std::vector<uint8_t>(device.begin(), device.begin() + 8));
  // Asking for 255 bytes lets the whole configuration descriptor come back in one answer.
  Control(2, 0x80, 6, 0x0200, 0, 255);
  EXPECT_EQ(Last().Data, Adapter.ConfigurationDescriptor());

  usb_redir_set_configuration_header set = {1};
  usbredirparser_send_set_configuration(Host->Parser(), 3, &set);
  Pump();
  EXPECT_EQ(Last().Kind, "configuration");
  EXPECT_EQ(Last().Status, usb_redir_success);
  EXPECT_EQ(Adapter.Configuration(), 1);

  Control(4, 0xC0, 0x01, 0x10, 6, 6);  // the node ID from the chip's register file
  const auto node = Adapter.Chip().NodeId();
  EXPECT_EQ(Last().Data, std::vector<uint8_t>(node.begin(), node.end()));
  Control(5, 0x40, 0x01, 0x0B, 2, 2, {0x88, 0x00});
  EXPECT_EQ(Last().Status, usb_redir_success);
  EXPECT_EQ(Adapter.Chip().RxControl(), 0x0088);
  EXPECT_EQ(Device->Counts().ProtocolErrors, 0u);

  // The chip answers this read only when wIndex equals wLength. Here 6 against 4 makes it stall,
  // and the emulator counts that stall as one protocol error.
  Control(6, 0xC0, 0x01, 0x10, 6, 4);  // wIndex and wLength differ: the chip refuses
  EXPECT_EQ(Last().Status, usb_redir_stall);
  EXPECT_EQ(Device->Counts().ProtocolErrors, 1u) << "a refusal the emulator did not expect is counted";
}

TEST_F(UsbRedirDeviceTest, ANakedBulkInWaitsForAFrameAndACancelEndsIt) {
  // NAK mode: a bulk-in with no frame stays pending instead of being answered empty.
  Adapter.Frames().SetIdleAnswer(AdapterFrames::IdleAnswer::Silent);
  ReceiverOn();
  const size_t before = Host->Received.size();
  BulkIn(7, 8192);
  EXPECT_EQ(Host->Received.size(), before) << "nothing to send: no answer yet";
  EXPECT_EQ(Device->Pending(), 1u);
  // Servicing with nothing received leaves the transfer pending.
  Device->Service();
  Pump();
  EXPECT_EQ(Host->Received.size(), before);

  model::EthernetFrame frame(60, 0xFF);  // broadcast
  ASSERT_TRUE(Adapter.FrameIn(frame));
  // Service sees the new frame and completes the waiting transfer with a batch of that one frame.
  Device->Service();
  Pump();
  ASSERT_EQ(Host->Received.size(), before + 1);
  EXPECT_EQ(Last().Id, 7u);
  EXPECT_EQ(Last().Status, usb_redir_success);
  EXPECT_EQ(Last().Data, AdapterFrames::BuildBatch({frame}));
  EXPECT_EQ(Device->Counts().BulkInWaited, 1u);

  BulkIn(8, 8192);
  // Cancelling a still-pending transfer answers it with the cancelled status and removes it from
  // Pending.
  usbredirparser_send_cancel_data_packet(Host->Parser(), 8);
  Pump();
  EXPECT_EQ(Last().Id, 8u);
  EXPECT_EQ(Last().Status, usb_redir_cancelled);
  EXPECT_EQ(Device->Pending(), 0u);
  ASSERT_TRUE(Adapter.FrameIn(frame));
  Device->Service();
  Pump();
  EXPECT_EQ(Last().Id, 8u) << "a cancelled transfer is never answered again";
  EXPECT_EQ(Device->Counts().ProtocolErrors, 0u);
}

// The host gave a transfer up while its answer was on the way (QEMU then drops the answer): the data is
// not lost, it comes first with the next transfer; an empty answer crossed leaves nothing to send again.
TEST_F(UsbRedirDeviceTest, AnAnswerACancelCrossedComesAgainWithTheNextTransfer) {
  // The fixture's idle answer is left at its default, so a bulk-in with no frame is answered empty
  // at once.
  ReceiverOn();
  const model::EthernetFrame first(60, 0xFF);
  model::EthernetFrame second(70, 0xFF);
  // Makes the second frame differ in content as well as length, so the batches at 667 and 669
  // cannot be mistaken for each other.
  second[20] = 2;
  ASSERT_TRUE(Adapter.FrameIn(first));
  BulkIn(11, 8192);
  ASSERT_EQ(Last().Id, 11u);
  EXPECT_EQ(Last().Data, AdapterFrames::BuildBatch({first}));
  const size_t answers = Host->Received.size();
  // The cancel crosses an answer already sent. The device keeps that batch to send again and
  // counts it in Resent.
  usbredirparser_send_cancel_data_packet(Host->Parser(), 11);
  Pump();
  EXPECT_EQ(Host->Received.size(), answers) << "an answered transfer gets no second answer";
  EXPECT_EQ(Device->Counts().Resent, 1u);

  ASSERT_TRUE(Adapter.FrameIn(second));
  BulkIn(12, 8192);
  EXPECT_EQ(Last().Id, 12u);
  EXPECT_EQ(Last().Data, AdapterFrames::BuildBatch({first})) << "the data the host never took, first";
  BulkIn(13, 8192);
  EXPECT_EQ(Last().Data, AdapterFrames::BuildBatch({second}));

  BulkIn(14, 8192);
  EXPECT_TRUE(Last().Data.empty());
  // Neither cancel leads to a resend. Transfer 14 was answered empty, and transfer 12 was followed
  // by later transfers, so Resent stays at 1.
  usbredirparser_send_cancel_data_packet(Host->Parser(), 14);
  usbredirparser_send_cancel_data_packet(Host->Parser(), 12);  // long answered and taken
  Pump();
  BulkIn(15, 8192);
  EXPECT_EQ(Last().Id, 15u);
  EXPECT_TRUE(Last().Data.empty());
  EXPECT_EQ(Device->Counts().Resent, 1u);
  EXPECT_EQ(Device->Counts().ProtocolErrors, 0u);
}

TEST_F(UsbRedirDeviceTest, AnEmptyTransferAnswersAtOnceAndBulkOutReachesTheWire) {
  // With the default idle answer and no frame waiting, the bulk-in is answered at once with zero
  // bytes.
  BulkIn(9, 8192);
  EXPECT_EQ(Last().Id, 9u);
  EXPECT_EQ(Last().Status, usb_redir_success);
  EXPECT_TRUE(Last().Data.empty());

  // An 8-byte header whose first byte holds 60, then 60 payload bytes of 0xAB: 8 + 60 = 68. The
  // adapter sends the 60 payload bytes as one frame.
  std::vector<uint8_t> out = {60, 0, 0, 0, 0, 0, 0, 0};
  out.resize(68, 0xAB);
  usb_redir_bulk_packet_header h = {0x03, 0, 68, 0, 0};
  usbredirparser_send_bulk_packet(Host->Parser(), 10, &h, out.data(), static_cast<int>(out.size()));
  Pump();
  EXPECT_EQ(Last().Id, 10u);
  EXPECT_EQ(Last().Status, usb_redir_success);
  EXPECT_EQ(Last().Connect.vendor_id, 68) << "the answer reports the bytes taken";
  ASSERT_EQ(Adapter.Frames().Sent().size(), 1u);
  EXPECT_EQ(Adapter.Frames().Sent()[0], std::vector<uint8_t>(60, 0xAB));
}

TEST_F(UsbRedirDeviceTest, PacketsForAbsentEndpointsAndGarbageAreProtocolErrors) {
  // 0x84 is not among the announced endpoints, so the answer is an invalid status and one protocol
  // error.
  usb_redir_bulk_packet_header h = {0x84, 0, 64, 0, 0};
  usbredirparser_send_bulk_packet(Host->Parser(), 11, &h, nullptr, 0);
  Pump();
  EXPECT_EQ(Last().Status, usb_redir_inval);
  EXPECT_EQ(Device->Counts().ProtocolErrors, 1u);

  // A header of an unknown packet type (64-bit ids): type, length, id.
  const uint8_t garbage[16] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(write(mFds[0], garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
  Pump();
  // At least one more error. The check does not fix how many errors the unknown packet produces.
  EXPECT_GE(Device->Counts().ProtocolErrors, 2u);
}

}  // namespace
