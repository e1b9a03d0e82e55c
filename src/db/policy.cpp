/*
 * Keeps a policy as one JSON text under three keys, so that it can be read by id, listed by
 * subject and listed by share. A write checks the key parts first, then for a change or deletion
 * reads the stored record, and last hands the three keys and the event to the store as one
 * conditional change. Reads take a store client, fetch by key and decode, and treat an empty value
 * as an absent record. Listings pick the index family whose key order puts the given parts first,
 * except that a subject together with a share names a single record, which is fetched directly.
 */
#include "db/policy.h"

#include <algorithm>
#include <set>

#include "db/event.h"
#include "db/keys.h"
#include "db/user_support.h"
#include "structs/json.h"

namespace brimlet::db {

namespace {

using rec::OJson;

// Members appear in the order of these assignments, because the JSON type is ordered. Empty tags,
// domain, last_updated_by and error are left out; the other members are written even when empty.
void EncodePolicy(OJson& j, const Policy& p) {
  j = OJson::object();
  j["id"] = p.ID;
  j["subject"] = p.Subject;
  j["share"] = p.Sharename;
  // Unset permissions become null and an empty list becomes [], and DecodePolicy keeps the two
  // apart.
  j["permissions"] = p.Permissions ? rec::PermissionsJSON(*p.Permissions) : OJson(nullptr);
  j["settings"] = rec::KnobsJSON(p.Settings);
  if (!p.Tags.empty()) j["tags"] = p.Tags;
  if (!p.Domain.empty()) j["domain"] = p.Domain;
  j["created_by"] = p.Createdby;
  j["created_at"] = rec::TimeJSON(p.Createdat);
  if (!p.Lastupdatedby.empty()) j["last_updated_by"] = p.Lastupdatedby;
  j["last_updated_at"] = rec::TimeJSON(p.Lastupdatedat);
  if (!p.Err.empty()) j["error"] = p.Err;
}

void DecodePolicy(const OJson& j, Policy& p) {
  // The case numbers below are positions in this name list: "share" is third, so it is case 2. A
  // name put in the middle shifts the cases after it; one added at the end takes case 12.
  rec::Walk(j, "Policy",
            {"id", "subject", "share", "permissions", "settings", "tags", "domain",
             "created_by", "created_at", "last_updated_by", "last_updated_at", "error"},
            [&p](size_t i, const OJson& v) {
              switch (i) {
                case 0: rec::ReadText(v, "id", &p.ID); break;
                case 1: rec::ReadText(v, "subject", &p.Subject); break;
                case 2: rec::ReadText(v, "share", &p.Sharename); break;
                case 3:
                  if (v.is_null()) {
                    p.Permissions.reset();
                  } else {
                    std::vector<PermissionEnum> list;
                    rec::ReadPermissions(v, "permissions", &list);
                    p.Permissions = std::move(list);
                  }
                  break;
                case 4: rec::ReadKnobs(v, &p.Settings); break;
                case 5: rec::ReadText(v, "tags", &p.Tags); break;
                case 6: rec::ReadText(v, "domain", &p.Domain); break;
                case 7: rec::ReadText(v, "created_by", &p.Createdby); break;
                case 8: rec::ReadTime(v, "created_at", &p.Createdat); break;
                case 9: rec::ReadText(v, "last_updated_by", &p.Lastupdatedby); break;
                case 10: rec::ReadTime(v, "last_updated_at", &p.Lastupdatedat); break;
                case 11: rec::ReadText(v, "error", &p.Err); break;
              }
            });
}

// The three keys of a policy written under a storage, or the refusal of a
// policy whose keys would fold onto a folder of other records.
struct PolicyKeys {
  std::string main, by_subject, by_share;
};

// Checks the parts in a fixed order and reports the first empty one, as in "post policy: invalid
// subject". It needs no store access, so callers run it before they read or write.
Result<PolicyKeys> KeysOf(std::string_view op, std::string_view storage, const Policy& p) {
  auto refuse = [op](std::string_view what) {
    return Status{400, std::string(op) + ": invalid " + std::string(what)};
  };
  if (p.ID.empty()) return refuse("policy id");
  if (p.Domain.empty()) return refuse("domain");
  if (p.Subject.empty()) return refuse("subject");
  if (p.Sharename.empty()) return refuse("share");
  if (storage.empty()) return refuse("storage");
  // The index builders take their parts in different orders: the subject key ends in storage and
  // share, the share key starts with them after the domain. All parts are string views, so a
  // swapped pair would compile and write to a wrong key.
  return PolicyKeys{PolicyKey(p.Domain, p.ID),
                    PolicySubjectKey(p.Domain, p.Subject, storage, p.Sharename),
                    PolicyShareKey(p.Domain, storage, p.Sharename, p.Subject)};
}

// The tag-list test of the filtered listings, for the one-record page.
bool HasEveryTag(std::string_view record_json, std::string_view tags) {
  try {
    OJson j = structs::ParseJSONOrThrow<OJson>(record_json);
    auto it = j.find("tags");
    // EncodePolicy leaves empty tags out, so an untagged policy has no such member and fails the
    // filter here.
    if (it == j.end() || !it->is_string()) return false;
    return HasAllTags(it->get_ref<const std::string&>(), ParseTagSet(tags));
  } catch (const std::exception&) {
    // A record that does not parse counts as not matching, which gives an empty page rather than
    // an error.
    return false;
  }
}

// A subject's one policy on a share, as a page: the index families hold at
// most one record for the pair, so there is nothing to page through.
Page OnePolicyPage(std::string_view domain, std::string_view subject,
                   std::string_view share, std::string_view storage,
                   std::optional<std::string_view> tags, int64_t limit) {
  Page p;
  // A filtered page keeps the total -1 even when its record is found; an unfiltered one reports 0
  // or 1.
  p.total = tags ? -1 : 0;
  p.body = "[]";
  // As the filtered listings do, a limit of 0 or less gives an empty page.
  if (tags && limit <= 0) return p;
  auto c = rec::StoreClient::Take();
  if (!c.ok()) {
    // A failed page must not look like an empty list, so the total and the "[]" set above are
    // taken back before the status is filled in.
    p.total = 0;
    p.body.clear();
    p.status = c.status();
    return p;
  }
  auto v = (*c)->Get(PolicyShareKey(domain, storage, share, subject));
  if (!v.ok()) {
    p.total = 0;
    p.body.clear();
    // A failed read is 424 on this page, while the reads further down that return a Result answer
    // 500.
    p.status = {424, v.error()};
    return p;
  }
  if (v->empty() || (tags && !HasEveryTag(*v, *tags))) return p;
  if (!tags) p.total = 1;
  p.count = 1;
  // The stored text goes into the array as it is, without being decoded, so the body is the
  // record's own JSON between brackets.
  p.body = "[" + *v + "]";
  return p;
}

// Chooses the key prefix of a listing from the parts given. For domain "d", storage "sto" and
// share "sh" it is the share-first prefix with those three encoded parts. The subject plays no
// role once a share is given, because the callers send that pair to OnePolicyPage instead.
std::string ListPrefix(std::string_view domain, std::string_view subject,
                       std::string_view share, std::string_view storage) {
  if (!share.empty()) {
    return Join(kPolicySharePrefix, rec::B64(domain), rec::B64(storage), rec::B64(share));
  }
  // In the subject-first keys the storage comes after the subject, so a storage alone can only be
  // a prefix in the share-first family.
  if (subject.empty() && !storage.empty()) {
    return Join(kPolicySharePrefix, rec::B64(domain), rec::B64(storage));
  }
  return Join(kPolicySubjectPrefix, rec::B64(domain), rec::B64(subject), rec::B64(storage));
}

}  // namespace

bool IsMarkerShare(std::string_view share) {
  return share == kAllShares || share == kAdminShare || share == kSuperShare;
}

// The JSON library finds this by argument-dependent lookup when a Policy is converted to ordered
// JSON; the result is the same as that of ToJSON.
void to_json(nlohmann::ordered_json& j, const Policy& p) { EncodePolicy(j, p); }

std::string Policy::ToJSON() const { return rec::Text(EncodePolicy, *this); }

Result<Policy> Policy::FromJSON(std::string_view json) {
  return rec::FromText(json, DecodePolicy);
}

bool Policy::Permissive(const std::vector<PermissionEnum>& wanted) const {
  // This test comes before the one for unset permissions, so a policy whose permissions are null
  // still grants an empty request.
  if (wanted.empty()) return true;
  if (!Permissions) return false;
  // Sets make membership the test, not length: granted {read, read} against wanted {read, write}
  // fails because write is absent. A wanted "*" is met only by a granted "*", not by a list of
  // single permissions.
  const std::set<PermissionEnum> granted(Permissions->begin(), Permissions->end());
  if (granted.contains(PermissionEnum::kAll)) return true;
  return std::all_of(wanted.begin(), wanted.end(),
                     [&granted](PermissionEnum w) { return granted.contains(w); });
}

// Each part is encoded, marker shares included, so keys have to be built by these functions and
// not pieced together from raw names.
std::string PolicyKey(std::string_view domain, std::string_view id) {
  return Join(kPolicyPrefix, rec::B64(domain), rec::B64(id));
}

std::string PolicySubjectKey(std::string_view domain, std::string_view subject,
                             std::string_view storage, std::string_view share) {
  return Join(kPolicySubjectPrefix, rec::B64(domain), rec::B64(subject), rec::B64(storage),
              rec::B64(share));
}

// With the subject as the last part, the key without it is the prefix that CountPolicies and the
// share listings use.
std::string PolicyShareKey(std::string_view domain, std::string_view storage,
                           std::string_view share, std::string_view subject) {
  return Join(kPolicySharePrefix, rec::B64(domain), rec::B64(storage), rec::B64(share),
              rec::B64(subject));
}

Result<int64_t> CountPolicies(std::string_view domain, std::string_view storage,
                              std::string_view share) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  // Counting keys equals counting subjects, because a subject has one key at most under a share.
  // Policies on "*" are keyed under their own storage and do not enter another share's count.
  auto n = (*c)->Count(
      Join(kPolicySharePrefix, rec::B64(domain), rec::B64(storage), rec::B64(share)));
  if (!n.ok()) return Status{500, n.error()};
  return *n;
}

