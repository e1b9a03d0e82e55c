/*
 * Creates, lists, reads, changes and deletes storage and share records for the REST routes.
 * Creating or changing one first opens its back-end to prove that the folder exists or can be
 * made, then adds the hidden folder and writes the record last, so a folder that cannot be reached
 * leaves the database as it was. The opening helpers hand on an Opened, which carries back-end and
 * status side by side because a missing folder yields both. Deletes open no back-end and refuse
 * while dependent records exist.
 */
#include <memory>

#include "db/policy.h"
#include "db/share.h"
#include "db/storage.h"
#include "kv/kv.h"
#include "restful/handler_support.h"
#include "restful/handlers.h"
#include "restful/helpers.h"
#include "restful/rules.h"
#include "restful/storage_system.h"
#include "settings/settings.h"
#include "settings/table.h"
#include "structs/slashpath.h"
#include "xfer/storage/storage.h"

namespace brimlet::restful {

namespace {

constexpr uint32_t kFolderMode = 0777;

// The back-end of the records and the status of opening it; no back-end,
// and no error, for a type that has none.
struct Opened {
  Backend be;
  Status status;
  xfer::storage::StorageI* st() const { return be.fs.get(); }
};

Opened openRaw(const db::Storage& storage, const db::Share* share) {
  auto r = getRawStorageSystem(std::make_shared<db::Storage>(storage),
                               share ? std::make_shared<db::Share>(*share) : nullptr);
  Opened o;
  // Value and status are taken separately: when the root check fails, the result can hold a
  // back-end and a not-exist status at once, and verifyPath needs that back-end to make the
  // folder.
  if (r.has_value()) o.be = std::move(*r);
  o.status = r.status();
  return o;
}

// Opens the back-end and checks its current folder: a missing one is
// made when Brimlet-Mkdir asks for it (mkdir_path, as the back-end's
// path).
Opened verifyPath(const db::Storage& storage, const db::Share* share, const http::Request& r,
                  const std::string& mkdir_path) {
  Opened o = openRaw(storage, share);
  // An OK status without a back-end means a type that has none. There is no folder to check, and
  // the calls below would go through a null pointer.
  if (!o.st() && o.status.ok()) return o;
  // Just a missing folder can be mended here, and only through a back-end that was opened; other
  // failures go back as they came.
  if (!o.status.ok() && (!o.st() || !xfer::storage::IsNotExist(o.status))) return o;
  if (o.status.ok()) {
    auto cd = o.st()->GetCDFFI();
    if (cd && !cd->IsDir()) o.status = Status(400, "not a directory");
    return o;
  }
  auto mk = getMkdirHeader(r);
  if (!mk.ok()) {
    o.status = mk.status();
    return o;
  }
  // When the header does not ask for the folder, the not-exist status stays in o and the caller
  // answers with it.
  if (!*mk) return o;
  if (Status s = o.st()->Mkdir(mkdir_path, kFolderMode, true); !s.ok()) {
    o.status = Status(500, s.error);
    return o;
  }
  // o still carries the status from before the folder existed. Opening anew repeats the root
  // check, and that result is what the caller gets.
  return openRaw(storage, share);
}

Opened verifyStoragePath(const db::Storage& storage, const http::Request& r) {
  return verifyPath(storage, nullptr, r, storage.GetPath());
}

// The share's path cleaned, keeping one trailing "/".
void cleanSharePath(db::Share& share) {
  // The slash is noted before cleaning, which may drop it. "/a//b/" is cleaned to "/a/b" and ends
  // as "/a/b/", while "/" keeps its one slash because of the test on the last character.
  bool slash = !share.Path.empty() && share.Path.back() == '/';
  share.Path = structs::PathClean(share.Path);
  if (slash && share.Path.back() != '/') share.Path += '/';
}

// Changes the caller's share: the cleaned path is the one that adminPostShares and adminPutShare
// store later.
Opened verifySharePath(const db::Storage& storage, db::Share& share, const http::Request& r) {
  cleanSharePath(share);
  std::string target = structs::PathJoin(storage.GetPath(), share.Path);
  // Joining can drop the trailing slash, so it is put back: storage path "/data" and share path
  // "a/" give "/data/a/" as the folder to make.
  if (!share.Path.empty() && share.Path.back() == '/' && target.back() != '/') target += '/';
  return verifyPath(storage, &share, r, target);
}

// The hidden folder inside the back-end's current folder.
Status makeHidden(const Opened& o, std::string_view id, bool trash) {
  if (!o.st()) return Status::OK();
  std::string p = structs::PathJoin(structs::PathJoin(o.st()->GetCD(), xfer::storage::kDotFolder), id);
  if (trash) p = structs::PathJoin(p, "trash");
  if (Status s = o.st()->Mkdir(p, kFolderMode, true); !s.ok()) return Status(500, s.error);
  return Status::OK();
}

// A block storage, and an S3 one that brings no key of its own, reach
// whatever this node can reach: super users only.
Status storeRule(const db::User& user, const db::Storage& s) {
  if (user.Role >= db::UserRole::kSuper) return Status::OK();
  if (s.StoreType == settings::StorageTypeEnum::Block) return Status(403, "not super user");
  if (s.StoreType == settings::StorageTypeEnum::S3) {
    const db::S3Storage* p = s.S3();
    if (!p || p->AccessKey.empty()) return Status(403, "not super user");
  }
  return Status::OK();
}

// The creator rank rule; and as the domain holds the share's permissions,
// below admin only its creator or a share admin may change or remove it.
Status mayChangeShare(db::User& user, const db::User& authorizer, const db::Share& sh) {
  // The rank test applies to admins too. Past it, admins and the creator are done; others need the
  // share admin lookup, and a failure of that lookup is returned as it is, not read as a no.
  if (Status st = creatorRank(user, sh.Createdby); !st.ok()) return st;
  if (!belowAdmin(user) || sh.Createdby == user.ID) return Status::OK();
  auto admin = isShareAdmin(user, authorizer, sh);
  if (!admin.ok()) return admin.status();
  if (!*admin) return Status(403, "not admin");
  return Status::OK();
}

}  // namespace

// ---- storages --------------------------------------------------------------------

BRIMLET_REST_HANDLER(adminPostStorage) {
  // The record passes its checks before anything is opened, since verifyStoragePath may create a
  // folder when the request asks for it.
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto got = db::GetStorageFromRequestBody(*body);
  if (!got.ok()) return Rerror(w, got.status());
  db::Storage& s = *got;
  if (s.StoreType != settings::StorageTypeEnum::Block && s.StoreType != settings::StorageTypeEnum::S3) {
    return Rerror(w, 400, "invalid storage type");
  }
  if (std::holds_alternative<std::monostate>(s.Store)) return Rerror(w, 400, "store is required");
  if (Status st = storeRule(user, s); !st.ok()) return Rerror(w, st);
  if (trimSpace(s.ID).empty()) s.ID = NewId();
  if (Status st = checkNewId(s.ID); !st.ok()) return Rerror(w, st);
  s.Createdby = user.ID;
  s.Lastupdatedby = user.ID;
  s.Createdat = structs::Time::Now();
  s.Lastupdatedat = s.Createdat;
  // Below super the domain of the body is ignored. A super user may name one, and gets
  // kSuperDomain when it is empty.
  if (user.Role < db::UserRole::kSuper) {
    s.Domain = user.Domain;
  } else if (s.Domain.empty()) {
    s.Domain = std::string(kSuperDomain);
  }
  s.ClusterID = kv::ClusterIDValue();
  // Must follow the choice of ID and domain, which are both handed to the replacement, and come
  // before the path is opened.
  s.SetPath(replaceEnv(s.GetPath(), s.ID, s.Domain));
  Opened o = verifyStoragePath(s, r);
  if (!o.status.ok()) return Rerror(w, o.status);
  if (Status st = makeHidden(o, s.ID, false); !st.ok()) return Rerror(w, st);
  if (Status st = db::PostStorage(s); !st.ok()) return Rerror(w, st);
  WriteRecord(w, s.ToJSON());
}

BRIMLET_REST_HANDLER(adminListStorages) {
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  listRecords(w, r, [&](std::string_view next, bool asc, std::string_view tags, int64_t limit) {
    if (!tags.empty()) return db::ListStoragesTagFilterWithSort(next, asc, tags, user.Domain, limit);
    return db::ListStoragesWithSort(next, asc, user.Domain, limit);
  });
}

BRIMLET_REST_HANDLER(adminGetStorageVersion) {
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  auto s = db::GetStorageFromDBByDomain(user.Domain, ParamValue(ps, "storagename"), false);
  if (!s.ok()) return Rerror(w, s.status());
  s->ClusterID = kv::ClusterIDValue();
  WriteRecord(w, s->ToJSON());
}

BRIMLET_REST_HANDLER(adminPutStorage) {
  // The stored record is changed by what the body brings, checked against its back-end and then
  // written. Success sends no record back.
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto given = db::GetStorageFromRequestBody(*body);
  if (!given.ok()) return Rerror(w, given.status());
  auto stored = db::GetStorageFromDBByDomain(user.Domain, ParamValue(ps, "storagename"), true);
  if (!stored.ok()) return Rerror(w, stored.status());
  db::Storage& s = *stored;
  if (Status st = creatorRank(user, s.Createdby); !st.ok()) return Rerror(w, st);
  // Applied to the store as it is now, and again below to the one that replaces it: an admin may
  // change an S3 storage that has its own key, but turning it into a block storage ends in 403.
  if (Status st = storeRule(user, s); !st.ok()) return Rerror(w, st);
  // An empty list is taken as no change, so tags can be replaced here but not cleared.
  if (!given->Tags.empty()) s.Tags = given->Tags;
  if (!std::holds_alternative<std::monostate>(given->Store)) {
    // A new store part without secrets keeps the stored ones: a change of
    // the endpoint or the path must not drop the credentials.
    std::string secrets = s.GetSecretJson();
    // np is null for a store that is not S3. An IAM value or a secret key counts as bringing
    // credentials; a new access key alone does not, and the stored secrets are then applied to the
    // new store.
    const db::S3Storage* np = given->S3();
    bool bring = np && (!np->IAM.empty() || !np->AccessKeySecret.empty());
    s.Store = given->Store;
    s.StoreType = given->StoreType;
    if (!bring && !secrets.empty()) {
      if (Status st = s.SetSecretFromJson(secrets); !st.ok()) return Rerror(w, st);
    }
    if (Status st = storeRule(user, s); !st.ok()) return Rerror(w, st);
  } else if (given->StoreType != settings::StorageTypeEnum::Invalid && given->StoreType != s.StoreType) {
    return Rerror(w, 400, "store is required");
  }
  Opened o = verifyStoragePath(s, r);
  if (!o.status.ok()) return Rerror(w, o.status);
  if (Status st = makeHidden(o, s.ID, false); !st.ok()) return Rerror(w, st);
  s.Lastupdatedby = user.ID;
  s.Lastupdatedat = structs::Time::Now();
  settings::MergeAll(s.Settings, given->Settings, r.Header.Get("Brimlet-Settings-Copy"));
  if (Status st = db::PutStorage(s); !st.ok()) return Rerror(w, st);
}

BRIMLET_REST_HANDLER(adminDeleteStorage) {
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  auto stored = db::GetStorageFromDBByDomain(user.Domain, ParamValue(ps, "storagename"), true);
  if (!stored.ok()) return Rerror(w, stored.status());
  db::Storage& s = *stored;
  if (Status st = creatorRank(user, s.Createdby); !st.ok()) return Rerror(w, st);
  auto shares = db::CountShares(user.Domain, s.ID);
  if (!shares.ok()) return Rerror(w, shares.status());
  if (*shares > 0) return Rerror(w, 403, "shares still exist");
  // Needs the stored time, so it has to run before Lastupdatedat is overwritten below.
  auto checked = checkLastUpdateAtHeader(r, s.Lastupdatedat);
  if (!checked.ok()) return Rerror(w, checked.status());
  s.Lastupdatedby = user.ID;
  s.Lastupdatedat = structs::Time::Now();
  if (Status st = db::DeleteStorage(s); !st.ok()) return Rerror(w, st);
}

// ---- shares ----------------------------------------------------------------------

BRIMLET_REST_HANDLER(adminPostShares) {
  // No rank is demanded here. A caller below admin gets a folder of its own instead: the path in
  // the body is dropped for one made from the share's ID.
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto got = db::GetShareFromRequestBody(*body);
  if (!got.ok()) return Rerror(w, got.status());
  db::Share& sh = *got;
  if (trimSpace(sh.ID).empty()) sh.ID = NewId();
  if (Status st = checkNewId(sh.ID); !st.ok()) return Rerror(w, st);
  // Every caller below super works in its own domain; an "invalid" caller
  // naming another would reach that domain's storage.
  if (user.Role < db::UserRole::kSuper) {
    sh.Domain = user.Domain;
  } else if (sh.Domain.empty()) {
    sh.Domain = std::string(kSuperDomain);
  }
  if (sh.Storage.empty()) return Rerror(w, 400, "storage is required");
  auto storage = db::GetStorageFromDBByDomain(sh.Domain, sh.Storage, true);
  if (!storage.ok()) return Rerror(w, storage.status());
  if (sh.Path.empty()) sh.Path = "/";
  sh.Path = replaceEnv(sh.Path, sh.ID, storage->Domain);
  bool own_folder = belowAdmin(user);
  // Share ID "docs" gives "docs_" followed by a fresh ID, so the folder name does not depend on
  // the share ID alone.
  if (own_folder) sh.Path = sh.ID + "_" + NewId();
  // The prefix is put in front as plain text, without a separator: "team/" and the path above give
  // "team/docs_" plus the fresh ID. verifySharePath cleans the result.
  sh.Path = sh.Prefix + sh.Path;
  // Declared outside the branch because req may point to it until verifySharePath returns. Only
  // its header is filled in, which is where the wish for a folder is read from.
  http::Request with_mkdir;
  const http::Request* req = &r;
  if (own_folder) {
    // A folder of its own is always made; a value the request carries
    // comes first and is the one read.
    with_mkdir.Header = r.Header;
    with_mkdir.Header.Add("Brimlet-Mkdir", "yes");
    req = &with_mkdir;
  }
  Opened o = verifySharePath(*storage, sh, *req);
  if (!o.status.ok()) return Rerror(w, o.status);
  sh.Createdby = user.ID;
  sh.Lastupdatedby = user.ID;
  sh.Createdat = structs::Time::Now();
  sh.Lastupdatedat = sh.Createdat;
  sh.Domain = storage->Domain;
  if (Status st = makeHidden(o, sh.ID, true); !st.ok()) return Rerror(w, st);
  if (Status st = db::PostShare(sh); !st.ok()) return Rerror(w, st);
  WriteRecord(w, sh.ToJSON());
}

BRIMLET_REST_HANDLER(adminGetShares) {
  if (belowAdmin(user)) return Rerror(w, 403, "not admin");
  std::string storage = r.QueryValues.Get("storage");
  listRecords(w, r, [&](std::string_view next, bool asc, std::string_view tags, int64_t limit) {
    if (!tags.empty()) return db::ListSharesByTagFilterWithSort(next, asc, tags, user.Domain, storage, limit);
    return db::ListSharesWithSort(next, asc, user.Domain, storage, limit);
  });
}

BRIMLET_REST_HANDLER(adminGetShareVersion) {
  std::string name = ParamValue(ps, "sharename");
  // Below admin, a share can be read by a user whose policies have an entry under the name used in
  // the route.
  if (belowAdmin(user) && user.Policies.find(name) == user.Policies.end()) return Rerror(w, 403, "not admin");
  auto sh = db::GetShareFromDBByDomain(user.Domain, name);
  if (!sh.ok()) return Rerror(w, sh.status());
  WriteRecord(w, sh->ToJSON());
}

BRIMLET_REST_HANDLER(adminPutShare) {
  auto body = ReadJSONBody(r);
  if (!body.ok()) return Rerror(w, body.status());
  auto given = db::GetShareFromRequestBody(*body);
  if (!given.ok()) return Rerror(w, given.status());
  auto stored = db::GetShareFromDBByDomain(user.Domain, ParamValue(ps, "sharename"));
  if (!stored.ok()) return Rerror(w, stored.status());
  db::Share& sh = *stored;
  if (Status st = mayChangeShare(user, authorizer, sh); !st.ok()) return Rerror(w, st);
  // With its secrets: an S3 back-end signs the checks of the folder with
  // them. They stay in this request.
  auto storage = db::GetStorageFromDBByDomain(user.Domain, sh.Storage, true);
  if (!storage.ok()) return Rerror(w, storage.status());
  // Opens the stored path; a path, prefix or storage in the body is not used. With Brimlet-Mkdir a
  // folder that has gone missing is made again.
  Opened o = verifySharePath(*storage, sh, r);
  if (!o.status.ok()) return Rerror(w, o.status);
  // Empty permissions or tags keep the stored ones, so a body that changes just the settings
  // leaves both alone.
  if (!given->Permissions.empty()) sh.Permissions = given->Permissions;
  if (!given->Tags.empty()) sh.Tags = given->Tags;
  settings::MergeAll(sh.Settings, given->Settings, r.Header.Get("Brimlet-Settings-Copy"));
  sh.Lastupdatedby = user.ID;
  sh.Lastupdatedat = structs::Time::Now();
  if (Status st = makeHidden(o, sh.ID, false); !st.ok()) return Rerror(w, st);
  if (Status st = db::PutShare(sh); !st.ok()) return Rerror(w, st);
  WriteRecord(w, sh.ToJSON());
}

BRIMLET_REST_HANDLER(adminDelShare) {
  auto stored = db::GetShareFromDBByDomain(user.Domain, ParamValue(ps, "sharename"));
  if (!stored.ok()) return Rerror(w, stored.status());
  db::Share& sh = *stored;
  if (Status st = mayChangeShare(user, authorizer, sh); !st.ok()) return Rerror(w, st);
  // The count is taken for this share within its storage; above zero the share stays, as a storage
  // does while it has shares.
  auto policies = db::CountPolicies(user.Domain, sh.Storage, sh.ID);
  if (!policies.ok()) return Rerror(w, policies.status());
  if (*policies > 0) return Rerror(w, 403, "policies still exist");
  auto checked = checkLastUpdateAtHeader(r, sh.Lastupdatedat);
  if (!checked.ok()) return Rerror(w, checked.status());
  sh.Lastupdatedby = user.ID;
  sh.Lastupdatedat = structs::Time::Now();
  if (Status st = db::DeleteShare(sh); !st.ok()) return Rerror(w, st);
}

}  // namespace brimlet::restful
