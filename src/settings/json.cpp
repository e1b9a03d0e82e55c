// JSON of knob records, driven by their field tables.
#include <cmath>
#include <limits>

#include "settings/json_util.h"
#include "settings/settings.h"
#include "structs/json.h"

namespace brimlet::settings {

namespace {

using OJson = nlohmann::ordered_json;

// Members are reached through untyped addresses, so V must be exactly the type the field's kind
// stands for; nothing checks the cast.
template <class V>
const V& As(const void* m) {
  return *static_cast<const V*>(m);
}
template <class V>
V& As(void* m) {
  return *static_cast<V*>(m);
}

// Integral floating-point values are written without a fraction (1, not
// 1.0), as the settings files and the printed defaults show them.
OJson FloatJson(double d) {
  // Whole doubles below 1e15 convert exactly to int64_t, so 3.0 is written as 3, while 0.7,
  // infinities and NaN stay doubles.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
    return static_cast<int64_t>(d);
  }
  return d;
}

// The optionals are dereferenced without a test, which relies on EncodeFields skipping zero
// members first. A kAlways field bypasses that skip, so it needs a value or a kind that can be
// empty.
OJson EncodeValue(const Field& f, const void* m) {
  switch (f.kind) {
    case Kind::kInt64: return *As<std::optional<int64_t>>(m);
    case Kind::kRate: return FormatRate(*As<std::optional<Rate>>(m));
    case Kind::kDuration: return As<std::optional<Duration>>(m)->String();
    case Kind::kBool: return *As<std::optional<bool>>(m);
    case Kind::kFloat64: return FloatJson(*As<std::optional<double>>(m));
    case Kind::kLogLevel: return logger::String(*As<std::optional<logger::LogLevel>>(m));
    case Kind::kDBKind: return String(*As<std::optional<DBKind>>(m));
    case Kind::kDBLogLevel: return String(*As<std::optional<DBLogLevel>>(m));
    case Kind::kOptText: return *As<std::optional<std::string>>(m);
    case Kind::kText:
      // The key still shows that a secret is set, but its text is replaced. Decoding such output
      // back into a record would overwrite the secret with an empty text.
      if (f.flags & kSecretText) return "";
      return As<std::string>(m);
    case Kind::kTextList: return As<std::vector<std::string>>(m);
    case Kind::kStorageTypes: {
      OJson a = OJson::array();
      for (StorageTypeEnum t : As<std::vector<StorageTypeEnum>>(m)) a.push_back(String(t));
      return a;
    }
    case Kind::kPrefixMap: {
      OJson o;
      to_json(o, *As<std::optional<PrefixMapItem>>(m));
      return o;
    }
    default: return nullptr;  // records and times are handled by the caller
  }
}

void EncodeFields(OJson& obj, const void* rec, const RecordType& t) {
  for (const Field& f : t.Fields()) {
    const void* m = f.Member(rec);
    // An embedded record adds its members to the parent's own object, and an absent one adds
    // nothing; a group gets an object of its own under its key.
    if (f.kind == Kind::kEmbedded) {
      if (const void* sub = f.sub_get(const_cast<void*>(m))) EncodeFields(obj, sub, f.sub());
      continue;
    }
    if (f.kind == Kind::kTime || f.key.empty()) continue;
    if (!(f.flags & kAlways) && f.is_zero(m)) continue;
    if (f.kind == Kind::kGroup) {
      OJson o = OJson::object();
      // EncodeFields does not test rec for null; the zero check above is what keeps an absent
      // group from reaching this call.
      EncodeFields(o, f.sub_get(const_cast<void*>(m)), f.sub());
      obj[std::string(f.key)] = std::move(o);
      continue;
    }
    obj[std::string(f.key)] = EncodeValue(f, m);
  }
}

// Where a member stands, for decoder errors: "field transfer.max_rate".
std::string Where(std::string_view parent, std::string_view key) {
  std::string s = "field ";
  if (!parent.empty()) s.append(parent).append(".");
  s.append(key);
  return s;
}

// Extends the dotted path used in errors: an empty parent with "transfer" gives "transfer",
// without a leading dot.
std::string Child(std::string_view parent, std::string_view key) {
  std::string s(parent);
  if (!s.empty()) s += '.';
  s.append(key);
  return s;
}

void DecodeObject(const OJson& j, void* rec, const RecordType& t, std::string_view parent);

template <class V>
void DecodeWith(const OJson& v, void* m) {
  // Decoding goes into a fresh value, so a from_json that throws leaves the member as it was.
  V x{};
  from_json(v, x);
  As<std::optional<V>>(m) = x;
}

// The result refers into v and lives only as long as v does; type serves the error text alone.
const std::string& StringOf(const OJson& v, const Field& f, std::string_view parent,
                            std::string_view type) {
  if (!v.is_string()) detail::ThrowTypeError(v, Where(parent, f.key), type);
  return v.get_ref<const std::string&>();
}

void DecodeValue(const OJson& v, const Field& f, void* m, std::string_view parent) {
  if (v.is_null()) {
    // null leaves a text as it is and makes anything else absent or empty.
    if (f.kind != Kind::kText) f.clear(m);
    return;
  }
  switch (f.kind) {
    case Kind::kInt64: {
      auto n = structs::JSONInt64(v);
      if (!n) detail::ThrowTypeError(v, Where(parent, f.key), "int64");
      As<std::optional<int64_t>>(m) = *n;
      return;
    }
    case Kind::kRate: DecodeWith<Rate>(v, m); return;
    case Kind::kDuration: DecodeWith<Duration>(v, m); return;
    case Kind::kBool:
      if (!v.is_boolean()) detail::ThrowTypeError(v, Where(parent, f.key), "bool");
      As<std::optional<bool>>(m) = v.get<bool>();
      return;
    case Kind::kFloat64:
      if (!v.is_number()) detail::ThrowTypeError(v, Where(parent, f.key), "float64");
      As<std::optional<double>>(m) = v.get<double>();
      return;
    case Kind::kLogLevel:
      As<std::optional<logger::LogLevel>>(m) =
          logger::LogLevelFromString(StringOf(v, f, parent, "LogLevel"));
      return;
    case Kind::kDBKind:
      As<std::optional<DBKind>>(m) = DBKindFromString(StringOf(v, f, parent, "DBKind"));
      return;
    case Kind::kDBLogLevel:
      As<std::optional<DBLogLevel>>(m) =
          DBLogLevelFromString(StringOf(v, f, parent, "DBLogLevel"));
      return;
    case Kind::kOptText:
      As<std::optional<std::string>>(m) = StringOf(v, f, parent, "string");
      return;
    case Kind::kText: As<std::string>(m) = StringOf(v, f, parent, "string"); return;
    case Kind::kTextList:
    case Kind::kStorageTypes: {
      const bool texts = f.kind == Kind::kTextList;
      std::string_view type = texts ? "[]string" : "[]StorageTypeEnum";
      if (!v.is_array()) detail::ThrowTypeError(v, Where(parent, f.key), type);
      // Names are collected before the member is touched, so ["s3", 5] throws with the old list
      // still in place.
      std::vector<std::string> names;
      for (const auto& e : v) {
        if (!e.is_string()) detail::ThrowTypeError(e, Where(parent, f.key), type);
        names.push_back(e.get<std::string>());
      }
      if (texts) {
        As<std::vector<std::string>>(m) = std::move(names);
      } else {
        auto& out = As<std::vector<StorageTypeEnum>>(m);
        // The array replaces the list instead of extending it, so [] empties it.
        out.clear();
        for (const auto& n : names) out.push_back(StorageTypeEnumFromString(n));
      }
      return;
    }
    case Kind::kPrefixMap: DecodeWith<PrefixMapItem>(v, m); return;
    case Kind::kGroup:
      DecodeObject(v, f.sub_ensure(m), f.sub(), Child(parent, f.key));
      return;
    default: return;  // times are not read from JSON
  }
}

// Writes only the members that j names, so a record filled beforehand keeps the rest. Nothing is
// rolled back: members written before a throw stay changed.
void DecodeObject(const OJson& j, void* rec, const RecordType& t, std::string_view parent) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    // A string in place of the transfer group gives "json: cannot unmarshal string into field
    // transfer of type GlobalTransferSettings".
    detail::ThrowTypeError(j, parent.empty() ? std::string("value") : Where("", parent),
                           t.Name());
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const RecordType::Path* path = t.ByKey(it.key());
    if (path == nullptr) continue;  // unknown members are ignored
    void* cur = rec;
    // All path elements but the last are embedded records to enter. For max_rate in
    // GlobalTransferSettings the path is TransferSettings, TransferSpecSettings, MaxRate, so the
    // loop runs twice and MaxRate is the leaf.
    for (size_t i = 0; i + 1 < path->size(); ++i) {
      const Field* e = (*path)[i];
      cur = e->sub_ensure(e->addr(cur));
    }
    const Field* leaf = path->back();
    DecodeValue(it.value(), *leaf, leaf->addr(cur), parent);
  }
}

