/*
 * Stores, reads, lists and deletes the auth keys of users as JSON records in the key-value store.
 * AuthkeyKey builds the store key from user id and key id, and the listings search the folder of
 * one user under the same prefix. Posting and deleting are conditional transactions that write
 * their event pairs together with the change, so neither is stored without the other. Failures
 * come back as HTTP-like status codes.
 */
#include "db/authkey.h"

#include "db/event.h"
#include "db/keys.h"
#include "db/user.h"
#include "db/user_support.h"

namespace brimlet::db {

namespace {

using rec::OJson;

// id, user_id, the creator and both times are written in every case; the other members only when
// not empty.
void EncodeAuthkey(OJson& j, const Authkey& k) {
  j = OJson::object();
  j["id"] = k.ID;
  j["user_id"] = k.UserID;
  if (!k.Key.empty()) j["key"] = k.Key;
  if (!k.Tags.empty()) j["tags"] = k.Tags;
  if (!k.Domain.empty()) j["domain"] = k.Domain;
  j["created_by"] = k.Createdby;
  j["created_at"] = rec::TimeJSON(k.Createdat);
  if (!k.Lastupdatedby.empty()) j["last_updated_by"] = k.Lastupdatedby;
  j["last_updated_at"] = rec::TimeJSON(k.Lastupdatedat);
}

void DecodeAuthkey(const OJson& j, Authkey& k) {
  rec::Walk(j, "Authkey",
            {"id", "user_id", "key", "tags", "domain", "created_by", "created_at",
             "last_updated_by", "last_updated_at"},
            [&k](size_t i, const OJson& v) {
              // i is the position in the name list above, so the list and these cases must be
              // changed together; a name inserted in the middle shifts the cases after it.
              switch (i) {
                case 0: rec::ReadText(v, "id", &k.ID); break;
                case 1: rec::ReadText(v, "user_id", &k.UserID); break;
                case 2: rec::ReadText(v, "key", &k.Key); break;
                case 3: rec::ReadText(v, "tags", &k.Tags); break;
                case 4: rec::ReadText(v, "domain", &k.Domain); break;
                case 5: rec::ReadText(v, "created_by", &k.Createdby); break;
                case 6: rec::ReadTime(v, "created_at", &k.Createdat); break;
                case 7: rec::ReadText(v, "last_updated_by", &k.Lastupdatedby); break;
                case 8: rec::ReadTime(v, "last_updated_at", &k.Lastupdatedat); break;
              }
            });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Authkey& k) { EncodeAuthkey(j, k); }

std::string Authkey::ToJSON() const { return rec::Text(EncodeAuthkey, *this); }

Result<Authkey> Authkey::FromJSON(std::string_view json) {
  return rec::FromText(json, DecodeAuthkey);
}

std::string AuthkeyKey(std::string_view user_id, std::string_view key_id) {
  // An empty id would give a key that belongs to no single record. The empty result is the sign
  // callers test for: it becomes 400 when posting and 404 when reading or deleting.
  if (user_id.empty() || key_id.empty()) return "";
  return Join(kAuthkeyPrefix, rec::B64(user_id), rec::B64(key_id));
}

std::string AuthkeyUserFolder(std::string_view user_id) {
  // Must use the same prefix and encoding as AuthkeyKey, or the listings would not find the stored
  // records.
  return Join(kAuthkeyPrefix, rec::B64(user_id));
}

Result<Authkey> GetAuthkeyFromDBByUsername(std::string_view user_id,
                                           std::string_view key_id) {
  const std::string key = AuthkeyKey(user_id, key_id);
  if (key.empty()) return Status{404, ""};
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  auto v = (*c)->Get(key);
  if (!v.ok()) return Status{500, "get auth key: " + v.error()};
  // An empty value counts as no record, as every stored one is a JSON object.
  if (v->empty()) return Status{404, ""};
  auto k = Authkey::FromJSON(*v);
  if (!k.ok()) return Status{500, "get auth key: " + k.error()};
  // The record must carry the id it was looked up by; a mismatch is reported as a server error and
  // the record is not returned.
  if (k->ID != key_id) return Status{500, "id mismatch"};
  return k;
}

Result<Authkey> GetAuthkeyFromRequestBody(std::string_view body) {
  auto k = Authkey::FromJSON(body);
  if (!k.ok()) return Status{400, "parse auth key: " + k.error()};
  return k;
}

Status PostAuthkey(const Authkey& k) {
  const std::string key = AuthkeyKey(k.UserID, k.ID);
  if (key.empty()) return {400, "post auth key: invalid auth key id"};
  // Encoding comes before a store client is taken, so a record that cannot be encoded fails
  // without touching the store.
  auto json = rec::EncodeFor("post auth key", k, 500);
  if (!json.ok()) return json.status();
  // The user's record must stand in the same transaction: a key stored for
  // an absent user (or one deleted meanwhile) would be inherited by the
  // next user of that id.
  kv::Multiops ops{.not_exist = {key},
                   .exist = {UserKey(k.UserID)},
                   .then_puts = GetEventPairs(k, "put"),
                   .else_reads = {key}};
  // Joins the event pairs already in the list, so the record and its event are written by one
  // transaction.
  ops.then_puts.push_back({key, *json});
  auto c = rec::StoreClient::Take();
  if (!c.ok()) return c.status();
  auto r = (*c)->Multiop(ops);
  if (!r.ok()) return {500, "post auth key: " + r.error()};
  if (r->succeeded) return {};
  // The transaction has two conditions and does not say which one failed. Finding the key in the
  // else read means the id is taken; otherwise the user is missing. When both hold, 409 wins.
  if (rec::FindEntry(r->iter, key) != nullptr) return {409, ""};
  return {404, "no such user"};
}

Status AdminDeleteAuthkey(const Authkey& k) {
  const std::string key = AuthkeyKey(k.UserID, k.ID);
  if (key.empty()) return {404, ""};
  // The key must exist for the delete and the event to go through, so deleting the same key twice
  // does not record a second event.
  kv::Multiops ops{.exist = {key}, .then_deletes = {key},
                   .then_puts = GetEventPairs(k, "delete")};
  return rec::RunChange("delete auth key", ops, 404);
}

Page ListAuthkeysWithSort(std::string_view next_token, bool ascending,
                          std::string_view user_id, int64_t limit) {
  // The folder limits the listing to the keys of one user.
  return listEntriesWithSort(next_token, ascending, AuthkeyUserFolder(user_id), limit);
}

Page ListAuthkeysByTagFilterWithSort(std::string_view next_token, bool ascending,
                                     std::string_view tags,
                                     std::string_view user_id, int64_t limit) {
  return listEntriesByTagFilterWithSort(next_token, ascending, tags,
                                        AuthkeyUserFolder(user_id), limit);
}

}  // namespace brimlet::db
