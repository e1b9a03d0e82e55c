// Field tables of knob records, and the layers that knob resolution walks.
//
// Every knob record has one static field table (a RecordType) found by the
// free function KnobTable(const T*) in the record's namespace (by argument-
// dependent lookup). Resolution, SetValues, MergeAll and the JSON codec all
// walk that table; nothing is written per knob.
//
// A record of another component takes part in resolution by declaring its
// own table, for example a storage record's settings bundle:
//
//   struct StorageSettingsBundle {
//     std::optional<settings::GlobalAuthSettings> auth;
//     std::optional<settings::StorageSettings> storage;
//     std::optional<settings::JobSettings> job;
//     std::optional<settings::TransferSettings> transfer;
//   };
//   const settings::RecordType& KnobTable(const StorageSettingsBundle*);
//
//   // in the .cpp:
//   const settings::RecordType& KnobTable(const StorageSettingsBundle*) {
//     using T = StorageSettingsBundle;
//     static const settings::RecordType t("StorageSettingsBundle", {
//         BRIMLET_KNOB(T, auth, "auth"),          // a group (nested object)
//         BRIMLET_KNOB(T, storage, "storage"),
//         BRIMLET_KNOB(T, job, "job"),
//         BRIMLET_KNOB(T, transfer, "transfer"),
//     });
//     return t;
//   }
//
// after which any StorageSettingsBundle (by reference, pointer, optional or
// shared_ptr) converts to a Layer:
//
//   int64_t n = settings::GetMinInt64("NumberofFinders", {bundle, share_bundle});
//
// The knob name of a member is its C++ name (BRIMLET_KNOB takes it from the
// member), compared case-sensitively; the JSON key is matched in any case.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "logger/logger.h"
#include "settings/values.h"
#include "structs/status.h"

namespace brimlet::settings {

using Time = std::chrono::system_clock::time_point;

// What a member holds. The optional kinds are unset when empty; texts and
// lists are held directly.
enum class Kind : uint8_t {
  kInt64,         // std::optional<int64_t>
  kRate,          // std::optional<Rate>
  kDuration,      // std::optional<Duration>
  kBool,          // std::optional<bool>
  kFloat64,       // std::optional<double>
  kLogLevel,      // std::optional<logger::LogLevel>
  kDBKind,        // std::optional<DBKind>
  kDBLogLevel,    // std::optional<DBLogLevel>
  kTime,          // std::optional<Time>; resolution only, never in JSON
  kOptText,       // std::optional<std::string>
  kText,          // std::string
  kTextList,      // std::vector<std::string>
  kStorageTypes,  // std::vector<StorageTypeEnum>
  kPrefixMap,     // std::optional<PrefixMapItem>
  kGroup,         // std::optional<R>, R a knob record: a nested JSON object
  kEmbedded,      // std::optional<R>: R's members stand in this record's object
};

enum FieldFlags : uint8_t {
  kNoFlags = 0,
  kAlways = 1,      // encoded even when empty
  kSecretText = 2,  // a text that encodes as "" whenever it holds a value
};

// The rule prefix of a knob name, as SetValues reads it.
enum class Prefix : uint8_t { kNone, kBigger, kEqual };

class RecordType;

// One member of a knob record. The function pointers work on the member's
// address (addr of the record).
struct Field {
  std::string_view name;  // knob name: the member's own name
  std::string_view key;   // JSON key ("" for embedded records)
  Kind kind = Kind::kText;
  uint8_t flags = kNoFlags;
  Prefix prefix = Prefix::kNone;
  std::string min_name;  // "Min" + name: the lower bound's knob name
  std::string max_name;  // "Max" + name: the upper bound's knob name

  void* (*addr)(void* record) = nullptr;
  bool (*is_zero)(const void* member) = nullptr;
  // An optional that holds a value, or a member held directly (always).
  bool (*has_value)(const void* member) = nullptr;
  void (*assign)(void* dst_member, const void* src_member) = nullptr;
  void (*clear)(void* member) = nullptr;
  // Groups and embedded records only.
  const RecordType& (*sub)() = nullptr;
  void* (*sub_get)(void* member) = nullptr;     // the record, or nullptr
  void* (*sub_ensure)(void* member) = nullptr;  // emplaced when absent

