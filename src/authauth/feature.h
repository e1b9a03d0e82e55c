// Feature switches: a daemon's operator may switch off, for every session
// this daemon takes part in, the three kinds of resume and the removal of
// sources after a transfer ("allow_resume_size", "allow_resume_attr",
// "allow_resume_partial", "allow_remove_after" of the transfer settings;
// read over the configuration file and the defaults only, afresh on each
// call). The end that holds the source decides on the removal.
//
//   if (Status s = authauth::FeatureAllowedRemote(session); !s.ok())
//     answer(403, s.error);   // "resume_partial is forbidden"
#pragma once

#include <cstdint>
#include <string_view>

#include "structs/status.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::authauth {

enum class FeatureArgs : uint64_t {
  kInvalid = 0,
  kUpload = 1,
  kDownload = 2,
  kResumeSize = 4,
  kResumeAttr = 8,
  kResumePartial = 16,
  kRemoveAfter = 32,
};

// The name of one value ("resume_size"); "" for any other value,
// combinations of bits included.
std::string_view String(FeatureArgs f);
// The value of a name; 0 for any other text.
FeatureArgs FeatureArgsFromString(std::string_view name);

// The initiating end: a session without local share passes; else the
// resume level's switch, and for an upload with remove-after the removal
// switch. Refusal: 403 "<feature> is forbidden".
Status FeatureAllowedLocal(const db::Session& session);
// The served end: the resume level's switch, and for a download with
// remove-after the removal switch.
Status FeatureAllowedRemote(const db::Session& session);

}  // namespace brimlet::authauth
