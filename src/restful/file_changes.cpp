// Creating, deleting and searching entries, and their meta data.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/filesjob.h"
#include "restful/file_changes.h"
#include "restful/file_common.h"
#include "restful/helpers.h"
#include "xfer/partree/partree.h"
#include "xfer/storage/paths.h"

namespace brimlet::restful {
namespace {

using db::PermissionEnum;
using xfer::partree::IsNotExist;
using xfer::storage::StorageI;
namespace storage = xfer::storage;

// The path error of an operation on no path.
Status OpError(std::string_view op, std::string_view cause) {
  // The operation stands where a path would otherwise come first: "includes parse" with the cause
  // "no" gives "includes parse : no", answered as 400.
  return Status(400, std::string(op) + " : " + std::string(cause));
}

// Meta data lies beside the file it describes, in a folder of its share. For /d/a.txt in share s1
// that is /d, then the dot folder, then s1/.meta. With the share in the path, one file reached
// through two shares has separate meta data in each.
std::string MetaFolder(std::string_view full, std::string_view share) {
  return storage::Join(storage::Join(storage::Join(storage::Dir(full), storage::kDotFolder), share), ".meta");
}
// The meta file bears the file's own base name, so /d/a.txt and /d/b.txt share a meta folder
// without clashing. Writing, reading and deleting must all build the path here to meet the same
// file.
std::string MetaPath(std::string_view full, std::string_view share) {
  return storage::Join(MetaFolder(full, share), storage::Base(full));
}

// A backend can come without a share. The name is then empty, and jobs and meta paths are built
// with that.
std::string ShareName(const Backend& be) { return be.share ? be.share->ID : std::string(); }

// One CSV record: fields cut at commas, double quotes around a field
// protect commas and "" stands for one quote.
Result<std::vector<std::string>> CSVRecord(std::string_view text) {
  // Traced on a,"b,""c""", the fields are a, then b,"c" and then an empty one: the comma inside
  // the quotes is kept, each doubled quote becomes one, and the last comma opens a field that ends
  // at once. An empty text gives one empty field.
  std::vector<std::string> out;
  std::string field;
  size_t i = 0;
  for (;;) {
    field.clear();
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        // The text ended inside the quotes, so the field was never closed.
        if (i >= text.size()) return Status(400, "extraneous or missing \" in quoted-field");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // After a closing quote just a comma or the end may follow: "a"b is refused, not joined to
      // ab.
      if (i < text.size() && text[i] != ',') return Status(400, "extraneous or missing \" in quoted-field");
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') return Status(400, "bare \" in non-quoted-field");
        field += text[i++];
      }
    }
    out.push_back(field);
    // The end is tested before the comma is skipped, so a text that ends in a comma goes round
    // once more and adds its empty last field.
    if (i >= text.size()) return out;
    ++i;  // the comma
  }
}

