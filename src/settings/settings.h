// The settings tree, its built-in defaults and the resolution of knobs.
//
// Layers of a resolution, least specific first: the configuration layer
// (the tree of the current configuration, installed by start-up), the call
// layers the caller passes, then the defaults (DefaultGlobalSettings, built
// once per process), which count only when no other layer sets the knob.
//
// Start-up installs the configuration layer with the decoded tree; it is
// swapped as a whole and never written in place:
//
//   auto tree = std::make_shared<settings::GlobalSettings>();
//   if (Status s = settings::DecodeGlobalSettings(config_json["settings"], *tree); !s.ok())
//     return s.Wrap("unmarshal config");
//   tree->Versionize();
//   settings::SetConfigLayer(std::move(tree));   // not to be changed afterwards
//
// A reload builds a new tree and calls SetConfigLayer again; that also drops
// the memo of booleans and texts read without call layers.
//
// Callers pass their records as call layers; any record with a field table
// (see table.h) will do, by reference, pointer, optional or shared_ptr, and
// absent ones are skipped:
//
//   auto d = settings::GetMinDuration("DialTimeout",
//                                     {storage.settings, share.settings, spec.settings});
//   bool ok = settings::GetBool("AllowTransfer");   // memoised: no call layers
//   spec.settings->Pop({storage.settings, share.settings});
//
// The default tree as printed by `admin` under "settings":
//   settings::DefaultGlobalSettings().String()   // two-space indented JSON
//   nlohmann::ordered_json j = settings::DefaultGlobalSettings();
//
// Getters are safe to call from any number of threads; each call reads one
// snapshot of the configuration layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "logger/logger.h"
#include "settings/table.h"
#include "settings/values.h"
#include "structs/status.h"

