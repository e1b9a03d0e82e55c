// Resolution of knobs over the layers, the memo, SetValues and MergeAll.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "settings/settings.h"

namespace brimlet::settings {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The configuration layer, swapped as a whole; the generation counts the
// swaps so that a thread can tell that its view is out of date without
// touching the shared pointer's reference count.
std::atomic<std::shared_ptr<const GlobalSettings>>& Config() {
  static std::atomic<std::shared_ptr<const GlobalSettings>> config;
  return config;
}
std::atomic<uint64_t> g_generation{0};
// Taken by the stores and also by the loads, which are rare (a thread loads
// once per swap): libstdc++ 12 releases the pointer's internal lock after a
// load with relaxed order, which does not order that load before a later
// store, so the mutex does.
std::mutex g_swap_mu;

std::shared_ptr<const GlobalSettings> LoadConfig() {
  std::lock_guard lock(g_swap_mu);
  return Config().load();
}

// Each thread's view of the configuration layer and its memo of booleans
// and texts read without call layers. The memo is per thread (resolution
// gives every thread the same answer for one tree) and is dropped with the
// view whenever the layer is replaced, so a value resolved against an old
// tree is never answered for a new one.
struct ThreadView {
  uint64_t generation = ~uint64_t{0};
  std::shared_ptr<const GlobalSettings> tree;
  int depth = 0;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> bools;
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> texts;
};
thread_local ThreadView t_view;

// The configuration layer for the length of one public call: refreshed when
// the outermost call on this thread starts, and kept for nested calls.
class Snapshot {
 public:
  Snapshot() : v_(t_view) {
    if (v_.depth++ > 0) return;
    uint64_t g = g_generation.load(std::memory_order_acquire);
    if (g == v_.generation) return;
    v_.tree = LoadConfig();
    v_.generation = g;
    v_.bools.clear();
    v_.texts.clear();
  }
  ~Snapshot() { --v_.depth; }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  const GlobalSettings* tree() const { return v_.tree.get(); }
  ThreadView& view() const { return v_; }

 private:
  ThreadView& v_;
};

// The layers of one resolution, least specific first; the last one counts
// only when no other sets the knob.
struct LayerList {
  Layer config;
  Layers calls;
  Layer target;  // SetValues: the record being filled, after the calls
  Layer defaults;
  bool given_only = false;  // only the calls, the last standing for defaults

