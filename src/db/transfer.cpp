/*
 * Converts transfer records and their parts to and from JSON, and answers which share, token,
 * permissions and rate apply to each side of a transfer. Encoders build an ordered object by hand,
 * so the order of their statements is the order of the output; decoders walk the members of a
 * parsed object and overwrite only the fields that are named. Templates at the end of the JSON
 * part connect both to the two nlohmann types. A Spec holds its rate twice, in its settings and in
 * max_rate_, and encoding, decoding, SetMaxRate and Pop have to keep the two in step. The last
 * functions compute how long a sync may run, bounded by a duration and by the expiry of the bearer
 * claims.
 */
#include "db/transfer.h"

#include <array>
#include <chrono>
#include <utility>

#include "db/transfer_json.h"

namespace brimlet::db {

using jsonf::json;
using jsonf::ojson;

// ---- enumerations ------------------------------------------------------------------

namespace {

// In these four tables the position of a name is the numeric value of its enumerator, as the casts
// below rely on it. Adding or moving an enumerator means changing its table in the same way.
constexpr std::array<std::string_view, 5> kStatusNames = {"invalid", "enqueued", "running",
                                                          "aborted", "completed"};
constexpr std::array<std::string_view, 3> kActionNames = {"invalid", "upload", "download"};
constexpr std::array<std::string_view, 3> kSyncNames = {"", "transfer", "session"};
constexpr std::array<std::string_view, 3> kSymlinkNames = {"asis", "follow", "skip"};

using jsonf::IndexOf;
using jsonf::NameOf;

}  // namespace

std::string_view String(TransferStatus v) { return NameOf(kStatusNames, static_cast<size_t>(v)); }
std::string_view String(TransferAction v) { return NameOf(kActionNames, static_cast<size_t>(v)); }
std::string_view String(SyncLevel v) { return NameOf(kSyncNames, static_cast<size_t>(v)); }
std::string_view String(SymlinkOps v) { return NameOf(kSymlinkNames, static_cast<size_t>(v)); }
TransferStatus TransferStatusFromString(std::string_view n) {
  return static_cast<TransferStatus>(IndexOf(kStatusNames, n));
}
TransferAction TransferActionFromString(std::string_view n) {
  return static_cast<TransferAction>(IndexOf(kActionNames, n));
}
SyncLevel SyncLevelFromString(std::string_view n) {
  return static_cast<SyncLevel>(IndexOf(kSyncNames, n));
}
SymlinkOps SymlinkOpsFromString(std::string_view n) {
  return static_cast<SymlinkOps>(IndexOf(kSymlinkNames, n));
}

// Defines both conversions for one enumeration and instantiates them for the two JSON types. The
// pasted name needs a function called T followed by FromString, so TransferStatus uses
// TransferStatusFromString. A JSON value that is not a string makes get throw before the
// enumeration is touched.
#define BRIMLET_ENUM_JSON(T)                                              \
  template <class J>                                                      \
  void to_json(J& j, const T& v) {                                        \
    j = std::string(String(v));                                           \
  }                                                                       \
  template <class J>                                                      \
  void from_json(const J& j, T& v) {                                      \
    v = T##FromString(j.template get<std::string>());                     \
  }                                                                       \
  template void to_json<json>(json&, const T&);                           \
  template void from_json<json>(const json&, T&);                         \
  template void to_json<ojson>(ojson&, const T&);                         \
  template void from_json<ojson>(const ojson&, T&);
BRIMLET_ENUM_JSON(TransferStatus)
BRIMLET_ENUM_JSON(TransferAction)
BRIMLET_ENUM_JSON(SyncLevel)
BRIMLET_ENUM_JSON(SymlinkOps)
#undef BRIMLET_ENUM_JSON

// ---- encoding ------------------------------------------------------------------------

namespace {

// Tests whether a field is set, not what it holds: an interval of zero or a false flag that was
// given explicitly is still written, and so stays distinct from one that was never given.
ojson EncodeSync(const SyncSpec& s) {
  ojson j = ojson::object();
  if (s.SyncMode) j["mode"] = *s.SyncMode;
  if (s.BiggerSyncInterval) j["interval"] = *s.BiggerSyncInterval;
  if (s.SyncIntervalSinceLastUpdatedat) {
    j["since_last_updated_at"] = *s.SyncIntervalSinceLastUpdatedat;
  }
  if (s.SyncUntil) j["until"] = jsonf::TimeText(*s.SyncUntil);
  return j;
}

// Writes both ends even when empty, unlike the other encoders here, so a pair keeps its shape.
ojson EncodePathPairs(const std::vector<PathPair>& pairs) {
  ojson a = ojson::array();
  for (const auto& p : pairs) {
    ojson o = ojson::object();
    o["src"] = p.Src;
    o["dst"] = p.Dst;
    a.push_back(std::move(o));
  }
  return a;
}

ojson EncodeSource(const SpecSource& s) {
  ojson j = ojson::object();
  if (!s.Share.empty()) j["share"] = s.Share;
  // The member shows only that a token is set; SecretToken's own conversion withholds the text.
  if (!s.Token.empty()) j["token"] = s.Token;
  if (!s.CD.empty()) j["cd"] = s.CD;
  if (!s.Paths.empty()) j["paths"] = s.Paths;
  if (!s.PathPairs.empty()) j["path_pairs"] = EncodePathPairs(s.PathPairs);
  if (!s.AuthorizedBy.empty()) j["authorized_by"] = s.AuthorizedBy;
  // The as-is choice is expressed by leaving the member out.
  if (s.SymlinkOp != SymlinkOps::kAsis) j["symlink"] = s.SymlinkOp;
  if (s.Filters) j["filters"] = *s.Filters;
  if (s.RemoveAfter) j["remove_after"] = true;
  return j;
}

ojson EncodeDest(const SpecDest& d) {
  ojson j = ojson::object();
  if (!d.Share.empty()) j["share"] = d.Share;
  if (!d.Token.empty()) j["token"] = d.Token;
  if (!d.Path.empty()) j["path"] = d.Path;
  if (!d.AuthorizedBy.empty()) j["authorized_by"] = d.AuthorizedBy;
  return j;
}

ojson EncodeSpec(const Spec& s) {
  ojson j = ojson::object();
  if (s.Action != TransferAction::kInvalid) j["action"] = s.Action;
  j["sync"] = EncodeSync(s.Sync);
  if (s.ResumeLevel != settings::ResumeLevel::None) j["resume"] = s.ResumeLevel;
  j["source"] = EncodeSource(s.Source);
  j["dest"] = EncodeDest(s.Dest);
  if (!s.Storage.empty()) j["storage"] = s.Storage;
  if (!s.RemoteAddress.empty()) j["remote_address"] = s.RemoteAddress;
  if (s.Parallel != 0) j["parallel"] = s.Parallel;
  // The rate in force, which a running session may have changed.
  settings::TransferSpecSettings knobs = s.TransferSpecSettings;
  if (auto rate = s.MaxRate()) knobs.MaxRate = *rate;
  ojson k = knobs;
  // Keeps "settings" an object for readers even if the conversion yields something else, such as
  // null.
  if (!k.is_object()) k = ojson::object();
  j["settings"] = std::move(k);
  return j;
}

// Adds the member only when put is true, so the caller decides what counts as empty. The value is
// evaluated in either case and must therefore be valid to read.
template <class T>
void PutIf(ojson& j, const char* key, const T& v, bool put) {
  if (put) j[key] = v;
}

ojson EncodeTransfer(const Transfer& t) {
  ojson j = ojson::object();
  PutIf(j, "id", t.ID, !t.ID.empty());
  // Read once, so that the value tested is also the value written.
  const TransferStatus status = t.Status;
  if (status != TransferStatus::kInvalid) j["status"] = status;
  // A transfer without a spec is written with a default one, so "spec" is always present as an
  // object.
  j["spec"] = t.Spec ? EncodeSpec(*t.Spec) : EncodeSpec(Spec());
  PutIf(j, "enqueued_sessions", t.EnequeuedSessions, t.EnequeuedSessions != 0);
  PutIf(j, "running_sessions", t.RunningSessions, t.RunningSessions != 0);
  PutIf(j, "completed_sessions", t.CompletedSessions, t.CompletedSessions != 0);
  PutIf(j, "aborted_sessions", t.AbortedSessions, t.AbortedSessions != 0);
  if (t.Progress) j["progress"] = *t.Progress;
  PutIf(j, "retries", t.Retries, t.Retries != 0);
  PutIf(j, "error", t.Err, !t.Err.empty());
  PutIf(j, "number_of_errors", t.ErrCount, t.ErrCount != 0);
  PutIf(j, "initiator", t.Initiator, t.Initiator);
  PutIf(j, "tags", t.Tags, !t.Tags.empty());
  PutIf(j, "domain", t.Domain, !t.Domain.empty());
  PutIf(j, "authorized_by", t.AuthorizedBy, !t.AuthorizedBy.empty());
  PutIf(j, "created_by", t.Createdby, !t.Createdby.empty());
  // The four times are written unconditionally, also when they were never set, unlike the counters
  // and texts around them.
  j["created_at"] = jsonf::TimeText(t.Createdat);
  j["last_enqueued_at"] = jsonf::TimeText(t.LastEnqueuedAt);
  j["last_started_at"] = jsonf::TimeText(t.LastStartedAt);
  PutIf(j, "last_updated_by", t.Lastupdatedby, !t.Lastupdatedby.empty());
  j["last_updated_at"] = jsonf::TimeText(t.Lastupdatedat);
  return j;
}

// ---- decoding --------------------------------------------------------------------------

void DecodeSync(const json& j, SyncSpec& s) {
  // Fields whose member is missing keep their earlier value, so decoding into a filled object acts
  // as an update. Unknown names fall through without an error. The other decoders built on Members
  // follow the same pattern.
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (k == "mode") {
      s.SyncMode = v.get<SyncLevel>();
    } else if (k == "interval") {
      s.BiggerSyncInterval = v.get<settings::Duration>();
    } else if (k == "since_last_updated_at") {
      s.SyncIntervalSinceLastUpdatedat = v.get<bool>();
    } else if (k == "until") {
      s.SyncUntil = jsonf::TimeOf(v);
    }
  });
}

