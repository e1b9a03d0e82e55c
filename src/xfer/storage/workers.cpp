/*
 * Helpers that the storage workers call before they act: they pick the progress record, settle
 * worker counts, refuse paths and decide what may be removed. They keep no state between calls.
 * The path checks differ in strictness: PeerPathCheck refuses odd spellings outright,
 * SpecPathsCheck refuses only ".." and NUL, and RemovableSource cleans the path first and then
 * judges it.
 */
#include "xfer/storage/workers.h"

#include "db/session.h"
#include "settings/settings.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/storage.h"

namespace brimlet::xfer::storage {

// The pointer is borrowed and lasts no longer than the record it points into. It is null without a
// session, and also when neither AD nor Progress is set.
db::ProgressBar* Bar(const db::Session* s) {
  if (!s) return nullptr;
  if (s->AD) return &s->AD->ProgressBar;
  return s->Progress.get();
}

int64_t WorkerCount(const db::Storage* sto, const db::Share* sha, const db::Session* sess,
                    std::string_view knob) {
  const int64_t n = settings::GetMinInt64(
      knob, {sto ? settings::Layer(sto->Settings) : settings::Layer(),
             sha ? settings::Layer(sha->Settings) : settings::Layer()});
  if (n >= 1) return n;
  if (sess) sess->Log.Warn().Str("knob", knob).Int("value", n).Msg("worker count below 1, running one");
  return 1;
}

Status PeerPathCheck(std::string_view dst) {
  auto refuse = [&] { return Status{400, PathError("scope", dst, "out of scope")}; };
  // System calls end a path at its first NUL, so the text checked and the path opened could
  // differ.
  if (dst.find('\0') != std::string_view::npos) return refuse();
  size_t i = 0;
  bool any = false;
  while (i < dst.size()) {
    size_t j = dst.find('/', i);
    if (j == std::string_view::npos) j = dst.size();
    const std::string_view el = dst.substr(i, j - i);
    // An empty element is accepted only at the start or end: "/a/b/" passes, "a//b" is refused at
    // i = 2. "/" alone gets through the loop but leaves any false.
    if (el == "." || el == ".." || el == kDotFolder || (el.empty() && j < dst.size() && i > 0)) {
      return refuse();
    }
    any = any || !el.empty();
    i = j + 1;
  }
  if (!any) return refuse();
  return {};
}

namespace {
// Compares whole elements, so "a/../b" climbs and "a..b" does not. An empty path passes, which
// lets a spec leave fields unset.
bool Climbs(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return true;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}
}  // namespace

Status SpecPathsCheck(const db::Spec& spec) {
  auto check = [](std::string_view p) -> Status {
    if (Climbs(p)) return Status{400, PathError("scope", p, "out of scope")};
    return {};
  };
  if (Status s = check(spec.Source.CD); !s.ok()) return s;
  for (const std::string& p : spec.Source.Paths) {
    if (Status s = check(p); !s.ok()) return s;
  }
  for (const auto& pp : spec.Source.PathPairs) {
    if (Status s = check(pp.Src); !s.ok()) return s;
    if (Status s = check(pp.Dst); !s.ok()) return s;
  }
  return check(spec.Dest.Path);
}

}  // namespace brimlet::xfer::storage

namespace brimlet::xfer::storage {
Result<std::optional<filters::FileFilters>> CompiledFilters(
    const std::optional<filters::FileFilters>& f) {
  if (!f) return std::optional<filters::FileFilters>();
  std::optional<filters::FileFilters> out = *f;
  // Patterns compiled earlier came along with the copy; clearing them leaves only what this
  // compile produces. The caller's f is not changed.
  out->CompiledFileIncludes.clear();
  out->CompiledFileExcludes.clear();
  if (Status s = out->CompileFilters(); !s.ok()) return s;
  return out;
}

std::string FilterPath(std::string_view path, std::string_view cd) {
  std::string p = TrimSlashes(path);
  const std::string c = TrimSlashes(cd);
  if (!c.empty() && p.compare(0, c.size(), c) == 0) p = p.substr(c.size());
  return TrimSlashes(p);
}

std::string MetaPath(std::string_view path, std::string_view share) {
  return Join(Join(Join(Join(Dir(path), kDotFolder), share), ".meta"), Base(path));
}

// Cleaning comes first so that ".." cannot hide where the path leads. With src "/data/s/x/f" and
// cd "/data/s/", root is "data/s" and rel becomes "x/f"; only rel is searched for the hidden
// folder.
bool RemovableSource(std::string_view src, std::string_view cd) {
  const std::string path = partree::CleanPath(src);
  if (OutofScope(path, cd)) return false;
  std::string root = cd.empty() ? std::string() : TrimSlashes(partree::CleanPath(cd));
  if (root == ".") root.clear();
  std::string rel = TrimSlashes(path);
  if (rel == ".") rel.clear();
  // In scope: rel is the root or lies below it.
  if (!root.empty()) rel = rel.size() > root.size() ? rel.substr(root.size() + 1) : std::string();
  if (rel.empty()) return false;
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    if (std::string_view(rel).substr(at, end - at) == kDotFolder) return false;
    at = end + 1;
  }
  return true;
}
bool RemovableReport(const structs::ReportPacket& r) {
  return r.From == kTreeResume || (r.From == kTreeMain && r.Merged);
}

bool KeptFolder(StorageI& st, const partree::PartINode& node, const Status& removed) {
  if (removed.ok() || node.Kind.load() != partree::kKindFolder) return false;
  // If the folder cannot be read the answer is false, so the failed removal still counts as a
  // failure.
  Result<bool> empty = st.IsDirEmpty(node.SRC);
  return empty.ok() && !*empty;
}
}  // namespace brimlet::xfer::storage
