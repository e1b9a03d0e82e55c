/*
 * Keeps user records in the key-value store: a JSON record under the user's key, a copy under the
 * user's domain, and the password and salt in an entry of their own, because the JSON blanks them.
 * Each writer gathers its puts and deletes in one multi-operation guarded by the user's key, runs
 * it and then drops the user from the cache. Readers fetch record and secret, one of them through
 * the cache, and DecodeUser joins the two. The list functions walk either the main records or one
 * domain's copies.
 */
#include "db/user.h"
#include "db/user_cache.h"

#include "db/authkey.h"
#include "db/domain.h"
#include "db/event.h"
#include "db/keys.h"
#include "db/user_support.h"

namespace brimlet::db {

namespace {

using rec::OJson;

// Password and salt are written as blank text, which shows that they exist without giving their
// value. User1 passes false for with_password because it has written a password itself, and the
// blank would overwrite it.
void EncodeUser(OJson& j, const User& u, bool with_password) {
  j["id"] = u.ID;
  if (with_password && !u.Password.empty()) j["password"] = "";
  if (!u.Salt.empty()) j["salt"] = "";
  if (u.Role != UserRole::kInvalid) j["role"] = std::string(String(u.Role));
  j["settings"] = rec::KnobsJSON(u.Settings);
  if (!u.Tags.empty()) j["tags"] = u.Tags;
  if (!u.Domain.empty()) j["domain"] = u.Domain;
  j["created_by"] = u.Createdby;
  j["created_at"] = rec::TimeJSON(u.Createdat);
  if (!u.Lastupdatedby.empty()) j["last_updated_by"] = u.Lastupdatedby;
  j["last_updated_at"] = rec::TimeJSON(u.Lastupdatedat);
}

// Walk hands over the position of a name in the list, and the switch relies on it: "role" is
// number 3 and goes to case 3. A new member must be added to both at the same place.
void DecodeUser(const OJson& j, User& u) {
  rec::Walk(j, "User",
            {"id", "password", "salt", "role", "settings", "tags", "domain",
             "created_by", "created_at", "last_updated_by", "last_updated_at"},
            [&u](size_t i, const OJson& v) {
              switch (i) {
                case 0: rec::ReadText(v, "id", &u.ID); break;
                case 1: rec::ReadSecret(v, "password", &u.Password); break;
                case 2: rec::ReadSecret(v, "salt", &u.Salt); break;
                case 3: rec::ReadRole(v, "role", &u.Role); break;
                case 4: rec::ReadKnobs(v, &u.Settings); break;
                case 5: rec::ReadText(v, "tags", &u.Tags); break;
                case 6: rec::ReadText(v, "domain", &u.Domain); break;
                case 7: rec::ReadText(v, "created_by", &u.Createdby); break;
                case 8: rec::ReadTime(v, "created_at", &u.Createdat); break;
                case 9: rec::ReadText(v, "last_updated_by", &u.Lastupdatedby); break;
                case 10: rec::ReadTime(v, "last_updated_at", &u.Lastupdatedat); break;
              }
            });
}

// DecodeUser splits this text again at the first dot, so the two must agree on the form. With both
// parts empty the value is ".", which reads back as two empty tokens.
std::string SecretValue(const User& u) {
  return u.Password.Value() + "." + u.Salt.Value();
}

// Takes the source by value so that its strings can be moved instead of copied.
void AddPairs(std::vector<kv::Pair>& to, std::vector<kv::Pair> from) {
  for (auto& p : from) to.push_back(std::move(p));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const User& u) {
  j = OJson::object();
  EncodeUser(j, u, true);
}

std::string User::ToJSON() const { return rec::Text(to_json, *this); }

Result<User> User::FromJSON(std::string_view json) { return rec::FromText(json, DecodeUser); }

// Tells whether the share's own entry and the three wildcard entries together cover the wanted
// permissions. They may come from different entries: with read under the share and stat under "*",
// a wish for read and stat is granted, while read and write is refused. An empty wish is granted
// even if no entry exists.
bool User::Granted(const PermissionMap& map, std::string_view share,
                   const std::vector<PermissionEnum>& wanted) const {
  std::vector<const std::vector<PermissionEnum>*> candidates;
  for (std::string_view name : {share, std::string_view("*"), std::string_view("**"),
                                std::string_view("***")}) {
    // The candidates are pointers into the map, which spares copying the lists; they hold because
    // the map does not change during the call.
    auto it = map.find(std::string(name));
    if (it != map.end()) candidates.push_back(&it->second);
  }
  for (PermissionEnum w : wanted) {
    bool passed = false;
    for (const auto* list : candidates) {
      for (PermissionEnum p : *list) {
        // kAll in any candidate settles the whole request. It cannot be missed, since a permission
        // is refused after all the lists have been searched to their end.
        if (p == PermissionEnum::kAll) return true;
        if (p == w) {
          passed = true;
          break;
        }
      }
      if (passed) break;
    }
    if (!passed) return false;
  }
  return true;
}

// The password goes in before the other members and with its real text, so this JSON must be
// handled as a secret, unlike that of User.
std::string User1::ToJSON() const {
  OJson j = OJson::object();
  if (!Password.empty()) j["password"] = Password;
  EncodeUser(j, user, false);
  return rec::Dump(j);
}

std::string UserKey(std::string_view id) { return Join(kUserPrefix, rec::B64(id)); }

std::string UserSecretKey(std::string_view id) {
  return Join(kUserSecretPrefix, rec::B64(id));
}

// An empty result means that there is no index entry. Callers that delete have to check for it
// before they use it as a key.
std::string UserDomainKey(std::string_view domain, std::string_view id) {
  if (domain.empty() || id.empty()) return "";
  return Join(kUserDomainPrefix, rec::B64(domain), rec::B64(id));
}

std::string UserDomainFolder(std::string_view domain) {
  return Join(kUserDomainPrefix, rec::B64(domain));
}

namespace {

// The same few records (the callers of the moment and what they read)
// come back request after request, now mostly from the user cache: each
// thread keeps the last ones it decoded, keyed by their exact text, so a
// repeated record is copied, not parsed again. Keyed by content, a changed
// record is never answered from here.
Result<User> FromJSONRemembered(const std::string& record) {
  // Bounds the memory of each thread to eight records with at most 32 KiB of text between them.
  // Being per thread, the store needs no lock.
  constexpr size_t kKept = 8;
  constexpr size_t kMaxText = 4096;  // larger records are rare: parse them
  struct Kept {
    std::string text;
    User user;
  };
  thread_local std::vector<Kept> kept;
  thread_local size_t next = 0;
  if (record.size() > kMaxText) return User::FromJSON(record);
  for (const auto& k : kept)
    if (k.text == record) return k.user;
  auto u = User::FromJSON(record);
  // A record that does not parse is not kept, so it is parsed and reported anew each time.
  if (!u.ok()) return u;
  if (kept.size() < kKept) {
    kept.push_back({record, *u});
  } else {
    // Once the eight places are full they are reused in turn: the ninth record replaces the first,
    // the tenth the second. A hit does not change that order.
    kept[next] = {record, *u};
    next = (next + 1) % kKept;
  }
  return u;
}

// A missing record is 404, but one that does not parse is 500, as the fault then lies in the
// stored data and not in the request. Without a secret the user is returned with what the record
// alone gave.
Result<User> DecodeUser(const std::optional<std::string>& record, const std::optional<std::string>& secret) {
  if (!record) return Status{404, "no such user"};
  // This is a copy of the remembered user, so the password and salt set below do not end up in the
  // thread's store.
  auto u = FromJSONRemembered(*record);
  if (!u.ok()) return Status{500, u.error()};
  if (secret) {
    // "<hash>.<salt>"; parts after a second "." are not read.
    const std::string& v = *secret;
    size_t dot = v.find('.');
    if (dot == std::string::npos) return Status{500, "invalid salt"};
    size_t end = v.find('.', dot + 1);
    u->Password = SecretToken(v.substr(0, dot));
    // For "h.s.x" the dots are at 1 and 3, so the salt is the one character from 2, "s". For "h.s"
    // there is no second dot and the rest of the text is taken.
    u->Salt = SecretToken(v.substr(dot + 1, end == std::string::npos ? end : end - dot - 1));
  }
  return u;
}

}  // namespace

// An empty id is refused before a key is built from it, and it gets the same answer as an unknown
// user.
Result<User> GetUserFromDB(std::string_view id, bool with_secret) {
  if (id.empty()) return Status{404, "no such user"};
  auto read = rec::ReadRecordAndSecret("get user", 500, UserKey(id), UserSecretKey(id),
                                       with_secret);
  if (!read.ok()) return read.status();
  return DecodeUser(read->record, read->secret);
}

// Reads the user together with other keys in one call. The order is fixed: record first, secret
// second, the caller's keys after them; the code below depends on these positions.
Result<User> GetUserFromDB(std::string_view id, const std::vector<std::string>& also_keys, ReadAlong* along) {
  if (id.empty()) return Status{404, "no such user"};
  std::vector<std::string> keys{UserKey(id), UserSecretKey(id)};
  keys.insert(keys.end(), also_keys.begin(), also_keys.end());
  const bool cacheable = usercache::Cacheable(keys);
  Result<std::vector<std::optional<std::string>>> read = Status{};
  if (auto held = cacheable ? usercache::Lookup(keys) : std::nullopt) {
    read = std::move(*held);
  } else {
    // The ticket must be drawn before the store is read: one drawn afterwards could not reveal a
    // change that came in between. Keys that cannot be cached pass 0.
    const uint64_t ticket = cacheable ? usercache::Ticket() : 0;
    read = rec::ReadKeys("get user", 500, keys);
    if (!read.ok()) return read.status();
    usercache::Fill(ticket, keys, *read);
  }
  if (along) {
    // Never the secret: what is read along goes to callers that show it.
    (*along)[keys[0]] = (*read)[0];
    // Starts at 2 to step over the secret at 1. A key that was not found is passed on as an empty
    // optional.
    for (size_t i = 2; i < keys.size(); ++i) (*along)[keys[i]] = (*read)[i];
  }
  return DecodeUser((*read)[0], (*read)[1]);
}

Result<User> UserFromRecord(const std::optional<std::string>& record) { return DecodeUser(record, std::nullopt); }

// The same parse as for stored records, but a failure is 400 here because the text came from the
// caller.
Result<User> GetUserFromRequestBody(std::string_view body) {
  auto u = User::FromJSON(body);
  if (!u.ok()) return Status{400, "parse user: " + u.error()};
  return u;
}

// Creates a user and fails with 409 if the key is already there. The domain's record is put in the
// same change, so the user does not refer to a domain without one.
Status PostUser(const User& user) {
  if (user.ID.empty()) return {400, "post user: invalid user id"};
  if (user.Domain.empty()) return {400, "post user: invalid domain"};
  const std::string key = UserKey(user.ID);
  // Encoding comes before the change is built, so a user that cannot be encoded leaves the store
  // untouched.
  auto json = rec::EncodeFor("post user", user, 500);
  if (!json.ok()) return json.status();
  kv::Multiops ops{.not_exist = {key}};
  AddPairs(ops.then_puts, GetEventPairs(user, "post"));
  ops.then_puts.push_back({DomainKey(user.Domain), DomainRecordJSON(user.Domain)});
  // The index holds the whole record, not a reference, so a domain can be listed without a second
  // read. Each writer must therefore update both copies.
  ops.then_puts.push_back({UserDomainKey(user.Domain, user.ID), *json});
  ops.then_puts.push_back({key, *json});
  ops.then_puts.push_back({UserSecretKey(user.ID), SecretValue(user)});
  Status st = rec::RunChange("post user", ops, 409, true);
  // Done whatever the status is: a failed answer does not prove that nothing was written, and
  // dropping a good entry costs just one more read.
  usercache::InvalidateUser(user.ID);
  return st;
}

// Replaces an existing user, or answers 404. The caller passes the domain the user had before;
// after a move its index entry must go, or the user would still be listed there.
Status PutUser(std::string_view old_domain, const User& user) {
  if (user.ID.empty()) return {400, "put user: invalid user id"};
  if (user.Domain.empty()) return {400, "put user: invalid domain"};
  const std::string key = UserKey(user.ID);
  auto json = rec::EncodeFor("put user", user, 500);
  if (!json.ok()) return json.status();
  kv::Multiops ops{.exist = {key}};
  if (old_domain != user.Domain) {
    // No index lives under an empty domain; its "key" would be the whole
    // index of the domain named like the user.
    std::string old_index = UserDomainKey(old_domain, user.ID);
    if (!old_index.empty()) ops.then_deletes.push_back(std::move(old_index));
  }
  AddPairs(ops.then_puts, GetEventPairs(user, "put"));
  ops.then_puts.push_back({UserDomainKey(user.Domain, user.ID), *json});
  ops.then_puts.push_back({key, *json});
  // An empty password leaves the stored secret as it is, so a record can be changed without
  // knowing the password. A new salt is stored along with a password, not by itself.
  if (!user.Password.empty()) ops.then_puts.push_back({UserSecretKey(user.ID), SecretValue(user)});
  Status st = rec::RunChange("put user", ops, 404);
  usercache::InvalidateUser(user.ID);
  return st;
}

Status DeleteUser(const User& given) {
  if (given.ID.empty()) return {400, "delete user: invalid user id"};
  User user = given;
  // The time is set on a copy, so that the delete event carries the moment of deletion while the
  // caller's user stays unchanged.
  user.Lastupdatedat = structs::Time::Now();
  const std::string key = UserKey(user.ID);
  kv::Multiops ops{.exist = {key}};
  if (std::string index = UserDomainKey(user.Domain, user.ID); !index.empty()) {
    ops.then_deletes.push_back(std::move(index));
  }
  ops.then_deletes.push_back(key);
  // The user's authkey folder goes in the same change as the record, so no separate step can fail
  // and leave it behind.
  ops.then_deletes.push_back(AuthkeyUserFolder(user.ID));
  AddPairs(ops.then_puts, GetEventPairs(user, "delete"));
  Status st = rec::RunChange("delete user", ops, 404);
  usercache::InvalidateUser(user.ID);
  // The domain is touched after the user is gone for certain. What DeleteDomain answers is
  // dropped, because the deletion of the user has already succeeded.
  if (st.code != 200) return st;
  (void)DeleteDomain(user.Domain);
  return {};
}

namespace {
// Both prefixes lead to the same JSON: without a domain the list runs over the main records, with
// one over the copies in that domain's index.
std::string UserListPrefix(std::string_view domain) {
  return domain.empty() ? std::string(kUserPrefix) : UserDomainFolder(domain);
}
}  // namespace

// The start token is turned into a key under the same prefix, so a token belongs to the domain it
// was given for. The sorted lists below pass theirs on as it is.
Page ListUsers(std::string_view start, std::string_view domain, int64_t limit) {
  const std::string prefix = UserListPrefix(domain);
  Page p = listEntries(StartKeyFromToken(prefix, start), prefix, limit);
  p.status = p.Wrap("list users");
  return p;
}

Page ListUsersWithSort(std::string_view next_token, bool ascending,
                       std::string_view domain, int64_t limit) {
  Page p = listEntriesWithSort(next_token, ascending, UserListPrefix(domain), limit);
  p.status = p.Wrap("list users");
  return p;
}

// The tag filter works within the chosen prefix, so tags and domain narrow the list together.
Page ListUsersByTagFilterWithSort(std::string_view next_token, bool ascending,
                                  std::string_view tags, std::string_view domain,
                                  int64_t limit) {
  Page p = listEntriesByTagFilterWithSort(next_token, ascending, tags,
                                          UserListPrefix(domain), limit);
  p.status = p.Wrap("list users by tag");
  return p;
}

}  // namespace brimlet::db
