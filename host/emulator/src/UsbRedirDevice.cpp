// The device end of usbredir: announcement, standard requests, model traffic, pending IN transfers.
#include "emulator/UsbRedirDevice.h"

#include <usbredirfilter.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emulator {

namespace {

// Fields of bmRequestType: bit 7 is the data direction and bits 5-6 the request type; the codes
// below are the USB standard request and descriptor type numbers.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeVendor = 0x40;
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;

UsbRedirDevice *Self(void *Priv) { return static_cast<UsbRedirDevice *>(Priv); }

// ---- C callbacks of the parser --------------------------------------------------------------------------

void CbLog(void *Priv, int Level, const char *Message) {
  // Lower levels are more severe, so only errors and worse are recorded; warnings and debug output
  // are dropped.
  if (Level <= usbredirparser_error) {
    Self(Priv)->ProtocolError(std::string("parser: ") + Message);
  }
}

int CbRead(void *Priv, uint8_t *Data, int Count);
int CbWrite(void *Priv, uint8_t *Data, int Count);

// Hello is what triggers the device announcement.
void CbHello(void *Priv, usb_redir_hello_header *) { Self(Priv)->OnHello(); }
// The parser is set up as the end that owns the device, so messages only that end sends are
// recorded as protocol errors here and get no reply.
void CbDeviceConnect(void *Priv, usb_redir_device_connect_header *) {
  Self(Priv)->ProtocolError("device connect sent to the device end");
}
void CbDeviceDisconnect(void *Priv) { Self(Priv)->ProtocolError("device disconnect sent to the device end"); }
void CbReset(void *Priv) { Self(Priv)->OnReset(); }
void CbInterfaceInfo(void *Priv, usb_redir_interface_info_header *) {
  Self(Priv)->ProtocolError("interface info sent to the device end");
}
void CbEpInfo(void *Priv, usb_redir_ep_info_header *) { Self(Priv)->ProtocolError("endpoint info sent to the device end"); }
void CbSetConfiguration(void *Priv, uint64_t Id, usb_redir_set_configuration_header *H) {
  Self(Priv)->OnSetConfiguration(Id, H->configuration);
}
void CbGetConfiguration(void *Priv, uint64_t Id) { Self(Priv)->OnGetConfiguration(Id); }
void CbConfigurationStatus(void *Priv, uint64_t, usb_redir_configuration_status_header *) {
  Self(Priv)->ProtocolError("configuration status sent to the device end");
}
void CbSetAltSetting(void *Priv, uint64_t Id, usb_redir_set_alt_setting_header *H) {
  Self(Priv)->OnSetAltSetting(Id, H->interface, H->alt);
}
void CbGetAltSetting(void *Priv, uint64_t Id, usb_redir_get_alt_setting_header *H) {
  Self(Priv)->OnGetAltSetting(Id, H->interface);
}
void CbAltSettingStatus(void *Priv, uint64_t, usb_redir_alt_setting_status_header *) {
  Self(Priv)->ProtocolError("alt setting status sent to the device end");
}
void CbStartIsoStream(void *Priv, uint64_t, usb_redir_start_iso_stream_header *) {
  Self(Priv)->ProtocolError("iso stream started on a device without iso endpoints");
}
void CbStopIsoStream(void *Priv, uint64_t, usb_redir_stop_iso_stream_header *) {
  Self(Priv)->ProtocolError("iso stream stopped on a device without iso endpoints");
}
void CbIsoStreamStatus(void *Priv, uint64_t, usb_redir_iso_stream_status_header *) {
  Self(Priv)->ProtocolError("iso stream status sent to the device end");
}
void CbStartInterruptReceiving(void *Priv, uint64_t Id, usb_redir_start_interrupt_receiving_header *H) {
  Self(Priv)->OnStartInterruptReceiving(Id, H->endpoint);
}
void CbStopInterruptReceiving(void *Priv, uint64_t Id, usb_redir_stop_interrupt_receiving_header *H) {
  Self(Priv)->OnStopInterruptReceiving(Id, H->endpoint);
}
void CbInterruptReceivingStatus(void *Priv, uint64_t, usb_redir_interrupt_receiving_status_header *) {
  Self(Priv)->ProtocolError("interrupt receiving status sent to the device end");
}
void CbAllocBulkStreams(void *Priv, uint64_t Id, usb_redir_alloc_bulk_streams_header *H) {
  Self(Priv)->OnAllocBulkStreams(Id, H->endpoints, H->no_streams);
}
void CbFreeBulkStreams(void *Priv, uint64_t Id, usb_redir_free_bulk_streams_header *H) {
  Self(Priv)->OnFreeBulkStreams(Id, H->endpoints);
}
void CbBulkStreamsStatus(void *Priv, uint64_t, usb_redir_bulk_streams_status_header *) {
  Self(Priv)->ProtocolError("bulk streams status sent to the device end");
}
// Only queued bulk IN transfers can be cancelled; every other transfer is answered before its
// callback returns.
void CbCancel(void *Priv, uint64_t Id) { Self(Priv)->OnCancel(Id); }
void CbControl(void *Priv, uint64_t Id, usb_redir_control_packet_header *H, uint8_t *Data, int Length) {
  const model::UsbSetupPacket setup = {H->requesttype, H->request, H->value, H->index, H->length};
  Self(Priv)->OnControl(Id, setup, Data, Length);
}
void CbBulk(void *Priv, uint64_t Id, usb_redir_bulk_packet_header *H, uint8_t *Data, int Length) {
  // A non-zero stream is recorded, but the packet is still handed on as an ordinary bulk transfer.
  if (H->stream_id != 0) {
    Self(Priv)->ProtocolError("bulk packet on a stream");
  }
  // With 32-bit bulk lengths the size comes in two 16-bit halves: length 4464 with length_high 1
  // makes 70000.
  const uint32_t length = H->length | (static_cast<uint32_t>(H->length_high) << 16);
  Self(Priv)->OnBulk(Id, H->endpoint, length, Data, Length);
}
void CbIso(void *Priv, uint64_t, usb_redir_iso_packet_header *, uint8_t *Data, int) {
  // The payload is not used, so it is freed before the error is recorded.
  usbredirparser_free_packet_data(nullptr, Data);
  Self(Priv)->ProtocolError("iso packet on a device without iso endpoints");
}
void CbInterrupt(void *Priv, uint64_t Id, usb_redir_interrupt_packet_header *H, uint8_t *Data, int) {
  // Interrupt OUT payload is dropped before OnInterrupt refuses the transfer.
  usbredirparser_free_packet_data(nullptr, Data);
  Self(Priv)->OnInterrupt(Id, H->endpoint);
}
void CbFilterReject(void *) {}
// Filter rules from the peer are released without being applied.
void CbFilterFilter(void *, usbredirfilter_rule *Rules, int) { usbredirfilter_free(Rules); }
void CbDisconnectAck(void *) {}
void CbStartBulkReceiving(void *Priv, uint64_t, usb_redir_start_bulk_receiving_header *) {
  Self(Priv)->ProtocolError("bulk receiving started though not offered");
}
void CbStopBulkReceiving(void *Priv, uint64_t, usb_redir_stop_bulk_receiving_header *) {
  Self(Priv)->ProtocolError("bulk receiving stopped though not offered");
}
void CbBulkReceivingStatus(void *Priv, uint64_t, usb_redir_bulk_receiving_status_header *) {
  Self(Priv)->ProtocolError("bulk receiving status sent to the device end");
}
void CbBufferedBulk(void *Priv, uint64_t, usb_redir_buffered_bulk_packet_header *, uint8_t *Data, int) {
  usbredirparser_free_packet_data(nullptr, Data);
  Self(Priv)->ProtocolError("buffered bulk packet sent to the device end");
}

}  // namespace

