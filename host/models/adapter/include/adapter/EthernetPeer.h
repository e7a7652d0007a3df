// A small IPv4 host on the other end of the adapter's cable: it answers ARP requests for its address and
// ICMP echo requests sent to it, learns addresses from ARP, and can send ARP requests and echo requests
// of its own. Every frame it sends is padded to the 60-byte Ethernet minimum. Frames it cannot make sense
// of (short, bad IP or ICMP checksum) are noted in Malformed() and never answered.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/AdapterUsbDevice.h"

namespace model {

using MacAddress = std::array<uint8_t, 6>;
using Ipv4Address = std::array<uint8_t, 4>;

class EthernetPeer : public EthernetStation {
 public:
  static constexpr uint16_t kEtherTypeIpv4 = 0x0800;
  static constexpr uint16_t kEtherTypeArp = 0x0806;
  static constexpr uint16_t kArpRequest = 1;
  static constexpr uint16_t kArpReply = 2;
  static constexpr uint8_t kIcmpEchoReply = 0;
  static constexpr uint8_t kIcmpEchoRequest = 8;

  EthernetPeer(const MacAddress &Mac, const Ipv4Address &Ip) : mMac(Mac), mIp(Ip) {}

  // Plugs the cable into Adapter: the adapter's frames come here, the peer's go to its wire side.
  void Attach(AdapterUsbDevice &Adapter);

  // EthernetStation: a frame from the adapter.
  bool FrameIn(const EthernetFrame &Frame) override;

  // Sends a frame (padded to 60 bytes) to the adapter. Returns whether the adapter's filter took it.
  bool Send(EthernetFrame Frame);
  bool SendArpRequest(const Ipv4Address &TargetIp);
  bool SendEchoRequest(const MacAddress &DestMac, const Ipv4Address &DestIp, uint16_t Id, uint16_t Sequence,
                       const std::vector<uint8_t> &Payload);

  const MacAddress &Mac() const { return mMac; }
  const Ipv4Address &Ip() const { return mIp; }
  const std::vector<EthernetFrame> &Received() const { return mReceived; }
  std::optional<MacAddress> ArpLookup(const Ipv4Address &Ip) const;
  unsigned EchoRepliesSent() const { return mEchoRepliesSent; }
  // Echo replies that reached the peer: (identifier, sequence, payload).
  struct Echo {
    uint16_t Id;
    uint16_t Sequence;
    std::vector<uint8_t> Payload;
  };
  const std::vector<Echo> &EchoRepliesReceived() const { return mEchoReplies; }
  const std::vector<std::string> &Malformed() const { return mMalformed; }

  // Frame builders and checks, usable by tests standing for the driver's side of the cable.
  static EthernetFrame Arp(uint16_t Operation, const MacAddress &EthDest, const MacAddress &SenderMac,
                           const Ipv4Address &SenderIp, const MacAddress &TargetMac, const Ipv4Address &TargetIp);
  static EthernetFrame IcmpEcho(uint8_t Type, const MacAddress &EthDest, const MacAddress &EthSource,
                                const Ipv4Address &Source, const Ipv4Address &Dest, uint16_t Id, uint16_t Sequence,
                                const std::vector<uint8_t> &Payload);
  // The Internet checksum (RFC 1071) of Length bytes.
  static uint16_t InternetChecksum(const uint8_t *Data, size_t Length);

 private:
  void OnArp(const EthernetFrame &Frame);
  void OnIpv4(const EthernetFrame &Frame);

  MacAddress mMac;
  Ipv4Address mIp;
  EthernetStation *mAdapter = nullptr;
  std::vector<EthernetFrame> mReceived;
  std::map<Ipv4Address, MacAddress> mArpCache;
  unsigned mEchoRepliesSent = 0;
  std::vector<Echo> mEchoReplies;
  std::vector<std::string> mMalformed;
};

}  // namespace model
