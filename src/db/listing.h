// Paging through a record family. Every family's list operation builds its
// key prefix (with Join, no trailing "/") and calls one of the four forms
// below; none pages by itself.
//
//   Page p = listEntriesWithSort(next_token, ascending,
//                                Join("korvel/polm/dom", Base64StdEncode(d)), limit);
//   if (!p.ok()) return p.Wrap("list policies");
//   // headers: X-Count p.count, X-Total-Count p.total (when >= 0),
//   // Brimlet-Next-Token p.next_token (when not empty); body p.body
//
// Two orders:
// - key order (listEntries, listEntriesByTagFilter): ascending store keys;
//   the next token is the standard Base64 of the page's last key with the
//   prefix cut off its front (so it begins with "/"). The family's list
//   operation decodes the header, joins it under its prefix and passes the
//   result as the start key; the next page starts strictly after it.
// - creation order (listEntriesWithSort, listEntriesByTagFilterWithSort):
//   the creation revision of the records, newest first unless ascending;
//   the next token is the standard Base64 of the decimal revision of the
//   page's last record (filtered form: of the last record read). The family
//   passes the header text unchanged.
//
// Records that one transaction wrote share one creation revision. A
// creation-order page never ends inside such a group, since the next page
// starts strictly after the token's revision and would skip the rest of
// it: a plain page that would end inside a group ends before the group
// instead, or, when the group alone fills the page, takes the whole group
// (so the page may then hold more than limit records); a filtered page
// that reaches its limit inside a group takes the group's remaining
// matches too.
//
// Each call takes its own store client from the pool and gives it back.
// Values are copied into the body byte for byte as stored; only the
// filtered forms decode them (to test their tags).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "structs/status.h"

namespace brimlet::db {

// The result of every listing.
struct Page {
  // Key order: the keys in the range read (after the start key, to the end
  // of the folder), whatever the limit; creation order: every key in the
  // family folder; the filtered forms: always -1.
  int64_t total = 0;
  int64_t count = 0;  // records in the page
  // Filtered forms only: the store reported more records after the last
  // batch read (true when no batch was read).
  bool more = false;
  std::string next_token;  // empty when the page holds no record
  std::string body;        // "[v1,v2,...]", "[]" when empty
  Status status;           // 200, or 400 / 424 / 500 with its error

  bool ok() const { return status.ok(); }
  // The page's status with the family's words in front ("list policies").
  Status Wrap(std::string_view prefix) const { return status.Wrap(prefix); }
};

// Key order. Reads the keys strictly after start_key (raised to prefix +
// "/" when it sorts before that) and before prefix + "0", at most limit
// (<= 0: all). Statuses: 500 no client (the pool's error), 424 a failed
// read (the store's error).
Page listEntries(std::string_view start_key, std::string_view prefix,
                 int64_t limit);

// Creation order, at most limit records (<= 0: all; see the file comment
// for groups). A cursor of 0 or less (an empty token, or one that decodes
// to such a number) starts at the beginning of the order. Statuses: 400 a
// bad token, 500 no client, 424 a failed read.
Page listEntriesWithSort(std::string_view next_token, bool ascending,
                         std::string_view prefix, int64_t limit);

// Creation order, in batches of 50, keeping the records whose "tags" text,
// split at ",", holds every distinct tag of the comma-separated tag list
// (items are not trimmed; an empty item is a tag too). A limit of 0 or
// less gives an empty page. A record that does not decode is logged with
// its key and skipped.
Page listEntriesByTagFilterWithSort(std::string_view next_token, bool ascending,
                                    std::string_view tags,
                                    std::string_view prefix, int64_t limit);

// Key order, in batches of 50, keeping the records whose "tags" object
// matches the tag expression (path "=" value, see matchTag). 400 "invalid
// tag missing '='" for an expression without "=" or beginning with one.
Page listEntriesByTagFilter(std::string_view tag_expression,
                            std::string_view prefix, std::string_view start_key,
                            int64_t limit);

// The start key of a key-order page: the decoded next token (the page's
// last key relative to the prefix, so it begins with "/") put back under
// the family prefix byte for byte. An empty token gives the prefix itself,
// which the listing raises to the start of the folder. Use this, not Join:
// Join keeps a part that holds "/" as one segment, which would make the
// start key "prefix//..." and restart the listing from the top.
std::string StartKeyFromToken(std::string_view prefix, std::string_view decoded_token);

// The creation revision a token names: "" is 0; else standard Base64 of a
// signed decimal. Failures: 400 "Brimlet-Next-Token format error: <cause>".
// The distinct tags of a comma-separated list.
using TagSet = std::set<std::string, std::less<>>;
TagSet ParseTagSet(std::string_view tags);
// The "tags" text holds every tag of the set, each counted once.
bool HasAllTags(std::string_view tags, const TagSet& want);

Result<int64_t> parseNextToken(std::string_view next_token);

// A tag expression: the member path (the text before the first "=", split
// at ".", empty parts kept) and the value (everything after that "=").
struct TagExpression {
  std::vector<std::string> path;
  std::string value;
};
Result<TagExpression> parseTag(std::string_view tag_expression);

// The member at path inside obj, or nullptr: an empty path, a missing
// member, or a step through a value that is not an object finds nothing.
const nlohmann::json* searchMap(const nlohmann::json& obj,
                                const std::vector<std::string>& path);

// Whether the value at path in the tags object matches: text by the value
// read as a shell file-name pattern (a malformed pattern matches nothing),
// a number by the value read as a float64 equal to it, a boolean by the
// value read as a boolean ("1", "t", "T", "TRUE", "true", "True" / "0",
// "f", ...) equal to it; anything else does not match.
bool matchTag(const std::vector<std::string>& path, std::string_view value,
              const nlohmann::json& tags);

}  // namespace brimlet::db