// The transport callbacks need the object's members; they go through the public Transport.
struct TransportAccess {
  // Defined at the end of the file, returning the object's mIo.
  static UsbRedirDevice::Transport &Of(UsbRedirDevice *D);
};

namespace {
// Declared ahead so CbRead and CbWrite, defined after the constructor, can reach the transport.
UsbRedirDevice::Transport *gTransportOf(void *Priv);
}

UsbRedirDevice::UsbRedirDevice(model::UsbDevice &Device, Transport Io) : mDevice(Device), mIo(std::move(Io)) {
  // The model's endpoints, from its configuration descriptor (the default pipe is always there).
  const std::vector<uint8_t> device = mDevice.DeviceDescriptor();
  // Byte 7 of the device descriptor is bMaxPacketSize0; a descriptor shorter than 8 bytes gives
  // 64.
  const uint16_t maxPacket0 = device.size() > 7 ? device[7] : 64;
  for (uint8_t ep : {0x00, 0x80}) {
    // The default pipe takes both direction slots; Index puts IN endpoint n at slot 16 + n, the
    // mapping Service reverses with 0x80 | (i - 16).
    mEndpoints[Index(ep)] = {usb_redir_type_control, 0, 0, maxPacket0};
  }
  const std::vector<uint8_t> config = mDevice.ConfigurationDescriptor();
  uint8_t interface = 0;
  // Walks descriptors by their bLength byte and stops at one shorter than 2, which would never
  // advance; each endpoint takes the number of the interface descriptor seen last.
  for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
    if (config[at + 1] == 4 && at + 3 <= config.size()) {
      interface = config[at + 2];
    } else if (config[at + 1] == 5 && at + 7 <= config.size()) {
      // Example: 07 05 81 02 00 02 00 fills the slot for endpoint 0x81 as bulk (type 2), max
      // packet 0x0200 = 512, interval 0.
      EndpointInfo &info = mEndpoints[Index(config[at + 2])];
      info.Type = config[at + 3] & 0x03;  // the usbredir types follow the descriptor's transfer types
      info.Interval = config[at + 6];
      info.Interface = interface;
      info.MaxPacket = static_cast<uint16_t>(config[at + 4] | (config[at + 5] << 8));
    }
  }

  // Every handler is set before init, and priv lets each C callback reach this object through
  // Self.
  mParser = usbredirparser_create();
  usbredirparser &p = *mParser;
  p.priv = this;
  p.log_func = CbLog;
  p.read_func = CbRead;
  p.write_func = CbWrite;
  p.hello_func = CbHello;
  p.device_connect_func = CbDeviceConnect;
  p.device_disconnect_func = CbDeviceDisconnect;
  p.reset_func = CbReset;
  p.interface_info_func = CbInterfaceInfo;
  p.ep_info_func = CbEpInfo;
  p.set_configuration_func = CbSetConfiguration;
  p.get_configuration_func = CbGetConfiguration;
  p.configuration_status_func = CbConfigurationStatus;
  p.set_alt_setting_func = CbSetAltSetting;
  p.get_alt_setting_func = CbGetAltSetting;
  p.alt_setting_status_func = CbAltSettingStatus;
  p.start_iso_stream_func = CbStartIsoStream;
  p.stop_iso_stream_func = CbStopIsoStream;
  p.iso_stream_status_func = CbIsoStreamStatus;
  p.start_interrupt_receiving_func = CbStartInterruptReceiving;
  p.stop_interrupt_receiving_func = CbStopInterruptReceiving;
  p.interrupt_receiving_status_func = CbInterruptReceivingStatus;
  p.alloc_bulk_streams_func = CbAllocBulkStreams;
  p.free_bulk_streams_func = CbFreeBulkStreams;
  p.bulk_streams_status_func = CbBulkStreamsStatus;
  p.cancel_data_packet_func = CbCancel;
  p.control_packet_func = CbControl;
  p.bulk_packet_func = CbBulk;
  p.iso_packet_func = CbIso;
  p.interrupt_packet_func = CbInterrupt;
  p.filter_reject_func = CbFilterReject;
  p.filter_filter_func = CbFilterFilter;
  p.device_disconnect_ack_func = CbDisconnectAck;
  p.start_bulk_receiving_func = CbStartBulkReceiving;
  p.stop_bulk_receiving_func = CbStopBulkReceiving;
  p.bulk_receiving_status_func = CbBulkReceivingStatus;
  p.buffered_bulk_packet_func = CbBufferedBulk;

  // Offered capabilities; the 32-bit bulk length is what CbBulk and SendBulkIn split across length
  // and length_high.
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_filter, usb_redir_cap_device_disconnect_ack,
                  usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length}) {
    usbredirparser_caps_set_cap(caps, cap);
  }
  // usbredirparser_fl_usb_host makes this the end that has the device, the reason the host-end
  // messages above are refused.
  usbredirparser_init(mParser, "adapter emulator", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
}

