/*
 * Reads pages of stored records through a pooled store client and joins their raw values into one
 * JSON array, with a count and a token naming where the next page starts. Two forms walk keys and
 * two walk creation revisions; the latter share ReadRevisionRun, which keeps the records of one
 * revision together. The filtered forms loop over batches with a cursor that moves on with each
 * record they visit. Tokens and tag expressions are parsed before a client is taken, so bad ones
 * are answered with 400 without touching the store. A failure part way drops what was gathered and
 * returns a page holding only the status.
 */
#include "db/listing.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/token.h"
#include "filters/filters.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "structs/encoding.h"
#include "structs/json.h"

namespace brimlet::db {

namespace {

using json = nlohmann::json;

// Batch size of the filtered forms, independent of the page limit: a limit of 5 still reads 50 at
// a time, since how many records will match is not known beforehand.
constexpr int64_t kBatch = 50;
constexpr std::string_view kTokenFormatError = "Brimlet-Next-Token format error: ";

// The body stays "" here, unlike the "[]" of a listing that succeeded but found nothing.
Page Failed(Status s) {
  Page p;
  p.status = std::move(s);
  return p;
}

// A pooled client that goes back to the pool on every way out.
class PooledClient {
 public:
  static Result<PooledClient> Take() {
    auto c = kv::Store();
    if (!c.ok()) return c.status();
    return PooledClient(std::move(*c));
  }
  // Must be declared because the destructor below suppresses the implicit move. The moved-from
  // object is left with a null c_, so its destructor gives nothing back and one client is not
  // returned twice.
  PooledClient(PooledClient&&) = default;
  ~PooledClient() {
    // The result is dropped on purpose: a destructor has no way to report it, and the page is
    // already decided.
    if (c_) (void)kv::PushKV(std::move(c_));
  }
  kv::KVI* operator->() { return c_.get(); }

 private:
  explicit PooledClient(std::unique_ptr<kv::KVI> c) : c_(std::move(c)) {}
  std::unique_ptr<kv::KVI> c_;
};

// The body being built: "[" then values separated by ",".
class Body {
 public:
  Body() : text_("[") {}
  void Add(std::string_view value) {
    if (count_ > 0) text_ += ',';
    text_ += value;
    ++count_;
  }
  int64_t count() const { return count_; }
  // Callable only on an rvalue because it moves the text out; a Body is finished after this. With
  // no Add before it the result is "[]".
  std::string Close() && {
    text_ += ']';
    return std::move(text_);
  }

