/*
 * Answers the REST routes of transfers, their sessions and the files of a session. TransferHandler
 * at the end picks the function for a method and route; the handlers for one transfer read its
 * record in the caller's domain, apply the owner or share rule and hand changes to db::Operator().
 * Posting or reading a transfer can go on as a progress stream in the same response, after the
 * record line. Status decides what is allowed: a transfer must be finished to be queued again or
 * deleted, and unfinished to be aborted.
 */
#include "restful/transfers.h"

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>

#include <nlohmann/json.hpp>

#include "authauth/authen.h"
#include "authauth/authorize.h"
#include "db/operator.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops.h"
#include "restful/handler_support.h"
#include "restful/helpers.h"
#include "restful/rules.h"
#include "settings/settings.h"
#include "structs/ascii.h"
#include "structs/uid.h"

namespace brimlet::restful {
namespace {

using Claims = std::optional<db::JWTToken>;
using db::TransferStatus;

int64_t maxRecords() { return settings::GetMinInt64("MaxNumberofRecordsInResponse"); }

bool finished(TransferStatus s) { return s == TransferStatus::kAborted || s == TransferStatus::kCompleted; }

// The permissions the local side needs: an upload reads its share, a
// download (and anything that is not an upload) writes it.
std::vector<db::PermissionEnum> localPermissions(const db::Spec& spec) {
  if (spec.Action == db::TransferAction::kUpload) return {db::PermissionEnum::kRead, db::PermissionEnum::kStat};
  return {db::PermissionEnum::kWrite, db::PermissionEnum::kStat};
}

// Whether the JSON body holds a non-null member at the path, names in any
// case as the record decoders match them. The typed decoders cannot tell
// an absent member from an empty one.
bool bodyHas(std::string_view body, std::initializer_list<std::string_view> path) {
  // With exceptions off, a body that does not parse gives a discarded value; that is no object, so
  // the first name already answers false. For the path spec, resume, the body
  // {"Spec":{"Resume":0}} gives true, while {"spec":{}} and a null resume give false.
  auto j = nlohmann::json::parse(body, nullptr, false);
  const nlohmann::json* cur = &j;
  for (std::string_view name : path) {
    if (!cur->is_object()) return false;
    const nlohmann::json* next = nullptr;
    for (auto it = cur->begin(); it != cur->end(); ++it) {
      if (structs::EqualFold(it.key(), name)) {
        next = &*it;
        break;
      }
    }
    if (!next) return false;
    cur = next;
  }
  return !cur->is_null();
}

// The issuer of a bearer token whose signature checks out against the keys
// of this store; "" for anything else. A name the client merely wrote into
// a record, or an unverified claim, is never taken as who authorised it.
std::string verifiedIssuer(const db::SecretToken& token, const std::string& credential, const Claims& claims) {
  if (token.empty()) return "";
  // When the record's token is the one this request came with, the claims are already at hand and
  // the token is not checked a second time.
  if (claims && token.Equal(credential)) return claims->Issuer;
  // Other bearer tokens are verified here. A credential of another kind or a failed check gives an
  // empty issuer and no error, so the request goes on without a name for that side.
  if (!structs::HasPrefixFold(token.Value(), "bearer ")) return "";
  auto a = authauth::AuthenJWT(token.Value());
  if (!a.ok()) return "";
  return a->claims.Issuer;
}

// The transfer of the route in the caller's domain: 400 "invalid id" for an
// id that cannot be a record's, else the read's failure.
Result<std::shared_ptr<db::Transfer>> readTransfer(const Params& ps, const db::User& user, bool with_tokens) {
  // adminPutTransfer alone asks for the tokens, as it hands the whole spec back to be stored.
  const std::string id = ParamValue(ps, "idparam");
  if (Status s = checkNewId(id); !s.ok()) return s;
  auto t = db::Operator().GetTransferFromDB(user.Domain, id, with_tokens);
  if (!t.ok()) return t.status();
  // The read can succeed with a null pointer. Turning that into a 404 lets callers use the result
  // without another test.
  if (!*t) return Status(404, "no such transfer");
  return t;
}

// readTransfer under the owner rule: a caller below admin reaches only its
// own transfers, any other answers 404 without a body. Answers the failure
// itself; nullptr then.
std::shared_ptr<db::Transfer> ownTransfer(http::ResponseWriter& w, const Params& ps, const db::User& user) {
  auto t = readTransfer(ps, user, false);
  if (!t.ok()) {
    Rerror(w, t.status());
    return nullptr;
  }
  if (belowAdmin(user) && (*t)->Createdby != user.ID) {
    Rerror(w, 404);
    return nullptr;
  }
  return *t;
}

std::string progressLine(const db::Transfer& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const TransferStatus st = t.Status;
  if (st != TransferStatus::kInvalid) j["status"] = std::string(db::String(st));
  if (t.Progress) j["progress"] = *t.Progress;
  if (!t.Err.empty()) j["error"] = t.Err;
  j["Lastupdatedat"] = structs::FormatRFC3339Nano(t.Lastupdatedat);
  // The indent of -1 keeps the object on one line, which the stream of lines relies on. Bytes that
  // are not valid UTF-8, say in an error text, are replaced; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The progress stream after the record line: one line a second, the first
// at once, until the transfer is finished, a failure (its error object
// ends the body) or the client leaves (no further line). It runs on the
// request's thread and holds nothing beyond it.
void adminFollowTransfer(http::ResponseWriter& w, http::Request& r, const db::User& user, db::Transfer& t) {
  auto share = db::GetShareFromDBByDomain(user.Domain, t.Spec->LocalShare());
  if (!share.ok()) return Rerror(w, share.status());
  auto storage = db::GetStorageFromDBByDomain(user.Domain, share->Storage, false);
  if (!storage.ok()) return Rerror(w, storage.status());
  if (!settings::GetBool("AllowFollowTransferProgress", {storage->Settings, share->Settings})) {
    return Rerror(w, 403, "follow not allowed");
  }
  // Pushes out the record line and shows whether this response can stream at all. A failure with
  // the client still there becomes 501; with the client gone there is nobody to answer.
  if (!w.Flush().ok()) {
    if (!w.ClientGone()) Rerror(w, 501, "follow not supported");
    return;
  }
  const std::stop_token gone = r.Lifetime();
  std::mutex mu;
  std::condition_variable_any cv;
  // Ticks are counted from this moment, not from the end of the last line, so a slow aggregation
  // does not push the later ones back.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Nothing else in the loop changes t, so the end of the stream depends on the aggregation
    // bringing in the new status.
    if (t.Status <= TransferStatus::kRunning) {
      if (Status s = db::AggTransferProgress(t); !s.ok()) return Rerror(w, s);
    }
    if (!WriteStreamLine(w, progressLine(t))) return;
    // Tested after the line is written, so the final status reaches the client before the stream
    // ends.
    if (finished(t.Status)) return;
    next += std::chrono::seconds(1);
    std::unique_lock lock(mu);
    // The predicate never holds: the wait ends by time or by the stop token, and stop_requested()
    // tells which. The mutex guards no data; the wait just needs a lock.
    if (cv.wait_until(lock, gone, next, [] { return false; }) || gone.stop_requested()) return;
    if (w.ClientGone()) return;
  }
}

void adminPostTransfer(http::ResponseWriter& w, http::Request& r, const Params&, db::User& user,
                       const db::User& authorizer, const std::string& credential, const Claims& claims) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto got = db::GetTransferFromRequestBody(*body);
  if (!got.ok()) return Rerror(w, got.status());
  db::Transfer& t = *got;
  db::Spec& spec = *t.Spec;
  // A transfer without a token for its local side gets the caller's own. verifiedIssuer below
  // compares the tokens with the credential, so this has to come first.
  if (spec.LocalToken().empty()) spec.SetLocalToken(credential);
  if (spec.Action != db::TransferAction::kUpload && spec.Action != db::TransferAction::kDownload) {
    return Rerror(w, 400, "invalid action");
  }
  // The remote side of an upload is the destination and that of a download the source, so a
  // download without its remote token answers "invalid source token".
  if (spec.RemoteToken().empty()) {
    return Rerror(w, 400, std::string("invalid ") +
                              (spec.Action == db::TransferAction::kUpload ? "dest" : "source") + " token");
  }
  if (spec.RemoteAddress.empty()) return Rerror(w, 400, "invalid remote address");
  if (spec.Source.Paths.empty() && spec.Source.PathPairs.empty()) {
    return Rerror(w, 400, "source paths or path pairs is required");
  }
  // Parallel 0 or 1 passes without the setting; from 2 on it must allow it.
  if (spec.Parallel >= 2 && !settings::GetBool("AllowParallelSessions")) {
    return Rerror(w, 400, "parallel is not allowed");
  }
  // Checks the caller's rights on the local share alone. Nothing here contacts the remote side,
  // for which the checks above just demand an address and a token.
  auto a = authauth::Authorize("", spec.LocalShare(), false, localPermissions(spec), user, authorizer);
  if (!a.ok()) return Rerror(w, a.status());
  // An empty local share is left to super users, even when Authorize has let another caller pass.
  if (spec.LocalShare().empty() && user.Role != db::UserRole::kSuper) return Rerror(w, 400, "invalid local share");
  db::JWTToken tok;
  if (claims) tok = *claims;
  spec.Sync.Until(claims ? &tok : nullptr);
  if (a->storage) spec.Storage = a->storage->ID;
  if (TrimSpace(t.ID).empty()) t.ID = structs::NewUID().String();
  if (Status s = checkNewId(t.ID); !s.ok()) return Rerror(w, s);
  t.Status = TransferStatus::kEnqueued;
  t.Createdby = user.ID;
  t.AuthorizedBy = user.ID;
  // The caller's ID stands as who authorised the transfer unless the request's token names an
  // issuer.
  if (claims && !claims->Issuer.empty()) t.AuthorizedBy = claims->Issuer;
  spec.Source.AuthorizedBy = verifiedIssuer(spec.Source.Token, credential, claims);
  spec.Dest.AuthorizedBy = verifiedIssuer(spec.Dest.Token, credential, claims);
  t.Createdat = structs::Time::Now();
  t.Lastupdatedat = t.Createdat;
  t.Lastupdatedby = user.ID;
  t.Domain = user.Domain;
  t.Initiator = true;
  if (Status s = db::Operator().PostTransfer(t); !s.ok()) return Rerror(w, s);
  WriteRecord(w, t.ToJSON());
  if (!r.Header.Get("Brimlet-Follow").empty() && t.Status <= TransferStatus::kRunning) {
    adminFollowTransfer(w, r, user, t);
  }
}

void adminGetTransfers(http::ResponseWriter& w, http::Request& r, const Params&, db::User& user, const db::User&,
                       const std::string&, const Claims&) {
  std::string uid = r.QueryValues.Get("user");
  // Below admin the user filter of the query is replaced by the caller's own ID, so asking for
  // another user's transfers still lists the caller's.
  if (belowAdmin(user)) uid = user.ID;
  const std::string share = r.QueryValues.Get("share"), tags = r.QueryValues.Get("tags"),
                    status = r.QueryValues.Get("status");
  auto limit = parseLimit(r, maxRecords());
  if (!limit.ok()) return Rerror(w, limit.status());
  WritePage(w, db::Operator().ListAllTransfersWithSort(r.Header.Get("Brimlet-Next-Token"), ascending(r), tags,
                                                       user.Domain, uid, share, "", status, *limit));
}

void adminGetTransfer(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                      const db::User& authorizer, const std::string&, const Claims&) {
  auto got = readTransfer(ps, user, false);
  if (!got.ok()) return Rerror(w, got.status());
  db::Transfer& t = **got;
  // The creator and admins skip this block. Others need the status permission on the local share.
  if (belowAdmin(user) && t.Createdby != user.ID) {
    auto a = authauth::Authorize("", t.Spec->LocalShare(), false, {db::PermissionEnum::kStatus}, user, authorizer);
    if (!a.ok()) return Rerror(w, a.status());
    // A holder of "status" sees how the transfer goes, not what it reads.
    auto spec = std::make_shared<db::Spec>(*t.Spec);
    // Cleared in a copy that is then swapped in, so other holders of the same spec object keep
    // their source.
    spec->Source = db::SpecSource{};
    t.Spec = std::move(spec);
  }
  // Figures of a transfer with several sessions are put together on request. With Parallel 4 a
  // running transfer is aggregated, while a completed one shows its stored figures unless
  // Brimlet-Force-Refresh is set; with Parallel 1 nothing is aggregated here.
  if (t.Spec->Parallel > 1 && (t.Status < TransferStatus::kAborted || !r.Header.Get("Brimlet-Force-Refresh").empty())) {
    if (Status s = db::AggTransferProgress(t); !s.ok()) return Rerror(w, s);
  }
  WriteRecord(w, t.ToJSON());
  if (t.Status <= TransferStatus::kRunning && !r.Header.Get("Brimlet-Follow").empty()) {
    adminFollowTransfer(w, r, user, t);
  }
}

// Merges the body into the stored record, then takes one course, tried in this order: abort or
// queue again when the status asks for it, store a new sync schedule, change the rate. If none
// applies the answer is 304 and the merged values are dropped, so a body with just a resume level
// writes nothing.
void adminPutTransfer(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                      const db::User& authorizer, const std::string& credential, const Claims& claims) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto change = db::GetTransferFromRequestBody(*body);
  if (!change.ok()) return Rerror(w, change.status());
  auto got = readTransfer(ps, user, true);
  if (!got.ok()) return Rerror(w, got.status());
  db::Transfer& t = **got;
  db::Spec& spec = *t.Spec;
  const db::Spec& given = *change->Spec;
  // Wider than ownTransfer: an admin of the local share may change the transfer too. Who turns out
  // not to be one gets 404.
  if (belowAdmin(user) && t.Createdby != user.ID) {
    if (spec.LocalShare().empty()) return Rerror(w, 400, "share not found");
    auto sh = db::GetShareFromDBByDomain(user.Domain, spec.LocalShare());
    if (!sh.ok()) return Rerror(w, sh.status());
    auto admin = isShareAdmin(user, authorizer, *sh);
    if (!admin.ok()) return Rerror(w, admin.status());
    if (!*admin) return Rerror(w, 404);
  }
  // Has to be taken before the sync fields change. AbortTransfer and PutCompletedTransfer are
  // given this earlier level, while the merged spec may already have another.
  const db::SyncLevel previous = db::LevelOf(&spec);
  const db::SyncSpec& sync = given.Sync;
  const bool rescheduled = sync.SyncMode || sync.BiggerSyncInterval || sync.SyncUntil;
  if (sync.SyncMode) spec.Sync.SyncMode = sync.SyncMode;
  if (sync.BiggerSyncInterval) spec.Sync.BiggerSyncInterval = sync.BiggerSyncInterval;
  if (sync.SyncUntil) {
    spec.Sync.SyncUntil = sync.SyncUntil;
    // A new end time also renews the tokens: the local side gets the caller's credential, the
    // remote side a new one if the body brings it and otherwise keeps its own.
    spec.SetLocalToken(credential);
    if (!given.RemoteToken().empty()) spec.SetRemoteToken(given.RemoteToken().Value());
  }
  // A body without "resume" keeps the stored level: a plain re-queue must
  // not turn a partial resume into a full resend.
  if (bodyHas(*body, {"spec", "resume"})) spec.ResumeLevel = given.ResumeLevel;
  db::JWTToken tok;
  if (claims) tok = *claims;
  spec.Sync.Until(claims ? &tok : nullptr);
  settings::MergeAll(spec.TransferSpecSettings, given.TransferSpecSettings, r.Header.Get("Brimlet-Settings-Copy"));
  // The rate decoded with the stored record would otherwise stay in force
  // over the one just given: neither stored nor the rate key written.
  if (spec.TransferSpecSettings.MaxRate) spec.SetMaxRate(*spec.TransferSpecSettings.MaxRate);
  t.Lastupdatedby = user.ID;
  t.Lastupdatedat = structs::Time::Now();
  const TransferStatus stored = t.Status;
  switch (TransferStatus(change->Status)) {
    case TransferStatus::kAborted: {
      if (finished(stored)) return Rerror(w, 400, "not active");
      if (Status s = db::Operator().AbortTransfer(t, {previous}); !s.ok()) return Rerror(w, s);
      if (Status s = db::Operator().AbortSessions(t, {TransferStatus::kEnqueued, TransferStatus::kRunning}); !s.ok()) {
        return Rerror(w, s);
      }
      return Rerror(w, 204);
    }
    case TransferStatus::kEnqueued: {
      // The record passed on already holds the merged resume level, schedule and settings, so one
      // request can change them and queue the transfer again.
      if (!finished(stored)) return Rerror(w, 400, "still active");
      if (Status s = db::Operator().RePostTransfer(t); !s.ok()) return Rerror(w, s);
      return;
    }
    default:
      break;
  }
  // Comes before the rate: a body with both goes this way, and the new rate is already part of the
  // spec that is handed over.
  if (rescheduled) {
    if (Status s = db::Operator().PutCompletedTransfer(previous, t); !s.ok()) return Rerror(w, s);
    return;
  }
  // Looks at what the body gave, not at the merged spec, where a rate stored earlier would look
  // like a change.
  if (given.TransferSpecSettings.MaxRate) {
    if (Status s = db::Operator().UpdateTransferRate(t); !s.ok()) return Rerror(w, s);
    return;
  }
  Rerror(w, 304);
}

