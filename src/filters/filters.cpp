// The filter operations over compiled patterns, the bands and metadata.
#include "filters/filters.h"

namespace brimlet::filters {

namespace {

Status CompileList(const std::vector<std::string>& texts,
                   std::vector<Glob>& out) {
  // Anything thrown while compiling or growing the list, such as std::bad_alloc, becomes a code
  // 500 Status; a malformed pattern returns its own status instead.
  try {
    for (const std::string& t : texts) {
      if (t.empty()) continue;
      Result<Glob> g = Glob::Compile(t);
      if (!g.ok()) return g.status();
      out.push_back(std::move(g).value());
    }
  } catch (const std::exception& e) {
    return Status(500, std::string("compile filters: ") + e.what());
  }
  return Status::OK();
}

bool AnyMatch(const std::vector<Glob>& globs, std::string_view path) noexcept {
  for (const Glob& g : globs) {
    if (g.Match(path)) return true;
  }
  return false;
}

// floor rounds towards the past even before 1970: half a second before the epoch gives -1, where a
// truncating cast would give 0.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch())
      .count();
}

}  // namespace

bool MatchBand(int64_t lower, int64_t upper, int64_t value) noexcept {
  const bool has_lower = lower > 0;
  const bool has_upper = upper > 0;
  if (has_lower && has_upper) {
    // Both ends are excluded, so bounds 10 and 11 match no integer.
    if (lower < upper) return lower < value && value < upper;
    // Crossed bounds select the outside: with lower 100 and upper 10, the values 150 and 5 match
    // and 50 does not. Equal bounds of 10 match everything except 10.
    return value > lower || value < upper;
  }
  if (has_lower) return value > lower;
  if (has_upper) return value < upper;
  // No bound reads as no match, not as no limit, so Filter checks that a bound is set before it
  // asks for a match.
  return false;
}

Status PathFilter::CompileFilters() {
  // A bad include returns here, before any exclude is compiled.
  if (Status s = CompileList(FileIncludes, CompiledFileIncludes); !s) return s;
  return CompileList(FileExcludes, CompiledFileExcludes);
}

bool PathFilter::MatchFileIncludes(std::string_view path) const noexcept {
  return AnyMatch(CompiledFileIncludes, path);
}

bool PathFilter::MatchFileExcludes(std::string_view path) const noexcept {
  return AnyMatch(CompiledFileExcludes, path);
}

FilterResult PathFilter::Filter(std::string_view path) const noexcept {
  if (path.empty()) return {false, false};
  // Excludes are tested first, so a path matching both lists is excluded.
  if (MatchFileExcludes(path)) return {false, true};
  if (MatchFileIncludes(path)) return {true, false};
  return {false, false};
}

bool FileFilters::Valid() const noexcept {
  // Looks at the compiled lists, not the texts, so patterns count only after CompileFilters has
  // run.
  return !CompiledFileIncludes.empty() || !CompiledFileExcludes.empty() ||
         Before > 0 || After > 0 || Larger > 0 || Smaller > 0 || Older > 0 ||
         Younger > 0 || MetaFilters.has_value();
}

bool FileFilters::MatchSize(int64_t size) const noexcept {
  return MatchBand(Larger, Smaller, size);
}

bool FileFilters::MatchAge(EntryTime time) const noexcept {
  return MatchAge(time, std::chrono::system_clock::now());
}

bool FileFilters::MatchAge(
    EntryTime time, std::chrono::system_clock::time_point now) const noexcept {
  if (!time) return false;
  // Each time is floored before subtracting: an entry at 100.9 s seen at 102.1 s has age 2. An
  // entry dated in the future has a negative age, which still passes when only Younger is set.
  return MatchBand(Older, Younger, UnixSeconds(now) - UnixSeconds(*time));
}

bool FileFilters::MatchTimes(EntryTime time) const noexcept {
  if (!time) return false;
  return MatchBand(After, Before, UnixMillis(*time));
}

FilterResult FileFilters::Filter(std::string_view path, bool is_dir,
                                 EntryTime time, int64_t size) const noexcept {
  // Reads the clock on each call; pass now to the other overload to judge many entries against one
  // instant.
  return Filter(path, is_dir, time, size, std::chrono::system_clock::now());
}

FilterResult FileFilters::Filter(
    std::string_view path, bool is_dir, EntryTime time, int64_t size,
    std::chrono::system_clock::time_point now) const noexcept {
  if (MatchFileExcludes(path)) return {true, true};
  // An empty include list restricts nothing here, whereas PathFilter::Filter selects nothing
  // without one.
  if (!CompiledFileIncludes.empty() && !MatchFileIncludes(path)) {
    return {false, false};
  }
  if (!is_dir) {
    // An entry without a time passes while no time or age bound is set, and fails as soon as one
    // is.
    if ((Before > 0 || After > 0) && !MatchTimes(time)) return {false, false};
    if ((Older > 0 || Younger > 0) && !MatchAge(time, now)) {
      return {false, false};
    }
    if ((Larger > 0 || Smaller > 0) && !MatchSize(size)) return {false, false};
  }
  return {true, false};
}

MetaMatch FileFilters::MatchMeta(const Metadata& meta,
                                 std::string_view key_pattern,
                                 std::string_view value_pattern) const noexcept {
  MetaMatch m;
  for (const auto& [key, value] : meta) {
    if (!ShellMatch(key_pattern, key)) continue;
    // Overwrites the answer of earlier keys. If a1 and a2 both match the key pattern and only a1
    // has a fitting value, the result is mismatched, since the map visits a2 last.
    m.matched = ShellMatch(value_pattern, value);
    m.mismatched = !m.matched;
  }
  return m;
}

bool FileFilters::FilterMeta(const Metadata* meta) const noexcept {
  if (meta == nullptr) return false;
  // Comes after the null test, so an entry without metadata is refused even when there are no
  // metadata patterns.
  if (!MetaFilters) return true;
  for (const auto& [key_pattern, value_pattern] : *MetaFilters) {
    // A key that is absent fails the entry just as a wrong value does.
    if (!MatchMeta(*meta, key_pattern, value_pattern).matched) return false;
  }
  return true;
}

Status CompileFilters(FileFilters* f) {
  if (f == nullptr) return Status::OK();
  return f->CompileFilters();
}

bool Valid(const FileFilters* f) noexcept { return f != nullptr && f->Valid(); }

FilterResult Filter(const FileFilters* f, std::string_view path, bool is_dir,
                    EntryTime time, int64_t size) noexcept {
  // The same answer a default-constructed FileFilters gives.
  if (f == nullptr) return {true, false};
  return f->Filter(path, is_dir, time, size);
}

}  // namespace brimlet::filters