  // fn(found, is_last) for every layer that holds the knob, in order.
  template <class F>
  void Walk(std::string_view name, F&& fn) const {
    auto visit = [&](const Layer& l, bool last) {
      if (!l) return;
      if (auto found = LookupField(l, name)) fn(*found, last);
    };
    if (given_only) {
      for (size_t i = 0; i < calls.size(); ++i) visit(calls[i], i + 1 == calls.size());
      return;
    }
    visit(config, false);
    for (const Layer& l : calls) visit(l, false);
    visit(target, false);
    visit(defaults, true);
  }
};

LayerList MakeList(const Snapshot& st, Layers calls, Layer target = {}) {
  LayerList l;
  if (st.tree()) l.config = Layer(*st.tree());
  l.calls = calls;
  l.target = target;
  l.defaults = Layer(DefaultsLayer());
  return l;
}

// The first layer that sets the knob gives the candidate; later layers
// other than the last combine with it; the last counts only alone.
template <class V, class Read, class Combine>
std::optional<V> Select(const LayerList& l, std::string_view name, Read read, Combine combine,
                        bool* from_last = nullptr) {
  std::optional<V> cand;
  bool cand_last = false;
  l.Walk(name, [&](const FieldRef& f, bool last) {
    if (cand && last) return;
    std::optional<V> v = read(f);
    if (!v) return;
    if (!cand) {
      cand = std::move(v);
      cand_last = last;
    } else {
      combine(*cand, *v);
    }
  });
  if (from_last) *from_last = cand.has_value() && cand_last;
  return cand;
}

template <class V>
void Smallest(V& c, const V& v) {
  if (v < c) c = v;
}
template <class V>
void Largest(V& c, const V& v) {
  if (c < v) c = v;
}
template <class V>
void MostSpecific(V& c, const V& v) {
  c = v;
}

enum class Rule { kSmallest, kLargest, kMostSpecific };

// An optional member of kind K read as V.
template <Kind K, class V>
std::optional<V> ReadOpt(const FieldRef& f) {
  if (f.field->kind != K) return std::nullopt;
  return *static_cast<const std::optional<V>*>(f.member);
}

// The bound names of a knob: from the field tables when the knob is one of
// the tree's, else formed here.
struct BoundNames {
  std::string_view min, max;
  std::string own_min, own_max;
};

const std::unordered_map<std::string_view, const Field*>& KnownFields() {
  static const auto fields = [] {
    std::unordered_map<std::string_view, const Field*> m;
    auto add = [&m](auto& self, const RecordType& t) -> void {
      for (const Field& f : t.Fields()) {
        m.try_emplace(f.name, &f);
        if (f.IsRecord()) self(self, f.sub());
      }
    };
    add(add, KnobTable(static_cast<const GlobalSettings*>(nullptr)));
    return m;
  }();
  return fields;
}

void Bounds(std::string_view name, BoundNames& b) {
  const auto& known = KnownFields();
  if (auto it = known.find(name); it != known.end()) {
    b.min = it->second->min_name;
    b.max = it->second->max_name;
    return;
  }
  b.own_min = "Min";
  b.own_min.append(name);
  b.own_max = "Max";
  b.own_max.append(name);
  b.min = b.own_min;
  b.max = b.own_max;
}

// Resolves name by its rule and clamps it: the largest lower bound is
// tested first, then the smallest upper bound; with no value, the lower
// bound or zero.
template <class V, class Read>
V Bounded(const LayerList& l, std::string_view name, Rule rule, Read read,
          bool* from_defaults = nullptr) {
  BoundNames b;
  Bounds(name, b);
  std::optional<V> lower = Select<V>(l, b.min, read, &Largest<V>);
  std::optional<V> upper = Select<V>(l, b.max, read, &Smallest<V>);
  void (*combine)(V&, const V&) = rule == Rule::kSmallest  ? &Smallest<V>
                                  : rule == Rule::kLargest ? &Largest<V>
                                                           : &MostSpecific<V>;
  std::optional<V> x = Select<V>(l, name, read, combine, from_defaults);
  if (!x) return lower ? *lower : V{};
  if (lower && *x < *lower) return *lower;
  if (upper && *upper < *x) return *upper;
  return *x;
}

std::optional<bool> ReadBool(const FieldRef& f) { return ReadOpt<Kind::kBool, bool>(f); }

std::optional<std::string> ReadText(const FieldRef& f) {
  if (f.field->kind == Kind::kText) {
    const auto& s = *static_cast<const std::string*>(f.member);
    if (!s.empty()) return s;
  } else if (f.field->kind == Kind::kOptText) {
    const auto& s = *static_cast<const std::optional<std::string>*>(f.member);
    if (s && !s->empty()) return s;
  }
  return std::nullopt;
}

bool AllLayers(const LayerList& l, std::string_view name) {
  auto v = Select<bool>(l, name, &ReadBool, [](bool& c, const bool& x) { c = c && x; });
  return v.value_or(false);
}

std::string Text(const LayerList& l, std::string_view name) {
  return Select<std::string>(l, name, &ReadText, &MostSpecific<std::string>).value_or("");
}

// The most specific member that sets the knob: an optional with a value,
// or any member held directly.
std::optional<FieldRef> MostSpecificField(const LayerList& l, std::string_view name) {
  auto read = [](const FieldRef& f) -> std::optional<FieldRef> {
    if (!f.field->has_value(f.member)) return std::nullopt;
    return f;
  };
  return Select<FieldRef>(l, name, read, &MostSpecific<FieldRef>);
}

const auto kReadInt = &ReadOpt<Kind::kInt64, int64_t>;
const auto kReadRate = &ReadOpt<Kind::kRate, Rate>;
const auto kReadDuration = &ReadOpt<Kind::kDuration, Duration>;
const auto kReadFloat = &ReadOpt<Kind::kFloat64, double>;
const auto kReadLevel = &ReadOpt<Kind::kLogLevel, logger::LogLevel>;
const auto kReadTime = &ReadOpt<Kind::kTime, Time>;

Rule RuleOf(Prefix p) {
  switch (p) {
    case Prefix::kBigger: return Rule::kLargest;
    case Prefix::kEqual: return Rule::kMostSpecific;
    default: return Rule::kSmallest;
  }
}

void Fill(const Snapshot& st, void* target, const RecordType& type, Layers calls) {
  LayerList l = MakeList(st, calls, Layer(target, type));
  for (const Field& f : type.Fields()) {
    void* m = f.addr(target);
    switch (f.kind) {
      case Kind::kGroup:
      case Kind::kEmbedded:
        // Filled in place, so that the record's own nested knobs still take
        // part as the most specific layer.
        Fill(st, f.sub_ensure(m), f.sub(), calls);
        break;
      case Kind::kDuration:
        *static_cast<std::optional<Duration>*>(m) =
            Bounded<Duration>(l, f.name, RuleOf(f.prefix), kReadDuration);
        break;
      case Kind::kInt64:
        *static_cast<std::optional<int64_t>*>(m) =
            Bounded<int64_t>(l, f.name, RuleOf(f.prefix), kReadInt);
        break;
      case Kind::kRate:
        *static_cast<std::optional<Rate>*>(m) =
            Bounded<Rate>(l, f.name, Rule::kSmallest, kReadRate);
        break;
      case Kind::kBool:
        *static_cast<std::optional<bool>*>(m) = AllLayers(l, f.name);
        break;
      case Kind::kText:
      case Kind::kTextList:
      case Kind::kStorageTypes:
        // Held directly: the target is the most specific layer that holds
        // it, so it keeps its own value.
        break;
      default:
        if (auto found = MostSpecificField(l, f.name);
            found && found->field->kind == f.kind && found->member != m) {
          f.assign(m, found->member);
        }
        break;
    }
  }
}

}  // namespace