  const void* Member(const void* record) const {
    return addr(const_cast<void*>(record));
  }
  bool IsRecord() const { return kind == Kind::kGroup || kind == Kind::kEmbedded; }
};

// The field table of one record type. Built once (a function-local static)
// and never changed; it must not be copied or moved, since its indexes point
// at its own fields and those of nested tables.
class RecordType {
 public:
  using Path = std::vector<const Field*>;

  RecordType(std::string_view name, std::vector<Field> fields);
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  std::string_view Name() const { return name_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // Every member that bears the knob name, through nested and embedded
  // records, in depth-first declaration order; nullptr when none.
  const std::vector<Path>* Paths(std::string_view knob) const;
  // The member that a JSON key (in any case) decodes into, through
  // embedded records; nullptr when none.
  const Path* ByKey(std::string_view key) const;
  // Whether no member holds a value (present groups count as values).
  bool IsEmpty(const void* record) const;

 private:
  void IndexNames(const RecordType& t, Path& prefix);
  void IndexKeys(const RecordType& t, Path& prefix);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string_view name_;
  std::vector<Field> fields_;
  std::unordered_map<std::string_view, std::vector<Path>> paths_;
  std::unordered_map<std::string, Path, Hash, std::equal_to<>> keys_;
};

template <class T>
concept KnobRecord = requires(const T* p) {
  { KnobTable(p) } -> std::same_as<const RecordType&>;
};

namespace detail {

template <auto M>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
  using Class = C;
  using Value = V;
};

template <class V>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class V>
struct KindOf;
#define BRIMLET_KIND_OF(V, K) \
  template <>                 \
  struct KindOf<V> {          \
    static constexpr Kind value = Kind::K; \
  };
BRIMLET_KIND_OF(std::optional<int64_t>, kInt64)
BRIMLET_KIND_OF(std::optional<Rate>, kRate)
BRIMLET_KIND_OF(std::optional<Duration>, kDuration)
BRIMLET_KIND_OF(std::optional<bool>, kBool)
BRIMLET_KIND_OF(std::optional<double>, kFloat64)
BRIMLET_KIND_OF(std::optional<logger::LogLevel>, kLogLevel)
BRIMLET_KIND_OF(std::optional<DBKind>, kDBKind)
BRIMLET_KIND_OF(std::optional<DBLogLevel>, kDBLogLevel)
BRIMLET_KIND_OF(std::optional<Time>, kTime)
BRIMLET_KIND_OF(std::optional<std::string>, kOptText)
BRIMLET_KIND_OF(std::string, kText)
BRIMLET_KIND_OF(std::vector<std::string>, kTextList)
BRIMLET_KIND_OF(std::vector<StorageTypeEnum>, kStorageTypes)
BRIMLET_KIND_OF(std::optional<PrefixMapItem>, kPrefixMap)
#undef BRIMLET_KIND_OF
template <KnobRecord R>
struct KindOf<std::optional<R>> {
  static constexpr Kind value = Kind::kGroup;
};

template <auto M>
void* Addr(void* r) {
  using C = typename MemberOf<M>::Class;
  return &(static_cast<C*>(r)->*M);
}
template <class V>
bool IsZero(const void* m) {
  const V& v = *static_cast<const V*>(m);
  if constexpr (IsOptional<V>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}
template <class V>
bool HasValue(const void* m) {
  if constexpr (IsOptional<V>::value) {
    return static_cast<const V*>(m)->has_value();
  } else {
    return true;
  }
}
template <class V>
void Assign(void* d, const void* s) {
  *static_cast<V*>(d) = *static_cast<const V*>(s);
}
template <class V>
void Clear(void* m) {
  *static_cast<V*>(m) = V{};
}
template <class R>
void* SubGet(void* m) {
  auto& o = *static_cast<std::optional<R>*>(m);
  return o ? &*o : nullptr;
}
template <class R>
void* SubEnsure(void* m) {
  auto& o = *static_cast<std::optional<R>*>(m);
  if (!o) o.emplace();
  return &*o;
}
template <class R>
const RecordType& SubType() {
  return KnobTable(static_cast<const R*>(nullptr));
}

// The parts of a field that do not depend on the member's type.
Field FieldBase(std::string_view name, std::string_view key, Kind kind, uint8_t flags);

template <auto M>
Field MakeField(std::string_view name, std::string_view key, Kind kind, uint8_t flags) {
  using V = typename MemberOf<M>::Value;
  Field f = FieldBase(name, key, kind, flags);
  f.addr = &Addr<M>;
  f.is_zero = &IsZero<V>;
  f.has_value = &HasValue<V>;
  f.assign = &Assign<V>;
  f.clear = &Clear<V>;
  if constexpr (IsOptional<V>::value) {
    using R = typename IsOptional<V>::Inner;
    if constexpr (KnobRecord<R>) {
      f.sub = &SubType<R>;
      f.sub_get = &SubGet<R>;
      f.sub_ensure = &SubEnsure<R>;
    }
  }
  return f;
}

}  // namespace detail

// A member of a record: its kind follows from its type (an optional knob
// record is a group, a nested JSON object).
template <auto M>
Field Knob(std::string_view name, std::string_view key, uint8_t flags = kNoFlags) {
  using V = typename detail::MemberOf<M>::Value;
  return detail::MakeField<M>(name, key, detail::KindOf<V>::value, flags);
}

// An embedded record (std::optional<R>): R's members are decoded from and
// encoded into this record's own JSON object; absent until one of them is
// decoded, as a reference would be.
template <auto M>
Field Embed(std::string_view name) {
  using V = typename detail::MemberOf<M>::Value;
  static_assert(detail::KindOf<V>::value == Kind::kGroup,
                "an embedded member is a std::optional of a knob record");
  return detail::MakeField<M>(name, "", Kind::kEmbedded, kNoFlags);
}

// The knob name is the member's own name.
#define BRIMLET_KNOB(T, member, ...) \
  ::brimlet::settings::Knob<&T::member>(#member, __VA_ARGS__)
#define BRIMLET_EMBED(T, member) ::brimlet::settings::Embed<&T::member>(#member)

// ---------------------------------------------------------------------------
// Layers

// One layer of a resolution: any knob record, or nothing (a null pointer or
// an absent optional, which every getter skips).
class Layer {
 public:
  constexpr Layer() = default;
  constexpr Layer(std::nullptr_t) {}  // NOLINT: implicit by design
  Layer(const void* record, const RecordType& type) : rec_(record), type_(&type) {}

  template <KnobRecord T>
  Layer(const T& r) : rec_(&r), type_(&KnobTable(&r)) {}  // NOLINT
  template <KnobRecord T>
  Layer(const T* r) : rec_(r), type_(r ? &KnobTable(r) : nullptr) {}  // NOLINT
  template <KnobRecord T>
  Layer(const std::optional<T>& r)  // NOLINT
      : rec_(r ? &*r : nullptr), type_(r ? &KnobTable(&*r) : nullptr) {}
  template <class T>
    requires KnobRecord<std::remove_const_t<T>>
  Layer(const std::shared_ptr<T>& r)  // NOLINT
      : rec_(r.get()), type_(r ? &KnobTable(r.get()) : nullptr) {}

  const void* Record() const { return rec_; }
  const RecordType* Type() const { return type_; }
  explicit operator bool() const { return rec_ != nullptr; }

 private:
  const void* rec_ = nullptr;
  const RecordType* type_ = nullptr;
};

// The call layers of a getter, in the order the caller gives them (least
// specific first): a braced list {storage, share, spec} or a vector/span.
// It refers to the caller's list, which must outlive the call.
class Layers {
 public:
  constexpr Layers() = default;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  // The braced list lives until the end of the call's full expression,
  // which is as long as a Layers argument is used.
  Layers(std::initializer_list<Layer> l) : data_(l.begin()), size_(l.size()) {}
#pragma GCC diagnostic pop
  Layers(std::span<const Layer> s) : data_(s.data()), size_(s.size()) {}  // NOLINT
  Layers(const std::vector<Layer>& v) : data_(v.data()), size_(v.size()) {}  // NOLINT

  const Layer* begin() const { return data_; }
  const Layer* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Layer& operator[](size_t i) const { return data_[i]; }

 private:
  const Layer* data_ = nullptr;
  size_t size_ = 0;
};

// A member found in a layer.
struct FieldRef {
  const Field* field = nullptr;
  const void* member = nullptr;
};

// The member of the layer's record that bears the knob name: depth first in
// declaration order, skipping absent and entirely empty nested records;
// nothing when the layer is nothing or no member bears the name.
std::optional<FieldRef> LookupField(const Layer& layer, std::string_view name);

// ---------------------------------------------------------------------------
// Filling and merging whole records

// Fills every knob of the target over the configuration layer, the given
// layers, the target itself and the defaults: durations and integers by the
// rule of their name prefix (Bigger: largest, Equal: most specific, else
// smallest; rates smallest), bounded by their Min/Max knobs; booleans true
// only when every layer that sets them says true; other optional knobs take
// the most specific value (left as they are when no layer sets them); texts
// and lists keep their own value. Nested records are created when absent
// and filled the same way.
void SetValues(void* target, const RecordType& type, Layers layers);
template <KnobRecord T>
void SetValues(T& target, Layers layers = {}) {
  SetValues(&target, KnobTable(&target), layers);
}

// Merges a given record into a stored one of the same type, member by
// member: a present given member (an optional with a value, a group that is
// present, any text or list) replaces the stored one, or is merged into it
// when both are present records; an absent given member keeps the stored
// one, or clears it when copy is not empty (a whole replacement).
void MergeAll(void* stored, const void* given, const RecordType& type, std::string_view copy);
template <KnobRecord T>
void MergeAll(T& stored, const T& given, std::string_view copy) {
  MergeAll(&stored, &given, KnobTable(&stored), copy);
}

// ---------------------------------------------------------------------------
// JSON of any knob record, by its table: members in table order, optional
// knobs left out when absent, texts and lists when empty (unless marked
// always), secrets as "", groups as nested objects when present. Decoding
// matches keys in any case, ignores unknown members, reads null as absent,
// and throws DecodeError (what() is the system's text) on a member that
// does not decode.

void EncodeRecord(nlohmann::ordered_json& j, const void* record, const RecordType& type);
void DecodeRecord(const nlohmann::ordered_json& j, void* record, const RecordType& type);
// The record as JSON indented by two spaces.
std::string RecordString(const void* record, const RecordType& type);
// Status forms: code 400 and the decoder's text on failure.
Status DecodeRecordStatus(const nlohmann::ordered_json& j, void* record, const RecordType& type);
Status ParseRecordStatus(std::string_view json_text, void* record, const RecordType& type);

// The sorted form converts through the ordered one.
void EncodeRecord(nlohmann::json& j, const void* record, const RecordType& type);
void DecodeRecord(const nlohmann::json& j, void* record, const RecordType& type);

template <class J>
concept JsonTree = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;

template <JsonTree J, KnobRecord T>
void to_json(J& j, const T& r) {
  EncodeRecord(j, &r, KnobTable(&r));
}
template <JsonTree J, KnobRecord T>
void from_json(const J& j, T& r) {
  DecodeRecord(j, &r, KnobTable(&r));
}

namespace detail {
template <class T, class F>
Status DecodeOverCopy(T& out, F&& decode) {
  T work = out;
  Status s = decode(work);
  if (s.ok()) out = std::move(work);
  return s;
}
}  // namespace detail

template <KnobRecord T>
Status Decode(const nlohmann::ordered_json& j, T& out) {
  return detail::DecodeOverCopy(
      out, [&j](T& w) { return DecodeRecordStatus(j, &w, KnobTable(&w)); });
}
template <KnobRecord T>
Status Parse(std::string_view json_text, T& out) {
  return detail::DecodeOverCopy(
      out, [json_text](T& w) { return ParseRecordStatus(json_text, &w, KnobTable(&w)); });
}

}  // namespace brimlet::settings