Page ListPoliciesWithSort(std::string_view next_token, bool ascending,
                          std::string_view domain, std::string_view subject,
                          std::string_view share, std::string_view storage,
                          int64_t limit) {
  // With both a subject and a share the token and the sort order are not used, as the page holds
  // one record at most.
  Page p = !share.empty() && !subject.empty()
               ? OnePolicyPage(domain, subject, share, storage, std::nullopt, limit)
               : listEntriesWithSort(next_token, ascending,
                                     ListPrefix(domain, subject, share, storage), limit);
  p.status = p.Wrap("list policies");
  return p;
}

Page ListPoliciesByTagFilterWithSort(std::string_view next_token, bool ascending,
                                     std::string_view tags, std::string_view domain,
                                     std::string_view subject, std::string_view share,
                                     std::string_view storage, int64_t limit) {
  // The tags are passed on even when empty, so the one-record page still counts as filtered and
  // reports the total -1.
  Page p = !share.empty() && !subject.empty()
               ? OnePolicyPage(domain, subject, share, storage, tags, limit)
               : listEntriesByTagFilterWithSort(next_token, ascending, tags,
                                                ListPrefix(domain, subject, share, storage),
                                                limit);
  p.status = p.Wrap("list policies by tag");
  return p;
}

Result<std::vector<Policy>> GetPoliciesFromDB(std::string_view domain,
                                              const std::vector<std::string>& subjects,
                                              std::string_view storage,
                                              std::string_view share) {
  std::vector<Policy> out;
  if (subjects.empty()) return out;
  std::vector<std::string> keys;
  // Each subject adds four keys, so three subjects make one read of twelve. The marker shares
  // stand in the storage position too, which is where their policies must have been written to be
  // found. The last key could be of either index family, as both hold the same JSON.
  for (const auto& s : subjects) {
    keys.push_back(PolicySubjectKey(domain, s, kAllShares, kAllShares));
    keys.push_back(PolicySubjectKey(domain, s, kAdminShare, kAdminShare));
    keys.push_back(PolicySubjectKey(domain, s, kSuperShare, kSuperShare));
    keys.push_back(PolicyShareKey(domain, storage, share, s));
  }
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  auto r = (*c)->GetMany(keys);
  if (!r.ok()) return Status{500, "get policies: " + r.error()};
  // Going through the requested keys, not the reply, fixes the order of the result: by subject as
  // given, then "*", "**", "***" and the share itself.
  for (const auto& k : keys) {
    const kv::KVEntry* e = rec::FindEntry(*r, k);
    if (e == nullptr) continue;
    auto p = Policy::FromJSON(e->value);
    // An undecodable record is skipped, so it costs its own grant and the subjects' other policies
    // still come back.
    if (p.ok()) out.push_back(std::move(*p));
  }
  return out;
}