UsbRedirDevice::~UsbRedirDevice() { usbredirparser_destroy(mParser); }

namespace {
// Reads and writes go straight to the transport given to the constructor; the parser calls them
// from do_read and do_write.
int CbRead(void *Priv, uint8_t *Data, int Count) { return gTransportOf(Priv)->Read(Data, Count); }
int CbWrite(void *Priv, uint8_t *Data, int Count) { return gTransportOf(Priv)->Write(Data, Count); }
UsbRedirDevice::Transport *gTransportOf(void *Priv) { return &TransportAccess::Of(Self(Priv)); }
}  // namespace

bool UsbRedirDevice::ReadInput() {
  const int result = usbredirparser_do_read(mParser);
  if (result == usbredirparser_read_parse_error) {
    ProtocolError("malformed usbredir packet");
  }
  // A parse error is recorded but reading goes on; only an I/O error tells the caller to stop.
  return result != usbredirparser_read_io_error;
}

// True while the parser still holds queued output, such as replies produced during ReadInput.
bool UsbRedirDevice::HasOutput() const { return usbredirparser_has_data_to_write(mParser) > 0; }

bool UsbRedirDevice::Flush() {
  while (usbredirparser_has_data_to_write(mParser) > 0) {
    // A write failure returns false at once, possibly with data still queued.
    if (usbredirparser_do_write(mParser) != 0) {
      return false;
    }
    // A socket that takes nothing more now: the caller waits for it to drain.
    if (usbredirparser_has_data_to_write(mParser) > 0) {
      return true;
    }
  }
  return true;
}

