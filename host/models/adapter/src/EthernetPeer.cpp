// A small IPv4 host on the wire: ARP and ICMP echo.
#include "adapter/EthernetPeer.h"

#include <algorithm>

namespace model {

namespace {
constexpr size_t kEthHeader = 14;
constexpr size_t kArpLength = 28;
constexpr size_t kIpHeader = 20;
constexpr size_t kIcmpHeader = 8;
constexpr uint8_t kProtocolIcmp = 1;
const MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

uint16_t Be16(const uint8_t *P) { return static_cast<uint16_t>((P[0] << 8) | P[1]); }

void PutBe16(EthernetFrame &F, size_t At, uint16_t V) {
  F[At] = static_cast<uint8_t>(V >> 8);
  F[At + 1] = static_cast<uint8_t>(V);
}

template <size_t N>
void Put(EthernetFrame &F, size_t At, const std::array<uint8_t, N> &A) {
  std::copy(A.begin(), A.end(), F.begin() + static_cast<std::ptrdiff_t>(At));
}

template <size_t N>
std::array<uint8_t, N> Get(const EthernetFrame &F, size_t At) {
  std::array<uint8_t, N> a;
  std::copy(F.begin() + static_cast<std::ptrdiff_t>(At), F.begin() + static_cast<std::ptrdiff_t>(At + N), a.begin());
  return a;
}

// Allocates a zeroed frame and fills only the header, leaving the payload zero for the caller.
EthernetFrame EthernetHeader(const MacAddress &Dest, const MacAddress &Source, uint16_t Type, size_t Payload) {
  EthernetFrame f(kEthHeader + Payload, 0);
  Put(f, 0, Dest);
  Put(f, 6, Source);
  PutBe16(f, 12, Type);
  return f;
}
}  // namespace

// Sums big-endian 16-bit words, padding an odd last byte as a high byte, then folds carries and
// inverts. Summing a region that already holds a valid checksum yields 0, and OnIpv4 relies on
// that.
uint16_t EthernetPeer::InternetChecksum(const uint8_t *Data, size_t Length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < Length; i += 2) {
    sum += Be16(Data + i);
  }
  if (Length % 2 != 0) {
    sum += static_cast<uint32_t>(Data[Length - 1]) << 8;
  }
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

EthernetFrame EthernetPeer::Arp(uint16_t Operation, const MacAddress &EthDest, const MacAddress &SenderMac,
                                const Ipv4Address &SenderIp, const MacAddress &TargetMac,
                                const Ipv4Address &TargetIp) {
  // A 28-byte ARP body: hardware type, protocol type, lengths 6 and 4, operation, then sender
  // MAC/IP at 22/28 and target MAC/IP at 32/38.
  EthernetFrame f = EthernetHeader(EthDest, SenderMac, kEtherTypeArp, kArpLength);
  PutBe16(f, 14, 1);       // Ethernet
  PutBe16(f, 16, 0x0800);  // IPv4
  f[18] = 6;
  f[19] = 4;
  PutBe16(f, 20, Operation);
  Put(f, 22, SenderMac);
  Put(f, 28, SenderIp);
  Put(f, 32, TargetMac);
  Put(f, 38, TargetIp);
  return f;
}

EthernetFrame EthernetPeer::IcmpEcho(uint8_t Type, const MacAddress &EthDest, const MacAddress &EthSource,
                                     const Ipv4Address &Source, const Ipv4Address &Dest, uint16_t Id,
                                     uint16_t Sequence, const std::vector<uint8_t> &Payload) {
  const size_t icmpLength = kIcmpHeader + Payload.size();
  EthernetFrame f = EthernetHeader(EthDest, EthSource, kEtherTypeIpv4, kIpHeader + icmpLength);
  const size_t ip = kEthHeader;
  // 0x45 is version 4 with a 5-word header. Identification and flags stay zero.
  f[ip] = 0x45;
  PutBe16(f, ip + 2, static_cast<uint16_t>(kIpHeader + icmpLength));
  f[ip + 8] = 64;  // TTL
  f[ip + 9] = kProtocolIcmp;
  Put(f, ip + 12, Source);
  Put(f, ip + 16, Dest);
  // The header checksum is computed after all other header fields, while its own field is still
  // zero.
  PutBe16(f, ip + 10, InternetChecksum(&f[ip], kIpHeader));
  const size_t icmp = ip + kIpHeader;
  f[icmp] = Type;
  PutBe16(f, icmp + 4, Id);
  PutBe16(f, icmp + 6, Sequence);
  std::copy(Payload.begin(), Payload.end(), f.begin() + static_cast<std::ptrdiff_t>(icmp + kIcmpHeader));
  // Computed last, after the payload is copied, over ICMP header and payload with the checksum
  // field still zero.
  PutBe16(f, icmp + 2, InternetChecksum(&f[icmp], icmpLength));
  return f;
}

void EthernetPeer::Attach(AdapterUsbDevice &Adapter) {
  mAdapter = &Adapter;
  Adapter.Frames().Connect(this);
}

bool EthernetPeer::Send(EthernetFrame Frame) {
  // Short frames are zero-padded to kMinFrame. The IP total length still excludes the padding.
  if (Frame.size() < AdapterFrames::kMinFrame) {
    Frame.resize(AdapterFrames::kMinFrame, 0);
  }
  // Fails when Attach was never called, or when the adapter refuses the frame.
  return mAdapter != nullptr && mAdapter->FrameIn(Frame);
}

bool EthernetPeer::SendArpRequest(const Ipv4Address &TargetIp) {
  return Send(Arp(kArpRequest, kBroadcast, mMac, mIp, MacAddress{}, TargetIp));
}

bool EthernetPeer::SendEchoRequest(const MacAddress &DestMac, const Ipv4Address &DestIp, uint16_t Id,
                                   uint16_t Sequence, const std::vector<uint8_t> &Payload) {
  return Send(IcmpEcho(kIcmpEchoRequest, DestMac, mMac, mIp, DestIp, Id, Sequence, Payload));
}

std::optional<MacAddress> EthernetPeer::ArpLookup(const Ipv4Address &Ip) const {
  auto it = mArpCache.find(Ip);
  if (it == mArpCache.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool EthernetPeer::FrameIn(const EthernetFrame &Frame) {
  // Every frame is recorded, including malformed ones and those not addressed here.
  mReceived.push_back(Frame);
  if (Frame.size() < kEthHeader) {
    mMalformed.push_back("frame shorter than an Ethernet header");
    return true;
  }
  const MacAddress dest = Get<6>(Frame, 0);
  // Multicast other than broadcast is ignored.
  if (dest != mMac && dest != kBroadcast) {
    return true;  // not for this station
  }
  switch (Be16(&Frame[12])) {
    case kEtherTypeArp:
      OnArp(Frame);
      break;
    case kEtherTypeIpv4:
      OnIpv4(Frame);
      break;
    default:
      break;
  }
  return true;
}

void EthernetPeer::OnArp(const EthernetFrame &Frame) {
  if (Frame.size() < kEthHeader + kArpLength || Be16(&Frame[14]) != 1 || Be16(&Frame[16]) != 0x0800 ||
      Frame[18] != 6 || Frame[19] != 4) {
    mMalformed.push_back("ARP packet that is not Ethernet/IPv4");
    return;
  }
  const uint16_t operation = Be16(&Frame[20]);
  const MacAddress senderMac = Get<6>(Frame, 22);
  const Ipv4Address senderIp = Get<4>(Frame, 28);
  const Ipv4Address targetIp = Get<4>(Frame, 38);
  // The sender is cached from any well-formed ARP packet, request or reply, replacing earlier
  // entries.
  mArpCache[senderIp] = senderMac;
  if (operation == kArpRequest && targetIp == mIp) {
    // The reply is sent unicast to the requester's MAC.
    Send(Arp(kArpReply, senderMac, mMac, mIp, senderMac, senderIp));
  }
}

void EthernetPeer::OnIpv4(const EthernetFrame &Frame) {
  const size_t ip = kEthHeader;
  if (Frame.size() < ip + kIpHeader || Frame[ip] != 0x45) {
    mMalformed.push_back("IPv4 packet with options or too short");
    return;
  }
  const size_t total = Be16(&Frame[ip + 2]);
  // The header's total length bounds the packet, so Ethernet padding past it is ignored. A valid
  // header sums to 0.
  if (total < kIpHeader || ip + total > Frame.size() || InternetChecksum(&Frame[ip], kIpHeader) != 0) {
    mMalformed.push_back("IPv4 header with a bad length or checksum");
    return;
  }
  // Packets for other addresses, and protocols other than ICMP, are ignored without a malformed
  // note.
  if (Get<4>(Frame, ip + 16) != mIp || Frame[ip + 9] != kProtocolIcmp) {
    return;
  }
  const size_t icmp = ip + kIpHeader;
  const size_t icmpLength = total - kIpHeader;
  if (icmpLength < kIcmpHeader || InternetChecksum(&Frame[icmp], icmpLength) != 0) {
    mMalformed.push_back("ICMP message with a bad length or checksum");
    return;
  }
  const uint16_t id = Be16(&Frame[icmp + 4]);
  const uint16_t sequence = Be16(&Frame[icmp + 6]);
  std::vector<uint8_t> payload(Frame.begin() + static_cast<std::ptrdiff_t>(icmp + kIcmpHeader),
                               Frame.begin() + static_cast<std::ptrdiff_t>(icmp + icmpLength));
  if (Frame[icmp] == kIcmpEchoRequest) {
    const MacAddress source = Get<6>(Frame, 6);
    // Replies to the request's Ethernet and IP sources, echoing its id, sequence and payload.
    Send(IcmpEcho(kIcmpEchoReply, source, mMac, mIp, Get<4>(Frame, ip + 12), id, sequence, payload));
    mEchoRepliesSent++;
  } else if (Frame[icmp] == kIcmpEchoReply) {
    mEchoReplies.push_back({id, sequence, payload});
  }
}

}  // namespace model