// Cuts at each comma and cannot fail. Unlike in CSVRecord a quote is an ordinary character here,
// so a pattern holding a comma cannot be passed. "a,b," gives a, b and an empty field, and an
// empty text gives one empty field.
std::vector<std::string> Cut(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = text.find(',', i);
    out.emplace_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Makes the filters on first use. Callers that have nothing to set must not call it, since
// parseFilters takes absent filters to mean that there is nothing to compile.
filters::FileFilters& FiltersOf(db::FilesJob& job) {
  if (!job.Spec.Filters) job.Spec.Filters.emplace();
  return *job.Spec.Filters;
}

// Before and After into the filters, then their patterns compiled; on a
// failure the reply is made.
bool parseFilters(http::Request& r, http::ResponseWriter& w, db::FilesJob& job) {
  // Each header is paired with the member it fills, so both numbers go through the same checks. A
  // missing or blank header leaves its member untouched.
  for (const auto& [header, field] : {std::pair{"Brimlet-Before", &filters::FileFilters::Before},
                                      std::pair{"Brimlet-After", &filters::FileFilters::After}}) {
    const std::string v = TrimSpace(r.Header.Get(header));
    if (v.empty()) continue;
    int64_t n = 0;
    // A 64-bit number takes at most 19 digits and a sign, so longer texts are refused before the
    // conversion. Twenty characters can still be out of range, which stoll reports by throwing.
    bool ok = v.size() <= 20;
    try {
      size_t used = 0;
      if (ok) n = std::stoll(v, &used, 10);
      // stoll stops quietly at the first character that is no digit: for "12ab" it returns 12 with
      // used at 2, not 4, and the value is refused.
      ok = ok && used == v.size();
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      Rerror(w, OpError(std::string(header) + " parse", "strconv.ParseInt: parsing \"" + v + "\": invalid syntax"));
      return false;
    }
    FiltersOf(job).*field = n;
  }
  // Compiling comes last, when the callers have put in their include and exclude patterns and the
  // loop above has added the times. A bad pattern is thus answered with 400 before a job is stored
  // or a walk begins.
  if (job.Spec.Filters) {
    Status s = job.Spec.Filters->CompileFilters();
    if (!s.ok()) {
      Rerror(w, OpError("path filters parse", s.error));
      return false;
    }
  }
  return true;
}

// Brimlet-Symlink into the job; a value it does not know is refused.
bool SymlinkOption(http::Request& r, http::ResponseWriter& w, db::FilesJob& job) {
  // The value is compared as sent, without trimming or folding case, and a missing header means
  // the same as "asis". On false the reply is already made, so the caller must return without
  // writing more.
  const std::string sym = r.Header.Get("Brimlet-Symlink");
  if (sym.empty() || sym == "asis") {
    job.Spec.Symlink = db::SymlinkOps::kAsis;
  } else if (sym == "follow") {
    job.Spec.Symlink = db::SymlinkOps::kFollow;
  } else if (sym == "skip") {
    job.Spec.Symlink = db::SymlinkOps::kSkip;
  } else {
    Rerror(w, 400, "invalid symlink option");
    return false;
  }
  return true;
}

db::FilesJob RequestJob(db::FilesJobAction action, const Backend& be, std::string_view share) {
  db::FilesJob job;
  job.Status = db::TransferStatus::kRunning;
  job.Spec.Action = action;
  job.Spec.Storage = be.storage->ID;
  job.Spec.Share = std::string(share);
  return job;
}

// Stamps the job as the caller's and stores it as enqueued: 200 or 409
// with the job as the reply.
void backgroundPost(http::ResponseWriter& w, const db::User& user, const std::optional<db::JWTToken>& claims,
                    const std::string& credential, db::FilesJob job) {
  job.ID = NewId();
  job.Createdat = structs::Time::Now();
  job.Createdby = user.ID;
  // With a bearer token the user may be a subject that the token names, so the issuer is recorded
  // as the one who authorized the job. Without a token, or with one that names no issuer, it is
  // the user itself.
  job.AuthorizedBy = claims && !claims->Issuer.empty() ? claims->Issuer : user.ID;
  job.Lastupdatedat = job.Createdat;
  job.Lastupdatedby = user.ID;
  job.Domain = user.Domain;
  job.Spec.Token = db::SecretToken(credential);
  Status s = job.Post();
  // A 409 is no failure here: it goes on to answer with the job, like a 200. Other codes are
  // answered as errors, without the job.
  if (s.code != 200 && s.code != 409) return Rerror(w, s);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // The status goes out after the content type is set, because headers can no longer change once
  // it is written.
  if (s.code == 409) w.WriteHeader(409);
  WriteRecord(w, job.ToJSON());
}

std::string ProgressLine(const db::FilesJob& job) {
  // Parsing is told not to throw, so a text that is no JSON ends up as a value that is no object
  // and gives "{}". The ordered type keeps the keys in the order ToJSON wrote them.
  auto j = nlohmann::ordered_json::parse(job.ToJSON(), nullptr, false);
  if (!j.is_object() || !j.contains("progress")) return "{}";
  return j["progress"].dump();
}

// Runs the walk on a task while this thread writes its entries as lines,
// then the progress. A client that leaves aborts the job and closes the
// channel, so that a walk waiting to send gives up.
void StreamWalk(http::ResponseWriter& w, http::Request& r, std::shared_ptr<db::FilesJob> job,
                std::function<void(storage::ResultQueue&)> walk) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // The queue is declared before the task, so on return the task is joined first and the queue
  // outlives the walk.
  auto queue = std::make_shared<storage::ResultQueue>(storage::kResultQueueSize);
  std::jthread task([queue, walk] {
    walk(*queue);
    // Closing after the walk has returned tells the loop below that no entry will follow, so the
    // progress written at the end is that of a finished walk.
    queue->Close();
  });
  const auto life = r.Lifetime();
  bool gone = false;
  for (;;) {
    // Tested on each pass, also while the walk finds nothing: the wait below ends after 100 ms, so
    // a client that left is noticed without an entry to write.
    if (life.stop_requested() || w.ClientGone()) {
      gone = true;
      break;
    }
    auto e = queue->PopFor(std::chrono::milliseconds(100));
    if (!e) {
      if (queue->Closed() && !queue->TryPop()) break;
      continue;
    }
    // With SummaryOnly the entries are still taken off the queue and dropped. Left there, they
    // would fill it and stall the walk.
    if (!job->Spec.SummaryOnly && !WriteStreamLine(w, e->ToJSON())) {
      gone = true;
      break;
    }
  }
  if (gone) {
    job->Status = db::TransferStatus::kAborted;
    queue->Close();
    while (queue->TryPop()) {
    }
    return;  // the task is joined here
  }
  (void)WriteStreamLine(w, ProgressLine(*job));
}

