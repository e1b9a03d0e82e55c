/*
 * Checks paths against a storage's roots, feeds search results to their sink and caches folder
 * listings. VerifyPrefixes runs VerifyPath for the storage root and then for the share beneath it,
 * and VerifyPath applies OutofScope both before and after links are resolved. PostSearchResults
 * drains a queue on the caller's thread until it is closed. StorageCache guards its map and its
 * queue of insertions with one mutex, and the process-wide instance is swept by its own thread.
 */
#include "xfer/storage/storage.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "confile/confile.h"
#include "db/filesjob.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "settings/settings.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::storage {

using partree::CleanPath;

bool OutofScope(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  const std::string r = TrimSlashes(CleanPath(root));
  const std::string p = TrimSlashes(CleanPath(path));
  if (r.empty()) return false;
  if (p.empty()) return true;
  if (p == r) return false;
  // The "/" after the root is needed: with root "a/b", "a/b/c" is inside but "a/bc" is not.
  return !(p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

namespace {

// The storage block's "paths" filter, when one is set.
std::optional<settings::PrefixMapItem> PathFilter() {
  return settings::GetValue<settings::PrefixMapItem>("GlobalStoragePrefixes");
}

Status ScopeError(std::string_view path) {
  return {400, PathError("scope", path, "out of scope")};
}

}  // namespace

Result<FileInfoPtr> VerifyPath(std::string_view root, std::string_view path, StorageI& s) {
  std::string joined = Join(root, path);
  if (!path.empty() && path.back() == '/' && (joined.empty() || joined.back() != '/')) {
    joined.push_back('/');
  }
  const auto filter = PathFilter();
  if (filter) {
    if (Status st = filter->DenyAcceptPath(joined, s.GetType()); !st.ok()) return st;
  }
  // Filter and scope test run here on the path as asked, before links are followed, and again
  // below on the resolved one, since a link may lead elsewhere.
  if (OutofScope(joined, root)) return ScopeError(path);
  Result<Resolved> res = s.EvalSymlink(joined);
  // A failed Result may still carry the entry reached so far; it is passed on with the error.
  FileInfoPtr fi = res.has_value() ? res->FI : nullptr;
  if (!res.ok()) {
    // The back-end's own client errors (a name too long, a path through
    // a file) stay the caller's; anything else is the store's.
    const int code = res.code();
    // So a 403 stays 403, while a 503 becomes 500.
    Status st{IsNotExist(res.status()) ? 404 : (code >= 400 && code < 500) ? code : 500, res.error()};
    return Result<FileInfoPtr>(fi, st);
  }
  const std::string resolved = fi ? fi->Path() : res->Path;
  if (filter) {
    if (Status st = filter->DenyAcceptPath(resolved, s.GetType()); !st.ok()) {
      return Result<FileInfoPtr>(fi, st);
    }
  }
  if (OutofScope(resolved, root)) return Result<FileInfoPtr>(fi, ScopeError(resolved));
  return fi;
}

Status StorageI::Rename(std::string_view, std::string_view to, bool) {
  return {501, PathError("Rename", to, "not supported")};
}

Result<Prefixes> VerifyPrefixes(const db::Storage& storage, const db::Share* share,
                                StorageI& s) {
  if (Status st = allowedStorageTypes(storage.StoreType); !st.ok()) return st;
  Result<FileInfoPtr> root = VerifyPath("/", storage.GetPath(), s);
  Prefixes out;
  if (root.has_value()) out.Storage = *root;
  if (!root.ok() || !share) return Result<Prefixes>(out, root.status());
  // The share is checked against the resolved root, so a storage path that is a link is judged by
  // where it leads.
  const std::string root_path = out.Storage ? out.Storage->Path() : "/";
  Result<FileInfoPtr> sh = VerifyPath(root_path, share->Path, s);
  if (sh.has_value()) out.Share = *sh;
  return Result<Prefixes>(out, sh.status());
}

Status allowedStorageTypes(settings::StorageTypeEnum type) {
  auto cf = confile::Current();
  if (!cf || !cf->Settings || !cf->Settings->GlobalStorageSettings) return {};
  const auto& allowed = cf->Settings->GlobalStorageSettings->AllowedStorageTypes;
  if (allowed.empty()) return {};
  for (auto t : allowed) {
    if (t == type) return {};
  }
  return {403, "storage type not allowed"};
}

std::vector<std::string> GetSourceRoots(const db::Session& s) {
  std::vector<std::string> out;
  if (!s.Spec) return out;
  for (const auto& p : s.Spec->Source.Paths) out.push_back(Dir(p));
  for (const auto& pp : s.Spec->Source.PathPairs) out.push_back(Dir(pp.Src));
  return out;
}

void PostSearchResults(SearchResultSinkI& job, ResultQueue& queue, std::chrono::steady_clock::duration tick,
                       const structs::Clock& clock) {
  std::vector<db::FileInfoJSO> batch;
  batch.reserve(kSearchBatch);
  auto post = [&] {
    // A failed batch is not retried; the search goes on.
    (void)job.PostSearchResults(batch);
    batch.clear();
  };
  structs::Clock::time_point next_tick = clock.Now() + tick;
  for (;;) {
    // The deadline is tested before each pop, so a steady flow of results cannot put off a tick.
    // With a 1 s tick due at 10 and the clock at 13.5, the next is set to 14; tick must be above
    // zero for that loop to end.
    const auto now = clock.Now();
    if (now >= next_tick) {
      if (!batch.empty()) post();
      // A ticker: missed ticks are not made up.
      while (next_tick <= now) next_tick += tick;
      continue;
    }
    std::optional<db::FileInfoJSO> r = queue.PopFor(next_tick - now);
    if (r) {
      batch.push_back(std::move(*r));
      if (batch.size() >= kSearchBatch) post();
      continue;
    }
    // An empty pop may be just the tick running out, so the loop ends only when the queue is
    // closed and has nothing left.
    if (queue.Closed() && queue.Len() == 0) break;
  }
  if (!batch.empty()) post();
}

void PostSearchResults(const db::FilesJob& job, ResultQueue& queue,
                       std::chrono::steady_clock::duration tick) {
  struct JobSink : SearchResultSinkI {
    const db::FilesJob& job;
    explicit JobSink(const db::FilesJob& j) : job(j) {}
    Status PostSearchResults(std::vector<db::FileInfoJSO>& results) override {
      return job.PostSearchResults(results);
    }
  } sink(job);
  PostSearchResults(sink, queue, tick);
}

// ---- StorageCache -----------------------------------------------------------

StorageCache::StorageCache(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void StorageCache::Put(std::string_view folder, std::vector<std::string> names) {
  const auto t = now_();
  // Readers share ownership, so a listing they hold outlives its removal from the cache.
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::unique_lock lock(mu_);
  // Map and queue get the same time, by which Sweep matches them. A second Put for a folder leaves
  // its earlier queue record behind as stale.
  cached_.insert_or_assign(std::string(folder), Item{t, std::move(shared)});
  paths_.emplace_back(std::string(folder), t);
}

std::shared_ptr<const std::vector<std::string>> StorageCache::Get(std::string_view folder) const {
  std::shared_lock lock(mu_);
  auto it = cached_.find(folder);
  return it == cached_.end() ? nullptr : it->second.names;
}

void StorageCache::Sweep() {
  const auto t = now_();
  std::unique_lock lock(mu_);
  while (!paths_.empty()) {
    const auto& [folder, stored] = paths_.front();
    auto it = cached_.find(folder);
    // A differing time marks a replaced listing's record, which is just dropped. Put at minutes 0
    // and 3, swept at 5: the first record goes, the second is 2 minutes old and ends the pass; at
    // 10 it is 7 old and is erased.
    if (it != cached_.end() && it->second.stored == stored) {
      if (t - stored <= kPeriod) return;
      cached_.erase(it);
    }
    paths_.pop_front();
  }
}

size_t StorageCache::Len() const {
  std::shared_lock lock(mu_);
  return cached_.size();
}

namespace {

// The cache and its sweep task, ended and joined when the process ends.
struct ProcessCache {
  StorageCache cache;
  std::mutex mu;
  std::condition_variable_any cv;
  // Declared last, so the thread starts after the members it uses exist, and is stopped and joined
  // before they are destroyed.
  std::jthread sweeper{[this](std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      // The predicate never holds, so the wait ends by the period or by a stop request, which the
      // next line tells apart.
      if (cv.wait_for(lock, st, StorageCache::kPeriod, [] { return false; })) break;
      if (st.stop_requested()) break;
      cache.Sweep();
    }
  }};
};

}  // namespace

StorageCache& ProcessStorageCache() {
  static ProcessCache pc;
  return pc.cache;
}

}  // namespace brimlet::xfer::storage
