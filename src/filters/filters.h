// Path and file filters: which paths and entries a transfer source, a files
// job, a search, a recursive delete or a storage's path rules select.
//
//   PathFilter f;                       // or decoded from JSON
//   f.FileIncludes = {"**.txt"};
//   f.FileExcludes = {"tmp/**"};
//   if (Status s = f.CompileFilters(); !s) return s;   // 400 on a bad glob
//   auto [selected, excluded] = f.Filter("docs/a.txt");
//
// A filter is decoded, compiled once, and then only read: after compiling,
// any number of threads may match against it at once without a lock.
// Matching never allocates and runs in time linear in the path length (for
// a given pattern), whatever the pattern.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "structs/status.h"

namespace brimlet::filters {

// ---------------------------------------------------------------------------
// Pattern languages

// A compiled glob with "/" as the separator, matched against the whole path:
//   *      any run of characters without "/"
//   **     any run of characters, "/" included (a longer run of stars too)
//   ?      one character other than "/"
//   [a-z]  one character of the class; [!a-z] one character outside it
//          (a class may match "/"; "-" first or last is literal; "]" and
//          other specials are written escaped inside a class)
//   {a,b}  any one of the comma-separated alternatives; braces nest, and an
//          alternative may be empty
//   \c     the character c literally
// "," and "}" outside braces and "]" outside a class are literal. Characters
// are UTF-8 code points; a byte that is not valid UTF-8 is one character.
// Copies share the compiled form. A default-constructed Glob matches nothing.
class Glob {
 public:
  Glob();
  ~Glob();
  Glob(const Glob&);
  Glob(Glob&&) noexcept;
  Glob& operator=(const Glob&);
  Glob& operator=(Glob&&) noexcept;

  // The compiled pattern, or code 400 with the text
  //   invalid pattern "<pattern>": <reason>
  // for a malformed pattern (unclosed class or brace, empty class, reversed
  // range, trailing escape, braces nested too deeply, pattern too long).
  static Result<Glob> Compile(std::string_view pattern);

  // Whether the pattern matches the whole text.
  bool Match(std::string_view text) const noexcept;

  // The pattern text it was compiled from ("" for a default Glob).
  const std::string& Pattern() const noexcept;

 private:
  struct Program;
  explicit Glob(std::shared_ptr<const Program> p);
  std::shared_ptr<const Program> prog_;
};

// Shell file-name pattern matched against the whole text: "*" any run of
// characters without "/", "?" one character other than "/", "[...]" a class
// ("^" right after "[" negates; ranges "a-z"; a class must not be empty),
// "\" escapes. A malformed pattern matches nothing. Used for metadata keys
// and values; needs no compiling and never allocates.
bool ShellMatch(std::string_view pattern, std::string_view text) noexcept;
// Whether a shell pattern is well formed (ShellMatch of a malformed one
// matches nothing): 200, or 400 with kBadPattern.
inline constexpr std::string_view kBadPattern = "syntax error in pattern";
Status ShellPatternCheck(std::string_view pattern);

// ---------------------------------------------------------------------------
// Records

// Two answers of the filter operations: whether the entry is selected and
// whether it is excluded. Callers test excluded first: an excluded folder is
// skipped with everything below it.
struct FilterResult {
  bool selected = false;
  bool excluded = false;
  bool operator==(const FilterResult&) const = default;
};

// Two answers of MatchMeta.
struct MetaMatch {
  bool matched = false;
  bool mismatched = false;
  bool operator==(const MetaMatch&) const = default;
};

// Metadata of one entry: key to value.
using Metadata = std::map<std::string, std::string>;
// The time of an entry (none when the entry has no time).
using EntryTime = std::optional<std::chrono::system_clock::time_point>;

// Include and exclude globs. JSON: "includes", "excludes", each a list of
// texts left out when empty. The compiled lists are never encoded.
struct PathFilter {
  std::vector<std::string> FileIncludes;
  std::vector<std::string> FileExcludes;
  std::vector<Glob> CompiledFileIncludes;  // made by CompileFilters
  std::vector<Glob> CompiledFileExcludes;  // made by CompileFilters

  // Compiles each non-empty include text in list order, then each non-empty
  // exclude text, appending to the compiled lists. Stops at the first
  // pattern that does not compile and returns its error (code 400); the
  // patterns compiled before it stay. Compiling twice holds each pattern
  // twice, which changes no result.
  Status CompileFilters();

  // Whether any compiled pattern of that kind matches the path; false when
  // the list is empty.
  bool MatchFileIncludes(std::string_view path) const noexcept;
  bool MatchFileExcludes(std::string_view path) const noexcept;