// ---- handlers ----------------------------------------------------------------

Result<Backend> ShareBackend(http::Request& r, db::User& user, const db::User& authorizer,
                             const std::optional<db::JWTToken>& claims, std::vector<PermissionEnum> perms) {
  // The share comes from the request header, and the permissions that the calling handler names
  // are checked for it while its storage is selected. The file and meta handlers below start here,
  // and on an error they answer its status unchanged.
  auto be = SelectStorage(r, user, authorizer, claims, r.Header.Get("Brimlet-Share"), std::move(perms));
  if (!be.ok()) return be;
  if (!be->fs->IsShareDir()) return Status(400, "not directory");
  return be;
}

// Paths in a request body may lack the leading slash, while token path checks are made on rooted
// ones: "a/b" becomes "/a/b", "/a/b" stays and an empty path becomes "/". Handlers that take the
// path from the route pass it as it is.
std::string Rooted(const std::string& p) { return !p.empty() && p[0] == '/' ? p : "/" + p; }

void adminPostfiles(http::ResponseWriter& w, http::Request& r, const Params&, db::User& user,
                    const db::User& authorizer, const std::string&, const std::optional<db::JWTToken>& claims) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto fb = db::GetFileBasicFromRequestBody(*body);
  if (!fb.ok()) return Rerror(w, fb.status());
  const std::string path = Clean(fb->Path);
  // A path that cleans to "." or "/" names the root, not an entry to create. The bytes are checked
  // on the path as sent, before cleaning.
  if (path == "." || path == "/" || BadPathBytes(fb->Path)) return Rerror(w, 400, "invalid path");
  // An irregular entry cannot be made here: refused rather than
  // answered as made.
  if (fb->Type != db::FileTypeEnum::kFolder && fb->Type != db::FileTypeEnum::kFile &&
      fb->Type != db::FileTypeEnum::kLink) {
    return Rerror(w, 400, "invalid type");
  }
  // The value is not looked at: any text in the header, even "no", asks for missing parents to be
  // made.
  const bool recursive = !r.Header.Get("Brimlet-Recursively").empty();
  auto be = ShareBackend(r, user, authorizer, claims, {PermissionEnum::kWrite, PermissionEnum::kStat});
  if (!be.ok()) return Rerror(w, be.status());
  StorageI& fs = *be->fs;
  const bool link = fb->Type == db::FileTypeEnum::kLink;
  if (link && BadPathBytes(fb->Target)) return Rerror(w, 400, "invalid target");
  const std::string full = FullPath(fs, path);
  if (fs.OutofScope(full) || NotBelowRoot(fs, full)) return Rerror(w, 400, "invalid path");
  if (!jwtPathsAccess(w, claims, fs, Rooted(path))) return;
  // A token limited to some paths must reach the link's target as well, or it could make a link to
  // a place it may not touch. Blank and out-of-scope targets pass by here and are refused with 400
  // when the link is made.
  if (link && !TrimSpace(fb->Target).empty() && !fs.OutofScope(FullPath(fs, fb->Target)) &&
      !jwtPathsAccess(w, claims, fs, Rooted(fb->Target))) {
    return;
  }
  if (Hidden(path)) return Rerror(w, 400, "invalid path");
  auto fi = fs.Stat(full);
  // Stat can succeed with a null entry, which counts as absent just like a not-exist error. Other
  // errors end the request, since they leave open whether something is there.
  if (fi.ok() && *fi) return Rerror(w, 409, "already exists");
  if (!fi.ok() && !IsNotExist(fi.status())) return FileFailure(w, fi.status());
  Status made;
  switch (fb->Type) {
    case db::FileTypeEnum::kFolder:
      made = fs.Mkdir(full, 0777, recursive);
      break;
    case db::FileTypeEnum::kFile: {
      auto f = fs.Create(full, std::chrono::system_clock::now());
      // The new file is closed at once and stays empty. The result of Close counts, so a store
      // that fails there is not answered as success.
      made = f.ok() ? (*f)->Close() : f.status();
      break;
    }
    // The type check at the top let three types through, so what arrives here is a link.
    default: {
      if (TrimSpace(fb->Target).empty()) return Rerror(w, 400, "invalid target");
      const std::string target = FullPath(fs, fb->Target);
      if (fs.OutofScope(target)) return Rerror(w, 400, "invalid target");
      made = fs.Symlink(target, full, std::chrono::system_clock::now());
    }
  }
  // A folder whose parent is missing, asked for without
  // Brimlet-Recursively, stays the store's failure (500) as callers know it.
  if (!made.ok()) return made.code == 404 ? Rerror(w, 500, made.error) : FileFailure(w, made);
}