void UsbRedirDevice::ProtocolError(const std::string &What) {
  mCounts.ProtocolErrors++;
  // All errors are counted, but only the first kMaxErrorLines messages are kept.
  if (mErrors.size() < kMaxErrorLines) {
    mErrors.push_back(What);
  }
}

uint8_t UsbRedirDevice::Status(model::UsbResult Result) {
  switch (Result) {
    case model::UsbResult::Ok:
      return usb_redir_success;
    case model::UsbResult::Stall:
      return usb_redir_stall;
    case model::UsbResult::Babble:
      return usb_redir_babble;
    // Nak and Timeout both go out as usb_redir_timeout; any value outside the enum becomes an I/O
    // error.
    case model::UsbResult::Timeout:
    case model::UsbResult::Nak:
      return usb_redir_timeout;
  }
  return usb_redir_ioerror;
}

void UsbRedirDevice::OnHello() {
  mCounts.Hellos++;
  // Only the first hello announces the device; a repeat is recorded and changes nothing.
  if (mCounts.Hellos > 1) {
    ProtocolError("second hello");
    return;
  }
  Announce();
}

void UsbRedirDevice::Announce() {
  // Interface info, endpoint info, then the device itself: the order the host end expects.
  const std::vector<uint8_t> config = mDevice.ConfigurationDescriptor();
  usb_redir_interface_info_header interfaces = {};
  // Only alternate setting 0 (byte 3) announces an interface, up to the 32 the header holds; the
  // walk needs 9 bytes ahead, so a trailing descriptor shorter than that ends it.
  for (size_t at = 0; at + 9 <= config.size() && config[at] >= 2; at += config[at]) {
    if (config[at + 1] == 4 && config[at + 3] == 0 && interfaces.interface_count < 32) {
      const uint32_t i = interfaces.interface_count++;
      interfaces.interface[i] = config[at + 2];
      interfaces.interface_class[i] = config[at + 5];
      interfaces.interface_subclass[i] = config[at + 6];
      interfaces.interface_protocol[i] = config[at + 7];
    }
  }
  usbredirparser_send_interface_info(mParser, &interfaces);

  usb_redir_ep_info_header endpoints = {};
  for (int i = 0; i < 32; i++) {
    // A slot whose Type is 0xFF is announced as invalid.
    endpoints.type[i] = mEndpoints[i].Type == 0xFF ? usb_redir_type_invalid : mEndpoints[i].Type;
    endpoints.interval[i] = mEndpoints[i].Interval;
    endpoints.interface[i] = mEndpoints[i].Interface;
    endpoints.max_packet_size[i] = mEndpoints[i].MaxPacket;
  }
  usbredirparser_send_ep_info(mParser, &endpoints);

  const std::vector<uint8_t> d = mDevice.DeviceDescriptor();
  usb_redir_device_connect_header connect = {};
  switch (mDevice.Speed()) {
    case model::UsbSpeed::Low:
      connect.speed = usb_redir_speed_low;
      break;
    case model::UsbSpeed::Full:
      connect.speed = usb_redir_speed_full;
      break;
    case model::UsbSpeed::High:
      connect.speed = usb_redir_speed_high;
      break;
    case model::UsbSpeed::Super:
      connect.speed = usb_redir_speed_super;
      break;
  }
  // With a descriptor shorter than the standard 18 bytes, class and ids stay zero; the multi-byte
  // fields are read little-endian.
  if (d.size() >= 18) {
    connect.device_class = d[4];
    connect.device_subclass = d[5];
    connect.device_protocol = d[6];
    connect.vendor_id = static_cast<uint16_t>(d[8] | (d[9] << 8));
    connect.product_id = static_cast<uint16_t>(d[10] | (d[11] << 8));
    connect.device_version_bcd = static_cast<uint16_t>(d[12] | (d[13] << 8));
  }
  usbredirparser_send_device_connect(mParser, &connect);
}

void UsbRedirDevice::OnReset() {
  mCounts.Resets++;
  // A reset gets no reply; only the model is told.
  mDevice.BusReset();
}