// Expects an array, which the caller has to check. A missing end stays empty: {"src":"x"} gives
// Src "x" and Dst "".
std::vector<PathPair> DecodePathPairs(const json& v) {
  std::vector<PathPair> out;
  for (const auto& e : v) {
    PathPair p;
    jsonf::Members(e, [&](const std::string& k, const json& x) {
      if (k == "src") {
        p.Src = x.get<std::string>();
      } else if (k == "dst") {
        p.Dst = x.get<std::string>();
      }
    });
    out.push_back(std::move(p));
  }
  return out;
}

// Throws unless the value is an array made up of strings only.
std::vector<std::string> DecodeTexts(const json& v) { return v.get<std::vector<std::string>>(); }

void DecodeSource(const json& j, SpecSource& s) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (k == "share") {
      s.Share = v.get<std::string>();
    } else if (k == "token") {
      // Takes the text as given. Since encoding withholds it, a source that was encoded and
      // decoded again no longer has its token.
      s.Token = v.get<SecretToken>();
    } else if (k == "cd") {
      s.CD = v.get<std::string>();
    } else if (k == "paths") {
      s.Paths = DecodeTexts(v);
    } else if (k == "path_pairs") {
      // Needed because iterating over a JSON object visits its values and iterating over a number
      // or text visits the value itself, so DecodePathPairs would not notice the wrong type on its
      // own.
      if (!v.is_array()) throw std::runtime_error(std::string("type must be array, but is ") +
                                                  v.type_name());
      s.PathPairs = DecodePathPairs(v);
    } else if (k == "authorized_by") {
      s.AuthorizedBy = v.get<std::string>();
    } else if (k == "symlink") {
      s.SymlinkOp = v.get<SymlinkOps>();
    } else if (k == "filters") {
      // Decoded into a new object and then moved in, so the filters are replaced as a whole
      // instead of merged, and a failure leaves the old ones in place.
      filters::FileFilters f;
      from_json(v, f);
      s.Filters = std::move(f);
    } else if (k == "remove_after") {
      s.RemoveAfter = v.get<bool>();
    }
  });
}

