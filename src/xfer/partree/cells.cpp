#include "xfer/partree/cells.h"

#include <bit>

#include "xfer/partree/chain.h"

namespace brimlet::xfer::partree {

namespace {
constexpr unsigned kLeastShift = 8;
static_assert(Cells::kLeast == size_t(1) << kLeastShift);
static_assert(Cells::kChunk == size_t(1) << 21);

struct Class {
  size_t index;
  size_t size;
};

// The least class that holds n bytes (0 < n <= kChunk).
Class ClassFor(size_t n) {
  if (n <= Cells::kLeast) return {0, Cells::kLeast};
  // 2^(s-1) < n <= 2^s; the half step between them is 3 * 2^(s-2).
  const unsigned s = static_cast<unsigned>(std::bit_width(n - 1));
  const size_t half = size_t(3) << (s - 2);
  const size_t base = 2 * (s - 1 - kLeastShift);
  if (n <= half) return {base + 1, half};
  return {base + 2, size_t(1) << s};
}
}  // namespace

Cells::~Cells() {
  for (void* c : chunks_) HugeDeallocate(c, kChunk);
}

Cell Cells::Take(size_t n) {
  if (n > kChunk) return {};
  const Class c = ClassFor(n);
  std::vector<uint8_t*>& list = free_[c.index];
  if (list.empty()) {
    auto* chunk = static_cast<uint8_t*>(HugeAllocate(kChunk));
    chunks_.push_back(chunk);
    // Taken from the back: the chunk's cells go out in address order. A
    // chunk that the size does not divide leaves its tail unused.
    const size_t count = kChunk / c.size;
    for (size_t i = count; i > 0; --i) list.push_back(chunk + (i - 1) * c.size);
  }
  uint8_t* p = list.back();
  list.pop_back();
  ++out_;
  return {p, static_cast<uint32_t>(c.size)};
}

void Cells::Give(Cell c) {
  if (!c.data) return;
  free_[ClassFor(c.cap).index].push_back(c.data);
  --out_;
}

bool Cells::Release() {
  if (out_ != 0) return false;
  for (void* c : chunks_) HugeDeallocate(c, kChunk);
  chunks_.clear();
  for (auto& list : free_) {
    list.clear();
    list.shrink_to_fit();
  }
  return true;
}

size_t Cells::Spare() const {
  size_t n = 0;
  for (const auto& list : free_) n += list.size();
  return n;
}

}  // namespace brimlet::xfer::partree