void UsbRedirDevice::OnSetConfiguration(uint64_t Id, uint8_t Configuration) {
  mCounts.SetConfigurations++;
  // Standard SET_CONFIGURATION (request 9) to the device; the reply echoes the requested value
  // whatever status the model gives.
  const model::UsbSetupPacket setup = {0x00, 9, Configuration, 0, 0};
  size_t length = 0;
  const model::UsbResult result = mDevice.Control(setup, nullptr, length);
  usb_redir_configuration_status_header status = {Status(result), Configuration};
  usbredirparser_send_configuration_status(mParser, Id, &status);
}

void UsbRedirDevice::OnGetConfiguration(uint64_t Id) {
  // GET_CONFIGURATION (request 8) for one byte; if the model writes nothing, configuration 0 is
  // reported.
  const model::UsbSetupPacket setup = {0x80, 8, 0, 0, 1};
  uint8_t value = 0;
  size_t length = 1;
  const model::UsbResult result = mDevice.Control(setup, &value, length);
  usb_redir_configuration_status_header status = {Status(result), value};
  usbredirparser_send_configuration_status(mParser, Id, &status);
}

void UsbRedirDevice::OnSetAltSetting(uint64_t Id, uint8_t Interface, uint8_t Alt) {
  // SET_INTERFACE (request 11) with the interface as recipient (0x01): wValue carries the
  // alternate setting and wIndex the interface.
  const model::UsbSetupPacket setup = {0x01, 11, Alt, Interface, 0};
  size_t length = 0;
  const model::UsbResult result = mDevice.Control(setup, nullptr, length);
  usb_redir_alt_setting_status_header status = {Status(result), Interface, Alt};
  usbredirparser_send_alt_setting_status(mParser, Id, &status);
}

void UsbRedirDevice::OnGetAltSetting(uint64_t Id, uint8_t Interface) {
  // GET_INTERFACE (request 10); alt stays 0 if the model writes nothing.
  const model::UsbSetupPacket setup = {0x81, 10, 0, Interface, 1};
  uint8_t alt = 0;
  size_t length = 1;
  const model::UsbResult result = mDevice.Control(setup, &alt, length);
  usb_redir_alt_setting_status_header status = {Status(result), Interface, alt};
  usbredirparser_send_alt_setting_status(mParser, Id, &status);
}

void UsbRedirDevice::OnStartInterruptReceiving(uint64_t Id, uint8_t Endpoint) {
  // Only an IN endpoint the configuration lists as interrupt is accepted; Service then polls it on
  // every call.
  const bool ok = (Endpoint & kDirectionIn) != 0 && mEndpoints[Index(Endpoint)].Type == usb_redir_type_interrupt;
  if (ok) {
    mInterruptReceiving[Index(Endpoint)] = true;
  } else {
    ProtocolError("interrupt receiving on an endpoint that is not interrupt IN");
  }
  usb_redir_interrupt_receiving_status_header status = {ok ? uint8_t(usb_redir_success) : uint8_t(usb_redir_inval),
                                                        Endpoint};
  usbredirparser_send_interrupt_receiving_status(mParser, Id, &status);
}

void UsbRedirDevice::OnStopInterruptReceiving(uint64_t Id, uint8_t Endpoint) {
  // Stopping always succeeds, even for an endpoint that was never started.
  mInterruptReceiving[Index(Endpoint)] = false;
  usb_redir_interrupt_receiving_status_header status = {usb_redir_success, Endpoint};
  usbredirparser_send_interrupt_receiving_status(mParser, Id, &status);
}

void UsbRedirDevice::OnAllocBulkStreams(uint64_t Id, uint32_t Endpoints, uint32_t Streams) {
  // The device has no bulk streams (a high-speed device): refused, as a device without them refuses.
  usb_redir_bulk_streams_status_header status = {Endpoints, Streams, usb_redir_stall};
  usbredirparser_send_bulk_streams_status(mParser, Id, &status);
}

void UsbRedirDevice::OnFreeBulkStreams(uint64_t Id, uint32_t Endpoints) {
  // Freeing is acknowledged with zero streams, since allocation never succeeds.
  usb_redir_bulk_streams_status_header status = {Endpoints, 0, usb_redir_success};
  usbredirparser_send_bulk_streams_status(mParser, Id, &status);
}