void DecodeDest(const json& j, SpecDest& d) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (k == "share") {
      d.Share = v.get<std::string>();
    } else if (k == "token") {
      d.Token = v.get<SecretToken>();
    } else if (k == "path") {
      d.Path = v.get<std::string>();
    } else if (k == "authorized_by") {
      d.AuthorizedBy = v.get<std::string>();
    }
  });
}

void DecodeSpec(const json& j, Spec& s) {
  // The nested sync, source, dest and settings are decoded straight into the existing members, so
  // a partial object updates only what it names. An exception halfway leaves the members handled
  // before it changed.
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (k == "action") {
      s.Action = v.get<TransferAction>();
    } else if (k == "sync") {
      DecodeSync(v, s.Sync);
    } else if (k == "resume") {
      s.ResumeLevel = v.get<settings::ResumeLevel>();
    } else if (k == "source") {
      DecodeSource(v, s.Source);
    } else if (k == "dest") {
      DecodeDest(v, s.Dest);
    } else if (k == "storage") {
      s.Storage = v.get<std::string>();
    } else if (k == "remote_address") {
      s.RemoteAddress = v.get<std::string>();
    } else if (k == "parallel") {
      s.Parallel = jsonf::Int64Of(v);
    } else if (k == "settings") {
      settings::from_json(v, s.TransferSpecSettings);
    }
  });
  // The decoded settings are the rate in force now.
  if (s.TransferSpecSettings.MaxRate) s.SetMaxRate(*s.TransferSpecSettings.MaxRate);
}