namespace brimlet::settings {

// The settings version, shared with the protocol.
inline constexpr std::string_view kSettingsVersion = "1.1.0";

// ---------------------------------------------------------------------------
// Knob records. Member names are the knob names; JSON keys are in the
// tables (records.cpp). Optional members are unset when empty.

struct GeneralSettings {
  std::optional<int64_t> MaxNumberofRecordsInResponse;
  std::optional<int64_t> NumberofRecordsInResponse;
  std::optional<bool> League;
};

struct GlobalDBSettings {
  std::optional<DBKind> DBType;
  std::optional<settings::DBLogLevel> DBLogLevel;
  std::vector<std::string> DBEndpoints;
  std::optional<bool> DBInsecure;
  std::optional<Duration> DBTimeout;
  std::string DBDir;
  std::string DBUsername;
  std::string DBPassword;  // read from the file; always encoded as ""
  std::string DBCAPath;
  std::string DBCertPath;
  std::string DBKeyPath;
  std::optional<int64_t> DBConnectionPoolSize;
  std::string DBAutoCompactionMode;
  std::string DBAutoCompactionRetention;
};

struct GlobalAuthSettings {
  std::optional<Duration> MaxBearerTokenDuration;
  std::optional<Duration> BearerTokenDuration;
  std::optional<bool> AllowTokenWithPermissions;
  std::optional<bool> AllowTokenExpiresAt;
};

struct UserSettings {
  std::optional<int64_t> MaxNumberofAuthorizedKeysPerUser;
};

struct GlobalUserSettings {
  std::optional<int64_t> MaxNumberofUsers;
  std::optional<settings::UserSettings> UserSettings;
};

// The storage knobs.
struct StorageSettings {
  std::optional<int64_t> MaxEqualContentLength;
  std::optional<int64_t> MinEqualContentLength;
  std::optional<int64_t> EqualContentLength;
  std::optional<int64_t> MaxStorageNumberofRetries;
  std::optional<int64_t> MinStorageNumberofRetries;
  std::optional<int64_t> StorageNumberofRetries;
  std::optional<Duration> MaxStorageRetryInterval;
  std::optional<Duration> MinStorageRetryInterval;
  std::optional<Duration> StorageRetryInterval;
};

struct GlobalStorageSettings {
  std::optional<int64_t> MaxNumberofStorages;
  // Consulted in the configuration layer alone: a non-empty list limits
  // the storage types that may be opened.
  std::vector<StorageTypeEnum> AllowedStorageTypes;
  std::optional<PrefixMapItem> GlobalStoragePrefixes;  // JSON "paths"
  std::optional<settings::StorageSettings> StorageSettings;
};

struct LocalSettings {
  // Decimal digits read as octal permission digits: 644 is rw-r--r--.
  std::optional<int64_t> LocalFileMode;
};

// The four S3 texts travel together: they are not resolved over layers.
struct AMZSettings {
  std::string AMZStorageClass;
  std::string AMZServerSideEncryption;
  std::string AMZServerSideEncryptionKmsKeyId;
  std::string AMZACL;
};

// The share knobs.
struct ShareSettings {
  std::optional<settings::LocalSettings> LocalSettings;
  std::optional<settings::AMZSettings> AMZSettings;
};

struct GobalShareSettings {
  std::optional<int64_t> MaxNumberofShares;
  std::optional<settings::ShareSettings> ShareSettings;
};

struct PolicySettings {};

struct GlobalPolicySettings {
  std::optional<int64_t> MaxNumberofPolicies;
  std::optional<settings::PolicySettings> PolicySettings;
};

// The innermost transfer knobs; also the settings of a transfer spec.
struct TransferSpecSettings {
  std::optional<logger::LogLevel> EqualTransferLogLevel;
  std::optional<std::string> EqualTransferLogPath;
  std::optional<Rate> MaxRate;
  std::optional<int64_t> EqualBlockSize;
  std::optional<int64_t> MaxNumberofBlocks;
  std::optional<int64_t> EqualParallelFileSizeThreshold;
  std::optional<int64_t> EqualSessionRetries;
  std::optional<Duration> EqualSessionRetryDelay;
  std::optional<bool> IncludeMetaFile;
  std::optional<double> EqualRADeltaRatioThreshold;
  std::optional<double> EqualWRDeltaRatioThreshold;
  std::optional<Duration> DialTimeout;
  std::optional<bool> ReportFile;
  std::optional<bool> BroadcatFile;
  std::optional<bool> TransferInsecureServer;
  std::optional<bool> TransferVerifyHostname;
  std::string TransferCA;

  // Fills every knob of this record over the configuration layer, the
  // given layers (a storage's, then a share's settings), itself and the
  // defaults.
  void Pop(Layers layers = {});
  std::string String() const;  // two-space indented JSON
};

// The transfer knobs of storages, shares and the global tree: the spec
// knobs, their bounds and node-wide knobs.
struct TransferSettings {
  std::optional<settings::TransferSpecSettings> TransferSpecSettings;
  std::optional<logger::LogLevel> MaxEqualTransferLogLevel;
  std::optional<logger::LogLevel> MinEqualTransferLogLevel;
  std::optional<int64_t> MaxEqualBlockSize;
  std::optional<int64_t> MinEqualBlockSize;
  std::optional<int64_t> MaxEqualParallelFileSizeThreshold;
  std::optional<int64_t> MinEqualParallelFileSizeThreshold;
  std::optional<int64_t> MaxEqualSessionRetries;
  std::optional<Duration> MaxEqualSessionRetryDelay;
  std::optional<Duration> MaxDialTimeout;
  std::optional<Duration> MinDialTimeout;
  std::optional<int64_t> MaxNumberofFinders;
  std::optional<int64_t> NumberofFinders;
  std::optional<int64_t> MaxNumberofSmallFileReaders;
  std::optional<int64_t> NumberofSmallFileReaders;
  std::optional<int64_t> MaxNumberofBigFileReaders;
  std::optional<int64_t> NumberofBigFileReaders;
  std::optional<int64_t> MaxNumberofSmallFileWriters;
  std::optional<int64_t> NumberofSmallFileWriters;
  std::optional<int64_t> MaxNumberofBigFileWriters;
  std::optional<int64_t> NumberofBigFileWriters;
  std::optional<int64_t> MaxNumberofRemoverThreads;
  std::optional<int64_t> NumberofRemoverThreads;
  std::optional<Duration> MaxSocketTimeout;
  std::optional<Duration> MinSocketTimeout;
  std::optional<Duration> SocketTimeout;
  std::optional<bool> AllowSync;
  std::optional<Duration> MaxEqualSyncDuration;
  std::optional<Duration> EqualSyncDuration;
  std::optional<Duration> MaxEqualSyncInterval;
  std::optional<Duration> MinEqualSyncInterval;
  std::optional<Duration> EqualSyncInterval;
  std::optional<bool> AllowResumeSize;
  std::optional<bool> AllowResumeAttr;
  std::optional<bool> AllowResumePartial;
  std::optional<bool> AllowRemoveAfter;
  std::optional<bool> AllowParallelSessions;
  std::optional<int64_t> MaxNumberofParallelSessions;
  std::optional<double> MaxEqualRADeltaRatioThreshold;
  std::optional<double> MinEqualRADeltaRatioThreshold;
  std::optional<double> MaxEqualWRDeltaRatioThreshold;
  std::optional<double> MinEqualWRDeltaRatioThreshold;