void UsbRedirDevice::OnCancel(uint64_t Id) {
  auto it = std::find_if(mPending.begin(), mPending.end(), [Id](const PendingIn &P) { return P.Id == Id; });
  if (it == mPending.end()) {
    // Already answered: the answer and the cancel crossed, and the peer drops the answer. Its data goes
    // out again, ahead of anything newer, with the next IN transfer on the endpoint.
    for (int i = 16; i < 32; i++) {
      // Only IN slots are searched, since only TryIn records LastIn; example: 100 bytes of the
      // crossed answer put before 20 already waiting make a 120-byte resend.
      LastIn &last = mLastIn[i];
      if (last.Id == Id && !last.Data.empty()) {
        mResend[i].insert(mResend[i].begin(), last.Data.begin(), last.Data.end());
        last.Data.clear();
        mCounts.Resent++;
      }
    }
    return;
  }
  mCounts.Cancelled++;
  // Copied before erase so the answer still has the transfer's id and endpoint.
  const PendingIn in = *it;
  mPending.erase(it);
  SendBulkIn(in, usb_redir_cancelled, nullptr, 0);
}

bool UsbRedirDevice::AnswerStandard(const model::UsbSetupPacket &Setup, std::vector<uint8_t> &Data,
                                    model::UsbResult &Result) {
  auto deliver = [&](const std::vector<uint8_t> &Bytes) {
    // Answers are cut to wLength: a 32-byte configuration descriptor requested with wLength 9
    // returns only its 9-byte header.
    Data.assign(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(Bytes.size(), Setup.Length)));
    Result = model::UsbResult::Ok;
    return true;
  };
  switch (Setup.Request) {
    case kGetDescriptor:
      if ((Setup.Value >> 8) == kDescriptorDevice) {
        return deliver(mDevice.DeviceDescriptor());
      }
      // Only configuration index 0 is answered here; other indices go to the model.
      if ((Setup.Value >> 8) == kDescriptorConfiguration && (Setup.Value & 0xFF) == 0) {
        return deliver(mDevice.ConfigurationDescriptor());
      }
      return false;  // strings and others: the model's own
    case kGetStatus:
      return deliver({0, 0});  // bus powered, no remote wake-up armed, endpoints not halted
    case kClearFeature:
    // Features are accepted without reaching the model and carry no data.
    case kSetFeature:
      Data.clear();
      Result = model::UsbResult::Ok;
      return true;
    default:
      return false;
  }
}

// Every control transfer is answered before returning: descriptor, status and feature requests by
// AnswerStandard, the rest by the model.
void UsbRedirDevice::OnControl(uint64_t Id, const model::UsbSetupPacket &Setup, uint8_t *Data, int DataLength) {
  mCounts.ControlTransfers++;
  const bool in = (Setup.RequestType & kDirectionIn) != 0;
  Trace(false, in ? 0x80 : 0x00, Setup.Length, 0);
  std::vector<uint8_t> buffer;
  model::UsbResult result = model::UsbResult::Ok;
  const uint8_t type = Setup.RequestType & kTypeMask;
  if (type == kTypeStandard) {
    mCounts.StandardRequests++;
  } else if (type == kTypeVendor) {
    mCounts.VendorRequests++;
  }
  // A mismatch is recorded, and the model gets only the shorter of wLength and the bytes received.
  if (!in && DataLength != Setup.Length) {
    ProtocolError("control OUT packet whose data differs from wLength");
  }
  if (type != kTypeStandard || !AnswerStandard(Setup, buffer, result)) {
    // Non-standard requests, and standard ones AnswerStandard declines, use a zeroed wLength-sized
    // buffer; for IN the model may lower length to what it returned.
    buffer.assign(Setup.Length, 0);
    if (!in && Data != nullptr) {
      std::memcpy(buffer.data(), Data, std::min<size_t>(buffer.size(), static_cast<size_t>(std::max(DataLength, 0))));
    }
    size_t length = in ? Setup.Length : std::min<size_t>(Setup.Length, static_cast<size_t>(std::max(DataLength, 0)));
    result = mDevice.Control(Setup, buffer.empty() ? nullptr : buffer.data(), length);
    // Example: an IN request with wLength 64 that the model answers with 18 bytes and Ok leaves 18
    // bytes to send; any other result sends none.
    buffer.resize(result == model::UsbResult::Ok ? std::min(length, buffer.size()) : 0);
    // Vendor stalls become errors only when mStallIsError is set; otherwise a stall is an ordinary
    // answer.
    if (type == kTypeVendor && result == model::UsbResult::Stall && mStallIsError) {
      char line[120];
      std::snprintf(line, sizeof line, "vendor request %02X %02X %04X %04X %04X refused by the device",
                    Setup.RequestType, Setup.Request, Setup.Value, Setup.Index, Setup.Length);
      ProtocolError(line);
    }
  }
  if (Data != nullptr) {
    // The payload has already been copied into buffer, so it goes back to the parser before the
    // reply.
    usbredirparser_free_packet_data(mParser, Data);
  }
  usb_redir_control_packet_header reply = {};
  reply.endpoint = in ? 0x80 : 0x00;
  reply.request = Setup.Request;
  reply.requesttype = Setup.RequestType;
  reply.status = Status(result);
  reply.value = Setup.Value;
  reply.index = Setup.Index;
  // OUT replies report wLength as done on success and 0 otherwise; only IN replies carry data.
  reply.length = static_cast<uint16_t>(in ? buffer.size() : (result == model::UsbResult::Ok ? Setup.Length : 0));
  Trace(true, reply.endpoint, reply.length, reply.status);
  usbredirparser_send_control_packet(mParser, Id, &reply, in && !buffer.empty() ? buffer.data() : nullptr,
                                     in ? static_cast<int>(buffer.size()) : 0);
}