void DecodeTransfer(const json& j, Transfer& t) {
  jsonf::Members(j, [&](const std::string& k, const json& v) {
    if (k == "id") {
      t.ID = v.get<std::string>();
    } else if (k == "status") {
      t.Status = v.get<TransferStatus>();
    } else if (k == "spec") {
      // An existing spec is decoded in place, so other holders of the same pointer see the change.
      if (!t.Spec) t.Spec = std::make_shared<Spec>();
      DecodeSpec(v, *t.Spec);
    } else if (k == "enqueued_sessions") {
      t.EnequeuedSessions = jsonf::Int64Of(v);
    } else if (k == "running_sessions") {
      t.RunningSessions = jsonf::Int64Of(v);
    } else if (k == "completed_sessions") {
      t.CompletedSessions = jsonf::Int64Of(v);
    } else if (k == "aborted_sessions") {
      t.AbortedSessions = jsonf::Int64Of(v);
    } else if (k == "progress") {
      // Unlike the spec, the progress is a new object that is swapped in once it has been decoded;
      // other holders of the old pointer keep the old state.
      auto p = std::make_shared<ProgressBar>();
      from_json(v, *p);
      t.Progress = std::move(p);
    } else if (k == "retries") {
      t.Retries = jsonf::Int64Of(v);
    } else {
      // Names not handled above, such as the error, the tags and the times that EncodeTransfer
      // writes, are passed on with their value and the transfer.
      jsonf::DecodeSharedMember(k, v, t);
    }
  });
  // Ensures that a decoded transfer has a spec even if the JSON did not mention one, so callers
  // can use the pointer after a successful decode.
  if (!t.Spec) t.Spec = std::make_shared<Spec>();
}

}  // namespace

// ---- JSON entry points -----------------------------------------------------------------

template <class J> void to_json(J& j, const SyncSpec& s) { jsonf::Assign(j, EncodeSync(s)); }
// The encoders produce only the ordered type and the decoders read only the plain one; Assign and
// DecodeAny bridge to whichever type J is, so each record needs just one encoder and one decoder.
template <class J> void from_json(const J& j, SyncSpec& s) { jsonf::DecodeAny(j, [&](const json& x) { DecodeSync(x, s); }); }
template <class J> void to_json(J& j, const SpecSource& s) { jsonf::Assign(j, EncodeSource(s)); }
template <class J> void from_json(const J& j, SpecSource& s) { jsonf::DecodeAny(j, [&](const json& x) { DecodeSource(x, s); }); }
template <class J> void to_json(J& j, const SpecDest& s) { jsonf::Assign(j, EncodeDest(s)); }
template <class J> void from_json(const J& j, SpecDest& s) { jsonf::DecodeAny(j, [&](const json& x) { DecodeDest(x, s); }); }
template <class J> void to_json(J& j, const Spec& s) { jsonf::Assign(j, EncodeSpec(s)); }
template <class J> void from_json(const J& j, Spec& s) { jsonf::DecodeAny(j, [&](const json& x) { DecodeSpec(x, s); }); }
template <class J> void to_json(J& j, const Transfer& t) { jsonf::Assign(j, EncodeTransfer(t)); }
template <class J> void from_json(const J& j, Transfer& t) { jsonf::DecodeAny(j, [&](const json& x) { DecodeTransfer(x, t); }); }