void deleteall(http::ResponseWriter& w, http::Request& r, const Params& ps, const db::User& user,
               const std::optional<db::JWTToken>& claims, const std::string& credential, Backend& be,
               const std::string& full) {
  // The job is shared because the walk runs on another thread and reports into it, while
  // StreamWalk reads its options and progress.
  auto job = std::make_shared<db::FilesJob>(RequestJob(db::FilesJobAction::kDelete, be, ShareName(be)));
  job->Spec.Path = ParamValue(ps, "filePath");
  job->Spec.IgnoreError = !TrimSpace(r.Header.Get("Brimlet-Ignore-Error")).empty();
  job->Spec.SummaryOnly = !TrimSpace(r.Header.Get("Brimlet-Summary-Only")).empty();
  FiltersOf(*job).FileIncludes = Cut(r.Header.Get("Brimlet-Includes"));
  FiltersOf(*job).FileExcludes = Cut(r.Header.Get("Brimlet-Excludes"));
  if (!parseFilters(r, w, *job)) return;
  if (!SymlinkOption(r, w, *job)) return;
  // The background choice comes after all options are parsed, so a bad header is refused now and
  // not found later by a stored job. Any value that is not blank counts as yes.
  if (!TrimSpace(r.Header.Get("Brimlet-Background")).empty()) {
    return backgroundPost(w, user, claims, credential, *job);
  }
  auto fs = be.fs;
  StreamWalk(w, r, job, [fs, full, job](storage::ResultQueue& q) {
    // The storage wants a shared pointer, but the queue belongs to StreamWalk. The empty deleter
    // lends it without giving up ownership, which holds because StreamWalk joins the task before
    // it returns.
    auto results = std::shared_ptr<storage::ResultQueue>(&q, [](storage::ResultQueue*) {});
    Status s = fs->RemoveAll(full, job, results);
    // The reply may have begun by now, so its status can no longer carry the failure. It is pushed
    // as an entry with its error text instead.
    if (!s.ok()) {
      db::FileInfoJSO e;
      e.Err = "delete all : " + s.error;
      (void)q.Push(std::move(e));
    }
  });
}

