/*
 * Refuses a session whose resume level or source removal is switched off. Both entry points ask
 * about the resume level first and the removal second, and return the first refusal; they differ
 * in which transfer action makes their own end the holder of the source. One name table serves the
 * refusal texts and the conversions in both directions.
 */
#include "authauth/feature.h"

#include <string>

#include "db/session.h"
#include "settings/settings.h"

namespace brimlet::authauth {

namespace {

struct Named {
  FeatureArgs value;
  std::string_view name;
};
constexpr Named kNames[] = {
    {FeatureArgs::kInvalid, "invalid"},
    {FeatureArgs::kUpload, "upload"},
    {FeatureArgs::kDownload, "download"},
    {FeatureArgs::kResumeSize, "resume_size"},
    {FeatureArgs::kResumeAttr, "resume_attr"},
    {FeatureArgs::kResumePartial, "resume_partial"},
    {FeatureArgs::kRemoveAfter, "remove_after"},
};

Status Forbidden(FeatureArgs f) { return Status{403, std::string(String(f)) + " is forbidden"}; }

// Knobs are read without call layers: the configuration file's settings
// and the defaults decide, never a record.
Status ResumeAllowed(const db::Spec& spec) {
  // A level without a switch of its own falls to the default and passes.
  switch (spec.ResumeLevel) {
    case settings::ResumeLevel::Size:
      if (!settings::GetBool("AllowResumeSize")) return Forbidden(FeatureArgs::kResumeSize);
      break;
    case settings::ResumeLevel::Attr:
      if (!settings::GetBool("AllowResumeAttr")) return Forbidden(FeatureArgs::kResumeAttr);
      break;
    case settings::ResumeLevel::Partial:
      if (!settings::GetBool("AllowResumePartial")) {
        return Forbidden(FeatureArgs::kResumePartial);
      }
      break;
    default:
      break;
  }
  return {};
}

Status RemovalAllowed(const db::Spec& spec, db::TransferAction source_side_action) {
  // The switch matters only if this end would remove its sources: asked with kUpload, a download
  // with remove-after passes here and is left to the other end.
  if (spec.Action == source_side_action && spec.Source.RemoveAfter &&
      !settings::GetBool("AllowRemoveAfter")) {
    return Forbidden(FeatureArgs::kRemoveAfter);
  }
  return {};
}

}  // namespace

std::string_view String(FeatureArgs f) {
  for (const auto& n : kNames) {
    if (n.value == f) return n.name;
  }
  return "";
}

// The match is exact, case included, so "Resume_Size" gives kInvalid, the same value as the name
// "invalid".
FeatureArgs FeatureArgsFromString(std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name == name) return n.value;
  }
  return FeatureArgs::kInvalid;
}

Status FeatureAllowedLocal(const db::Session& session) {
  if (!session.Spec || session.Spec->LocalShare().empty()) return {};
  const db::Spec& spec = *session.Spec;
  if (Status s = ResumeAllowed(spec); !s.ok()) return s;
  return RemovalAllowed(spec, db::TransferAction::kUpload);
}

Status FeatureAllowedRemote(const db::Session& session) {
  if (!session.Spec) return {};
  const db::Spec& spec = *session.Spec;
  if (Status s = ResumeAllowed(spec); !s.ok()) return s;
  return RemovalAllowed(spec, db::TransferAction::kDownload);
}

}  // namespace brimlet::authauth