void adminDelTransfer(http::ResponseWriter& w, http::Request&, const Params& ps, db::User& user, const db::User&,
                      const std::string&, const Claims&) {
  auto t = ownTransfer(w, ps, user);
  if (!t) return;
  // An enqueued transfer is refused as well as a running one, so it has to be aborted before it
  // can be deleted.
  if (!finished(t->Status)) return Rerror(w, 400, "job still running, abort first if needed");
  t->Lastupdatedby = user.ID;
  t->Lastupdatedat = structs::Time::Now();
  if (Status s = db::Operator().Delete(*t); !s.ok()) return Rerror(w, s);
}

void adminGetTransferSessions(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                              const db::User&, const std::string&, const Claims&) {
  auto t = ownTransfer(w, ps, user);
  if (!t) return;
  auto start = getKorvelNextToken(r);
  if (!start.ok()) return Rerror(w, start.status());
  auto limit = parseLimit(r, maxRecords());
  if (!limit.ok()) return Rerror(w, limit.status());
  const TransferStatus status = db::TransferStatusFromString(r.QueryValues.Get("status"));
  WritePage(w, db::Operator().ListTransferSessions(*start, user.Domain, t->ID, status, *limit));
}

// The session of the route: 404 without a body when there is none.
std::shared_ptr<db::Session> readSession(http::ResponseWriter& w, const Params& ps, db::Transfer& t) {
  const std::string id = ParamValue(ps, "sessionidparam");
  if (Status s = checkNewId(id); !s.ok()) {
    Rerror(w, s);
    return nullptr;
  }
  auto s = db::Operator().GetSessionFromDB(t, id);
  if (!s.ok()) {
    Rerror(w, s.status());
    return nullptr;
  }
  // The answer is written here, as in ownTransfer, so a null result tells the caller to return
  // without writing another.
  if (!*s) Rerror(w, 404);
  return *s;
}

