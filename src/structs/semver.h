// Semantic versions: "MAJOR.MINOR.PATCH", optionally led by "v", with an
// optional pre-release ("-rc.1") and build part ("+20240101").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace brimlet::structs {

class SemVer {
 public:
  SemVer() = default;
  SemVer(uint64_t major, uint64_t minor, uint64_t patch)
      : major_(major), minor_(minor), patch_(patch) {}

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  // The dot-separated identifiers after "-", and the text after "+".
  const std::vector<std::string>& Prerelease() const { return pre_; }
  const std::string& Metadata() const { return build_; }

  // "1.2.3-rc.1+b5", without any leading "v".
  std::string String() const;

  // Precedence: major, minor and patch as numbers, then a version with a
  // pre-release before one without, pre-release identifiers compared one
  // by one (numeric ones as numbers and before alphanumeric ones). The
  // build part takes no part. -1, 0 or 1.
  int Compare(const SemVer& o) const;
  // Compares the major parts only: -1, 0 or 1.
  int CompareMajor(const SemVer& o) const;
  bool SameMajor(const SemVer& o) const { return major_ == o.major_; }

  bool operator==(const SemVer& o) const { return Compare(o) == 0; }
  std::strong_ordering operator<=>(const SemVer& o) const {
    return Compare(o) <=> 0;
  }

 private:
  friend Result<SemVer> ParseSemVer(std::string_view text);
  uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<std::string> pre_;
  std::string build_;
};

// Errors are 400 "invalid semantic version: <reason>"; the text itself is
// not echoed (it may come from a datagram).
Result<SemVer> ParseSemVer(std::string_view text);

}  // namespace brimlet::structs
