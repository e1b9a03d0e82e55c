// Storage for many small buffers that come and go at a high rate on one
// thread: cells cut from 2 MiB mappings on the kernel's huge pages, in
// size classes (below), kept for reuse until the store goes. The
// packets a receiver holds out of order behind a loss are such buffers:
// at gigabits a second a loss holds hundreds of megabytes for a repair's
// round trip, and taking them fresh from the heap cost a page fault per
// 4 KiB (a trip through the host on a virtual machine), which slowed the
// reassembly enough to back up the stages before it and overflow the
// socket again. Here a chunk costs one fault, and cells given back are
// the next taken, so a store grows only to the most held at once. The
// sizes step by halves of a power of two (256, 384, 512, 768, ...), so
// a cell is under one and a half times what it holds (a 1452-byte
// datagram's packet takes 1536): what a peer may make a receiver hold is
// bounded in ids, and cells of powers of two from 2 KiB had let a stream
// of small packets hold several times that bound in bytes.
//
//   partree::Cells cells;
//   partree::Cell c = cells.Take(1452);   // c.data, c.cap >= 1452
//   cells.Give(c);
//
// Not for sharing between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimlet::xfer::partree {

struct Cell {
  uint8_t* data = nullptr;
  uint32_t cap = 0;
};

class Cells {
 public:
  static constexpr size_t kChunk = size_t(2) << 20;
  static constexpr size_t kLeast = 256;  // the least cell; a whole chunk the largest

  Cells() = default;
  ~Cells();
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;

  // A cell of at least n bytes (n no more than kChunk; a larger n gets an
  // empty cell).
  Cell Take(size_t n);
  // Back for reuse: a cell this store gave and has not had back since.
  void Give(Cell c);
  // Lets every chunk go once no cell is out; else nothing. Returns whether
  // it did.
  bool Release();

  // Cells given back and not taken again, of every size.
  size_t Spare() const;
  // Cells out now.
  size_t Out() const { return out_; }
  // Bytes mapped in all.
  size_t Mapped() const { return chunks_.size() * kChunk; }

 private:
  // Two classes a power of two from kLeast to kChunk (2^8 to 2^21): 2^k
  // and 1.5 times it, the last 2^21 alone.
  static constexpr size_t kClasses = 2 * (21 - 8) + 1;
  std::array<std::vector<uint8_t*>, kClasses> free_;
  std::vector<void*> chunks_;
  size_t out_ = 0;
};

}  // namespace brimlet::xfer::partree
