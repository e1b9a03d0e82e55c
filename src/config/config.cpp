/*
 * Holds settings in layers and gives the strongest value for a key, converted to the type asked
 * for. Values are stored per layer under lower-case keys; Get asks the layers from strongest to
 * weakest, and the typed getters convert its result, mostly by way of ToJSON. AllSettings lays the
 * same layers over each other from weakest to strongest. Variable names are built from the prefix
 * in force when they are bound, so the prefix has to be set first. Shell-style references in texts
 * and JSON trees are expanded separately from the layers.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "settings/values.h"
#include "structs/ascii.h"
#include "structs/json.h"
#include "structs/timefmt.h"

// Declared outside the namespace, since inside it the name would not mean the C library's
// variable.
extern char** environ;

namespace brimlet::config {
namespace {

using json = nlohmann::json;

using structs::AsciiLower;

// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Keys of every object, at every depth, folded to lower case. When two keys
// fold to one, the later one wins, as a map assignment would.
json FoldKeys(const json& j) {
  // Lists come back unchanged, so objects inside a list keep the case of their keys.
  if (!j.is_object()) return j;
  json out = json::object();
  // Members are visited in sorted order, not text order: of "HOME" and "home", the lower-case one
  // comes later and wins.
  for (auto it = j.begin(); it != j.end(); ++it) out[AsciiLower(it.key())] = FoldKeys(it.value());
  return out;
}

// Gives at least one part, even for an empty key, which is why PutPath may use parts.back().
// "a..b" gives "a", "" and "b".
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                        : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The result points into the tree and is valid only until the tree changes. A JSON null at the
// path is found like any other value; nullptr means the path does not exist.
const json* Find(const json& tree, std::string_view key) {
  const json* cur = &tree;
  for (const auto& part : SplitKey(key)) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Puts a value at a dotted path, making objects on the way; a value that
// stands where an object is needed is replaced.
void PutPath(json& tree, std::string_view key, json value) {
  json* cur = &tree;
  auto parts = SplitKey(key);
  // Stops before the last part, which names the member to set. Putting 7 at "a.b" in {"a":1} turns
  // "a" into an object and gives {"a":{"b":7}}.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!cur->is_object()) *cur = json::object();
    cur = &(*cur)[parts[i]];
  }
  if (!cur->is_object()) *cur = json::object();
  (*cur)[parts.back()] = std::move(value);
}

// A higher layer over a lower one: objects merge, anything else replaces.
void Layer(json& dst, const json& src) {
  if (dst.is_object() && src.is_object()) {
    for (auto it = src.begin(); it != src.end(); ++it) {
      auto d = dst.find(it.key());
      if (d == dst.end()) dst[it.key()] = it.value();
      else Layer(*d, it.value());
    }
    return;
  }
  dst = src;
}

// Values that can take part in the JSON view of the registry.
bool ToJSON(const std::any& v, json& out) {
  if (!v.has_value()) return false;
  if (auto p = std::any_cast<json>(&v)) { out = *p; return true; }
  if (auto p = std::any_cast<std::string>(&v)) { out = *p; return true; }
  if (auto p = std::any_cast<const char*>(&v)) { out = std::string(*p); return true; }
  if (auto p = std::any_cast<bool>(&v)) { out = *p; return true; }
  if (auto p = std::any_cast<int>(&v)) { out = *p; return true; }
  if (auto p = std::any_cast<int64_t>(&v)) { out = *p; return true; }
  if (auto p = std::any_cast<uint64_t>(&v)) { out = *p; return true; }
  if (auto p = std::any_cast<double>(&v)) { out = *p; return true; }
  return false;
}

// A number as an integer the way the getters read it: integers that fit as
// they are, other numbers truncated toward zero when that fits, else 0.
int64_t NumberInt(const json& j) {
  if (auto n = structs::JSONInt64(j)) return *n;
  if (!j.is_number_float()) return 0;
  const double d = std::trunc(j.get<double>());
  // The upper bound is exclusive because 2^63 is a double but not an int64_t; casting a value
  // outside the range would be undefined. So 1e30 gives 0 and -2.7 gives -2.
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d) : 0;
}

// The return value tells whether the text was recognised, and out carries its meaning. Only these
// spellings count: "yes" and "tRUE" are not recognised.
bool ParseBoolText(std::string_view s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) if (s == t) { out = true; return true; }
  for (auto f : kFalse) if (s == f) { out = false; return true; }
  return false;
}

// From strongest to weakest: overrides, flags that were given, variables, the file layer,
// defaults, flags that were not given. Get and AllSettings each spell out this order, so a change
// to one needs the same change in the other.
class Registry final : public ContextI {
 public:
  json AllSettings() const override {
    json tree = json::object();
    // The map is sorted, so "db" is laid down before "db.host" and the nested value joins the
    // object instead of being overwritten by it.
    for (const auto& [k, v] : defaults_) {
      json j;
      if (ToJSON(v, j)) Layer(tree, Nest(k, j));
    }
    Layer(tree, config_);
    for (const auto& [k, var] : env_bound_) {
      if (auto v = Env(var)) Layer(tree, Nest(k, json(*v)));
    }
    for (const auto& [k, f] : flags_) {
      json j;
      // A bound flag that was not given reads its variable, below defaults.
      if (!f->Changed()) {
        // The tree holds defaults, file and variables by now, so a flag that was not given only
        // fills a gap.
        if (Find(tree, k) == nullptr && ToJSON(f->Value(), j)) Layer(tree, Nest(k, j));
        continue;
      }
      if (ToJSON(f->Value(), j)) Layer(tree, Nest(k, j));
    }
    for (const auto& [k, v] : overrides_) {
      json j;
      if (ToJSON(v, j)) Layer(tree, Nest(k, j));
    }
    return tree;
  }

  void AutomaticEnv() override { automatic_ = true; }

  // The second name is used as the variable's full name, without the prefix; further names are
  // ignored. With one name the variable's name is fixed now, so a later SetEnvPrefix does not
  // change it.
  Status BindEnv(const std::vector<std::string>& names) override {
    if (names.empty()) return Status::Err("missing key to bind to");
    std::string key = AsciiLower(names[0]);
    env_bound_[key] = names.size() > 1 ? names[1] : EnvName(key);
    return Status::OK();
  }

  std::any Get(std::string_view raw) const override {
    std::string key = AsciiLower(raw);
    if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
    auto flag = flags_.find(key);
    if (flag != flags_.end() && flag->second->Changed()) return flag->second->Value();
    // A bound key whose variable is unset or empty goes on to the file layer; AutomaticEnv is
    // tried only for keys without a binding. The environment is read on each call, so later
    // changes to a variable are seen.
    if (auto it = env_bound_.find(key); it != env_bound_.end()) {
      if (auto v = Env(it->second)) return *v;
    } else if (automatic_) {
      if (auto v = Env(EnvName(key))) return *v;
    }
    // Only the file layer is walked by dots. The other stores match the whole key, so a default
    // set for "db" is not searched for "db.host".
    if (const json* j = Find(config_, key)) return *j;
    if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
    if (flag != flags_.end()) return flag->second->Value();
    return {};
  }

  bool GetBool(std::string_view key) const override {
    auto v = Get(key);
    json j;
    if (!ToJSON(v, j)) return false;
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0;
    if (j.is_string()) {
      bool b = false;
      // Unrecognised text and a recognised false both read as false.
      return ParseBoolText(j.get<std::string>(), b) && b;
    }
    return false;
  }

  // Numbers are nanoseconds; a text is a duration text ("1m30s"), or
  // nanoseconds when it names no unit; what does not parse is 0.
  std::chrono::nanoseconds GetDuration(std::string_view key) const override {
    auto v = Get(key);
    // Only an exact nanoseconds value passes here. One stored as std::chrono::seconds has no JSON
    // form and reads as 0.
    if (auto p = std::any_cast<std::chrono::nanoseconds>(&v)) return *p;
    json j;
    if (!ToJSON(v, j)) return {};
    if (j.is_number()) return std::chrono::nanoseconds(NumberInt(j));
    if (!j.is_string()) return {};
    std::string text = j.get<std::string>();
    // A text with none of the unit letters gets "ns", so "1500" is parsed as "1500ns". "soon"
    // contains such letters, stays as it is, fails to parse and reads as 0.
    if (text.find_first_of("nsuµmh") == std::string::npos) text += "ns";
    auto d = settings::ParseDuration(text);
    return d.ok() ? d->Chrono() : std::chrono::nanoseconds(0);
  }

  double GetFloat64(std::string_view key) const override {
    json j;
    if (!ToJSON(Get(key), j)) return 0;
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) {
      const std::string s = j.get<std::string>();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The whole text must be a number: "1.5x" reads as 0. The empty check is needed because
      // strtod stops at the terminator of an empty text too.
      return (end && *end == 0 && !s.empty()) ? d : 0;
    }
    return 0;
  }

  int64_t GetInt(std::string_view key) const override {
    json j;
    if (!ToJSON(Get(key), j)) return 0;
    if (j.is_number()) return NumberInt(j);
    if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
    if (j.is_string()) {
      const std::string s = j.get<std::string>();
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      // "12abc" and "0x10" read as 0, since parsing stops before the end. A text beyond the range
      // gives the nearest limit, as strtoll does, while a JSON number that large gives 0.
      return (end && *end == 0 && !s.empty()) ? v : 0;
    }
    return 0;
  }

  std::vector<int64_t> GetIntSlice(std::string_view key) const override {
    json j;
    std::vector<int64_t> out;
    if (!ToJSON(Get(key), j) || !j.is_array()) return out;
    // Elements that are not numbers are skipped, so positions can shift: [1,"2",3] gives 1 and 3.
    for (const auto& e : j) if (e.is_number()) out.push_back(NumberInt(e));
    return out;
  }

  std::string GetString(std::string_view key) const override {
    json j;
    if (!ToJSON(Get(key), j)) return "";
    if (j.is_string()) return j.get<std::string>();
    if (j.is_null()) return "";
    // 12 reads as "12" and true as "true"; lists and objects read as empty text.
    if (j.is_boolean() || j.is_number()) return j.dump();
    return "";
  }

  json GetStringMap(std::string_view key) const override {
    json j;
    if (ToJSON(Get(key), j) && j.is_object()) return j;
    return json::object();
  }

  std::map<std::string, std::string> GetStringMapString(std::string_view key) const override {
    std::map<std::string, std::string> out;
    json j = GetStringMap(key);
    // Members that are not text appear as their JSON text, so 5 becomes "5" and null becomes
    // "null".
    for (auto it = j.begin(); it != j.end(); ++it)
      out[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    return out;
  }

  std::vector<std::string> GetStringSlice(std::string_view key) const override {
    json j;
    std::vector<std::string> out;
    if (!ToJSON(Get(key), j)) return out;
    if (j.is_array()) {
      for (const auto& e : j) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    } else if (j.is_string()) {
      // A text reads as its blank-separated fields.
      std::string s = j.get<std::string>();
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // Trailing blanks leave i equal to start, and this test keeps them from adding an empty
        // field.
        if (i > start) out.push_back(s.substr(start, i - start));
      }
    }
    return out;
  }

  // A text is an RFC 3339 time, a number Unix seconds; anything else, and
  // a text that does not parse, is the zero point.
  std::chrono::system_clock::time_point GetTime(std::string_view key) const override {
    auto v = Get(key);
    if (auto p = std::any_cast<std::chrono::system_clock::time_point>(&v)) return *p;
    json j;
    if (!ToJSON(v, j)) return {};
    if (j.is_number()) {
      // Beyond the clock's range in nanoseconds the time saturates.
      constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
      // The limit is 9223372036 seconds, the most that still fits in 64 bits once multiplied to
      // nanoseconds. A number that no int64_t holds has already become 0, so it gives the epoch
      // and not the limit.
      return structs::Time::Unix(std::clamp(NumberInt(j), -kLimit, kLimit)).TimePoint();
    }
    if (!j.is_string()) return {};
    auto t = structs::ParseRFC3339(j.get<std::string>());
    return t.ok() ? t->TimePoint() : std::chrono::system_clock::time_point{};
  }

  // A JSON null in the file layer counts as set, because Get returns an any that holds it.
  bool IsSet(std::string_view key) const override { return Get(key).has_value(); }

  Status MergeConfig(std::string_view text) override {
    auto parsed = Parse(text);
    // Returning before the merge is what leaves the file layer untouched when the text is bad.
    if (!parsed.ok()) return parsed.status();
    MergeInto(config_, FoldKeys(*parsed));
    return Status::OK();
  }

  Status MergeConfigMap(const json& map) override {
    if (!map.is_object()) return Status::Err("configuration map is not an object");
    MergeInto(config_, FoldKeys(map));
    return Status::OK();
  }

  Status ReadConfig(std::string_view text) override {
    // Cleared before parsing, so a failed read leaves no values of the earlier text behind.
    config_ = json::object();
    auto parsed = Parse(text);
    if (!parsed.ok()) return parsed.status();
    config_ = FoldKeys(*parsed);
    return Status::OK();
  }

  // The value hides all lower layers for this exact key, even when it is an empty any, which then
  // reads as not set.
  void Set(std::string_view key, std::any value) override {
    overrides_[AsciiLower(key)] = std::move(value);
  }

  void SetDefault(std::string_view key, std::any value) override {
    defaults_[AsciiLower(key)] = std::move(value);
  }

  void SetEnvPrefix(std::string_view prefix) override { prefix_ = std::string(prefix); }

  // The flag must not be null, since Get and AllSettings call it unchecked. Its value is asked for
  // at each read, so binding may come before the command line is parsed.
  void BindFlag(std::string_view key, std::shared_ptr<BoundFlag> flag) override {
    flags_[AsciiLower(key)] = std::move(flag);
  }

 private:
  // Wraps one value in a tree of its own, so that Layer can merge it without touching its
  // neighbours: "a.b" with 1 gives {"a":{"b":1}}.
  static json Nest(std::string_view key, json value) {
    json tree = json::object();
    PutPath(tree, key, std::move(value));
    return tree;
  }

  // Dots are kept: with the prefix BRIMLET, "db.host" becomes "BRIMLET_DB.HOST".
  std::string EnvName(std::string_view key) const {
    std::string name = Upper(key);
    return prefix_.empty() ? name : prefix_ + "_" + name;
  }

  // An empty variable counts as unset.
  static std::optional<std::string> Env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || *v == 0) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer.
    return std::string(v);
  }

  // A configuration text as a JSON object; the parser's own message (or the
  // nesting bound's) after "invalid JSON: ".
  static Result<json> Parse(std::string_view text) {
    auto parsed = structs::ParseJSON<json>(text);
    if (!parsed.ok()) return Status::Err("invalid JSON: " + parsed.error());
    // The file layer has to stay an object, so a list or a plain value is refused even though it
    // is valid JSON.
    if (!parsed->is_object()) return Status::Err("configuration text is not a JSON object");
    return parsed;
  }

  std::map<std::string, std::any> overrides_;
  std::map<std::string, std::shared_ptr<BoundFlag>> flags_;
  // From the folded key to the full variable name, prefix included.
  std::map<std::string, std::string> env_bound_;
  json config_ = json::object();
  std::map<std::string, std::any> defaults_;
  std::string prefix_;
  bool automatic_ = false;
};

bool IsShellSpecial(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6':
    case '7': case '8': case '9':
      return true;
    default:
      return false;
  }
}

bool IsAlnum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a dollar sign and how many bytes it spans; an empty
// name with a width is bad syntax that is dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Only the brace is dropped when none closes it: "${unclosed" becomes "unclosed".
    return {"", 1};
  }
  // Such a name is one byte long, so "$12" refers to "1" and the "2" stays as text.
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlnum(s[i])) ++i;
  // With no name character at the start this gives an empty name and width 0, which tells Expand
  // to keep the dollar.
  return {s.substr(0, i), i};
}

}  // namespace

std::unique_ptr<ContextI> NewContext() { return std::make_unique<Registry>(); }

ContextI& Process() {
  // Not deleted, so code that runs during static destruction can still use it.
  static Registry* instance = new Registry();  // lives until _exit
  return *instance;
}

// The explicit bindings make these variables appear in AllSettings; AutomaticEnv alone would only
// let Get find them.
void BindEnv(ContextI& ctx) {
  ctx.SetEnvPrefix("BRIMLET");
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, 8) != "BRIMLET_") continue;
    // For "BRIMLET_HOME=/x" the sign is at 12, so the key is the 4 bytes from 8 on, "HOME".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // One name is given, so the binding cannot fail.
    (void)ctx.BindEnv({std::string(entry.substr(8, eq - 8))});
  }
  ctx.AutomaticEnv();
}

// src has to be an object, because key() throws when iterating a list or a plain value. The
// callers here check that first.
void MergeInto(json& dst, const json& src) {
  if (!dst.is_object()) dst = json::object();
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto d = dst.find(it.key());
    if (d == dst.end()) {
      dst[it.key()] = it.value();
    } else if (d->is_object()) {
      // Null counts as a plain value, so {"db":null} does not remove an existing object.
      if (it->is_object()) MergeInto(*d, *it);
      // A plain value never replaces an object below it.
    } else {
      *d = *it;
    }
  }
}

// i marks the first byte not yet copied and j the scan position. For "a$b/c" the "a" is copied,
// "b" is mapped, and "/c" follows as the tail. Mapped text is not scanned again, so a dollar
// inside a value stays.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping) {
  std::string out;
  size_t i = 0;
  bool changed = false;
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    changed = true;
    out.append(s.substr(i, j - i));
    auto [name, w] = ShellName(s.substr(j + 1));
    if (name.empty() && w > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out.append(mapping(name));
    }
    // Moves to the last byte of the reference; the loop's own increment then steps past it.
    j += w;
    i = j + 1;
  }
  if (!changed) return std::string(s);
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

std::string ExpandEnv(std::string_view s) {
  return Expand(s, [](std::string_view name) {
    // The name is a view without a terminator, so getenv needs a string made from it.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

// Works on parsed values, so quotes or braces in a variable cannot change the tree's structure.
// Keys are not expanded, and the result stays text even when it looks like a number.
void ExpandEnvInTree(json& tree) {
  if (tree.is_string()) {
    tree = ExpandEnv(tree.get_ref<const std::string&>());
  } else if (tree.is_structured()) {
    for (auto& v : tree) ExpandEnvInTree(v);
  }
}

}  // namespace brimlet::config
