/*
 * Decides from an entry's name and sizes alone which session moves it and where its slice begins.
 * Howmuch takes the block size from CalcBlocksize, then tries an offset slice sized by PerSession,
 * and falls back to IfTransfer's name hash when no slice applies. No state is kept, so sessions
 * given equal arguments reach matching answers.
 */
#include "xfer/storage/split.h"

#include <cmath>

#include "highwayhash/highwayhash_target.h"
#include "highwayhash/instruction_sets.h"

namespace brimlet::xfer::storage {

namespace {

// Every node and both finders must agree on it: never change it.
HH_ALIGNAS(32) const highwayhash::HHKey kNameKey = {
    0x6272696d6c65742dull, 0x6e616d652d686173ull, 0x682d6b65792d7631ull, 0x9e3779b97f4a7c15ull};

}  // namespace

int64_t CalcBlocksize(int64_t size, int64_t block_size, int64_t max_blocks) {
  if (max_blocks > 0 && size > block_size * max_blocks) {
    const int64_t b = size / max_blocks;
    if (b > block_size) return b;
  }
  return block_size;
}

bool IfTransfer(std::string_view name, int64_t parallel, int64_t idx) {
  if (parallel < 2) return true;
  highwayhash::HHResult256 r;
  highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(kNameKey, name.data(), name.size(),
                                                              &r);
  // The digest's bytes are the four words little-endian.
  const uint64_t w = r[0];
  // Puts the word's lowest byte on top: a word ending in 0x44332211 gives 0x11223344.
  const uint32_t first = uint32_t(w & 0xff) << 24 | uint32_t((w >> 8) & 0xff) << 16 |
                         uint32_t((w >> 16) & 0xff) << 8 | uint32_t((w >> 24) & 0xff);
  return int64_t(first % uint64_t(parallel)) == idx;
}

int64_t PerSession(int64_t total, int64_t block, int64_t parallel) {
  if (block <= 0 || parallel <= 0) return 0;
  const double blocks = std::ceil(double(total) / double(block));
  return int64_t(std::ceil(blocks / double(parallel)));
}

Portion Howmuch(std::string_view name, bool regular, int64_t file_size, int64_t size,
                int64_t block_size, int64_t max_blocks, int64_t threshold, int64_t parallel,
                int64_t idx) {
  Portion p;
  p.blocksize = CalcBlocksize(file_size, block_size, max_blocks);
  p.size = (size < 0 || size > file_size) ? file_size : size;
  if (parallel < 2) {
    p.mine = true;
    return p;
  }
  if (regular && p.size > p.blocksize && p.size > threshold && p.blocksize > 0) {
    const int64_t per = PerSession(p.size, p.blocksize, parallel) * p.blocksize;
    // With 300 MiB, 16 MiB blocks and 8 sessions, per is 48 MiB: session 6 gets the last 12 MiB at
    // 288, session 7 a size of -36 MiB, which goes on to the name hash with offset and size left
    // as they are.
    p.offset = per * idx;
    p.size = p.size < p.offset + per ? p.size - p.offset : per;
    if (p.size > 0) {
      p.mine = true;
      return p;
    }
  }
  p.mine = IfTransfer(name, parallel, idx);
  return p;
}

}  // namespace brimlet::xfer::storage
