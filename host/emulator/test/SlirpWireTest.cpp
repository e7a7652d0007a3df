// The emulator's user-mode network: what its DHCP server offers a client that asks for an address.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/SlirpWire.h"

namespace {

constexpr uint8_t kClientMac[6] = {0x02, 0x5A, 0x7E, 0x10, 0x33, 0xC4};
constexpr size_t kEthernet = 14, kIp = 20, kUdp = 8;
constexpr size_t kBootpFile = 108, kBootpFileSize = 128;  // the BOOTP boot file name field
constexpr size_t kBootpMinimum = 548;                       // shorter BOOTP parts are ignored by the server

// Collects what the network sends towards the adapter.
class Station : public model::EthernetStation {
 public:
  bool FrameIn(const model::EthernetFrame &Frame) override {
    Frames.push_back(Frame);
    return true;
  }
  std::vector<model::EthernetFrame> Frames;
};

void Put16(std::vector<uint8_t> &F, size_t At, uint16_t V) {
  F[At] = static_cast<uint8_t>(V >> 8);
  F[At + 1] = static_cast<uint8_t>(V);
}

// A broadcast DHCPDISCOVER from kClientMac (UDP 68 -> 67, no UDP checksum).
model::EthernetFrame Discover() {
  std::vector<uint8_t> f(kEthernet + kIp + kUdp + kBootpMinimum, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, kClientMac, 6);
  Put16(f, 12, 0x0800);
  uint8_t *ip = f.data() + kEthernet;
  ip[0] = 0x45;
  Put16(f, kEthernet + 2, static_cast<uint16_t>(kIp + kUdp + kBootpMinimum));
  ip[8] = 64;
  ip[9] = 17;
  std::memset(ip + 16, 0xFF, 4);  // to 255.255.255.255 from 0.0.0.0
  uint32_t sum = 0;
  for (size_t i = 0; i < kIp; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  Put16(f, kEthernet + 10, static_cast<uint16_t>(~sum));
  Put16(f, kEthernet + kIp, 68);
  Put16(f, kEthernet + kIp + 2, 67);
  Put16(f, kEthernet + kIp + 4, static_cast<uint16_t>(kUdp + kBootpMinimum));
  uint8_t *bootp = f.data() + kEthernet + kIp + kUdp;
  bootp[0] = 1;  // request
  bootp[1] = 1;  // Ethernet
  bootp[2] = 6;
  std::memcpy(bootp + 4, "\x12\x34\x56\x78", 4);  // transaction id
  std::memcpy(bootp + 28, kClientMac, 6);
  const uint8_t options[] = {99, 130, 83, 99, 53, 1, 1, 255};  // magic cookie, DHCPDISCOVER, end
  std::memcpy(bootp + 236, options, sizeof options);
  return f;
}

// The boot file name field of the first BOOTP reply (UDP from port 67) the station got; "?" when none came.
std::string OfferedBootFile(const Station &S) {
  for (const auto &f : S.Frames) {
    if (f.size() >= kEthernet + kIp + kUdp + kBootpFile + kBootpFileSize && f[12] == 0x08 && f[13] == 0x00 &&
        f[kEthernet + 9] == 17 && f[kEthernet + kIp] == 0 && f[kEthernet + kIp + 1] == 67) {
      const char *file = reinterpret_cast<const char *>(f.data() + kEthernet + kIp + kUdp + kBootpFile);
      return std::string(file, strnlen(file, kBootpFileSize));
    }
  }
  return "?";
}

TEST(SlirpWireTest, TheDhcpOfferNamesTheBootFileGivenAndNoneOtherwise) {
  const std::string longest(emulator::SlirpWire::kMaxBootFile, 'b');
  struct Case {
    std::string BootFile;
    std::string Offered;
  } cases[] = {
      {"NetworkBootApp.efi", "NetworkBootApp.efi"},
      {"", ""},
      {longest, longest},
      {longest + "b", ""},  // does not fit the BOOTP field: not offered (and no crash)
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.BootFile);
    Station station;
    emulator::SlirpWire wire(std::string(), c.BootFile);
    wire.Connect(&station);
    wire.FrameIn(Discover());
    EXPECT_EQ(OfferedBootFile(station), c.Offered);
  }
}

// The wire counts what the adapter sends a DHCP server (IPv4, UDP to port 67), and nothing else.
TEST(SlirpWireTest, CountsTheMessagesSentToTheDhcpServer) {
  model::EthernetFrame toOtherPort = Discover(), arp = Discover(), cut = Discover(), longHeader = Discover();
  Put16(toOtherPort, kEthernet + kIp + 2, 68);
  Put16(arp, 12, 0x0806);
  cut.resize(kEthernet + kIp + 2);
  longHeader[kEthernet] = 0x46;  // a 24-byte IP header: the ports are 4 bytes further on
  struct Case {
    const char *What;
    model::EthernetFrame Frame;
    uint64_t Counted;
  } cases[] = {
      {"DHCPDISCOVER", Discover(), 1},
      {"UDP to port 68", toOtherPort, 0},
      {"ARP", arp, 0},
      {"cut short before the UDP ports", cut, 0},
      {"IP header with options", longHeader, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    Station station;
    emulator::SlirpWire wire{std::string()};
    wire.Connect(&station);
    wire.FrameIn(c.Frame);
    EXPECT_EQ(wire.Counts().DhcpRequests, c.Counted);
    EXPECT_EQ(wire.Counts().ToNetwork, 1u);
  }
}

}  // namespace