void adminDelfiles(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                   const db::User& authorizer, const std::string& credential,
                   const std::optional<db::JWTToken>& claims) {
  auto be = ShareBackend(r, user, authorizer, claims,
                         {PermissionEnum::kDelete, PermissionEnum::kList, PermissionEnum::kStat});
  if (!be.ok()) return Rerror(w, be.status());
  StorageI& fs = *be->fs;
  const std::string route = ParamValue(ps, "filePath");
  if (BadPathBytes(route)) return Rerror(w, 400, "invalid path");
  const std::string full = FullPath(fs, route);
  if (fs.OutofScope(full)) return Rerror(w, 400, "invalid path");
  if (!jwtPathsAccess(w, claims, fs, route)) return;
  if (Hidden(route)) return Rerror(w, 404);
  // A placeholder, as a result needs a value or an error from the start; both branches below
  // replace it.
  Result<storage::FileInfoPtr> fi = Status(404, "");
  if (r.Header.Get("Brimlet-Symlink") == "follow") {
    auto res = fs.EvalSymlink(full);
    fi = res.ok() ? Result<storage::FileInfoPtr>(res->FI) : Result<storage::FileInfoPtr>(res.status());
    // Following a link may lead out of the share, and the scope check above saw just the link's
    // own path. The place it resolves to is therefore checked too.
    if (res.ok() && res->FI && fs.OutofScope(res->Path)) return Rerror(w, 403, "out of scope symlink");
  } else {
    fi = fs.Stat(full);
  }
  if (!fi.ok()) return FileFailure(w, fi.status());
  if (!*fi) return Rerror(w, 404);
  // Folders go to deleteall, which makes the whole reply itself, streamed or as a stored job. What
  // follows handles a single entry.
  if ((*fi)->IsDir()) return deleteall(w, r, ps, user, claims, credential, *be, full);
  Status s = fs.Remove(full);
  if (!s.ok()) return FileFailure(w, s);
  // The meta data goes after the file, so a file that could not be removed keeps it. Many files
  // have none, so a missing meta file is no error.
  s = fs.Remove(MetaPath(full, ShareName(*be)));
  if (!s.ok() && !IsNotExist(s)) return FileFailure(w, s);
}

