// The records of an established session's datagrams: the 12-byte header in
// front of every datagram (also the nonce of its seal), a sealed datagram
// held until it is acknowledged, and the report of one finished file.
//
//   PacketHeader h{.Tunnel = 16, .Kind = 18, .Sid = 12345, .Id = id};
//   h.Marshal(buf);                        // 12
//   Packet p;
//   if (p.Parse(datagram) == 0) drop();    // shorter than 28 bytes
//   ReportPacket r;
//   if (r.Unmarshal(body) == 0) drop();    // shorter than 76 bytes
//
// Decoders never read past the buffer they are given and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "structs/timefmt.h"

namespace brimlet::structs {

inline constexpr size_t kPacketHeaderSize = 12;
inline constexpr size_t kSealTagSize = 16;
// A sealed datagram is at least its header and the tag.
inline constexpr size_t kMinSealedSize = kPacketHeaderSize + kSealTagSize;

struct PacketHeader {
  uint8_t Tunnel = 0;
  uint8_t Kind = 0;
  uint16_t Sid = 0;
  int64_t Id = 0;

  // Write / read the 12 bytes at the buffer's start; 12, or 0 (and nothing
  // done) when the buffer is shorter.
  size_t Marshal(std::span<uint8_t> buf) const;
  size_t Unmarshal(std::span<const uint8_t> buf);
};

// One sealed datagram in memory. Nonce and Buf are views; after Copy the
// target's Buf is its own storage.
struct Packet {
  PacketHeader Header;
  std::span<const uint8_t> Nonce;
  std::span<uint8_t> Buf;
  int64_t Len = 0;

  // Tunnel 0 and Len the datagram's length; a datagram shorter than 28
  // bytes is left at that (0). Otherwise the header is read, Nonce views
  // bytes 0 to 11 and Buf the rest, and 12 is returned.
  size_t Parse(std::span<uint8_t> dgram);
  // The header and the bytes of Buf into the target, reusing its storage
  // when it is large enough (Nonce and Len are not copied).
  void Copy(Packet& target) const;

 private:
  std::vector<uint8_t> own_;
};

// The report of one finished file (and of one remove-after result): a
// 76-byte record and the error text.
struct ReportPacket {
  static constexpr size_t kFixedSize = 76;

  PacketHeader Header;
  bool Merged = false;  // the destination holds the whole file
  int64_t From = 0;     // the tree the file belongs to (103 or 34)
  int64_t FID = 0;
  int64_t RFID = 0;
  uint8_t FType = 0;    // filled from the receiving end's tree; not sent
  int64_t Offset = 0;
  int64_t Size = 0;
  Time MTime;
  int64_t State = 0;
  std::string Path;     // filled from the receiving end's tree; not sent
  std::string Err;      // empty: no error

  struct Encoded {
    std::vector<uint8_t> buf;  // with 16 bytes beyond `len` for the tag
    size_t len = 0;
  };
  // A buffer of 92 bytes, or with an error 92 + its length but at most
  // `limit` (the socket's packet size), holding the 76 fixed bytes and as
  // much of the text as leaves room for the tag, so that the sealed report
  // never exceeds the limit.
  Encoded Marshal(size_t limit) const;
  // 76, or 0 for a buffer shorter than 76 bytes. Bytes beyond the 76 are
  // the error text.
  size_t Unmarshal(std::span<const uint8_t> buf);
};

}  // namespace brimlet::structs
