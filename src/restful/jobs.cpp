// The files-job routes: post a delete or search job, list and read jobs,
// steer them, delete finished ones, page through a search's results.
#include "restful/jobs.h"

#include <algorithm>
#include <cctype>

#include "authauth/authorize.h"
#include "db/filesjob.h"
#include "db/share.h"
#include "restful/helpers.h"
#include "restful/rules.h"
#include "settings/settings.h"
#include "structs/uid.h"
#include "xfer/partree/partree.h"

namespace brimlet::restful {
namespace {

using Claims = std::optional<db::JWTToken>;

// Compares role values, so it holds only while the UserRole enum is ordered by rank; a role added
// below kAdmin falls under the owner rule automatically.
bool BelowAdmin(const db::User& u) { return u.Role < db::UserRole::kAdmin; }

// An id is one element of a key: no separator, no NUL, no dot names.
bool ValidJobId(std::string_view id) {
  // Only a whole id of one or two dots is refused: "..a" passes, "a/b" does not.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Read at each call, so a list request goes by the setting as it stands at that moment.
int64_t MaxRecords() { return settings::GetMinInt64("MaxNumberofRecordsInResponse"); }

// The job of the route, read in the caller's domain, under the owner rule.
Result<db::FilesJob> OwnJob(http::ResponseWriter& w, const Params& ps, const db::User& user) {
  // Each failure writes its reply here before the status is returned, so a caller must only check
  // ok() and return; another Rerror would answer the same request twice.
  const std::string id = ParamValue(ps, "idparam");
  if (!ValidJobId(id)) {
    Rerror(w, 400, "invalid id");
    return Status(400, "invalid id");
  }
  auto job = db::GetFilesJobFromDB(user.Domain, id, false);
  if (!job.ok()) {
    Rerror(w, job.status());
    return job.status();
  }
  // Another user's job is answered with 404 rather than a refusal, so the reply does not say that
  // the id exists. From kAdmin up, any job of the caller's domain passes.
  if (BelowAdmin(user) && job->Createdby != user.ID) {
    Rerror(w, 404);
    return Status(404, "");
  }
  return job;
}

// Checks the shape of the job first, then asks Authorize, and only then fills in the fields the
// server owns, so nothing is stored until all checks have passed.
void adminPostFilesJob(http::ResponseWriter& w, http::Request& r, const Params&, db::User& user,
                       const db::User& authorizer, const std::string& credential, const Claims& claims) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto job = db::GetFilesJobFromRequestBody(*body);
  if (!job.ok()) return Rerror(w, job.status());
  auto& spec = job->Spec;
  if (!spec.Repeat.Level.empty() && spec.Repeat.Level != db::kJobRepeatMode) {
    return Rerror(w, 400, "only 'job' repeat level is supported");
  }
  // Without a share, a user below admin is refused, a role from admin up must name a storage, and
  // only kSuper may leave out both; Authorize still decides on what is left.
  if (spec.Share.empty()) {
    if (BelowAdmin(user)) return Rerror(w, 400, "share is required");
    if (user.Role != db::UserRole::kSuper && spec.Storage.empty()) {
      return Rerror(w, 400, "storage/share is required");
    }
  }
  switch (spec.Action) {
    case db::FilesJobAction::kDelete: {
      if (spec.Path.empty()) return Rerror(w, 400, "path is required");
      // Noted before cleaning so that the ending survives it: with "/a/b/" cleaned to "/a/b", the
      // slash is put back. The root is left out, or it would become "//".
      const bool slash = spec.Path.back() == '/';
      spec.Path = xfer::partree::CleanPath(spec.Path);
      if (slash && spec.Path != "/") spec.Path += "/";
      // A delete goes by Path alone, so a Name sent with it is not kept in the job.
      spec.Name.clear();
      break;
    }
    case db::FilesJobAction::kSearch:
      if (!spec.Filters) return Rerror(w, 400, "filter is required");
      break;
    default:
      return Rerror(w, 400, "action not supported");
  }
  // A delete walks and stats as it removes: its worker asks for all three,
  // so the post does too, rather than accept a job that must fail.
  std::vector<db::PermissionEnum> perms = db::Perms(spec.Action);
  if (spec.Action == db::FilesJobAction::kDelete) {
    perms = {db::PermissionEnum::kDelete, db::PermissionEnum::kList, db::PermissionEnum::kStat};
  }
  // Only a regular user is checked against named permissions. For other roles the list is empty,
  // but Authorize is still called and its refusal still ends the request.
  if (user.Role != db::UserRole::kRegular) perms.clear();
  auto a = authauth::Authorize(spec.Storage, spec.Share, false, perms, user, authorizer);
  if (!a.ok()) return Rerror(w, a.status());
  // The job keeps the ID of the storage that Authorize found, also when the request named only a
  // share.
  if (a->storage) spec.Storage = a->storage->ID;
  // Until takes a pointer and claims is const, hence the copy. Without claims it gets null, not
  // the address of an empty token.
  db::JWTToken tok;
  if (claims) tok = *claims;
  spec.Repeat.Until(claims ? &tok : nullptr);
  spec.Token = db::SecretToken(credential);
  // A client may choose the id; only a blank one is replaced. The check comes after, so it covers
  // both cases.
  if (TrimSpace(job->ID).empty()) job->ID = structs::NewUID().String();
  if (!ValidJobId(job->ID)) return Rerror(w, 400, "invalid id");
  // These assignments overwrite whatever the body held in the same fields, so a client cannot post
  // a job under another user or domain.
  job->Createdat = job->Lastupdatedat = structs::Time::Now();
  job->Createdby = job->AuthorizedBy = job->Lastupdatedby = user.ID;
  // Must follow the line above, which sets the user as the default: for user u1 with claims issued
  // by u2, Createdby is u1 and AuthorizedBy is u2.
  if (claims && !claims->Issuer.empty()) job->AuthorizedBy = claims->Issuer;
  job->Domain = user.Domain;
  Status s = job->Post();
  if (!s.ok()) return Rerror(w, s);
  WriteRecord(w, job->ToJSON());
}

void adminGetFilesJobs(http::ResponseWriter& w, http::Request& r, const Params&, db::User& user, const db::User&,
                       const std::string&, const Claims& claims) {
  // The list starts as the caller's own jobs. An admin who sends no "user" query also gets only
  // their own.
  std::string uid = user.ID, storage, share;
  if (!BelowAdmin(user)) {
    if (!r.QueryValues.Get("user").empty()) uid = r.QueryValues.Get("user");
    storage = r.Header.Get("Brimlet-Storage");
  }
  // A share named in the claims wins over the header, so a token bound to one share cannot list
  // another's jobs.
  share = claims && !claims->Source.Share.empty() ? claims->Source.Share : r.Header.Get("Brimlet-Share");
  if (!share.empty()) {
    auto sh = db::GetShareFromDBByDomain(user.Domain, share);
    if (!sh.ok()) return Rerror(w, sh.status());
    // The share's own storage replaces one from the header, so the two filters cannot disagree.
    storage = sh->Storage;
  }
  auto limit = parseLimit(r, MaxRecords());
  if (!limit.ok()) return Rerror(w, limit.status());
  const std::string token = r.Header.Get("Brimlet-Next-Token");
  // Any non-empty value counts, "false" and "0" included; only a missing or empty header gives the
  // descending order.
  const bool ascend = !r.Header.Get("Brimlet-Ascend").empty();
  const std::string tags = r.QueryValues.Get("tags"), status = r.QueryValues.Get("status");
  db::Page page;
  if (!status.empty()) {
    page = tags.empty() ? db::ListActiveFilesJobsWithSort(token, ascend, user.Domain, uid, share, storage, status, *limit)
                        : db::ListActiveFilesJobsByTagFilterWithSort(token, ascend, tags, user.Domain, uid, share,
                                                                     storage, status, *limit);
  } else {
    page = tags.empty() ? db::ListFilesJobsWithSort(token, ascend, user.Domain, uid, share, storage, *limit)
                        : db::ListFilesJobsByTagFilterWithSort(token, ascend, tags, user.Domain, uid, share, storage,
                                                               *limit);
  }
  WritePage(w, page);
}

void adminGetFilesJob(http::ResponseWriter& w, http::Request&, const Params& ps, db::User& user, const db::User&,
                      const std::string&, const Claims&) {
  auto job = OwnJob(w, ps, user);
  if (!job.ok()) return;
  WriteRecord(w, job->ToJSON());
}

void adminPutFilesJob(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                      const db::User& authorizer, const std::string& credential, const Claims& claims) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto change = db::GetFilesJobFromRequestBody(*body);
  if (!change.ok()) return Rerror(w, change.status());
  const std::string id = ParamValue(ps, "idparam");
  if (!ValidJobId(id)) return Rerror(w, 400, "invalid id");
  auto job = db::GetFilesJobFromDB(user.Domain, id, false);
  if (!job.ok()) return Rerror(w, job.status());
  // OwnJob is not used here because a third party may pass too: an admin of the job's share may
  // steer a job that someone else created.
  if (BelowAdmin(user) && job->Createdby != user.ID) {
    if (job->Spec.Share.empty()) return Rerror(w, 400, "share not found");
    auto sh = db::GetShareFromDBByDomain(user.Domain, job->Spec.Share);
    if (!sh.ok()) return Rerror(w, sh.status());
    auto admin = isShareAdmin(user, authorizer, *sh);
    if (!admin.ok()) return Rerror(w, admin.status());
    if (!*admin) return Rerror(w, 404);
  }
  const auto& rep = change->Spec.Repeat;
  // Only these two repeat fields are taken from the body, and one that is absent leaves the job's
  // value as it was.
  const bool resched = rep.BiggerJobRepeatInterval.has_value() || rep.JobRepeatUntil.has_value();
  if (rep.BiggerJobRepeatInterval) job->Spec.Repeat.BiggerJobRepeatInterval = rep.BiggerJobRepeatInterval;
  if (rep.JobRepeatUntil) job->Spec.Repeat.JobRepeatUntil = rep.JobRepeatUntil;
  // A new schedule goes through Authorize and Until again, with this caller's claims; a request
  // that changes only the status skips both.
  if (resched) {
    std::vector<db::PermissionEnum> perms = db::Perms(job->Spec.Action);
    if (user.Role != db::UserRole::kRegular) perms.clear();
    auto a = authauth::Authorize(job->Spec.Storage, job->Spec.Share, false, perms, user, authorizer);
    if (!a.ok()) return Rerror(w, a.status());
    db::JWTToken tok;
    if (claims) tok = *claims;
    job->Spec.Repeat.Until(claims ? &tok : nullptr);
  }
  // From here on the job carries the credential of whoever steered it last, in place of the one it
  // had.
  job->Spec.Token = db::SecretToken(credential);
  job->Lastupdatedby = user.ID;
  job->Lastupdatedat = structs::Time::Now();
  Status s;
  const db::TransferStatus want = change->Status;
  // The order decides when a body asks for several things: abort comes before enqueue, and both
  // before a mere reschedule. With "aborted" and a new interval, Complete() runs on a job that
  // already holds the interval.
  if (want == db::TransferStatus::kAborted) {
    job->Status = db::TransferStatus::kAborted;
    s = job->Complete();
  } else if (want == db::TransferStatus::kEnqueued) {
    s = job->Repost();
  } else if (resched) {
    s = job->PutCompleted();
  } else {
    // Nothing is stored in this case: the edits above were made to the local copy of the job only.
    return Rerror(w, 304);
  }
  if (!s.ok()) return Rerror(w, s);
}

void adminDelFilesJob(http::ResponseWriter& w, http::Request&, const Params& ps, db::User& user, const db::User&,
                      const std::string&, const Claims&) {
  auto job = OwnJob(w, ps, user);
  if (!job.ok()) return;
  const db::TransferStatus st = job->Status;
  // A job in any other state, one still enqueued for example, has to be aborted through the PUT
  // route before it can be deleted.
  if (st != db::TransferStatus::kAborted && st != db::TransferStatus::kCompleted) {
    return Rerror(w, 400, "job still running, abort first if needed");
  }
  // Set before Delete(), which works on this object and could not see them later.
  job->Lastupdatedby = user.ID;
  job->Lastupdatedat = structs::Time::Now();
  Status s = job->Delete();
  if (!s.ok()) return Rerror(w, s);
}

void adminGetSearchResult(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                          const db::User&, const std::string&, const Claims&) {
  auto job = OwnJob(w, ps, user);
  if (!job.ok()) return;
  auto token = getKorvelNextToken(r);
  if (!token.ok()) return Rerror(w, token.status());
  auto limit = parseLimit(r, MaxRecords());
  if (!limit.ok()) return Rerror(w, limit.status());
  // Results are listed by the id of the record OwnJob returned, so they cannot be reached without
  // passing the owner rule.
  db::Page page = db::ListFilesJobsSearchResults(*token, user.Domain, job->ID, *limit);
  // Checked before count and total are used, since a failed listing must not pass for an empty
  // page.
  if (!page.status.ok()) return Rerror(w, page.status);
  // A page past the end of a list that has results is an empty array.
  if (page.count == 0 && page.total > 0) {
    // With 120 results and a token past the last one, the reply has X-Count 0 and X-Total-Count
    // 120. A search with no results at all has total 0 and goes to WritePage instead.
    w.Header().Set("X-Count", "0");
    w.Header().Set("X-Total-Count", std::to_string(page.total));
    return WriteRecord(w, page.body);
  }
  WritePage(w, page);
}

}  // namespace

// Matches the route pattern, not a request's real path: ":idparam" is compared as literal text,
// and its name must stay the one the handlers pass to ParamValue. Any other pair gives a null
// handler, which the caller has to test for.
restHandler JobHandler(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/jobs") return adminPostFilesJob;
  if (method == "GET" && path == "/jobs") return adminGetFilesJobs;
  if (method == "GET" && path == "/jobs/:idparam") return adminGetFilesJob;
  if (method == "PUT" && path == "/jobs/:idparam") return adminPutFilesJob;
  if (method == "DELETE" && path == "/jobs/:idparam") return adminDelFilesJob;
  if (method == "GET" && path == "/jobs/:idparam/result") return adminGetSearchResult;
  return nullptr;
}

}  // namespace brimlet::restful