void adminPostMeta(http::ResponseWriter& w, http::Request& r, const Params&, db::User& user,
                   const db::User& authorizer, const std::string&, const std::optional<db::JWTToken>& claims) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto fb = db::GetFileBasicFromRequestBody(*body);
  if (!fb.ok()) return Rerror(w, fb.status());
  // The body is parsed a second time to see whether "meta" was sent as an object: {"meta":{}} is
  // accepted and stores an empty object, while a missing or null "meta" is refused.
  auto raw = nlohmann::json::parse(*body, nullptr, false);
  const bool has_meta = raw.is_object() && raw.contains("meta") && raw["meta"].is_object();
  if (fb->Path.empty() || !has_meta) return Rerror(w, 400, "path or meta is required");
  if (BadPathBytes(fb->Path)) return Rerror(w, 400, "invalid path");
  // Keys sorted: a later read answers them in that order.
  const std::string text = nlohmann::json(fb->Meta).dump();
  auto be = ShareBackend(r, user, authorizer, claims, {PermissionEnum::kWrite, PermissionEnum::kStat});
  if (!be.ok()) return Rerror(w, be.status());
  StorageI& fs = *be->fs;
  const std::string full = FullPath(fs, fb->Path);
  if (fs.OutofScope(full) || Hidden(fb->Path)) return Rerror(w, 400, "invalid path");
  if (!jwtPathsAccess(w, claims, fs, Rooted(fb->Path))) return;
  auto fi = fs.Stat(full);
  if (!fi.ok() || !*fi) {
    if (!fi.ok() && !IsNotExist(fi.status())) return FileFailure(w, fi.status());
    return Rerror(w, 404, "not such file");
  }
  if ((*fi)->IsDir()) return Rerror(w, 400, "invalid file type");
  Status m = fs.Mkdir(MetaFolder(full, ShareName(*be)), 0777, false);
  // The folder is there already from the second file on. That case is known just by "exists" in
  // the error text, so a storage that words it otherwise would make these posts fail.
  if (!m.ok() && m.error.find("exists") == std::string::npos) return FileFailure(w, m);
  // Meta data is no program: no execute bits.
  auto f = fs.OpenFileForWrite(MetaPath(full, ShareName(*be)), 64000, O_WRONLY | O_CREAT | O_TRUNC, 0666, nullptr);
  if (!f.ok()) return FileFailure(w, f.status());
  auto n = (*f)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // Closed before either result is looked at, so that a failed write does not leave the file open.
  // A write error is answered first, then one from Close, where a store may first report that data
  // was not kept.
  Status c = (*f)->Close();
  if (!n.ok()) return Rerror(w, 500, n.error());
  if (!c.ok()) return Rerror(w, 500, c.error);
}

void adminGetMeta(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                  const db::User& authorizer, const std::string&, const std::optional<db::JWTToken>& claims) {
  auto be = ShareBackend(r, user, authorizer, claims, {PermissionEnum::kWrite, PermissionEnum::kStat});
  if (!be.ok()) return Rerror(w, be.status());
  StorageI& fs = *be->fs;
  const std::string route = ParamValue(ps, "filePath");
  if (BadPathBytes(route)) return Rerror(w, 400, "invalid path");
  const std::string full = FullPath(fs, route);
  if (fs.OutofScope(full) || Hidden(route)) return Rerror(w, 400, "invalid path");
  if (!jwtPathsAccess(w, claims, fs, route)) return;
  const std::string meta = MetaPath(full, ShareName(*be));
  auto fi = fs.Stat(meta);
  // A file without meta data is answered with an empty object, not 404. Just the meta path is
  // looked up, so a file that does not exist gets the same answer.
  if (!fi.ok() || !*fi) {
    if (!fi.ok() && !IsNotExist(fi.status())) return FileFailure(w, fi.status());
    return WriteRecord(w, "{}");
  }
  auto f = fs.OpenFile(meta, 64000, O_RDONLY, 0, *fi);
  if (!f.ok()) {
    // The meta file can vanish between Stat and the open, which is answered as if it had never
    // been there.
    if (IsNotExist(f.status())) return WriteRecord(w, "{}");
    return FileFailure(w, f.status());
  }
  std::string buf(static_cast<size_t>(std::max<int64_t>((*fi)->Size(), 0)), '\0');
  size_t got = 0;
  // One read may return less than asked: for a size of 10, reads of 6 and 4 fill the buffer. The
  // loop also ends on no bytes or an error.
  while (got < buf.size()) {
    auto n = (*f)->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + got, buf.size() - got));
    // A read can bring bytes together with an end-of-file error, so the bytes are counted before
    // the error is looked at.
    if (n.has_value() && *n > 0) got += static_cast<size_t>(*n);
    if (!n.ok() || !n.has_value() || *n <= 0) {
      if (!n.ok() && !xfer::partree::IsEOF(n.status())) {
        (void)(*f)->Close();
        return Rerror(w, 500, n.error());
      }
      break;
    }
  }
  (void)(*f)->Close();
  // Cuts off the unread zero bytes if the file became shorter after Stat.
  buf.resize(got);
  WriteRecord(w, buf);
}

