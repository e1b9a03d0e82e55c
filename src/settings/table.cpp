// Field tables: their indexes and the search for a member by knob name.
#include "settings/table.h"

#include "structs/ascii.h"

namespace brimlet::settings {

namespace detail {

Field FieldBase(std::string_view name, std::string_view key, Kind kind, uint8_t flags) {
  Field f;
  f.name = name;
  f.key = key;
  f.kind = kind;
  f.flags = flags;
  // The match is case-sensitive and only at the start: "BiggerX" gives kBigger, "EqualX" gives
  // kEqual, and a name such as "MaxBiggerX" keeps kNone.
  if (name.starts_with("Bigger")) {
    f.prefix = Prefix::kBigger;
  } else if (name.starts_with("Equal")) {
    f.prefix = Prefix::kEqual;
  }
  f.min_name = "Min";
  f.min_name.append(name);
  f.max_name = "Max";
  f.max_name.append(name);
  return f;
}

}  // namespace detail

RecordType::RecordType(std::string_view name, std::vector<Field> fields)
    : name_(name), fields_(std::move(fields)) {
  // Both indexes hold addresses of elements of fields_, so they are built only after the vector
  // has been moved into place.
  Path prefix;
  IndexNames(*this, prefix);
  IndexKeys(*this, prefix);
}

void RecordType::IndexNames(const RecordType& t, Path& prefix) {
  for (const Field& f : t.fields_) {
    prefix.push_back(&f);
    // The recursion walks t but fills this table's index, so a nested member is stored with its
    // full path from the outer record. The path is copied because prefix is popped again below.
    paths_[f.name].push_back(prefix);
    if (f.IsRecord()) IndexNames(f.sub(), prefix);
    prefix.pop_back();
  }
}

void RecordType::IndexKeys(const RecordType& t, Path& prefix) {
  for (const Field& f : t.fields_) {
    prefix.push_back(&f);
    // Only embedded records are descended into. A group has a key of its own, and its members
    // belong to a separate JSON object.
    if (f.kind == Kind::kEmbedded) {
      IndexKeys(f.sub(), prefix);
    } else if (!f.key.empty()) {
      // The first member with a key wins, as the shallower one would.
      keys_.try_emplace(structs::AsciiLower(f.key), prefix);
    }
    prefix.pop_back();
  }
}

const std::vector<RecordType::Path>* RecordType::Paths(std::string_view knob) const {
  auto it = paths_.find(knob);
  return it == paths_.end() ? nullptr : &it->second;
}

const RecordType::Path* RecordType::ByKey(std::string_view key) const {
  auto it = keys_.find(structs::AsciiLower(key));
  return it == keys_.end() ? nullptr : &it->second;
}

bool RecordType::IsEmpty(const void* record) const {
  for (const Field& f : fields_) {
    if (!f.is_zero(f.Member(record))) return false;
  }
  return true;
}

std::optional<FieldRef> LookupField(const Layer& layer, std::string_view name) {
  if (!layer || layer.Type() == nullptr) return std::nullopt;
  const auto* paths = layer.Type()->Paths(name);
  if (paths == nullptr) return std::nullopt;
  for (const RecordType::Path& path : *paths) {
    const void* cur = layer.Record();
    bool reached = true;
    // Stops before the last element, which is the wanted member; the ones before it are records to
    // step through.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const Field* g = path[i];
      const void* sub = g->sub_get(const_cast<void*>(g->Member(cur)));
      // An absent or entirely empty record is skipped as a whole.
      if (sub == nullptr || g->sub().IsEmpty(sub)) {
        reached = false;
        break;
      }
      cur = sub;
    }
    // The member itself may be unset: the first reachable path wins, and later ones are not tried
    // for a value.
    if (reached) return FieldRef{path.back(), path.back()->Member(cur)};
  }
  return std::nullopt;
}

}  // namespace brimlet::settings