  // Pop of the TransferSpecSettings inside (created when absent).
  void Pop(Layers layers = {});
  std::string String() const;
};

// The transfer group of the global tree.
struct GlobalTransferSettings {
  std::optional<int64_t> NumberofServices;
  std::optional<Duration> SessionSpinDelay;
  std::optional<bool> AllowTransfer;
  std::optional<int64_t> MaxConcurrentSessions;
  std::optional<bool> AllowFollowTransferProgress;
  std::optional<Duration> StatusTimeout;
  std::optional<Duration> StatusInterval;
  std::optional<Duration> SessionRetryTimeout;
  std::optional<Duration> TransferRetentionPeriod;
  std::optional<Duration> TransferRetentionInterval;
  std::optional<int64_t> TransferRetentionBatchSize;
  std::optional<bool> TransferInsecureClient;
  std::string TransferCAPath;
  std::optional<settings::TransferSettings> TransferSettings;

  // Pop of the TransferSpecSettings inside (created when absent).
  void Pop(Layers layers = {});
  std::string String() const;
};

struct SearchJobSettings {};
struct RMJobSettings {};

// The files-job knobs; storages and shares carry them as their job group.
struct JobSettings {
  std::optional<bool> AllowFileJob;
  std::optional<bool> AllowRepeatFileJob;
  std::optional<Duration> MaxBiggerJobRepeatInterval;
  std::optional<Duration> MinBiggerJobRepeatInterval;
  std::optional<Duration> BiggerJobRepeatInterval;
  std::optional<Duration> MaxJobRepeatDuration;
  std::optional<Duration> MinJobRepeatDuration;
  std::optional<Duration> JobRepeatDuration;
  std::optional<settings::SearchJobSettings> SearchJobSettings;
  std::optional<settings::RMJobSettings> RMJobSettings;
};

struct GlobalJobSettings {
  std::optional<Duration> JobRetentionInterval;
  std::optional<Duration> JobRetentionPeriod;
  std::optional<int64_t> JobRetentionBatchSize;
  std::optional<settings::JobSettings> JobSettings;
};

struct FileSettings {
  std::optional<int64_t> NumberofFilesInResponse;
};

struct GlobalFileSettings {
  std::optional<int64_t> MaxNumberofFilesInResponse;
  std::optional<settings::FileSettings> FileSettings;
};

struct GlobalEventSettings {
  std::optional<Duration> EventRetentionInterval;
  std::optional<Duration> EventRetentionPeriod;
};

// The root of the tree. An absent group is a group the tree does not set.
struct GlobalSettings {
  std::string Version;
  std::optional<settings::GeneralSettings> GeneralSettings;
  std::optional<settings::GlobalDBSettings> GlobalDBSettings;
  std::optional<settings::GlobalAuthSettings> GlobalAuthSettings;
  std::optional<settings::GlobalUserSettings> GlobalUserSettings;
  std::optional<settings::GlobalStorageSettings> GlobalStorageSettings;
  std::optional<settings::GobalShareSettings> GobalShareSettings;
  std::optional<settings::GlobalPolicySettings> GlobalPolicySettings;
  std::optional<settings::GlobalTransferSettings> GlobalTransferSettings;
  std::optional<settings::GlobalJobSettings> GlobalJobSettings;
  std::optional<settings::GlobalFileSettings> GlobalFileSettings;
  std::optional<settings::GlobalEventSettings> GlobalEventSettings;