// Bulk OUT is answered at once; bulk IN is queued in mPending and answered by TryIn, possibly on a
// later Service call.
void UsbRedirDevice::OnBulk(uint64_t Id, uint8_t Endpoint, uint32_t Length, uint8_t *Data, int DataLength) {
  const EndpointInfo &info = mEndpoints[Index(Endpoint)];
  const bool in = (Endpoint & kDirectionIn) != 0;
  Trace(false, Endpoint, Length, 0);
  // Bulk to an endpoint the configuration does not list as bulk is refused at once with inval.
  if (info.Type != usb_redir_type_bulk) {
    ProtocolError("bulk packet for an endpoint the device does not have");
    if (Data != nullptr) {
      usbredirparser_free_packet_data(mParser, Data);
    }
    usb_redir_bulk_packet_header reply = {Endpoint, usb_redir_inval, 0, 0, 0};
    usbredirparser_send_bulk_packet(mParser, Id, &reply, nullptr, 0);
    return;
  }
  if (in) {
    if (Data != nullptr) {
      usbredirparser_free_packet_data(mParser, Data);
    }
    // A repeated id gets no reply of its own; the earlier transfer with that id stays queued.
    if (std::any_of(mPending.begin(), mPending.end(), [Id](const PendingIn &P) { return P.Id == Id; })) {
      ProtocolError("bulk IN packet with the id of a pending one");
      return;
    }
    // Beyond kMaxPending a transfer is answered straight away with an I/O error instead of being
    // queued.
    if (mPending.size() >= kMaxPending) {
      ProtocolError("more bulk IN packets pending than a host keeps queued");
      PendingIn refused = {Id, Endpoint, Length, false};
      SendBulkIn(refused, usb_redir_ioerror, nullptr, 0);
      return;
    }
    mPending.push_back({Id, Endpoint, Length, false});
    // MaxPending keeps the deepest the queue has been.
    mCounts.MaxPending = std::max<uint64_t>(mCounts.MaxPending, mPending.size());
    // Served at once, so data the model already holds answers without waiting for the next
    // main-loop turn.
    Service();
    return;
  }
  // OUT: the model takes the bytes now.
  if (static_cast<uint32_t>(std::max(DataLength, 0)) != Length) {
    ProtocolError("bulk OUT packet whose data differs from its length");
  }
  size_t moved = static_cast<size_t>(std::max(DataLength, 0));
  // The model may lower moved to the bytes it took, and that count is what the reply reports.
  const model::UsbResult result = mDevice.Bulk(Endpoint, Data, moved);
  mCounts.BulkOut++;
  mCounts.BulkOutBytes += moved;
  if (Data != nullptr) {
    usbredirparser_free_packet_data(mParser, Data);
  }
  // Example: 70000 bytes moved go out as length 4464 and length_high 1.
  usb_redir_bulk_packet_header reply = {Endpoint, Status(result), static_cast<uint16_t>(moved), 0,
                                        static_cast<uint16_t>(moved >> 16)};
  Trace(true, Endpoint, static_cast<uint32_t>(moved), reply.status);
  usbredirparser_send_bulk_packet(mParser, Id, &reply, nullptr, 0);
}

void UsbRedirDevice::OnInterrupt(uint64_t Id, uint8_t Endpoint) {
  // Interrupt IN data travels by interrupt receiving; an interrupt packet from the host is an OUT
  // transfer, and the device has no interrupt OUT endpoint.
  ProtocolError("interrupt packet for an endpoint the device does not have");
  usb_redir_interrupt_packet_header reply = {Endpoint, usb_redir_inval, 0};
  usbredirparser_send_interrupt_packet(mParser, Id, &reply, nullptr, 0);
}

