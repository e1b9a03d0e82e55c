/*
 * Builds the keys under which transfer and session records are stored, each a fixed family
 * followed by segments encoded from the record's fields. A key can be found again only from a
 * record whose domain, ids, creator, share, initiator flag and sync level still have the values
 * they had at the write. Session keys extend the transfer's group keys by the session id, so one
 * group key covers the sessions below it. putPairs turns the keys for a given status into pairs to
 * write, while EverythingOf gathers those of a whole transfer.
 */
#include "db/transfer_keys.h"

#include <initializer_list>

#include "db/files.h"
#include "db/keys.h"
#include "structs/encoding.h"

namespace brimlet::db {

namespace {

std::string B64(std::string_view s) { return structs::Base64StdEncode(s); }
std::string U64(std::string_view s) { return structs::Base64URLEncode(s); }

std::string FlagSegment(bool initiator) {
  // The view is given its length of 1 because the zero byte would end a C string: the segment
  // would then be empty and dropped, and the flag would vanish from the key.
  const char byte = initiator ? '\x01' : '\x00';
  return B64(std::string_view(&byte, 1));
}

std::string LevelSegment(SyncLevel level) { return std::string(String(level)); }

// Encoded segments alone, without a family in front: the non-empty ones
// joined with "/", each kept byte for byte.
std::string Segments(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // Skipping an empty part avoids a doubled separator but moves later parts forward: "", "b",
    // "c" gives "b/c".
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

constexpr std::string_view kTransferMeta = "korvel/tram/dom";
constexpr std::string_view kUserIdx = "korvel/tramidx/dom/usr/res";
constexpr std::string_view kShareIdx = "korvel/tramidx/dom/res/usr";
constexpr std::string_view kUserQueued = kTransferUserQueuedFamily;
constexpr std::string_view kShareQueued = "korvel/tra/dom/res/usr/que";
constexpr std::string_view kUserRunning = kTransferUserRunningFamily;
constexpr std::string_view kShareRunning = "korvel/tra/dom/res/usr/rung";
constexpr std::string_view kTransferDone = kTransferCompletedFamily;
constexpr std::string_view kSecret = "korvel/tra/sec/dom";
constexpr std::string_view kRate = "korvel/trar/dom";
constexpr std::string_view kSessionMeta = "korvel/tra/sesm/dom";
constexpr std::string_view kSessionQueued = kSessionQueuedFamily;
constexpr std::string_view kSessionRunning = kSessionRunningFamily;
constexpr std::string_view kSessionDone = kSessionCompletedFamily;
constexpr std::string_view kSessionFiles = "korvel/fls/ses/dom";
constexpr std::string_view kSessionErrors = "korvel/errors/session/domain";
constexpr std::string_view kUploadIDs = "korvel/fls/tra/dom";

}  // namespace

SyncLevel LevelOf(const Spec* spec, std::optional<SyncLevel> given) {
  // A given kNone counts as given and overrides the spec's mode; only nullopt falls through to the
  // spec.
  if (given) return *given;
  if (spec != nullptr && spec->Sync.SyncMode) return *spec->Sync.SyncMode;
  return SyncLevel::kNone;
}

// ---- transfer -----------------------------------------------------------------

std::string metaKey(const Transfer& t) { return Join(kTransferMeta, B64(t.Domain), B64(t.ID)); }
std::string rateKey(const Transfer& t) { return Join(kRate, B64(t.Domain), B64(t.ID)); }
std::string secretKey(const Transfer& t) { return Join(kSecret, B64(t.Domain), B64(t.ID)); }
// Stops where the session's metaKey goes on with the session id, so it is the common prefix of the
// transfer's session records.
std::string metaSessionKey(const Transfer& t) {
  return Join(kSessionMeta, B64(t.Domain), B64(t.ID));
}
std::string IdxSessionFile(const Transfer& t) {
  return Join(kSessionFiles, U64(t.Domain), U64(t.ID));
}
std::string IdxSessionErr(const Transfer& t) {
  return Join(kSessionErrors, U64(t.Domain), U64(t.ID));
}
std::string IdxFile(const Transfer& t) { return Join(kUploadIDs, U64(t.Domain), U64(t.ID)); }

// Uses the same segment order as UnderBoth, so each suffix is the part of an index key that
// follows its family; change both together.
std::array<std::string, 2> idxSuffix(const Transfer& t) {
  const std::string d = B64(t.Domain), u = B64(t.Createdby), s = B64(t.WhichShare()),
                    f = FlagSegment(t.Initiator), i = B64(t.ID);
  return {Segments({d, u, s, f, i}), Segments({d, s, u, f, i})};
}

namespace {
// The id comes last in both orders, so a walk can narrow by domain, then by creator or share,
// before it reaches single transfers.
std::array<std::string, 2> UnderBoth(const Transfer& t, std::string_view user_family,
                                     std::string_view share_family) {
  const std::string d = B64(t.Domain), u = B64(t.Createdby), s = B64(t.WhichShare()),
                    f = FlagSegment(t.Initiator), i = B64(t.ID);
  return {Join(user_family, d, u, s, f, i), Join(share_family, d, s, u, f, i)};
}
}  // namespace

std::array<std::string, 2> IdxUserResource(const Transfer& t) {
  return UnderBoth(t, kUserIdx, kShareIdx);
}

std::vector<std::string> IdxStatus(const Transfer& t, TransferStatus status,
                                   std::optional<SyncLevel> level) {
  switch (status) {
    case TransferStatus::kEnqueued: {
      auto k = UnderBoth(t, kUserQueued, kShareQueued);
      return {std::move(k[0]), std::move(k[1])};
    }
    case TransferStatus::kRunning: {
      auto k = UnderBoth(t, kUserRunning, kShareRunning);
      return {std::move(k[0]), std::move(k[1])};
    }
    case TransferStatus::kCompleted:
      // The level stands before the domain, so completed transfers can be walked level by level. A
      // key stored under an explicit level is found again only by passing that level or having it
      // in the spec.
      return {Join(kTransferDone, LevelSegment(LevelOf(t.Spec.get(), level)), B64(t.Domain),
                   B64(t.ID))};
    default:
      return {};
  }
}

std::string IdxSessionStatus(const Transfer& t, TransferStatus status) {
  switch (status) {
    case TransferStatus::kEnqueued:
      return Join(kSessionQueued, B64(t.Domain), B64(t.ID));
    case TransferStatus::kRunning:
      return Join(kSessionRunning, B64(t.Domain), B64(t.ID));
    case TransferStatus::kCompleted:
      return Join(kSessionDone, LevelSegment(LevelOf(t.Spec.get())), B64(t.Domain), B64(t.ID));
    // Aborted has no group of its own here: the session form of IdxStatus files aborted sessions
    // in the completed family, so the completed group covers them too.
    default:
      return {};
  }
}

// The result mixes full keys with group keys such as metaSessionKey, which stand for whatever lies
// below them. The id must be set: without its segment a group key would span the whole domain.
// Completed keys use the spec's current level.
std::vector<std::string> EverythingOf(const Transfer& t) {
  std::vector<std::string> out = {metaKey(t), rateKey(t), secretKey(t), IdxFile(t)};
  for (auto& k : IdxUserResource(t)) out.push_back(std::move(k));
  for (TransferStatus st :
       {TransferStatus::kEnqueued, TransferStatus::kRunning, TransferStatus::kCompleted}) {
    for (auto& k : IdxStatus(t, st)) out.push_back(std::move(k));
  }
  out.push_back(metaSessionKey(t));
  for (TransferStatus st :
       {TransferStatus::kEnqueued, TransferStatus::kRunning, TransferStatus::kCompleted}) {
    out.push_back(IdxSessionStatus(t, st));
  }
  out.push_back(IdxSessionFile(t));
  out.push_back(IdxSessionErr(t));
  return out;
}

std::vector<kv::Pair> putPairs(const Transfer& t, TransferStatus status,
                               const std::string& json) {
  std::vector<kv::Pair> out;
  // The largest case is one main key, two index keys and two status keys. Completed yields four
  // pairs, aborted three.
  out.reserve(5);
  out.push_back({metaKey(t), json});
  for (auto& k : IdxUserResource(t)) out.push_back({std::move(k), json});
  for (auto& k : IdxStatus(t, status)) out.push_back({std::move(k), json});
  return out;
}

kv::Pair transferSecretPair(const Transfer& t) {
  SpecTokens tokens;
  // A transfer without a spec still gets a pair, with both tokens empty. Value() is needed because
  // the record's own JSON writes a set token as "".
  if (t.Spec) {
    tokens.Source = t.Spec->Source.Token.Value();
    tokens.Dest = t.Spec->Dest.Token.Value();
  }
  return {secretKey(t), tokens.ToJSON()};
}

// ---- session ------------------------------------------------------------------

std::string metaSuffix(const SessionRecord& s) {
  // The same three segments that follow the family in the session's metaKey.
  return Segments({B64(s.Domain), B64(s.TransferID), B64(s.ID)});
}

std::string metaKey(const SessionRecord& s) {
  return Join(kSessionMeta, B64(s.Domain), B64(s.TransferID), B64(s.ID));
}

std::string IdxFile(const SessionRecord& s) { return SessionFilesPrefix(s.Domain, s.TransferID, s.ID); }

std::string IdxStatus(const SessionRecord& s, TransferStatus status, std::optional<SyncLevel> level) {
  const std::string d = B64(s.Domain), i = B64(s.TransferID), n = B64(s.ID);
  switch (status) {
    case TransferStatus::kEnqueued:
      return Join(kSessionQueued, d, i, n);
    case TransferStatus::kRunning:
      return Join(kSessionRunning, d, i, n);
    // Unlike a transfer, an aborted session keeps a status key, shared with completed ones; the
    // stored JSON has to tell the two apart.
    case TransferStatus::kAborted:
    case TransferStatus::kCompleted:
      return Join(kSessionDone, LevelSegment(LevelOf(s.Spec.get(), level)), d, i, n);
    default:
      return {};
  }
}

std::vector<kv::Pair> putPairs(const SessionRecord& s, TransferStatus status, const std::string& json) {
  std::vector<kv::Pair> out;
  out.push_back({metaKey(s), json});
  // The status argument alone picks the key and is not compared with the JSON, so the caller must
  // encode the record with that same status. An invalid status leaves just the main key.
  if (std::string k = IdxStatus(s, status); !k.empty()) out.push_back({std::move(k), json});
  return out;
}

}  // namespace brimlet::db
