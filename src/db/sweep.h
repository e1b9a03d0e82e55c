// The frame every store-wide sweep shares: read whole status families (or
// one page of one) on a pooled client, decode each entry into a fresh
// record (an entry that does not decode is logged and skipped), let the
// sweep choose its candidates, and write each candidate list in one
// conditional transaction. When the conditions fail the list is halved
// until the record that spoiled it stands alone and is skipped; the other
// records are written.
//
//   std::vector<FilesJob> chosen;
//   auto read = sweep::ReadFamilies("sweepTimedoutJobs", {kQueue, kRunning});
//   if (!read.ok()) return read.status();
//   sweep::Walk<FilesJob>("sweepTimedoutJobs", *read, DecodeJob,
//                         [&](FilesJob& j, const kv::KVEntry&) {
//                           if (Idle(j)) chosen.push_back(std::move(j));
//                         });
//   for (auto& j : chosen) Change(j);             // once, before any split
//   return sweep::Apply<FilesJob>("timeoutJobs", chosen,
//       [](std::span<const FilesJob> part, kv::Multiops& ops) { ... });
//
// The builder is called for every (sub)list the frame sends and must be a
// pure function of the records it is given: field changes belong before
// Apply, so that halves write what the whole would have written (a
// time-out keeps the status name it read, whatever the split).
//
// Every failure is status 500: the pool's error unchanged when no client
// can be had, else "<step>: <store error>". A store failure ends the step
// at once; sub-lists already committed stay written.
//
// Guards. A builder names keys that must exist in kv::Multiops::exist_keys
// (one flat condition per key) and keys that must be absent in not_exist;
// Multiops::exist nests a transaction per key and admits only a few, so it
// does not scale to a batch.
//
// Transaction size. A store may refuse a transaction with too many
// operations or too many bytes (an external etcd does, past its
// --max-txn-ops and --max-request-bytes); the frame then splits the list
// in halves as it does on failed conditions, so sweeps work against any
// store without configuration. `max_records` bounds a transaction's list
// up front (0: no bound); ApplyBounded instead cuts the list where a stock
// store's limits would be passed, so that no refusal is needed at all.
//
// Time: sweeps take a Clock so that tests can move time; an empty Clock
// is the system clock with the local offset (record times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/kv.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db::sweep {

using Clock = std::function<structs::Time()>;
// The clock's time, or structs::Time::Now() for an empty clock.
structs::Time Now(const Clock& clock);

// ---- read ----------------------------------------------------------------

// Every entry below each family (the family's subtree), families in the
// given order and keys in order within each, read in one transaction
// without conditions.
Result<std::vector<kv::KVEntry>> ReadFamilies(std::string_view step,
                                              const std::vector<std::string>& families);

struct PageRead {
  std::vector<kv::KVEntry> entries;
  bool more = false;     // the store holds entries beyond this page
  std::string last_key;  // the key of the last entry read ("" for none)
};

// At most `limit` entries (<= 0: all) below `family` + "/" whose keys sort
// strictly after `start_key`, in key order; an empty start, or one before
// the family, starts at the family's first entry.
Result<PageRead> ReadPage(std::string_view step, std::string_view family,
                          std::string_view start_key, int64_t limit);

// Logs an entry that does not decode: error level, the decoder's error,
// the fields "key" and "value", the step's name as the message.
void LogUndecodable(std::string_view step, const kv::KVEntry& entry, std::string_view error);

// Decodes each entry in order and calls visit(record, entry) for each one
// that decodes; the others are logged and skipped.
template <class R, class Decode, class Visit>
void Walk(std::string_view step, const std::vector<kv::KVEntry>& entries, Decode&& decode,
          Visit&& visit) {
  for (const auto& e : entries) {
    Result<R> r = decode(std::string_view(e.value));
    if (!r.ok()) {
      LogUndecodable(step, e, r.error());
      continue;
    }
    visit(*r, e);
  }
}

// Pages through one family from `start_key`: calls on_page for each page
// read until on_page fails or asks to stop, the family ends, or max_pages
// pages (<= 0: no bound) were read. Returns the start key for the next
// walk: the last key read while entries remain beyond it, "" once the
// family ended (or a read failed, so the next walk starts afresh). A read
// failure is 500 "<step>: <store error>".
struct PageVerdict {
  Status status;
  bool go_on = true;
};
Result<std::string> WalkPages(std::string_view step, std::string_view family,
                              std::string_view start_key, int64_t page_size, int64_t max_pages,
                              const std::function<PageVerdict(const PageRead&)>& on_page);

// ---- write ---------------------------------------------------------------

// What the frame did, for callers and tests that want to know.
struct Tally {
  int64_t committed = 0;     // records written by a transaction that held
  int64_t skipped = 0;       // lone records whose conditions failed
  int64_t transactions = 0;  // transactions sent, failed ones included
};

// Builds the transaction of records [first, first + count) into ops.
using BuildRange = std::function<void(size_t first, size_t count, kv::Multiops& ops)>;

// The untyped core of Apply over n records.
Status ApplyRange(std::string_view step, size_t n, const BuildRange& build,
                  size_t max_records = 0, Tally* tally = nullptr);

// One batch step over the records: 200 for an empty list, else the frame's
// transactions as the file comment says.
template <class R>
Status Apply(std::string_view step, std::span<const R> records,
             const std::function<void(std::span<const R>, kv::Multiops&)>& build,
             size_t max_records = 0, Tally* tally = nullptr) {
  return ApplyRange(
      step, records.size(),
      [&](size_t first, size_t count, kv::Multiops& ops) {
        build(records.subspan(first, count), ops);
      },
      max_records, tally);
}

// What a stock etcd admits in one transaction (--max-txn-ops 128 per
// branch and for the conditions, --max-request-bytes 1.5 MiB), with room
// for the request's own framing.
inline constexpr size_t kTxnOps = 128;
inline constexpr size_t kTxnBytes = size_t{1} << 20;

// The operations the store counts for ops (conditions or the larger
// branch, whichever is more) and the bytes of its keys and values.
struct TxnSize {
  size_t ops = 0;
  size_t bytes = 0;
};
TxnSize SizeOf(const kv::Multiops& ops);

// As ApplyRange, with the list cut up front into consecutive runs whose
// transactions stay within kTxnOps and kTxnBytes, each record measured by
// building it alone; a record larger than that alone is sent alone.
Status ApplyBoundedRange(std::string_view step, size_t n, const BuildRange& build,
                         Tally* tally = nullptr);

template <class R>
Status ApplyBounded(std::string_view step, std::span<const R> records,
                    const std::function<void(std::span<const R>, kv::Multiops&)>& build,
                    Tally* tally = nullptr) {
  return ApplyBoundedRange(
      step, records.size(),
      [&](size_t first, size_t count, kv::Multiops& ops) {
        build(records.subspan(first, count), ops);
      },
      tally);
}

// Whether a store error says the transaction was too large to accept.
bool TooLarge(std::string_view store_error);

}  // namespace brimlet::db::sweep