Result<Policy> GetPolicyByNamesFromDB(std::string_view domain, std::string_view subject,
                                      std::string_view storage, std::string_view share) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  // Looks up exactly this pair. A policy on "*" that also covers the share is not found here;
  // GetPoliciesFromDB is the read that includes the markers.
  auto v = (*c)->Get(PolicySubjectKey(domain, subject, storage, share));
  if (!v.ok()) return Status{500, "get policy by names: " + v.error()};
  if (v->empty()) return Status{404, ""};
  auto p = Policy::FromJSON(*v);
  if (!p.ok()) return Status{500, "get policy by names: " + p.error()};
  return p;
}

Result<Policy> GetPolicyFromDBByDomain(std::string_view domain, std::string_view id) {
  // KeysOf refuses to write a policy with an empty id or domain, so absence can be answered
  // without asking the store.
  if (domain.empty() || id.empty()) return Status{404, ""};
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  auto v = (*c)->Get(PolicyKey(domain, id));
  if (!v.ok()) return Status{500, "get policy: " + v.error()};
  if (v->empty()) return Status{404, ""};
  auto p = Policy::FromJSON(*v);
  if (!p.ok()) return Status{500, "get policy: " + p.error()};
  // The record must carry the id it is filed under; otherwise a caller would get another policy's
  // grant under this id.
  if (p->ID != id) return Status{500, "id mismatch"};
  return p;
}