// --- the layers ----------------------------------------------------------------

const GlobalSettings& DefaultsLayer() {
  static const GlobalSettings defaults = DefaultGlobalSettings();
  return defaults;
}

void SetConfigLayer(std::shared_ptr<const GlobalSettings> tree) {
  std::lock_guard lock(g_swap_mu);
  Config().store(std::move(tree));
  g_generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const GlobalSettings> ConfigLayer() { return LoadConfig(); }

// --- getters ---------------------------------------------------------------------

bool GetBool(std::string_view name, Layers layers) {
  Snapshot st;
  if (!layers.empty()) return AllLayers(MakeList(st, layers), name);
  auto& memo = st.view().bools;
  if (auto it = memo.find(name); it != memo.end()) return it->second;
  bool v = AllLayers(MakeList(st, {}), name);
  memo.try_emplace(std::string(name), v);
  return v;
}

std::string GetString(std::string_view name, Layers layers) {
  Snapshot st;
  if (!layers.empty()) return Text(MakeList(st, layers), name);
  auto& memo = st.view().texts;
  if (auto it = memo.find(name); it != memo.end()) return it->second;
  std::string v = Text(MakeList(st, {}), name);
  memo.try_emplace(std::string(name), v);
  return v;
}

std::string GetStringFrom(std::string_view name, Layers records) {
  LayerList l;
  l.calls = records;
  l.given_only = true;
  return Text(l, name);
}

#define BRIMLET_BOUNDED_GETTER(Ret, Fn, Rule_, Read)              \
  Ret Fn(std::string_view name, Layers layers) {                  \
    Snapshot st;                                                  \
    return Bounded<Ret>(MakeList(st, layers), name, Rule_, Read); \
  }
BRIMLET_BOUNDED_GETTER(int64_t, GetMinInt64, Rule::kSmallest, kReadInt)
BRIMLET_BOUNDED_GETTER(int64_t, GetEqualInt64, Rule::kMostSpecific, kReadInt)
BRIMLET_BOUNDED_GETTER(double, GetEqualFloat64, Rule::kMostSpecific, kReadFloat)
BRIMLET_BOUNDED_GETTER(Rate, GetMinRate, Rule::kSmallest, kReadRate)
BRIMLET_BOUNDED_GETTER(Duration, GetMinDuration, Rule::kSmallest, kReadDuration)
BRIMLET_BOUNDED_GETTER(Duration, GetMaxDuration, Rule::kLargest, kReadDuration)
BRIMLET_BOUNDED_GETTER(Duration, GetEqualDuration, Rule::kMostSpecific, kReadDuration)
BRIMLET_BOUNDED_GETTER(logger::LogLevel, GetEqualLogLevel, Rule::kMostSpecific, kReadLevel)
BRIMLET_BOUNDED_GETTER(Time, GetMinTime, Rule::kSmallest, kReadTime)
#undef BRIMLET_BOUNDED_GETTER

std::pair<Duration, bool> GetMinDurationWithDef(std::string_view name, Layers layers) {
  Snapshot st;
  bool from_defaults = false;
  Duration d = Bounded<Duration>(MakeList(st, layers), name, Rule::kSmallest, kReadDuration,
                                 &from_defaults);
  return {d, from_defaults};
}

namespace detail {

void VisitMostSpecific(std::string_view name, Layers layers, bool given_only,
                       void (*visit)(const FieldRef&, void*), void* ctx) {
  if (given_only) {
    LayerList l;
    l.calls = layers;
    l.given_only = true;
    if (auto found = MostSpecificField(l, name)) visit(*found, ctx);
    return;
  }
  Snapshot st;  // keeps the configuration layer alive while visit copies
  if (auto found = MostSpecificField(MakeList(st, layers), name)) visit(*found, ctx);
}

}  // namespace detail

// --- filling and merging ----------------------------------------------------------

void SetValues(void* target, const RecordType& type, Layers layers) {
  if (target == nullptr) return;
  Snapshot st;
  Fill(st, target, type, layers);
}

void MergeAll(void* stored, const void* given, const RecordType& type, std::string_view copy) {
  if (stored == nullptr || given == nullptr) return;
  for (const Field& f : type.Fields()) {
    void* sm = f.addr(stored);
    const void* gm = f.Member(given);
    if (f.has_value(gm)) {
      void* stored_sub = f.IsRecord() ? f.sub_get(sm) : nullptr;
      if (stored_sub != nullptr) {
        MergeAll(stored_sub, f.sub_get(const_cast<void*>(gm)), f.sub(), copy);
      } else {
        f.assign(sm, gm);
      }
    } else if (!copy.empty()) {
      f.clear(sm);
    }
  }
}

}  // namespace brimlet::settings
