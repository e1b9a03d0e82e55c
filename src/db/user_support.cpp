/*
 * Shared plumbing for stored records: strict readers that turn JSON values into typed fields,
 * writers for the way back, and store calls on a pooled client. The readers report bad input by
 * throwing DecodeFailure, while the store helpers return a Status or Result. RunChange and
 * ReadKeys each borrow a client through StoreClient, send one Multiop and give the client back
 * when they leave.
 */
#include "db/user_support.h"

#include <cctype>
#include <sstream>

#include "structs/json.h"

namespace brimlet::db::rec {

std::string ErrorText(const std::exception& e) { return JSONErrorText(e); }

OJson Parse(std::string_view text) { return structs::ParseJSONOrThrow<OJson>(text); }

std::string_view KindName(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::null: return "null";
    case OJson::value_t::object: return "object";
    case OJson::value_t::array: return "array";
    case OJson::value_t::string: return "string";
    case OJson::value_t::boolean: return "bool";
    default: return "number";
  }
}

void TypeError(const OJson& v, std::string_view key, std::string_view type) {
  throw DecodeFailure("json: cannot unmarshal " + std::string(KindName(v)) +
                      " into field " + std::string(key) + " of type " +
                      std::string(type));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void ReadText(const OJson& v, std::string_view key, std::string* out) {
  // null leaves the field as it was, so a default set beforehand survives.
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(v, key, "string");
  *out = v.get<std::string>();
}

void ReadSecret(const OJson& v, std::string_view key, SecretToken* out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(v, key, "string");
  *out = SecretToken(v.get<std::string>());
}

void ReadTime(const OJson& v, std::string_view key, structs::Time* out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(v, key, "time");
  auto t = structs::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) throw DecodeFailure(t.error());
  *out = *t;
}

void ReadRole(const OJson& v, std::string_view key, UserRole* out) {
  if (v.is_null()) return;
  // The role's own type is named "string": that is all a client sends.
  if (!v.is_string()) TypeError(v, key, "string");
  *out = UserRoleFromString(v.get_ref<const std::string&>());
}

void ReadPermissions(const OJson& v, std::string_view key,
                     std::vector<PermissionEnum>* out) {
  // Unlike in the other readers, null empties the field here.
  if (v.is_null()) {
    out->clear();
    return;
  }
  if (!v.is_array()) TypeError(v, key, "[]string");
  // Collected apart, so a bad element throws before out is touched. Order and duplicates are kept.
  std::vector<PermissionEnum> list;
  for (const auto& e : v) {
    if (!e.is_string()) TypeError(e, key, "string");
    const auto& name = e.get_ref<const std::string&>();
    PermissionEnum p = PermissionFromString(name);
    if (p == PermissionEnum::kNone) throw DecodeFailure("invalid permission " + name);
    list.push_back(p);
  }
  *out = std::move(list);
}

OJson TimeJSON(const structs::Time& t) { return structs::FormatRFC3339Nano(t); }

OJson PermissionsJSON(const std::vector<PermissionEnum>& p) {
  OJson a = OJson::array();
  for (PermissionEnum x : p) a.push_back(std::string(String(x)));
  return a;
}

std::string Dump(const OJson& j) {
  // Compact, with non-ASCII text left as UTF-8. The replace handler puts U+FFFD for invalid bytes,
  // where the default would throw.
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

Result<StoreClient> StoreClient::Take() {
  auto c = kv::Store();
  if (!c.ok()) return Status{500, c.error()};
  return StoreClient(std::move(*c));
}

StoreClient::~StoreClient() {
  if (c_) (void)kv::PushKV(std::move(c_));
}

// Failures come in three kinds: no client gives its own status, wrapped with op only when
// wrap_pool is set; a failed call gives 500 with op in front; unmet conditions give refused with
// an empty text, such as 409 for a record that already exists.
Status RunChange(std::string_view op, const kv::Multiops& ops, int refused, bool wrap_pool) {
  auto c = StoreClient::Take();
  if (!c.ok()) return wrap_pool ? c.status().Wrap(op) : c.status();
  auto r = (*c)->Multiop(ops);
  if (!r.ok()) return {500, std::string(op) + ": " + r.error()};
  if (!r->succeeded) return {refused, ""};
  return {};
}

// The answer has one slot per key, in the order asked. For keys a and b with only b stored, slot 0
// is empty and slot 1 holds b's value: an absent key is no failure. fail_code covers the read
// itself; failing to get a client keeps its own 500.
Result<std::vector<std::optional<std::string>>> ReadKeys(std::string_view op, int fail_code,
                                                         const std::vector<std::string>& keys) {
  auto c = StoreClient::Take();
  if (!c.ok()) return c.status();
  kv::Multiops ops{.reads = keys};
  auto r = (*c)->Multiop(ops);
  if (!r.ok()) return Status{fail_code, std::string(op) + ": " + r.error()};
  std::vector<std::optional<std::string>> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (const kv::KVEntry* e = FindEntry(r->iter, keys[i])) out[i] = e->value;
  }
  return out;
}

Result<RecordAndSecret> ReadRecordAndSecret(std::string_view op, int fail_code,
                                            const std::string& key,
                                            const std::string& secret_key, bool with_secret) {
  std::vector<std::string> keys{key};
  if (with_secret) keys.push_back(secret_key);
  auto r = ReadKeys(op, fail_code, keys);
  if (!r.ok()) return r.status();
  RecordAndSecret out;
  out.record = std::move((*r)[0]);
  // Slot 1 exists only when the secret was asked for.
  if (with_secret) out.secret = std::move((*r)[1]);
  return out;
}

// The pointer leads into the iterator's entries, so ReadKeys copies the value while its reply is
// alive.
const kv::KVEntry* FindEntry(const kv::KVIterator& it, std::string_view key) {
  for (const auto& e : it.entries()) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

}  // namespace brimlet::db::rec