// Used for every bulk IN answer, including refusals and cancellations, which carry no data.
void UsbRedirDevice::SendBulkIn(const PendingIn &In, uint8_t StatusCode, const uint8_t *Data, uint32_t Length) {
  usb_redir_bulk_packet_header reply = {In.Endpoint, StatusCode, static_cast<uint16_t>(Length), 0,
                                        static_cast<uint16_t>(Length >> 16)};
  Trace(true, In.Endpoint, Length, StatusCode);
  usbredirparser_send_bulk_packet(mParser, In.Id, &reply, Length != 0 ? const_cast<uint8_t *>(Data) : nullptr,
                                  static_cast<int>(Length));
}

bool UsbRedirDevice::TryIn(PendingIn &In) {
  // One buffer for every IN transfer: a transfer asks for up to a whole batch but mostly gets a frame, and
  // a NAKed one is asked again on every turn of the main loop.
  if (mInBuffer.size() < In.Length) {
    // The buffer only grows, up to the largest In.Length seen.
    mInBuffer.resize(In.Length);
  }
  uint8_t *buffer = mInBuffer.data();
  size_t length = In.Length;
  std::vector<uint8_t> &resend = mResend[Index(In.Endpoint)];
  model::UsbResult result = model::UsbResult::Ok;
  if (!resend.empty()) {
    // Resend bytes are served before new model data: 3000 waiting and a 2048-byte request send
    // 2048 now and keep 952 for the next one.
    length = std::min<size_t>(length, resend.size());
    std::copy(resend.begin(), resend.begin() + static_cast<std::ptrdiff_t>(length), buffer);
    resend.erase(resend.begin(), resend.begin() + static_cast<std::ptrdiff_t>(length));
  } else {
    result = mDevice.Bulk(In.Endpoint, buffer, length);
  }
  // A NAK leaves the transfer pending and marks it as having waited, which BulkInWaited counts
  // once it is finally answered.
  if (result == model::UsbResult::Nak) {
    In.Waited = true;
    return false;
  }
  // Any other failure answers at once with its status and no data.
  if (result != model::UsbResult::Ok) {
    length = 0;
  }
  // The last answer per endpoint is kept so OnCancel can resend it if a cancel crosses it.
  LastIn &last = mLastIn[Index(In.Endpoint)];
  last.Id = In.Id;
  last.Data.assign(buffer, buffer + length);
  mCounts.BulkIn++;
  mCounts.BulkInBytes += length;
  if (length == 0) {
    mCounts.BulkInEmpty++;
  }
  if (In.Waited) {
    mCounts.BulkInWaited++;
  }
  SendBulkIn(In, Status(result), buffer, static_cast<uint32_t>(length));
  return true;
}

// Called from OnBulk for each new IN transfer and on every main-loop turn, which is what retries
// NAKed transfers.
void UsbRedirDevice::Service() {
  // In arrival order; an endpoint whose oldest transfer is NAKed keeps its later ones waiting too.
  uint32_t blocked = 0;
  for (auto it = mPending.begin(); it != mPending.end();) {
    const uint32_t bit = 1u << Index(it->Endpoint);
    if ((blocked & bit) == 0 && TryIn(*it)) {
      it = mPending.erase(it);
    } else {
      // Once an endpoint's transfer stays unanswered, its bit remains set for the rest of this
      // pass, so newer transfers there wait.
      blocked |= bit;
      ++it;
    }
  }
  for (int i = 16; i < 32; i++) {
    if (!mInterruptReceiving[i]) {
      continue;
    }
    const uint8_t endpoint = static_cast<uint8_t>(0x80 | (i - 16));
    // Each receiving endpoint is polled once per call for up to one max packet, at least 1 byte; a
    // NAK sends nothing.
    std::vector<uint8_t> buffer(std::max<uint16_t>(mEndpoints[i].MaxPacket, 1));
    size_t length = buffer.size();
    const model::UsbResult result = mDevice.Interrupt(endpoint, buffer.data(), length);
    if (result == model::UsbResult::Nak) {
      continue;
    }
    // Failures still send a packet, with their status and zero length.
    usb_redir_interrupt_packet_header packet = {endpoint, Status(result),
                                                static_cast<uint16_t>(result == model::UsbResult::Ok ? length : 0)};
    // Interrupt data goes out unasked, with id 0.
    usbredirparser_send_interrupt_packet(mParser, 0, &packet, packet.length != 0 ? buffer.data() : nullptr,
                                         packet.length);
  }
}

UsbRedirDevice::Transport &TransportAccess::Of(UsbRedirDevice *D) { return D->mIo; }

}  // namespace emulator
