// Pieces shared by the directory records (users, domains, auth keys,
// policies, shares, storages): their JSON codec helpers and a store client
// that goes back to the pool on every way out. Included by their .cpp files
// only: it brings in nlohmann/json.hpp.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/token.h"
#include "kv/kv.h"
#include "settings/table.h"
#include "structs/encoding.h"
#include "structs/status.h"
#include "structs/timefmt.h"

namespace brimlet::db::rec {

using OJson = nlohmann::ordered_json;

// A member that does not decode; what() is the text to report.
class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of any decoding exception, without the JSON library's tag.
std::string ErrorText(const std::exception& e);

// The one JSON value of the whole text (structs::ParseJSONOrThrow: text
// after the value, too deep a nesting, a number no double holds all throw).
OJson Parse(std::string_view text);

// The JSON kind as decoder errors name it: "string", "number", "bool",
// "array", "object", "null".
std::string_view KindName(const OJson& v);

// "json: cannot unmarshal <kind> into field <key> of type <type>".
[[noreturn]] void TypeError(const OJson& v, std::string_view key,
                            std::string_view type);

// Calls fn(i, value) for every member of obj whose key equals keys[i] in
// any letter case, in the object's own order (so of two spellings the later
// wins); other members are ignored. A null obj does nothing; obj of another
// kind is "json: cannot unmarshal <kind> into value of type <type_name>".
template <class F>
void Walk(const OJson& obj, std::string_view type_name,
          std::initializer_list<std::string_view> keys, F&& fn);

bool EqualFold(std::string_view a, std::string_view b);

// Readers of one member value. A JSON null leaves the target as it is
// (lists: cleared), as the records' decoders have always done.
void ReadText(const OJson& v, std::string_view key, std::string* out);
void ReadSecret(const OJson& v, std::string_view key, SecretToken* out);
void ReadTime(const OJson& v, std::string_view key, structs::Time* out);
void ReadRole(const OJson& v, std::string_view key, UserRole* out);
// A list of permission names; an unknown name is "invalid permission " and
// the name. The list's type is named "[]string" in errors.
void ReadPermissions(const OJson& v, std::string_view key,
                     std::vector<PermissionEnum>* out);

// A knob record (settings block) decoded over out, through its table.
template <class T>
void ReadKnobs(const OJson& v, T* out) {
  if (v.is_null()) return;
  settings::DecodeRecord(v, out, KnobTable(out));
}
// The knob record as a JSON object ({} when empty).
template <class T>
OJson KnobsJSON(const T& r) {
  OJson j;
  settings::EncodeRecord(j, &r, KnobTable(&r));
  return j;
}

OJson TimeJSON(const structs::Time& t);
OJson PermissionsJSON(const std::vector<PermissionEnum>& p);

// Compact JSON text; invalid UTF-8 in texts becomes U+FFFD rather than an
// error, so every record can be written.
std::string Dump(const OJson& j);

// Standard Base64 with padding: every id and domain part of a record key.
inline std::string B64(std::string_view s) { return structs::Base64StdEncode(s); }

// A store client from the pool, given back when it goes.
class StoreClient {
 public:
  // 500 and the pool's error when none can be had.
  static Result<StoreClient> Take();

  StoreClient(StoreClient&&) noexcept = default;
  StoreClient& operator=(StoreClient&&) = delete;
  StoreClient(const StoreClient&) = delete;
  ~StoreClient();

  kv::KVI* operator->() const { return c_.get(); }

 private:
  explicit StoreClient(std::unique_ptr<kv::KVI> c) : c_(std::move(c)) {}
  std::unique_ptr<kv::KVI> c_;
};

// The value stored under exactly this key among the entries of a read, or
// nullptr (reads of a key also return the keys beneath it).
const kv::KVEntry* FindEntry(const kv::KVIterator& it, std::string_view key);

// A record and its secret, read in one transaction without conditions:
// each absent when no value lies under exactly its key.
struct RecordAndSecret {
  std::optional<std::string> record;
  std::optional<std::string> secret;
};
// The values under exactly these keys, read in one transaction without
// conditions (one snapshot), in the order of the keys; absent ones none.
// Failures as below.
Result<std::vector<std::optional<std::string>>> ReadKeys(std::string_view op, int fail_code,
                                                         const std::vector<std::string>& keys);
// with_secret false reads the record alone. A failed read: fail_code and
// "<op>: <cause>"; no client: 500 and the pool's error.
Result<RecordAndSecret> ReadRecordAndSecret(std::string_view op, int fail_code,
                                            const std::string& key,
                                            const std::string& secret_key, bool with_secret);

// A record's JSON text through its encoder.
template <class R>
std::string Text(void (*encode)(OJson&, const R&), const R& r) {
  OJson j;
  encode(j, r);
  return Dump(j);
}

// A record from JSON text through its decoder; 400 with the decoder's
// message.
template <class R>
Result<R> FromText(std::string_view json, void (*decode)(const OJson&, R&)) {
  try {
    R r;
    decode(Parse(json), r);
    return r;
  } catch (const std::exception& e) {
    return Status{400, ErrorText(e)};
  }
}

// The record's JSON for a write; should encoding fail: code and
// "<op>: <cause>".
template <class R>
Result<std::string> EncodeFor(std::string_view op, const R& r, int code) {
  try {
    return r.ToJSON();
  } catch (const std::exception& e) {
    return Status{code, std::string(op) + ": " + ErrorText(e)};
  }
}

// One change of a record: a conditional transaction on a pooled client.
// The condition failing gives `refused` without a text; a failed
// transaction 500 "<op>: <cause>"; no client 500 and the pool's error
// (prefixed with op when wrap_pool).
Status RunChange(std::string_view op, const kv::Multiops& ops, int refused,
                 bool wrap_pool = false);

// ---- template definitions ---------------------------------------------------

template <class F>
void Walk(const OJson& obj, std::string_view type_name,
          std::initializer_list<std::string_view> keys, F&& fn) {
  if (obj.is_null()) return;
  if (!obj.is_object()) {
    throw DecodeFailure("json: cannot unmarshal " + std::string(KindName(obj)) +
                        " into value of type " + std::string(type_name));
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    size_t i = 0;
    for (std::string_view k : keys) {
      if (EqualFold(it.key(), k)) {
        fn(i, it.value());
        break;
      }
      ++i;
    }
  }
}

}  // namespace brimlet::db::rec