// The template bodies live in this source file, so other source files can link only against the
// instantiations listed here. A new record type needs its own line below.
#define BRIMLET_RECORD_JSON(T)                    \
  template void to_json<json>(json&, const T&);   \
  template void from_json<json>(const json&, T&); \
  template void to_json<ojson>(ojson&, const T&); \
  template void from_json<ojson>(const ojson&, T&);
BRIMLET_RECORD_JSON(SyncSpec)
BRIMLET_RECORD_JSON(SpecSource)
BRIMLET_RECORD_JSON(SpecDest)
BRIMLET_RECORD_JSON(Spec)
BRIMLET_RECORD_JSON(Transfer)
#undef BRIMLET_RECORD_JSON

Result<Transfer> GetTransferFromRequestBody(std::string_view body) {
  // Filled by the callback while the body is parsed. On failure the partly filled transfer is
  // dropped and only the status goes back to the caller.
  Transfer t;
  if (Status s = jsonf::ParseWith(body, [&](const json& j) { DecodeTransfer(j, t); }); !s.ok()) {
    return s;
  }
  return t;
}

// ---- SpecTokens -------------------------------------------------------------------------

std::string SpecTokens::ToJSON() const {
  // Empty tokens are left out, so two empty ones give "{}".
  ojson j = ojson::object();
  if (!Source.empty()) j["source"] = Source;
  if (!Dest.empty()) j["dest"] = Dest;
  return j.dump();
}

Result<SpecTokens> SpecTokens::FromJSON(std::string_view text) {
  SpecTokens t;
  Status s = jsonf::ParseWith(text, [&](const json& j) {
    jsonf::Members(j, [&](const std::string& k, const json& v) {
      if (k == "source") {
        t.Source = v.get<std::string>();
      } else if (k == "dest") {
        t.Dest = v.get<std::string>();
      }
    });
  });
  // As with a request body, a failure returns the status alone, without the token that may already
  // have been read.
  if (!s.ok()) return s;
  return t;
}

// ---- Spec ---------------------------------------------------------------------------------

Spec::Spec(const Spec& o) = default;
// Both copies are member by member, which requires each member to be copyable, max_rate_ included;
// a plain std::atomic there would not compile.
Spec& Spec::operator=(const Spec& o) = default;

// The local side is the source of an upload and the destination otherwise. Any action but kUpload
// counts as a download here, kInvalid included. The reference points into this spec and is valid
// only as long as it is.
const std::string& Spec::LocalShare() const {
  return Action == TransferAction::kUpload ? Source.Share : Dest.Share;
}
const std::string& Spec::RemoteShare() const {
  return Action == TransferAction::kUpload ? Dest.Share : Source.Share;
}
const SecretToken& Spec::LocalToken() const {
  return Action == TransferAction::kUpload ? Source.Token : Dest.Token;
}
const SecretToken& Spec::RemoteToken() const {
  return Action == TransferAction::kUpload ? Dest.Token : Source.Token;
}
void Spec::SetLocalToken(std::string token) {
  (Action == TransferAction::kUpload ? Source.Token : Dest.Token) = SecretToken(std::move(token));
  // Marks that a secret was replaced through a setter; decoding a spec from JSON does not set it.
  SecretUpdated = true;
}
void Spec::SetRemoteToken(std::string token) {
  (Action == TransferAction::kUpload ? Dest.Token : Source.Token) = SecretToken(std::move(token));
  SecretUpdated = true;
}
void Spec::SetLocalShare(std::string share) {
  (Action == TransferAction::kUpload ? Source.Share : Dest.Share) = std::move(share);
}
namespace {
// The source side reads its files, and deletes them when they are removed
// afterwards; the other side writes.
std::vector<PermissionEnum> SidePermissions(bool source, bool remove_after) {
  // Removing afterwards concerns only the source, so the flag has no effect on the writing side.
  if (!source) return {PermissionEnum::kWrite, PermissionEnum::kStat};
  if (remove_after) return {PermissionEnum::kRead, PermissionEnum::kStat, PermissionEnum::kDelete};
  return {PermissionEnum::kRead, PermissionEnum::kStat};
}
}  // namespace
// For an upload with RemoveAfter, the local side gets read, stat and delete, and the remote side
// write and stat. For a download the two lists change places.
std::vector<PermissionEnum> Spec::LocalPermissions() const {
  return SidePermissions(Action == TransferAction::kUpload, Source.RemoveAfter);
}
std::vector<PermissionEnum> Spec::RemotePermissions() const {
  return SidePermissions(Action != TransferAction::kUpload, Source.RemoveAfter);
}