 private:
  std::string text_;
  int64_t count_ = 0;
};

std::string RevisionToken(int64_t rev) {
  return structs::Base64StdEncode(std::to_string(rev));
}

// Cuts the prefix without its slash, so key "korvel/t/keyorder/k049" under "korvel/t/keyorder"
// encodes "/k049". A key that lacks the prefix is encoded whole.
std::string KeyToken(std::string_view key, std::string_view prefix) {
  std::string_view rest = key;
  if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  return structs::Base64StdEncode(rest);
}

// The start of a key-order read: never before the prefix's folder.
std::string FolderStart(std::string_view start_key, std::string_view prefix) {
  // The slash keeps sibling families out: a start equal to the bare prefix sorts before the folder
  // and is raised to it.
  std::string folder = std::string(prefix) + "/";
  if (start_key < std::string_view(folder)) return folder;
  return std::string(start_key);
}

// Records in creation order that end between two revisions.
struct RevisionRun {
  int64_t total = 0;
  bool more = false;  // records follow the run in the order
  std::vector<kv::KVEntry> entries;
};

// Reads at most n records (n <= 0: all) strictly after the cursor. When the
// n-th record shares its revision with the record after it, the run ends
// before that revision's group, or, when the group is the whole run, runs
// to the end of the group.
Result<RevisionRun> ReadRevisionRun(PooledClient& c, int64_t cursor, bool ascending,
                                    std::string_view prefix, int64_t n) {
  RevisionRun run;
  // One record more than asked shows whether the n-th one's group goes on.
  if (n >= std::numeric_limits<int64_t>::max() / 4) n = 0;
  // Asking for 0 means no limit. The cap above turns a huge n into "all", which also keeps n + 1
  // here and 2 * n + 1 further down from overflowing.
  auto r = c->GetPrefixWithSort(cursor, ascending, prefix, true, n > 0 ? n + 1 : 0);
  if (!r.ok()) return Status{424, r.error()};
  run.total = r->count;
  run.entries = r->iter.entries();
  // The extra record did not come back, so nothing was cut off and no group can be split at the
  // end.
  if (n <= 0 || static_cast<int64_t>(run.entries.size()) <= n) {
    run.more = n > 0 && r->more;
    return run;
  }
  run.more = true;
  // From here at least n + 1 entries exist, so indexes n - 1 and n are both valid.
  const int64_t last_rev = run.entries[n - 1].create_revision;
  if (run.entries[n].create_revision != last_rev) {
    run.entries.resize(n);
    return run;
  }
  // Finds where the unfinished group begins; the scan stops at n - 1 at the latest, because that
  // entry has last_rev. With n = 5 and three single records before a group of 12, six entries are
  // read, group_start is 3 and the run is cut to those three.
  size_t group_start = 0;
  while (run.entries[group_start].create_revision != last_rev) ++group_start;
  if (group_start > 0) {
    run.entries.resize(group_start);
    return run;
  }
  // One group fills the run: read it whole, from its own revision on.
  for (int64_t want = 2 * n + 1;; want *= 2) {
    // The false flag lets last_rev itself be read again, where the first read started after its
    // cursor. With n = 5 and a group of 12 followed by three singles, 11 records all belong to the
    // group and more follow, so 22 are asked next; 15 come back, k is 12 and the run is the whole
    // group.
    auto g = c->GetPrefixWithSort(last_rev, ascending, prefix, false, want);
    if (!g.ok()) return Status{424, g.error()};
    const auto& es = g->iter.entries();
    size_t k = 0;
    while (k < es.size() && es[k].create_revision == last_rev) ++k;
    // The group is known to be complete only when a record of another revision follows it or the
    // store has no more to give; otherwise a larger read is needed.
    if (k < es.size() || !g->more) {
      run.entries.assign(es.begin(), es.begin() + static_cast<std::ptrdiff_t>(k));
      run.more = k < es.size();
      return run;
    }
  }
}

// The record as a JSON object to test its tags. A record that is JSON but
// not an object (a list, a number, a text) does not decode as one either,
// and is logged like text that is not JSON; null is an object without
// members.
std::optional<json> DecodeEntry(std::string_view key, std::string_view value) {
  std::string error;
  try {
    json j = structs::ParseJSONOrThrow<json>(value);
    // A null is returned as it is, so callers check is_object before looking up a member.
    if (j.is_object() || j.is_null()) return j;
    error = std::string("type must be object, but is ") + j.type_name();
  } catch (const std::exception& e) {
    error = JSONErrorText(e);
  }
  logger::Get()->Error().Err(error).Str("key", key).Str("entry", value).Msg("unmarshal");
  return std::nullopt;
}

// Accepts just these spellings; "yes" or "tRUE" gives nullopt, which matchTag treats as no match
// rather than as false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

std::optional<double> ParseFloat(std::string_view s) {
  // strtod would skip leading white space, so it is refused here first.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The whole text has to be consumed: "1.5" passes, "1.5x" and "abc" do not.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

}  // namespace

std::string StartKeyFromToken(std::string_view prefix, std::string_view decoded_token) {
  std::string out(prefix);
  if (decoded_token.empty()) return out;
  // A token without the leading slash gets one, so "k049" and "/k049" give the same start key.
  if (decoded_token.front() != '/') out += '/';
  out += decoded_token;
  return out;
}

TagSet ParseTagSet(std::string_view tags) {
  TagSet out;
  for (std::string_view rest = tags;;) {
    size_t comma = rest.find(',');
    // Runs at least once, so the set is not empty even for "": that gives one empty tag, and "a,"
    // gives "a" and "".
    out.emplace(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool HasAllTags(std::string_view tags, const TagSet& want) {
  std::set<std::string_view> seen;
  while (true) {
    size_t comma = tags.find(',');
    std::string_view item = tags.substr(0, comma);
    // Repeats collapse in the set: for the wanted tags a and b, the text "a,a" leaves seen at size
    // 1 and fails. Items nobody asked for are ignored.
    if (want.count(item) > 0) seen.insert(item);
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  return seen.size() >= want.size();
}

Result<int64_t> parseNextToken(std::string_view next_token) {
  if (next_token.empty()) return int64_t{0};
  auto decoded = structs::Base64StdDecode(next_token);
  if (!decoded.ok()) {
    return Status{400, std::string(kTokenFormatError) + decoded.error()};
  }
  const std::string& s = *decoded;
  std::string_view digits = s;
  // One sign at most is taken off, so "+-5" fails the digit check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool syntax_ok = !digits.empty();
  for (char ch : digits) syntax_ok = syntax_ok && ch >= '0' && ch <= '9';
  if (!syntax_ok) {
    return Status{400, std::string(kTokenFormatError) + "parsing \"" + s + "\": invalid syntax"};
  }
  int64_t v = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over. Since the syntax was
  // checked above, a failure of the conversion can only mean a number outside int64_t.
  const char* first = s.data() + (s.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Status{400,
                  std::string(kTokenFormatError) + "parsing \"" + s + "\": value out of range"};
  }
  return v;
}

Result<TagExpression> parseTag(std::string_view tag_expression) {
  size_t eq = tag_expression.find('=');
  // The first "=" splits, so "a==b" has the value "=b". An empty value, as in "a=", is allowed.
  if (eq == std::string_view::npos || eq == 0) {
    return Status{400, "invalid tag missing '='"};
  }
  TagExpression t;
  std::string_view path = tag_expression.substr(0, eq);
  while (true) {
    size_t dot = path.find('.');
    t.path.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  t.value = std::string(tag_expression.substr(eq + 1));
  return t;
}

// The result points into obj and is valid only while obj lives unchanged.
const json* searchMap(const json& obj, const std::vector<std::string>& path) {
  const json* cur = &obj;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(path[i]);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return path.empty() ? nullptr : cur;
}

// The type of the stored value picks the comparison, not the look of the wanted one: "1" matches
// the number 1, the text "1" and true, each by its own rule.
bool matchTag(const std::vector<std::string>& path, std::string_view value, const json& tags) {
  const json* found = searchMap(tags, path);
  if (found == nullptr) return false;
  if (found->is_string()) {
    return filters::ShellMatch(value, found->get_ref<const std::string&>());
  }
  if (found->is_number()) {
    auto f = ParseFloat(value);
    return f.has_value() && *f == found->get<double>();
  }
  if (found->is_boolean()) {
    auto b = ParseBool(value);
    return b.has_value() && *b == found->get<bool>();
  }
  return false;
}

Page listEntries(std::string_view start_key, std::string_view prefix, int64_t limit) {
  auto c = PooledClient::Take();
  if (!c.ok()) return Failed({500, c.error()});
  auto r = (*c)->GetPrefixFrom(FolderStart(start_key, prefix), prefix, true, limit);
  if (!r.ok()) return Failed({424, r.error()});
  Body body;
  std::string_view last_key;
  for (const auto& e : r->iter.entries()) {
    last_key = e.key;
    body.Add(e.value);
  }
  Page p;
  p.total = r->count;
  p.count = body.count();
  // last_key is a view of an entry's key, so the token is made while the read result is still in
  // scope.
  if (p.count > 0) p.next_token = KeyToken(last_key, prefix);
  p.body = std::move(body).Close();
  return p;
}

Page listEntriesWithSort(std::string_view next_token, bool ascending, std::string_view prefix,
                         int64_t limit) {
  auto cursor = parseNextToken(next_token);
  if (!cursor.ok()) return Failed(cursor.status());
  auto c = PooledClient::Take();
  if (!c.ok()) return Failed({500, c.error()});
  auto run = ReadRevisionRun(*c, *cursor, ascending, prefix, limit);
  if (!run.ok()) return Failed(run.status());
  Body body;
  for (const auto& e : run->entries) body.Add(e.value);
  Page p;
  p.total = run->total;
  p.count = body.count();
  // The run ends on a group boundary, so starting after its last revision skips no record of it.
  if (p.count > 0) p.next_token = RevisionToken(run->entries.back().create_revision);
  p.body = std::move(body).Close();
  return p;
}

Page listEntriesByTagFilterWithSort(std::string_view next_token, bool ascending,
                                    std::string_view tags, std::string_view prefix,
                                    int64_t limit) {
  const TagSet want = ParseTagSet(tags);
  auto cursor = parseNextToken(next_token);
  if (!cursor.ok()) return Failed(cursor.status());
  auto c = PooledClient::Take();
  if (!c.ok()) return Failed({500, c.error()});

  int64_t cur = *cursor;
  Body body;
  bool more = true;
  // A limit of 0 or less skips the loop, which leaves more at its initial true.
  while (more && body.count() < limit) {
    auto run = ReadRevisionRun(*c, cur, ascending, prefix, kBatch);
    if (!run.ok()) return Failed(run.status());
    // Set when the page fills: the rest of that revision's group still
    // comes along, so the next page does not skip it.
    std::optional<int64_t> full_at;
    size_t i = 0;
    for (; i < run->entries.size(); ++i) {
      const auto& e = run->entries[i];
      if (full_at && e.create_revision != *full_at) break;
      // Moves before the record is decoded or tested, so records that are skipped count as read
      // too. Otherwise a batch without matches would be read again and again.
      cur = e.create_revision;
      auto obj = DecodeEntry(e.key, e.value);
      if (!obj) continue;
      auto it = obj->is_object() ? obj->find("tags") : obj->end();
      if (it == obj->end() || !it->is_string()) continue;
      if (!HasAllTags(it->get_ref<const std::string&>(), want)) continue;
      body.Add(e.value);
      // The remaining members of the group are in this same run, because ReadRevisionRun does not
      // split one; the break above fires at the first record of another revision.
      if (body.count() >= limit && !full_at) full_at = e.create_revision;
    }
    // Entries left in the run after that break count as more, even when the store had nothing
    // beyond the run.
    more = run->more || i < run->entries.size();
  }
  Page p;
  p.total = -1;
  p.count = body.count();
  p.more = more;
  // With a limit above 0, a page without matches was read to the end of the order, so it needs no
  // token.
  if (p.count > 0) p.next_token = RevisionToken(cur);
  p.body = std::move(body).Close();
  return p;
}

Page listEntriesByTagFilter(std::string_view tag_expression, std::string_view prefix,
                            std::string_view start_key, int64_t limit) {
  auto expr = parseTag(tag_expression);
  if (!expr.ok()) return Failed(expr.status());
  auto c = PooledClient::Take();
  if (!c.ok()) return Failed({500, c.error()});

  std::string cursor = FolderStart(start_key, prefix);
  Body body;
  bool more = true;
  while (more && body.count() < limit) {
    auto r = (*c)->GetPrefixFrom(cursor, prefix, true, kBatch);
    if (!r.ok()) return Failed({424, r.error()});
    const auto& es = r->iter.entries();
    size_t i = 0;
    // Keys are unique, so the page can stop exactly at its limit; no group has to be finished as
    // in creation order.
    for (; i < es.size() && body.count() < limit; ++i) {
      const auto& e = es[i];
      // Set before decoding, for the same reason as in the creation-order form: a batch of
      // undecodable records must still move the next read forward.
      cursor = e.key;
      auto obj = DecodeEntry(e.key, e.value);
      if (!obj) continue;
      auto it = obj->is_object() ? obj->find("tags") : obj->end();
      if (it == obj->end() || !it->is_object()) continue;
      if (matchTag(expr->path, expr->value, *it)) body.Add(e.value);
    }
    more = r->more || i < es.size();
  }
  Page p;
  p.total = -1;
  p.count = body.count();
  p.more = more;
  if (p.count > 0) p.next_token = KeyToken(cursor, prefix);
  p.body = std::move(body).Close();
  return p;
}

}  // namespace brimlet::db
