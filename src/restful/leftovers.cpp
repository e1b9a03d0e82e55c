/*
 * Clears abandoned transfer data in two ways: for one given transfer, or by sweeping local shares
 * for folders whose transfer is gone. Both look a share up in the store and open its back-end,
 * whose concrete type decides what is done. The first goes from a known id to matching folder
 * names; the sweep reads the id out of each folder name and asks the store about it. Failures are
 * logged or skipped, not returned, so a caller learns at most a count.
 */
#include "restful/leftovers.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "confile/confile.h"
#include "db/keys.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/transfer_ops.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/storage_system.h"
#include "xfer/local/local.h"
#include "xfer/s3/s3.h"
#include "xfer/storage/paths.h"

namespace brimlet::restful {
namespace {

namespace fs = std::filesystem;

// The session folder of one of the transfer's sessions, or its done mark:
// "se." id "." digits, then nothing or ".done".
bool SessionFolderOf(std::string_view name, std::string_view transfer_id) {
  // The closing dot keeps one id from matching a longer one that starts with it: "tr.a" does not
  // match "se.tr.ab.0".
  const std::string head = "se." + std::string(transfer_id) + ".";
  if (name.size() <= head.size() || name.substr(0, head.size()) != head) return false;
  std::string_view rest = name.substr(head.size());
  // With id "tr.a", "se.tr.a.1.done" leaves "1.done" and then "1", which passes. A bare ".done" is
  // not cut, so it fails the digit test for want of an index.
  if (rest.size() > 5 && rest.substr(rest.size() - 5) == ".done") rest.remove_suffix(5);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The transfer id inside a session folder's name, or "".
std::string TransferOfSessionFolder(std::string_view name) {
  if (name.size() < 5 || name.substr(0, 3) != "se.") return {};
  std::string_view rest = name.substr(3);
  if (rest.size() > 5 && rest.substr(rest.size() - 5) == ".done") rest.remove_suffix(5);
  // Ids may hold dots themselves, so the last dot is the one before the index: "tr.gone.1" gives
  // "tr.gone".
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string id(rest.substr(0, dot));
  // The strict check runs again on the id just found: "se.tr.x" yields "tr", but "x" is no index,
  // so the result is empty.
  return SessionFolderOf(name, id) ? id : std::string();
}

std::string PartialPath() {
  auto cf = confile::Current();
  return cf && !cf->PartialPath.empty() ? cf->PartialPath : ".partials";
}

Result<Backend> ShareBackend(std::string_view domain, std::string_view share_id) {
  auto share = db::GetShareFromDBByDomain(domain, share_id);
  if (!share.ok()) return share.status();
  auto storage = db::GetStorageFromDBByDomain(domain, share->Storage, true);
  if (!storage.ok()) return storage.status();
  auto be = getStorageSystem(std::make_shared<db::Storage>(std::move(*storage)),
                             std::make_shared<db::Share>(std::move(*share)));
  // A back-end that opened without a file system becomes a 500, so callers can use `fs` once the
  // result is ok.
  if (!be.has_value() || !be->fs) return be.status().ok() ? Status(500, "no storage back-end") : be.status();
  return std::move(*be);
}

// Removes the folder (a real one: a link in its place is not followed).
bool RemoveFolder(const fs::path& p, const logger::Logger& log, std::string_view transfer_id) {
  // False means either that no real directory was there or that removal failed. A failed removal
  // may already have deleted part of the tree.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(p, ec))) return false;
  fs::remove_all(p, ec);
  if (ec) {
    log.Warn().Str("transfer", transfer_id).Str("path", p.string()).Err(ec.message()).Msg("partials not removed");
    return false;
  }
  log.Info().Str("transfer", transfer_id).Str("path", p.string()).Msg("partials removed");
  return true;
}

void AbortUploads(const xfer::s3::S3Storage& st, const db::Transfer& t,
                  const std::vector<db::TransferFile>& uploads, const logger::Logger& log) {
  const std::string cd = st.GetCD();
  for (const db::TransferFile& f : uploads) {
    if (f.UploadID.empty()) continue;
    std::string key = xfer::storage::Join(cd, f.Path);
    // Object keys carry no leading "/": root "/data/s3/up" and path "in/big" give
    // "data/s3/up/in/big".
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    Status s = st.AbortUploadID(key, f.UploadID);
    // One completed or aborted elsewhere is no longer there to abort.
    if (s.ok() || s.code == 404) {
      log.Info().Str("transfer", t.ID).Str("path", key).Str("uploadid", f.UploadID).Msg("upload aborted");
    } else {
      log.Warn().Str("transfer", t.ID).Str("path", key).Str("uploadid", f.UploadID).Err(s.error)
          .Msg("upload not aborted");
    }
  }
}

}  // namespace

void CleanTransferLeftovers(const db::Transfer& t, const std::vector<db::TransferFile>& uploads) {
  // The spec pointer may be null, and without a share or an id there is nothing to look up or
  // match.
  if (!t.Spec || t.Spec->Dest.Share.empty() || t.ID.empty()) return;
  auto log = logger::Get();
  auto be = ShareBackend(t.Domain, t.Spec->Dest.Share);
  if (!be.ok()) {
    // Not a share of this node's store (the far node's, of an upload):
    // its own node cleans up there.
    log->Debug().Str("transfer", t.ID).Err(be.error()).Msg("no leftovers here");
    return;
  }
  if (auto* s3 = dynamic_cast<xfer::s3::S3Storage*>(be->fs.get())) {
    AbortUploads(*s3, t, uploads, *log);
    return;
  }
  auto* local = dynamic_cast<xfer::local::LocalStorage*>(be->fs.get());
  if (!local) return;
  const fs::path folder = local->PartialFolder(PartialPath());
  std::error_code ec;
  // The error code form does not throw: a partial folder that does not exist, or a failed step,
  // just ends the loop.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (SessionFolderOf(it->path().filename().string(), t.ID)) RemoveFolder(it->path(), *log, t.ID);
  }
}

int SweepPartialLeftovers(std::chrono::nanoseconds idle) {
  constexpr std::string_view kFamily = "korvel/sham/dom";
  std::vector<db::Share> shares;
  {
    // The client goes back to the pool before the result is checked, so a failed read returns it
    // too, and it is not held during the disk walk below.
    auto c = kv::Store();
    if (!c.ok()) return 0;
    auto r = (*c)->GetPrefixFrom(std::string(kFamily) + "/", kFamily, false, 0);
    (void)kv::PushKV(std::move(*c));
    if (!r.ok()) return 0;
    for (const kv::KVEntry& e : r->iter.entries()) {
      auto sh = db::GetShareFromRequestBody(e.value);
      if (sh.ok()) shares.push_back(std::move(*sh));
    }
  }
  auto log = logger::Get();
  // Taken from the file clock, so it can be compared directly with last write times.
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (const db::Share& sh : shares) {
    auto be = ShareBackend(sh.Domain, sh.ID);
    if (!be.ok()) continue;
    auto* local = dynamic_cast<xfer::local::LocalStorage*>(be->fs.get());
    if (!local) continue;
    const fs::path folder = local->PartialFolder(PartialPath());
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string id = TransferOfSessionFolder(it->path().filename().string());
      if (id.empty()) continue;
      auto t = db::GetTransferFromDB(sh.Domain, id, false);
      // Only a transfer the store surely no longer holds.
      if (t.ok() || t.code() != 404) continue;
      // A session still writing (one that keeps no record, as the xfer
      // command's) touches its folder: it is left alone.
      bool fresh = false;
      std::error_code wec;
      auto newest = [&](const fs::path& p) {
        std::error_code mec;
        auto m = fs::last_write_time(p, mec);
        if (!mec && now - m < idle) fresh = true;
      };
      // The folder's own time is not enough, because writing to a file inside does not change it.
      // The walk stops at the first recent entry: with `idle` at 24 hours, a file written 3 hours
      // ago keeps the whole folder.
      newest(it->path());
      for (auto w = fs::recursive_directory_iterator(it->path(), wec);
           !fresh && !wec && w != fs::recursive_directory_iterator(); w.increment(wec)) {
        newest(w->path());
      }
      // A walk that broke off has not shown the rest to be idle, so the folder is kept.
      if (fresh || wec) continue;
      if (RemoveFolder(it->path(), *log, id)) ++removed;
    }
  }
  return removed;
}

}  // namespace brimlet::restful
