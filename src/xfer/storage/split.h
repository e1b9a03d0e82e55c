// How parallel sessions of one transfer divide a source without talking to
// each other, the same for every back-end's finder and on every node: a
// large regular file is cut by offset into one slice per session, every
// other entry goes whole to the session its base name hashes to.
//
//   storage::Portion p = storage::Howmuch(fi, spec_knobs, parallel, idx);
//   if (p.mine) tree.WritePP(pp with p.offset, p.size, p.blocksize);
#pragma once

#include <cstdint>
#include <string_view>

namespace brimlet::xfer::storage {

// The block size of an entry: block_size, raised to size / max_blocks
// (rounded down) for a file that would otherwise need more blocks.
int64_t CalcBlocksize(int64_t size, int64_t block_size, int64_t max_blocks);

// Whether the session `idx` of `parallel` moves the entry with this base
// name: the first four bytes of its 256-bit HighwayHash (one built-in key)
// read big-endian, modulo parallel.
bool IfTransfer(std::string_view name, int64_t parallel, int64_t idx);

struct Portion {
  bool mine = false;
  int64_t offset = 0;
  int64_t size = 0;  // may be <= 0 for a slice past the end (then by hash)
  int64_t blocksize = 0;
};

// This session's share of an entry. size: the wanted size (-1: all).
// Files longer than one block and than `threshold` are split by offset
// (ceil(ceil(size / block) / parallel) blocks per session); the rest by
// IfTransfer. parallel below 2: everything, whole.
Portion Howmuch(std::string_view name, bool regular, int64_t file_size, int64_t size,
                int64_t block_size, int64_t max_blocks, int64_t threshold, int64_t parallel,
                int64_t idx);

// Blocks per session of a split file: ceil(ceil(total / block) / parallel).
int64_t PerSession(int64_t total, int64_t block, int64_t parallel);

}  // namespace brimlet::xfer::storage