void adminGetTransferSession(http::ResponseWriter& w, http::Request&, const Params& ps, db::User& user,
                             const db::User&, const std::string&, const Claims&) {
  auto t = ownTransfer(w, ps, user);
  if (!t) return;
  auto s = readSession(w, ps, *t);
  if (!s) return;
  WriteRecord(w, s->ToJSON());
}

void adminPutTransferSession(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                             const db::User& authorizer, const std::string&, const Claims&) {
  auto t = ownTransfer(w, ps, user);
  if (!t) return;
  // Owning the transfer is not enough: the rights on the local share are checked again, since they
  // may have changed after it was posted.
  auto a = authauth::Authorize("", t->Spec->LocalShare(), false, localPermissions(*t->Spec), user, authorizer);
  if (!a.ok()) return Rerror(w, a.status());
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto change = db::GetSessionFromRequestBody(*body);
  if (!change.ok()) return Rerror(w, change.status());
  auto s = readSession(w, ps, *t);
  if (!s) return;
  // Only a body that names a resume level changes it.
  if (change->Spec && s->Spec && bodyHas(*body, {"spec", "resume"})) {
    // The spec is copied before the change, so other holders of the same object do not see it.
    auto spec = std::make_shared<db::Spec>(*s->Spec);
    spec->ResumeLevel = change->Spec->ResumeLevel;
    s->Spec = std::move(spec);
  }
  s->Lastupdatedby = user.ID;
  s->Lastupdatedat = structs::Time::Now();
  // Queuing again is the one change a session takes here. Without it a new resume level is dropped
  // and the answer is 304, even while the session is still active.
  if (TransferStatus(change->Status) != TransferStatus::kEnqueued) return Rerror(w, 304);
  if (!finished(s->Status)) return Rerror(w, 400, "still active");
  if (Status st = db::Operator().RePostSession(*t, *s); !st.ok()) return Rerror(w, st);
}

