// Store keys of transfer and session records. A record is stored whole
// under its main key, its index keys and its status keys at once, so a
// listing reads complete records from whichever family it walks; around it
// lie keys that only name groups (its sessions, their file reports, upload
// ids and error records) and its tokens and rate.
//
//   auto pairs = putPairs(t, TransferStatus::kEnqueued, t.ToJSON());  // 5 pairs
//   ops.then_deletes = IdxStatus(t, TransferStatus::kRunning);        // 2 keys
//
// Segments (each joined with Join, so a segment whose Base64 holds "/" is
// kept byte for byte and never makes one record's key a prefix of
// another's): standard Base64 of the domain, transfer id, session id,
// creator and this node's share; the initiator flag as the Base64 of one
// byte ("AQ==" / "AA=="); the sync level by its name ("" leaves no
// segment); URL-safe Base64 of domain, transfer id and session id in the
// file-report, upload-id and error families. An empty part leaves no
// segment.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/session_record.h"
#include "db/transfer.h"
#include "kv/kv.h"

namespace brimlet::db {

// The level a completed key carries: the given one, else the spec's
// SyncMode, else none.
SyncLevel LevelOf(const Spec* spec, std::optional<SyncLevel> given = std::nullopt);

// The status families of the sweeps: sessions by status, transfers by
// status in their user-first order, completed transfers of every level.
inline constexpr std::string_view kSessionQueuedFamily = "korvel/tra/ses/dom/tra/que";
inline constexpr std::string_view kSessionRunningFamily = "korvel/tra/ses/dom/tra/rung";
inline constexpr std::string_view kSessionCompletedFamily = "korvel/tra/ses/dom/tra/comd";
inline constexpr std::string_view kTransferUserQueuedFamily = "korvel/tra/dom/usr/res/que";
inline constexpr std::string_view kTransferUserRunningFamily = "korvel/tra/dom/usr/res/rung";
inline constexpr std::string_view kTransferCompletedFamily = "korvel/tra/dom/comd";

// ---- transfer -----------------------------------------------------------------

std::string metaKey(const Transfer& t);
std::string rateKey(const Transfer& t);
std::string secretKey(const Transfer& t);
std::string metaSessionKey(const Transfer& t);
std::string IdxSessionFile(const Transfer& t);
std::string IdxSessionErr(const Transfer& t);
std::string IdxFile(const Transfer& t);
// User first (D/U/S/F/I), then share first (D/S/U/F/I).
std::array<std::string, 2> idxSuffix(const Transfer& t);
std::array<std::string, 2> IdxUserResource(const Transfer& t);
// Two keys for enqueued and running, one for completed, none otherwise.
std::vector<std::string> IdxStatus(const Transfer& t, TransferStatus status,
                                   std::optional<SyncLevel> level = std::nullopt);
// The group of the transfer's sessions in that status; "" for statuses
// other than enqueued, running and completed.
std::string IdxSessionStatus(const Transfer& t, TransferStatus status);
// Every key and group that holds something of the transfer or of its
// sessions: records, indexes, status keys of all statuses, token, rate,
// upload ids, file reports and error records.
std::vector<std::string> EverythingOf(const Transfer& t);
// Main key, both index keys, then the status keys; every value the JSON.
std::vector<kv::Pair> putPairs(const Transfer& t, TransferStatus status, const std::string& json);
// The tokens in clear, empty ones left out ("{}" without tokens).
kv::Pair transferSecretPair(const Transfer& t);

// ---- session ------------------------------------------------------------------

std::string metaSuffix(const SessionRecord& s);
std::string metaKey(const SessionRecord& s);
std::string IdxFile(const SessionRecord& s);
// The status key (completed family for aborted and completed), or "".
std::string IdxStatus(const SessionRecord& s, TransferStatus status,
                      std::optional<SyncLevel> level = std::nullopt);
// Main key, then the status key when there is one.
std::vector<kv::Pair> putPairs(const SessionRecord& s, TransferStatus status, const std::string& json);

}  // namespace brimlet::db
