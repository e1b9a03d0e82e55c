// Session datagrams from the peer: the first byte picks the decoder, the
// rest is the datagram. What decodes must encode to the same record, and a
// datagram that opens must have been sealed with the key.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "hznetwork/socketer.h"
#include "structs/packet.h"

namespace {

using namespace brimlet;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

hznetwork::Socketer& Opener() {
  static std::shared_ptr<hznetwork::Socketer> s = [] {
    auto l = hznetwork::Socketer::Listen("127.0.0.1:0");
    Require(l.ok(), "no loopback socket");
    (*l)->SetAEAD(*structs::AEAD::New(std::vector<uint8_t>(32, 0x42)));
    return *l;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The decoders get exactly the datagram's bytes, in storage of that size.
  std::vector<uint8_t> d(data + 1, data + size);
  switch (data[0] % 4) {
    case 0: {
      structs::PacketHeader h;
      const size_t n = h.Unmarshal(d);
      Require(n == (d.size() >= 12 ? 12u : 0u), "header length");
      if (n) {
        std::vector<uint8_t> again(12);
        h.Marshal(again);
        Require(std::memcmp(again.data(), d.data(), 12) == 0, "header round trip");
      }
      break;
    }
    case 1: {
      structs::Packet p;
      const size_t n = p.Parse(d);
      Require(p.Len == static_cast<int64_t>(d.size()), "packet length");
      Require(n == 0 ? p.Header.Tunnel == 0 : p.Buf.size() + 12 == d.size(), "packet views");
      break;
    }
    case 2: {
      structs::ReportPacket r;
      if (r.Unmarshal(d) == 0) {
        Require(d.size() < 76, "report refused");
        break;
      }
      auto e = r.Marshal(d.size() + 16);
      Require(e.len + 16 <= e.buf.size(), "report leaves its tag room");
      structs::ReportPacket back;
      Require(back.Unmarshal(std::span(e.buf).first(e.len)) == 76, "report again");
      Require(back.From == r.From && back.FID == r.FID && back.RFID == r.RFID &&
                  back.Offset == r.Offset && back.Size == r.Size && back.State == r.State &&
                  back.Merged == r.Merged && back.MTime == r.MTime && back.Err == r.Err,
              "report round trip");
      break;
    }
    default: {
      auto o = Opener().Decrypt(d);
      if (!o.ok()) {
        fuzz::RequireClear(o.status(), "decrypt");
        Require(!o.error().empty(), "decrypt error text");
      } else {
        Require(o->size() + 16 == d.size(), "opened length");
      }
      break;
    }
  }
  return 0;
}