// Three answers: blank is false, "true" or "yes" is true, and anything else is no value, which the
// callers answer with 400. "no" and "false" are thus refused, too.
std::optional<bool> YesOption(http::Request& r, std::string_view header) {
  const std::string v = TrimSpace(r.Header.Get(header));
  if (v.empty()) return false;
  if (v == "true" || v == "yes") return true;
  return std::nullopt;
}

}  // namespace

void search(http::ResponseWriter& w, http::Request& r, const Params& ps, const db::User& user,
            const std::string& credential, const std::optional<db::JWTToken>& claims, Backend& be) {
  const std::string route = ParamValue(ps, "filePath");
  if (BadPathBytes(route)) return Rerror(w, 400, "invalid path");
  if (!jwtPathsAccess(w, claims, *be.fs, route)) return;
  auto job = std::make_shared<db::FilesJob>(RequestJob(db::FilesJobAction::kSearch, be, ShareName(be)));
  job->Spec.Name = r.Header.Get("Brimlet-Search");
  job->Spec.CD = route;
  auto ignore = YesOption(r, "Brimlet-Ignore-Error");
  if (!ignore) return Rerror(w, 400, "invalid ignore_error option");
  job->Spec.IgnoreError = *ignore;
  auto summary = YesOption(r, "Brimlet-Summary");
  if (!summary) return Rerror(w, 400, "invalid summary option");
  job->Spec.SummaryOnly = *summary;
  for (const auto& [header, op, field] :
       {std::tuple{"Brimlet-Includes", "includes parse", &filters::PathFilter::FileIncludes},
        std::tuple{"Brimlet-Excludes", "excludes parse", &filters::PathFilter::FileExcludes}}) {
    const std::string v = r.Header.Get(header);
    if (v.empty()) continue;
    // Quotes protect commas here: "a,b",*.txt gives the two patterns a,b and *.txt.
    auto rec = CSVRecord(v);
    if (!rec.ok()) return Rerror(w, OpError(op, rec.error()));
    FiltersOf(*job).*field = *rec;
  }
  if (!parseFilters(r, w, *job)) return;
  if (!SymlinkOption(r, w, *job)) return;
  auto bg = YesOption(r, "Brimlet-Background");
  if (!bg) return Rerror(w, 400, "invalid background option");
  if (*bg) return backgroundPost(w, user, claims, credential, *job);
  if (Hidden(route)) return Rerror(w, 404);
  // Set before the stream starts, so that a bad start folder is answered with a status of its own.
  // The walk begins at what GetCDFFI returns, so the order matters.
  Status cd = be.fs->SetCD(job->Spec.CD);
  if (!cd.ok()) return Rerror(w, cd);
  auto fs = be.fs;
  StreamWalk(w, r, job, [fs, job](storage::ResultQueue& q) {
    auto results = std::shared_ptr<storage::ResultQueue>(&q, [](storage::ResultQueue*) {});
    storage::VisitedLinks visited;
    Status s = fs->SearchAll(0, fs->GetCDFFI(), job, results, visited);
    if (!s.ok()) {
      db::FileInfoJSO e;
      e.Err = s.error;
      (void)q.Push(std::move(e));
    }
  });
}

// Both arguments are compared as plain text: path is the route pattern, not a requested path. The
// name after the star must stay the one the handlers pass to ParamValue. Other routes give null.
restHandler ChangeHandler(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/files") return adminPostfiles;
  if (method == "DELETE" && path == "/files/*filePath") return adminDelfiles;
  if (method == "POST" && path == "/meta") return adminPostMeta;
  if (method == "GET" && path == "/meta/*filePath") return adminGetMeta;
  return nullptr;
}

}  // namespace brimlet::restful
