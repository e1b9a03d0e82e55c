#include "xfer/partree/cells.h"

#include <bit>

#include "xfer/partree/chain.h"

namespace brimlet::xfer::partree {

namespace {
unsigned ShiftFor(size_t n) {
  const unsigned s = n <= 1 ? 0u : static_cast<unsigned>(std::bit_width(n - 1));
  return s < Cells::kMinShift ? Cells::kMinShift : s;
}
}  // namespace

Cells::~Cells() {
  for (void* c : chunks_) HugeDeallocate(c, kChunk);
}

Cell Cells::Take(size_t n) {
  if (n > kChunk) return {};
  const unsigned shift = ShiftFor(n);
  std::vector<uint8_t*>& list = free_[shift - kMinShift];
  if (list.empty()) {
    auto* chunk = static_cast<uint8_t*>(HugeAllocate(kChunk));
    chunks_.push_back(chunk);
    const size_t size = size_t(1) << shift;
    // Taken from the back: the chunk's cells go out in address order.
    for (size_t at = kChunk; at >= size; at -= size) list.push_back(chunk + at - size);
  }
  uint8_t* p = list.back();
  list.pop_back();
  ++out_;
  return {p, static_cast<uint32_t>(size_t(1) << shift)};
}

void Cells::Give(Cell c) {
  if (!c.data) return;
  free_[ShiftFor(c.cap) - kMinShift].push_back(c.data);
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