  // The empty path gives (false, false); a matching exclude (false, true);
  // a matching include (true, false); otherwise (false, false), so a filter
  // without include patterns selects nothing.
  FilterResult Filter(std::string_view path) const noexcept;
};

// A PathFilter (its two keys in the same JSON object) plus metadata patterns
// and three bands. A bound is set when it is greater than 0. JSON, after
// "includes" and "excludes", each left out when empty or 0: "metas",
// "before", "after", "larger_than", "smaller_than", "older_than",
// "younger_than".
struct FileFilters : PathFilter {
  // Metadata key pattern to value pattern (shell patterns). Present but
  // empty is not the same as absent: it makes the filter valid.
  std::optional<std::map<std::string, std::string>> MetaFilters;
  int64_t Before = 0;   // Unix milliseconds: upper bound of the time window
  int64_t After = 0;    // Unix milliseconds: lower bound of the time window
  int64_t Larger = 0;   // bytes: lower bound of the size band
  int64_t Smaller = 0;  // bytes: upper bound of the size band
  int64_t Older = 0;    // seconds: lower bound of the age band
  int64_t Younger = 0;  // seconds: upper bound of the age band

  using PathFilter::Filter;

  // True when there is a compiled include or exclude pattern, a set bound,
  // or a metadata map (an empty one counts).
  bool Valid() const noexcept;

  // The band rule for each criterion; false when neither bound is set.
  // MatchAge and MatchTimes are false for a missing time. The age is now's
  // whole Unix seconds minus the entry time's whole Unix seconds.
  bool MatchSize(int64_t size) const noexcept;
  bool MatchAge(EntryTime time) const noexcept;
  bool MatchAge(EntryTime time,
                std::chrono::system_clock::time_point now) const noexcept;
  bool MatchTimes(EntryTime time) const noexcept;

  // Decides one found entry; the path is relative to the folder in which
  // the search or transfer starts.
  //   an exclude matches:                          (true, true)
  //   there are includes and none matches:         (false, false)
  //   not a folder, and a set time window, age band or size band (tested
  //   in that order) does not match:               (false, false)
  //   otherwise:                                   (true, false)
  // For folders only the patterns count.
  FilterResult Filter(std::string_view path, bool is_dir, EntryTime time,
                      int64_t size) const noexcept;
  FilterResult Filter(std::string_view path, bool is_dir, EntryTime time,
                      int64_t size,
                      std::chrono::system_clock::time_point now) const noexcept;

  // Among the pairs of meta whose key matches key_pattern, the last one
  // visited (the greatest key) decides: matched is whether its value
  // matches value_pattern, mismatched the opposite. No matching key: both
  // false.
  MetaMatch MatchMeta(const Metadata& meta, std::string_view key_pattern,
                      std::string_view value_pattern) const noexcept;

  // False when the entry has no metadata map (nullptr); otherwise whether
  // every pair of MetaFilters is matched (an empty or absent MetaFilters
  // gives true).
  bool FilterMeta(const Metadata* meta) const noexcept;
};

// The band rule of the size, age and time criteria with lower bound L and
// upper bound U (a bound is set when > 0); comparisons are strict:
//   neither set: false;  only L: value > L;  only U: value < U;
//   L < U: L < value < U;  L >= U: value > L or value < U.
bool MatchBand(int64_t lower, int64_t upper, int64_t value) noexcept;

// The forms for a filter that may be missing (nullptr):
// compiling a missing filter is no error; a missing filter is not valid;
// a missing filter selects every entry, (true, false).
Status CompileFilters(FileFilters* f);
bool Valid(const FileFilters* f) noexcept;
FilterResult Filter(const FileFilters* f, std::string_view path, bool is_dir,
                    EntryTime time, int64_t size) noexcept;

// JSON. Encoding keeps the member order above with nlohmann::ordered_json
// (plain nlohmann::json sorts keys). Decoding: member names in any case,
// unknown members ignored, null leaves a member as it is; the compiled lists
// are cleared (a decoded filter must be compiled). A member of the wrong
// type throws the decoder's nlohmann::json::type_error, as every from_json
// does; callers catch it at their boundary.
void to_json(nlohmann::json& j, const PathFilter& f);
void from_json(const nlohmann::json& j, PathFilter& f);
void to_json(nlohmann::ordered_json& j, const PathFilter& f);
void from_json(const nlohmann::ordered_json& j, PathFilter& f);
void to_json(nlohmann::json& j, const FileFilters& f);
void from_json(const nlohmann::json& j, FileFilters& f);
void to_json(nlohmann::ordered_json& j, const FileFilters& f);
void from_json(const nlohmann::ordered_json& j, FileFilters& f);

}  // namespace brimlet::filters