Status Failed(const std::exception& e) { return {400, detail::ErrorText(e)}; }

}  // namespace

void EncodeRecord(nlohmann::ordered_json& j, const void* record, const RecordType& type) {
  j = OJson::object();
  EncodeFields(j, record, type);
}

void DecodeRecord(const nlohmann::ordered_json& j, void* record, const RecordType& type) {
  DecodeObject(j, record, type, "");
}

// The encoder builds only ordered JSON, so this form is converted from it; nlohmann::json sorts
// its keys, and the table order is lost.
void EncodeRecord(nlohmann::json& j, const void* record, const RecordType& type) {
  OJson o;
  EncodeRecord(o, record, type);
  j = nlohmann::json(o);
}

void DecodeRecord(const nlohmann::json& j, void* record, const RecordType& type) {
  DecodeRecord(OJson(j), record, type);
}

std::string RecordString(const void* record, const RecordType& type) {
  try {
    OJson j;
    EncodeRecord(j, record, type);
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw and the caller would get an error text instead of the record.
    return j.dump(2, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return detail::ErrorText(e);
  }
}

// On a 400 status the record may already hold some of the new members, so decode into a copy when
// the old state matters.
Status DecodeRecordStatus(const nlohmann::ordered_json& j, void* record, const RecordType& type) {
  try {
    DecodeRecord(j, record, type);
    return Status::OK();
  } catch (const std::exception& e) {
    return Failed(e);
  }
}

Status ParseRecordStatus(std::string_view json_text, void* record, const RecordType& type) {
  try {
    // A syntax error is thrown before the record is touched, a wrong type possibly after some
    // members were written.
    DecodeRecord(structs::ParseJSONOrThrow<OJson>(json_text), record, type);
    return Status::OK();
  } catch (const std::exception& e) {
    return Failed(e);
  }
}

Status DecodeGlobalSettings(const nlohmann::ordered_json& j, GlobalSettings& out) {
  return Decode(j, out);
}

Status DecodeGlobalSettings(const nlohmann::json& j, GlobalSettings& out) {
  try {
    // The conversion stands inside the try so that an exception from it becomes a status too.
    return Decode(OJson(j), out);
  } catch (const std::exception& e) {
    return Failed(e);
  }
}

Result<GlobalSettings> ParseGlobalSettings(std::string_view json_text) {
  // Starts from a default-constructed record, not from DefaultGlobalSettings, so members absent
  // from the text do not receive the built-in defaults. On failure the partly filled record is
  // dropped.
  GlobalSettings out;
  if (Status s = Parse(json_text, out); !s.ok()) return s;
  return out;
}

}  // namespace brimlet::settings