// A value of 0 or more in max_rate_ overrides the settings, and a negative one means that no
// override is set. It is loaded once, so the value tested is the value returned.
std::optional<settings::Rate> Spec::MaxRate() const {
  const int64_t r = max_rate_.load();
  if (r >= 0) return settings::Rate(r);
  return TransferSpecSettings.MaxRate;
}

// Negative rates become 0, since a stored -5 would read as "no override" and bring back the rate
// from the settings.
void Spec::SetMaxRate(settings::Rate rate) { max_rate_.store(rate.bps < 0 ? 0 : rate.bps); }

// Works in three steps whose order matters. The running rate is first written into the settings,
// so that their Pop sees the rate in force; then the layers are popped; finally max_rate_ is set
// again from what is left, as the old override would otherwise still win in MaxRate(). With no
// rate left it becomes -1, the mark for none.
void Spec::Pop(settings::Layers layers) {
  if (const int64_t r = max_rate_.load(); r >= 0) {
    TransferSpecSettings.MaxRate = settings::Rate(r);
  }
  TransferSpecSettings.Pop(layers);
  if (TransferSpecSettings.MaxRate) {
    max_rate_.store(TransferSpecSettings.MaxRate->bps);
  } else {
    max_rate_.store(-1);
  }
}

// Describes the settings only; shares, paths and action do not appear.
std::string Spec::String() const { return TransferSpecSettings.String(); }

std::string Spec::ToJSON() const { return EncodeSpec(*this).dump(); }

// ---- Transfer -------------------------------------------------------------------------------

const std::string& Transfer::WhichShare() const {
  // Gives the share on this party's own side. The initiator of an upload gets the source share and
  // its counterpart the destination share; for a download it is the other way round.
  const bool upload = Spec && Spec->Action == TransferAction::kUpload;
  // Static, so that the reference returned for a transfer without a spec stays valid after the
  // call.
  static const std::string kNone;
  if (!Spec) return kNone;
  if (Initiator) return upload ? Spec->Source.Share : Spec->Dest.Share;
  return upload ? Spec->Dest.Share : Spec->Source.Share;
}

std::string_view Transfer::Side() const {
  const bool upload = Spec && Spec->Action == TransferAction::kUpload;
  // Both true or both false means the source: the initiator of an upload, or the counterpart in a
  // download. Without a spec upload is false, so an initiator is reported as "dest".
  return Initiator == upload ? "source" : "dest";
}

std::string Transfer::ToJSON() const { return EncodeTransfer(*this).dump(); }

// ---- sync windows ----------------------------------------------------------------------------

structs::Time until(const JWTToken* claims, std::chrono::nanoseconds d, bool from_defaults,
                    std::optional<structs::Time>* current) {
  // Picks the end of a sync window and writes it back through current; both pointers may be null.
  // Take 12:00 now, d of one hour and a current end of 15:00: the result is 13:00, or 15:00 if
  // from_defaults is true. Claims expiring at 12:30 bring either down to 12:30.
  const structs::Time limit = structs::Time::Now().Add(d);
  structs::Time t = limit;
  if (current != nullptr && current->has_value()) {
    t = **current;
    // An end already set is only ever shortened: 12:10 stays 12:10 under a limit of 13:00. A
    // duration that comes from the defaults does not limit an end that was chosen explicitly.
    if (!from_defaults && t > limit) t = limit;
  }
  if (claims != nullptr && claims->ExpiresAt) {
    const structs::Time expiry = structs::Time::Unix(*claims->ExpiresAt).Local();
    // Applied last and regardless of from_defaults, so the window does not outlast the credential
    // it was granted under.
    if (t > expiry) t = expiry;
  }
  if (current != nullptr) *current = t;
  return t;
}

void SyncSpec::Until(const JWTToken* claims) {
  // Without a sync mode there is no window, and SyncUntil keeps whatever it held.
  if (!SyncMode || *SyncMode == SyncLevel::kNone) return;
  const auto [d, from_defaults] = settings::GetMinDurationWithDef("EqualSyncDuration");
  // SyncUntil is both input and output, so a repeated call does not extend the window: an end of
  // 13:00 set at 12:00 stays 13:00 when called again at 12:30 with the same hour.
  until(claims, d.Chrono(), from_defaults, &SyncUntil);
}

}  // namespace brimlet::db
