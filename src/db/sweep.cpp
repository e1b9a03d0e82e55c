/*
 * Walks families of store records page by page and applies changes to many records in batches of
 * transactions. Reads go through ReadPage, which WalkPages repeats while handing each page to a
 * callback and returning the key to resume from. Writes are cut into runs by count or by estimated
 * size, and a run that fails its conditions or is refused as too large is halved until the records
 * at fault stand alone. Batches commit separately, so an error leaves the earlier ones in place.
 */
#include "db/sweep.h"

#include <algorithm>
#include <utility>

#include "db/user_support.h"
#include "logger/logger.h"

namespace brimlet::db::sweep {

namespace {

using Client = rec::StoreClient;

Status StepError(std::string_view step, std::string_view store_error) {
  return {500, std::string(step) + ": " + std::string(store_error)};
}

// One transaction of records [first, first + n), halved on failed
// conditions or on a refusal for size.
Status Send(std::string_view step, size_t first, size_t n, const BuildRange& build,
            Tally* tally) {
  // The operations are built anew for each attempt, so the builder must give the same result when
  // called again for part of a range.
  kv::Multiops ops;
  build(first, n, ops);
  Result<kv::MultiopResult> r = Status{};
  {
    // The client is given up at the end of this block, so the halves below do not hold one for
    // each level of recursion.
    auto c = Client::Take();
    if (!c.ok()) return c.status();
    r = (*c)->Multiop(ops);
  }
  // Refused attempts count too. With 4 records of which the third fails its condition, the ranges
  // sent are 4, 2, 2, 1 and 1: 5 transactions, 3 committed, 1 skipped.
  if (tally) ++tally->transactions;
  const bool too_large = !r.ok() && TooLarge(r.error());
  // A single record that is too large is an error, not a skip, because it cannot be halved.
  if (!r.ok() && !(too_large && n >= 2)) return StepError(step, r.error());
  if (r.ok() && r->succeeded) {
    if (tally) tally->committed += static_cast<int64_t>(n);
    return {};
  }
  if (n == 1) {
    if (tally) ++tally->skipped;
    return {};
  }
  // An odd count puts the extra record on the right: 5 becomes 2 and 3. Callers pass at least one
  // record, so both halves are never empty.
  const size_t half = n / 2;
  if (Status s = Send(step, first, half, build, tally); !s.ok()) return s;
  return Send(step, first + half, n - half, build, tally);
}

}  // namespace

structs::Time Now(const Clock& clock) { return clock ? clock() : structs::Time::Now(); }

// All families are read in one transaction, so the entries belong to one state of the store.
Result<std::vector<kv::KVEntry>> ReadFamilies(std::string_view step,
                                              const std::vector<std::string>& families) {
  auto c = Client::Take();
  if (!c.ok()) return c.status();
  kv::Multiops ops;
  ops.reads = families;
  auto r = (*c)->Multiop(ops);
  if (!r.ok()) return StepError(step, r.error());
  return r->iter.entries();
}

Result<PageRead> ReadPage(std::string_view step, std::string_view family,
                          std::string_view start_key, int64_t limit) {
  const std::string folder = std::string(family) + "/";
  std::string start(start_key);
  // The family's own first entry is read too: the start is exclusive.
  bool exclusive = true;
  if (start < folder) {
    start = folder;
    exclusive = false;
  }
  auto c = Client::Take();
  if (!c.ok()) return c.status();
  // A limit of zero or less is passed on as 0.
  auto r = (*c)->GetPrefixFrom(start, family, exclusive, limit > 0 ? limit : 0);
  if (!r.ok()) return StepError(step, r.error());
  PageRead page;
  page.more = r->more;
  page.entries = r->iter.entries();
  if (!page.entries.empty()) page.last_key = page.entries.back().key;
  return page;
}

void LogUndecodable(std::string_view step, const kv::KVEntry& entry, std::string_view error) {
  logger::Get()->Error().Err(error).Str("key", entry.key).Str("value", entry.value).Msg(step);
}

Result<std::string> WalkPages(std::string_view step, std::string_view family,
                              std::string_view start_key, int64_t page_size, int64_t max_pages,
                              const std::function<PageVerdict(const PageRead&)>& on_page) {
  std::string start(start_key);
  for (int64_t pages = 0; max_pages <= 0 || pages < max_pages; ++pages) {
    auto page = ReadPage(step, family, start, page_size);
    // The key is empty here as well as at the end of the family, so a caller must check the status
    // before taking "" as finished.
    if (!page.ok()) return Result<std::string>(std::string(), page.status());
    PageVerdict v = on_page(*page);
    const std::string next = page->more ? page->last_key : std::string();
    if (!v.status.ok() || !v.go_on || next.empty()) {
      return Result<std::string>(next, std::move(v.status));
    }
    start = next;
  }
  // The page bound was reached with more to read; the next walk starts after this key.
  return start;
}

Status ApplyRange(std::string_view step, size_t n, const BuildRange& build, size_t max_records,
                  Tally* tally) {
  // Zero means one transaction for everything. With 10 records and a maximum of 4 the runs are 4,
  // 4 and 2.
  const size_t chunk = max_records == 0 ? std::max<size_t>(n, 1) : max_records;
  for (size_t first = 0; first < n; first += chunk) {
    if (Status s = Send(step, first, std::min(chunk, n - first), build, tally); !s.ok()) return s;
  }
  return {};
}

TxnSize SizeOf(const kv::Multiops& m) {
  // Every key of a condition, delete or read stands for its subtree and
  // costs two operations, except the flat lists of exact keys and versions.
  const size_t conditions = 2 * m.not_exist.size() + m.versions.size() + m.exist_keys.size() +
                            m.absent_keys.size() + m.mod_revisions.size() + 2 * m.exist.size();
  const size_t shared = 2 * m.reads.size();
  const size_t then_ops = shared + 2 * m.then_deletes.size() + m.then_delete_keys.size() +
                          m.then_puts.size() + 2 * m.then_reads.size();
  const size_t else_ops =
      shared + 2 * m.else_deletes.size() + m.else_puts.size() + 2 * m.else_reads.size();
  TxnSize out;
  // The limit on operations applies to the conditions and each branch separately, so the largest
  // counts. One absent key, two puts and one read give 1, 4 and 2, hence 4.
  out.ops = std::max({conditions, then_ops, else_ops});
  auto keys = [&](const std::vector<std::string>& v) {
    for (const auto& k : v) out.bytes += 2 * k.size();
  };
  auto pairs = [&](const std::vector<kv::Pair>& v) {
    for (const auto& p : v) out.bytes += p.Key.size() + p.Val.size();
  };
  keys(m.not_exist);
  keys(m.exist);
  keys(m.exist_keys);
  keys(m.absent_keys);
  keys(m.then_delete_keys);
  keys(m.reads);
  keys(m.then_deletes);
  keys(m.else_deletes);
  keys(m.then_reads);
  keys(m.else_reads);
  pairs(m.then_puts);
  pairs(m.else_puts);
  for (const auto& v : m.versions) out.bytes += v.Key.size();
  for (const auto& v : m.mod_revisions) out.bytes += v.Key.size();
  return out;
}

Status ApplyBoundedRange(std::string_view step, size_t n, const BuildRange& build,
                         Tally* tally) {
  size_t first = 0, count = 0;
  TxnSize run;
  for (size_t i = 0; i < n; ++i) {
    kv::Multiops one;
    build(i, 1, one);
    const TxnSize s = SizeOf(one);
    // Adding up each record's largest list can only overestimate: 3 conditions with 1 put and 1
    // condition with 3 puts count as 6, though together they need 4. A record over the bounds by
    // itself is still sent, alone.
    if (count > 0 && (run.ops + s.ops > kTxnOps || run.bytes + s.bytes > kTxnBytes)) {
      if (Status st = Send(step, first, count, build, tally); !st.ok()) return st;
      first = i;
      count = 0;
      run = {};
    }
    ++count;
    run.ops += s.ops;
    run.bytes += s.bytes;
  }
  if (count > 0) return Send(step, first, count, build, tally);
  return {};
}

// Matches by text, so a refusal worded differently ends the run in Send instead of halving it.
bool TooLarge(std::string_view e) {
  // etcd's refusals of --max-txn-ops and --max-request-bytes, gRPC's own
  // message limit, and this client's bound on nested exist conditions.
  for (std::string_view text : {"too many operations in txn request", "request is too large",
                                "larger than max", "too many exist conditions"}) {
    if (e.find(text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace brimlet::db::sweep
