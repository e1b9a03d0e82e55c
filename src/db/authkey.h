// Auth keys: public keys a user registered, whose private halves sign the
// bearer tokens accepted as issued by that user.
//
//   "korvel/aks/usr" / user id / key id   the key's JSON
//
// The management API names a key without an id "key." and the key's
// fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/listing.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db {

inline constexpr std::string_view kAuthkeyPrefix = "korvel/aks/usr";

struct Authkey {
  static constexpr std::string_view kEventResource = "authkey";

  std::string ID;             // "id"
  std::string UserID;         // "user_id"
  std::string Key;            // "key": authorized-key line, PEM key or certificate
  std::string Tags;           // "tags"
  std::string Domain;         // "domain"
  std::string Createdby;      // "created_by"
  structs::Time Createdat;    // "created_at"
  std::string Lastupdatedby;  // "last_updated_by"
  structs::Time Lastupdatedat;  // "last_updated_at"

  std::string ToJSON() const;
  // 400 with the decoder's message.
  static Result<Authkey> FromJSON(std::string_view json);
};

void to_json(nlohmann::ordered_json& j, const Authkey& k);

// "" when either part is empty.
std::string AuthkeyKey(std::string_view user_id, std::string_view key_id);
// The folder of all keys of one user.
std::string AuthkeyUserFolder(std::string_view user_id);

// 404 without a text when absent (check the code); 500 "get auth key: ..."
// for a failed read or a record that does not decode, "id mismatch" for a
// record that names another id.
Result<Authkey> GetAuthkeyFromDBByUsername(std::string_view user_id,
                                           std::string_view key_id);
// 400 "parse auth key: ...".
Result<Authkey> GetAuthkeyFromRequestBody(std::string_view body);

// Stores a new key with its event ("put"): 409 without a text when the key
// exists; 400 for an empty user or key id.
Status PostAuthkey(const Authkey& key);
// Deletes exactly that key with its event ("delete"): 404 without a text
// when absent.
Status AdminDeleteAuthkey(const Authkey& key);

// One user's keys in creation order; paging errors pass unprefixed.
Page ListAuthkeysWithSort(std::string_view next_token, bool ascending,
                          std::string_view user_id, int64_t limit);
Page ListAuthkeysByTagFilterWithSort(std::string_view next_token, bool ascending,
                                     std::string_view tags,
                                     std::string_view user_id, int64_t limit);

}  // namespace brimlet::db