void adminGetTransferSessionFiles(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                                  const db::User&, const std::string&, const Claims&) {
  auto t = ownTransfer(w, ps, user);
  if (!t) return;
  auto s = readSession(w, ps, *t);
  if (!s) return;
  // Makes sure that the session's record names the transfer of the route, whose owner was checked,
  // before its files are listed.
  if (s->TransferID != t->ID) return Rerror(w, 404);
  auto start = getKorvelNextToken(r);
  if (!start.ok()) return Rerror(w, start.status());
  auto limit = parseLimit(r, maxRecords());
  if (!limit.ok()) return Rerror(w, limit.status());
  WritePage(w, db::Operator().ListTransferSessionFiles(*start, user.Domain, s->TransferID, s->ID, *limit));
}

}  // namespace

// path is the route pattern with ":idparam" still in it, not the path of a request. A pair that is
// not served gives nullptr, for example PUT on "/transfers".
restHandler TransferHandler(std::string_view method, std::string_view path) {
  if (path == "/transfers") {
    if (method == "POST") return adminPostTransfer;
    if (method == "GET") return adminGetTransfers;
  } else if (path == "/transfers/:idparam") {
    if (method == "GET") return adminGetTransfer;
    if (method == "PUT") return adminPutTransfer;
    if (method == "DELETE") return adminDelTransfer;
  } else if (path == "/transfers/:idparam/sessions") {
    if (method == "GET") return adminGetTransferSessions;
  } else if (path == "/transfers/:idparam/sessions/:sessionidparam") {
    if (method == "GET") return adminGetTransferSession;
    if (method == "PUT") return adminPutTransferSession;
  } else if (path == "/transfers/:idparam/sessions/:sessionidparam/files") {
    if (method == "GET") return adminGetTransferSessionFiles;
  }
  return nullptr;
}

}  // namespace brimlet::restful