  // Sets Version to "1.1.0".
  void Versionize();
  // Pop of the TransferSpecSettings inside (created when absent).
  void Pop(Layers layers = {});
  // Two-space indented JSON (the password as ""), or the encoder's error.
  std::string String() const;
};

// The field tables.
const RecordType& KnobTable(const GeneralSettings*);
const RecordType& KnobTable(const GlobalDBSettings*);
const RecordType& KnobTable(const GlobalAuthSettings*);
const RecordType& KnobTable(const UserSettings*);
const RecordType& KnobTable(const GlobalUserSettings*);
const RecordType& KnobTable(const StorageSettings*);
const RecordType& KnobTable(const GlobalStorageSettings*);
const RecordType& KnobTable(const LocalSettings*);
const RecordType& KnobTable(const AMZSettings*);
const RecordType& KnobTable(const ShareSettings*);
const RecordType& KnobTable(const GobalShareSettings*);
const RecordType& KnobTable(const PolicySettings*);
const RecordType& KnobTable(const GlobalPolicySettings*);
const RecordType& KnobTable(const TransferSpecSettings*);
const RecordType& KnobTable(const TransferSettings*);
const RecordType& KnobTable(const GlobalTransferSettings*);
const RecordType& KnobTable(const SearchJobSettings*);
const RecordType& KnobTable(const RMJobSettings*);
const RecordType& KnobTable(const JobSettings*);
const RecordType& KnobTable(const GlobalJobSettings*);
const RecordType& KnobTable(const FileSettings*);
const RecordType& KnobTable(const GlobalFileSettings*);
const RecordType& KnobTable(const GlobalEventSettings*);
const RecordType& KnobTable(const GlobalSettings*);

// ---------------------------------------------------------------------------
// Built-in defaults. Each call builds fresh records.

GlobalSettings DefaultGlobalSettings();
GlobalTransferSettings DefaultGlobalTransferSettings();
TransferSettings DefaultTransferSettings();
TransferSpecSettings DefaultTransferSpecSettings();
GlobalStorageSettings DefaultGlobalStorageSettings();
StorageSettings DefaultStorageSettings();
GlobalJobSettings DefaultGlobalJobSettings();
JobSettings DefaultJobSettings();

// The processors this process may run on (its affinity mask), counted at
// the first call and kept for the life of the process.
int UsableProcessors();
// The same count, taken afresh.
int CountUsableProcessors();

// ---------------------------------------------------------------------------
// Decoding a tree (the configuration file's "settings") into out: members
// the JSON names are decoded over out's own, the others keep their values,
// and out changes only when decoding succeeds. Errors have code
// 400 and the decoder's text: a rate or duration that does not parse, an
// enumeration or text of the wrong JSON type, a "paths" key other than
// "block" or "s3", a glob that does not compile. Start-up wraps them as
// "unmarshal config".

Status DecodeGlobalSettings(const nlohmann::ordered_json& j, GlobalSettings& out);
Status DecodeGlobalSettings(const nlohmann::json& j, GlobalSettings& out);
Result<GlobalSettings> ParseGlobalSettings(std::string_view json_text);

// ---------------------------------------------------------------------------
// The layers.

// Installs the configuration layer (nullptr: none). Also drops the memo of
// booleans and texts read without call layers.
void SetConfigLayer(std::shared_ptr<const GlobalSettings> tree);
// The current configuration layer, or nullptr before start-up set it.
std::shared_ptr<const GlobalSettings> ConfigLayer();
// The defaults layer: DefaultGlobalSettings() built once.
const GlobalSettings& DefaultsLayer();

// ---------------------------------------------------------------------------
// Getters. name is a knob name (a member name, case-sensitive); layers are
// the call layers. A knob no layer sets gives false, "", nothing, or its
// lower bound else zero. Bounded getters clamp by the largest "Min"+name and
// the smallest "Max"+name over the same layers (the lower bound first).

// True only when every layer that sets it says true. Without call layers
// the answer is remembered until the configuration layer is replaced.
bool GetBool(std::string_view name, Layers layers = {});
// The most specific non-empty text; remembered like GetBool.
std::string GetString(std::string_view name, Layers layers = {});
// The text rule over the given records only (the last counts only when no
// other sets the knob).
std::string GetStringFrom(std::string_view name, Layers records);

int64_t GetMinInt64(std::string_view name, Layers layers = {});
int64_t GetEqualInt64(std::string_view name, Layers layers = {});
double GetEqualFloat64(std::string_view name, Layers layers = {});
Rate GetMinRate(std::string_view name, Layers layers = {});
Duration GetMinDuration(std::string_view name, Layers layers = {});
Duration GetMaxDuration(std::string_view name, Layers layers = {});
Duration GetEqualDuration(std::string_view name, Layers layers = {});
// As GetMinDuration; the flag is true when the value came from the
// defaults layer (no other layer set the knob), even if a bound changed it.
std::pair<Duration, bool> GetMinDurationWithDef(std::string_view name, Layers layers = {});
logger::LogLevel GetEqualLogLevel(std::string_view name, Layers layers = {});
// The earliest, bounded by the latest Min and the earliest Max; Time{}
// when no layer sets it.
Time GetMinTime(std::string_view name, Layers layers = {});

namespace detail {
// Calls visit(found, ctx) with the most specific member that sets the knob
// (an optional with a value, or any member held directly), while the
// layers are alive. given_only: over the given records alone.
void VisitMostSpecific(std::string_view name, Layers layers, bool given_only,
                       void (*visit)(const FieldRef&, void*), void* ctx);

template <class T>
void CopyValue(const FieldRef& f, void* out) {
  auto& o = *static_cast<std::optional<T>*>(out);
  const Kind k = f.field->kind;
  if constexpr (std::is_same_v<T, std::string>) {
    if (k == Kind::kText) {
      o = *static_cast<const std::string*>(f.member);
    } else if (k == Kind::kOptText) {
      o = *static_cast<const std::optional<std::string>*>(f.member);
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                       std::is_same_v<T, std::vector<StorageTypeEnum>>) {
    if (k == KindOf<T>::value) o = *static_cast<const T*>(f.member);
  } else {
    static_assert(KindOf<std::optional<T>>::value != Kind::kGroup,
                  "GetValue reads knobs, not groups");
    if (k == KindOf<std::optional<T>>::value) {
      o = *static_cast<const std::optional<T>*>(f.member);
    }
  }
}
}  // namespace detail

// The most specific value (no bounds), or nothing when no layer sets it. A
// text or list counts as set in every layer that holds it, empty or not.
// T is the knob's value type: int64_t, Rate, Duration, bool, double,
// logger::LogLevel, DBKind, settings::DBLogLevel, Time, std::string,
// std::vector<std::string>, std::vector<StorageTypeEnum>, PrefixMapItem.
template <class T>
std::optional<T> GetValue(std::string_view name, Layers layers = {}) {
  std::optional<T> out;
  detail::VisitMostSpecific(name, layers, false, &detail::CopyValue<T>, &out);
  return out;
}
// The same over the given records only, the last standing for the defaults.
template <class T>
std::optional<T> GetValueFrom(std::string_view name, Layers records) {
  std::optional<T> out;
  detail::VisitMostSpecific(name, records, true, &detail::CopyValue<T>, &out);
  return out;
}

}  // namespace brimlet::settings
