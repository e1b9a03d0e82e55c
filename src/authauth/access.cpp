/*
 * Checks a transfer's shares, action and paths, or one single path, against what a token's claims
 * allow, answering with an empty Status or a 403. The session checks pick a side by the spec's
 * action: in an upload the local end is the source and the remote end the destination, otherwise
 * the reverse. The path checks first gather the token's patterns, and an empty list means no
 * restriction. The single-path checks may write the token's cd, so they take mutable claims.
 */
#include "authauth/access.h"

#include <string>
#include <vector>

#include "db/session.h"
#include "filters/filters.h"
#include "structs/slashpath.h"

namespace brimlet::authauth {

namespace {

using db::TransferAction;

Status Forbidden(std::string_view text) { return Status{403, std::string(text)}; }

// A session without a spec is checked against one shared empty spec. The reference must not
// outlive the session's hold on its spec.
const db::Spec& SpecOf(const db::Session& s) {
  static const db::Spec kNone;
  return s.Spec ? *s.Spec : kNone;
}

bool IsUpload(const db::Spec& spec) { return spec.Action == TransferAction::kUpload; }

// A token share restriction passes when it names no share or the spec's.
Status ShareCheck(std::string_view token_share, std::string_view spec_share,
                  std::string_view refusal) {
  if (token_share.empty() || token_share == spec_share) return {};
  return Forbidden(refusal);
}

Status SourceShare(const db::JWTToken& c, const db::Spec& spec) {
  return ShareCheck(c.Source.Share, spec.Source.Share, "source share access is not authorized");
}
Status DestShare(const db::JWTToken& c, const db::Spec& spec) {
  return ShareCheck(c.Dest.Share, spec.Dest.Share, "dest share access is not authorized");
}

Status ActionCheck(const db::JWTToken& c, const db::Spec& spec) {
  if (!c.Action.empty() && c.Action != db::String(spec.Action)) {
    return Forbidden("action is not authorized");
  }
  return {};
}

// The token's source patterns: "src" "paths", then the sources of its
// path pairs.
std::vector<std::string_view> SourcePatterns(const db::JWTToken& c) {
  // The views point into the claims' own strings, so Paths and PathPairs must stay unchanged while
  // the result is in use.
  std::vector<std::string_view> out;
  for (const auto& p : c.Source.Paths) {
    if (!p.empty()) out.push_back(p);
  }
  for (const auto& pp : c.Source.PathPairs) {
    if (!pp.Src.empty()) out.push_back(pp.Src);
  }
  return out;
}

// An empty pattern list matches nothing, so callers return early on it; otherwise a token without
// patterns would refuse every non-empty path.
bool AnyMatch(const std::vector<std::string>& patterns, const std::string& path) {
  for (const auto& p : patterns) {
    if (filters::ShellMatch(p, path)) return true;
  }
  return false;
}

// An empty cd of the token counts as the root.
const std::string& RootedCD(db::JWTToken& c) {
  if (c.Source.CD.empty()) c.Source.CD = "/";
  return c.Source.CD;
}

}  // namespace

Status jwtSourcePathsAccess(const db::JWTToken& claims, const db::Spec& spec) {
  std::vector<std::string> allowed;
  for (std::string_view p : SourcePatterns(claims)) {
    allowed.push_back(structs::PathClean(structs::PathJoin(claims.Source.CD, p)));
  }
  if (allowed.empty()) return {};
  auto check = [&](const std::string& path) {
    return path.empty() ||
           AnyMatch(allowed, structs::PathClean(structs::PathJoin(spec.Source.CD, path)));
  };
  for (const auto& p : spec.Source.Paths) {
    if (!check(p)) return Forbidden("source path access is not authorized");
  }
  for (const auto& pp : spec.Source.PathPairs) {
    if (!check(pp.Src)) return Forbidden("source path access is not authorized");
  }
  return {};
}

// Patterns from the destination path and from the pairs form one pool: a requested destination may
// match any of them, not just the one of its own pair. No cd is joined on either side.
Status jwtDestPathAccess(const db::JWTToken& claims, const db::Spec& spec) {
  std::vector<std::string> allowed;
  if (!claims.Dest.Path.empty()) allowed.push_back(structs::PathClean(claims.Dest.Path));
  for (const auto& pp : claims.Source.PathPairs) {
    if (!pp.Dst.empty()) allowed.push_back(structs::PathClean(pp.Dst));
  }
  if (allowed.empty()) return {};
  auto check = [&](const std::string& path) {
    return path.empty() || AnyMatch(allowed, structs::PathClean(path));
  };
  if (!check(spec.Dest.Path)) return Forbidden("dest path access is not authorized");
  for (const auto& pp : spec.Source.PathPairs) {
    if (!check(pp.Dst)) return Forbidden("dest path access is not authorized");
  }
  return {};
}

Status jwtLocalShareAccess(const db::JWTToken* claims, const db::Session& session) {
  if (claims == nullptr) return {};
  const db::Spec& spec = SpecOf(session);
  return IsUpload(spec) ? SourceShare(*claims, spec) : DestShare(*claims, spec);
}

Status JWTRemoteShareAccess(const db::JWTToken* claims, const db::Session& session) {
  if (claims == nullptr) return {};
  const db::Spec& spec = SpecOf(session);
  return IsUpload(spec) ? DestShare(*claims, spec) : SourceShare(*claims, spec);
}

Status jwtLocalPathsAccess(const db::JWTToken* claims, const db::Session& session) {
  if (claims == nullptr) return {};
  const db::Spec& spec = SpecOf(session);
  if (Status s = ActionCheck(*claims, spec); !s.ok()) return s;
  return IsUpload(spec) ? jwtSourcePathsAccess(*claims, spec)
                        : jwtDestPathAccess(*claims, spec);
}

Status JWTRemotePathsAccess(const db::JWTToken* claims, const db::Session& session) {
  if (claims == nullptr) return {};
  const db::Spec& spec = SpecOf(session);
  if (Status s = ActionCheck(*claims, spec); !s.ok()) return s;
  return IsUpload(spec) ? jwtDestPathAccess(*claims, spec)
                        : jwtSourcePathsAccess(*claims, spec);
}

Status JWTPathsAccessPath(db::JWTToken* claims, std::string_view path) {
  if (claims == nullptr) return {};
  const auto patterns = SourcePatterns(*claims);
  if (patterns.empty()) return {};
  // RootedCD runs only once patterns exist, so a token without them keeps its empty cd. It writes
  // nothing but the cd, which leaves the views in patterns valid.
  const std::string& cd = RootedCD(*claims);
  const std::string want = structs::PathClean(path);
  for (std::string_view p : patterns) {
    if (filters::ShellMatch(structs::PathClean(structs::PathJoin(cd, p)), want)) return {};
  }
  return Forbidden("path access is not authorized");
}

Status JWTPathsAccessPathForBrowse(db::JWTToken* claims, std::string_view path) {
  if (claims == nullptr) return {};
  const auto patterns = SourcePatterns(*claims);
  if (patterns.empty()) return {};
  const std::string& cd = RootedCD(*claims);
  const std::string want = structs::PathClean(path);
  for (std::string_view p : patterns) {
    // Here the joined pattern is compared as plain text, not as a shell pattern, so "*" stands
    // only for itself.
    const std::string folder = structs::PathClean(structs::PathJoin(cd, p));
    if (want == folder) return {};
    // Below the folder: the next byte after it must begin a new element.
    const bool root = folder == "/";
    // The size test keeps the index in range. With folder "/data", byte 5 of "/data/x" is "/" and
    // passes, while in "/database" it is "b" and does not. The root already ends in "/", so no
    // further separator is asked for.
    if (want.size() > folder.size() && want.compare(0, folder.size(), folder) == 0 &&
        (root || want[folder.size()] == '/')) {
      return {};
    }
  }
  return Forbidden("path access is not authorized");
}

}  // namespace brimlet::authauth