Result<Policy> GetPolicyFromRequestBody(std::string_view body) {
  // Only the JSON form is checked here. A body without a subject or share decodes, and is refused
  // by KeysOf when it is written.
  auto p = Policy::FromJSON(body);
  if (!p.ok()) return Status{400, "parse policy: " + p.error()};
  return p;
}

namespace {

// The stored record of the policy's id: a change or a deletion builds its
// index keys from it, never from the record it is given, so a request that
// names another subject or share can neither strip another policy's grant
// nor leave this one's standing.
Result<Policy> StoredPolicy(std::string_view op, const Policy& given) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  auto v = (*c)->Get(PolicyKey(given.Domain, given.ID));
  if (!v.ok()) return Status{500, std::string(op) + ": " + v.error()};
  if (v->empty()) return Status{404, ""};
  auto p = Policy::FromJSON(*v);
  if (!p.ok()) return Status{500, std::string(op) + ": " + p.error()};
  return p;
}

// A creation ("post") or a change ("put"): the three keys with the new JSON
// and the event, stamped now.
Status WritePolicy(std::string_view op, std::string_view method, std::string_view storage,
                   Policy& policy) {
  auto keys = KeysOf(op, storage, policy);
  if (!keys.ok()) return keys.status();
  const bool create = method == "post";
  if (!create) {
    auto stored = StoredPolicy(op, policy);
    if (!stored.ok()) return stored.status();
    // The index keys come from these two fields, so a changed one would leave the old index
    // records standing. The domain needs no comparison, since the stored record was looked up
    // under it.
    if (stored->Subject != policy.Subject || stored->Sharename != policy.Sharename) {
      return {400, std::string(op) + ": the subject and share of a policy cannot change"};
    }
  }
  // Stamped before encoding, so that the three records and the caller's object show the same time.
  // The rest of the record is written as the caller gave it.
  policy.Lastupdatedat = structs::Time::Now();
  auto json = rec::EncodeFor(op, policy, 500);
  if (!json.ok()) return json.status();
  kv::Multiops ops;
  // The method decides the condition of the write. For a change it also covers the gap since
  // StoredPolicy read the record: if the policy was deleted meanwhile, its keys are missing and
  // nothing is written.
  if (create) {
    // The index families hold one policy per subject and share: a second
    // one under another id would take over the first one's index records,
    // and deleting either would then strip the other's grant.
    ops.not_exist = {keys->main, keys->by_subject};
  } else {
    // The index keys must be this policy's own: a wrong storage finds none.
    ops.exist = {keys->main, keys->by_subject, keys->by_share};
  }
  ops.then_puts = {{keys->main, *json}, {keys->by_subject, *json}, {keys->by_share, *json}};
  // The event joins the same change as the records, so a refused write leaves no event behind.
  for (auto& e : GetEventPairs(policy, method)) ops.then_puts.push_back(std::move(e));
  // The last argument is the code of an unmet condition: something already exists for a creation,
  // something is missing for a change.
  return rec::RunChange(op, ops, create ? 409 : 404);
}

}  // namespace

Status PostPolicy(std::string_view storage, Policy& policy) {
  // The first text prefixes errors, the second selects the branch and names the event. Only the
  // exact word "post" creates; another word would take the path of a change.
  return WritePolicy("post policy", "post", storage, policy);
}

Status PutPolicy(std::string_view storage, Policy& policy) {
  return WritePolicy("put policy", "put", storage, policy);
}

Status DeletePolicy(std::string_view storage, const Policy& policy) {
  constexpr std::string_view kOp = "delete policy";
  // Run for its checks alone, as StoredPolicy needs a domain and an id; the keys are dropped. The
  // given subject and share must be filled in too, although the stored ones replace them.
  if (Status s = KeysOf(kOp, storage, policy).status(); !s.ok()) return s;
  auto stored = StoredPolicy(kOp, policy);
  if (!stored.ok()) return stored.status();
  Policy gone = policy;
  // If "pa" is stored for alice and the given record says bob, the keys and the event built from
  // this copy name alice.
  gone.Subject = stored->Subject;
  gone.Sharename = stored->Sharename;
  auto keys = KeysOf(kOp, storage, gone);
  if (!keys.ok()) return keys.status();
  // All three keys must exist before one is deleted. With a wrong storage the index keys are not
  // found, so the main record stays as well and the answer is 404.
  kv::Multiops ops{.exist = {keys->main, keys->by_subject, keys->by_share},
                   .then_deletes = {keys->main, keys->by_subject, keys->by_share},
                   .then_puts = GetEventPairs(gone, "delete")};
  return rec::RunChange(kOp, ops, 404);
}

}  // namespace brimlet::db
