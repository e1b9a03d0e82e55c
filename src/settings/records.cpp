// The field tables of the settings records and their built-in defaults.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "settings/settings.h"

namespace brimlet::settings {

using namespace std::chrono_literals;

// --- field tables --------------------------------------------------------------
// Member order is the JSON order of the encoded tree.

const RecordType& KnobTable(const GeneralSettings*) {
  using T = GeneralSettings;
  // The pointer parameter only selects the overload and is not read, so a null pointer of the
  // right type will do. The table is built once, on the first call, and the returned reference
  // stays valid until the program ends. The quoted text is the JSON key and the member name is
  // what look-ups by name use, so renaming either one breaks a different set of users.
  static const RecordType t("GeneralSettings", {
      BRIMLET_KNOB(T, MaxNumberofRecordsInResponse, "max_number_of_records_in_response"),
      BRIMLET_KNOB(T, NumberofRecordsInResponse, "number_of_records_in_response"),
      BRIMLET_KNOB(T, League, "league"),
  });
  return t;
}

const RecordType& KnobTable(const GlobalDBSettings*) {
  using T = GlobalDBSettings;
  // The kSecretText flag keeps the password out of encoded output, String() included. EncodeValue
  // tests the flag for Kind::kText alone, so a secret added here must be a plain text member; an
  // optional text would be written in full despite the flag.
  static const RecordType t("GlobalDBSettings", {
      BRIMLET_KNOB(T, DBType, "type"),
      BRIMLET_KNOB(T, DBLogLevel, "log_level"),
      BRIMLET_KNOB(T, DBEndpoints, "endpoints"),
      BRIMLET_KNOB(T, DBInsecure, "insecure"),
      BRIMLET_KNOB(T, DBTimeout, "timeout"),
      BRIMLET_KNOB(T, DBDir, "dir"),
      BRIMLET_KNOB(T, DBUsername, "username"),
      BRIMLET_KNOB(T, DBPassword, "password", kSecretText),
      BRIMLET_KNOB(T, DBCAPath, "ca_path"),
      BRIMLET_KNOB(T, DBCertPath, "cert_path"),
      BRIMLET_KNOB(T, DBKeyPath, "key_path"),
      BRIMLET_KNOB(T, DBConnectionPoolSize, "connection_pool_size"),
      BRIMLET_KNOB(T, DBAutoCompactionMode, "auto_compaction_mode"),
      BRIMLET_KNOB(T, DBAutoCompactionRetention, "auto_compaction_retention"),
  });
  return t;
}

const RecordType& KnobTable(const GlobalAuthSettings*) {
  using T = GlobalAuthSettings;
  // Member and key can differ: code looks up AllowTokenWithPermissions, while a settings file says
  // allow_token_with_policies.
  static const RecordType t("GlobalAuthSettings", {
      BRIMLET_KNOB(T, MaxBearerTokenDuration, "max_bearer_token_duration"),
      BRIMLET_KNOB(T, BearerTokenDuration, "bearer_token_duration"),
      BRIMLET_KNOB(T, AllowTokenWithPermissions, "allow_token_with_policies"),
      BRIMLET_KNOB(T, AllowTokenExpiresAt, "allow_token_expires_at"),
  });
  return t;
}

const RecordType& KnobTable(const UserSettings*) {
  using T = UserSettings;
  static const RecordType t("UserSettings", {
      BRIMLET_KNOB(T, MaxNumberofAuthorizedKeysPerUser, "max_number_of_authorized_keys_per_user"),
  });
  return t;
}

const RecordType& KnobTable(const GlobalUserSettings*) {
  using T = GlobalUserSettings;
  // An embedded record has no key of its own, so max_number_of_authorized_keys_per_user stands
  // beside max_number_of_users in the user object. A key must therefore be unique across a record
  // and all that it embeds.
  static const RecordType t("GlobalUserSettings", {
      BRIMLET_KNOB(T, MaxNumberofUsers, "max_number_of_users"),
      BRIMLET_EMBED(T, UserSettings),
  });
  return t;
}

const RecordType& KnobTable(const StorageSettings*) {
  using T = StorageSettings;
  // Several keys are shorter than their member names: StorageNumberofRetries is number_of_retries
  // in JSON. The short form works because these keys end up inside the storage object.
  static const RecordType t("StorageSettings", {
      BRIMLET_KNOB(T, MaxEqualContentLength, "max_content_length"),
      BRIMLET_KNOB(T, MinEqualContentLength, "min_content_length"),
      BRIMLET_KNOB(T, EqualContentLength, "content_length"),
      BRIMLET_KNOB(T, MaxStorageNumberofRetries, "max_number_of_retries"),
      BRIMLET_KNOB(T, MinStorageNumberofRetries, "min_number_of_retries"),
      BRIMLET_KNOB(T, StorageNumberofRetries, "number_of_retries"),
      BRIMLET_KNOB(T, MaxStorageRetryInterval, "max_retry_interval"),
      BRIMLET_KNOB(T, MinStorageRetryInterval, "min_retry_interval"),
      BRIMLET_KNOB(T, StorageRetryInterval, "retry_interval"),
  });
  return t;
}

const RecordType& KnobTable(const GlobalStorageSettings*) {
  using T = GlobalStorageSettings;
  // GlobalStoragePrefixes is written under paths and holds a PrefixMapItem, which is encoded and
  // decoded by its own to_json and from_json and not by a field table.
  static const RecordType t("GlobalStorageSettings", {
      BRIMLET_KNOB(T, MaxNumberofStorages, "max_number_of_storages"),
      BRIMLET_KNOB(T, AllowedStorageTypes, "allowed_storage_types"),
      BRIMLET_KNOB(T, GlobalStoragePrefixes, "paths"),
      BRIMLET_EMBED(T, StorageSettings),
  });
  return t;
}

const RecordType& KnobTable(const LocalSettings*) {
  using T = LocalSettings;
  static const RecordType t("LocalSettings", {
      BRIMLET_KNOB(T, LocalFileMode, "local_file_mode"),
  });
  return t;
}

const RecordType& KnobTable(const AMZSettings*) {
  using T = AMZSettings;
  // ShareSettings folds these keys into one object with the local ones, and the amz_ prefix keeps
  // them apart there.
  static const RecordType t("AMZSettings", {
      BRIMLET_KNOB(T, AMZStorageClass, "amz_storage_class"),
      BRIMLET_KNOB(T, AMZServerSideEncryption, "amz_server_side_encryption"),
      BRIMLET_KNOB(T, AMZServerSideEncryptionKmsKeyId, "amz_kms_key_id"),
      BRIMLET_KNOB(T, AMZACL, "amz_acl"),
  });
  return t;
}

const RecordType& KnobTable(const ShareSettings*) {
  using T = ShareSettings;
  // Has no knobs of its own and only joins two embedded records. With GobalShareSettings on top,
  // amz_acl in the share object is reached through ShareSettings, then AMZSettings, then AMZACL.
  static const RecordType t("ShareSettings", {
      BRIMLET_EMBED(T, LocalSettings),
      BRIMLET_EMBED(T, AMZSettings),
  });
  return t;
}

const RecordType& KnobTable(const GobalShareSettings*) {
  using T = GobalShareSettings;
  static const RecordType t("GobalShareSettings", {
      BRIMLET_KNOB(T, MaxNumberofShares, "max_number_of_shares"),
      BRIMLET_EMBED(T, ShareSettings),
  });
  return t;
}

const RecordType& KnobTable(const PolicySettings*) {
  // The table is empty, so the record adds nothing to the JSON. It must exist all the same,
  // because the encoder asks a present embedded field for its table.
  static const RecordType t("PolicySettings", {});
  return t;
}

const RecordType& KnobTable(const GlobalPolicySettings*) {
  using T = GlobalPolicySettings;
  static const RecordType t("GlobalPolicySettings", {
      BRIMLET_KNOB(T, MaxNumberofPolicies, "max_number_of_policies"),
      BRIMLET_EMBED(T, PolicySettings),
  });
  return t;
}

const RecordType& KnobTable(const TransferSpecSettings*) {
  using T = TransferSpecSettings;
  // These knobs surface in the transfer object through two levels of embedding, so a new key here
  // must not repeat one from TransferSettings or GlobalTransferSettings. This is also the record
  // that the Pop chain ends in.
  static const RecordType t("TransferSpecSettings", {
      BRIMLET_KNOB(T, EqualTransferLogLevel, "log_level"),
      BRIMLET_KNOB(T, EqualTransferLogPath, "log_path"),
      BRIMLET_KNOB(T, MaxRate, "max_rate"),
      BRIMLET_KNOB(T, EqualBlockSize, "block_size"),
      BRIMLET_KNOB(T, MaxNumberofBlocks, "max_number_of_blocks"),
      BRIMLET_KNOB(T, EqualParallelFileSizeThreshold, "parallel_file_size_threshold"),
      BRIMLET_KNOB(T, EqualSessionRetries, "retries"),
      BRIMLET_KNOB(T, EqualSessionRetryDelay, "retry_delay"),
      BRIMLET_KNOB(T, IncludeMetaFile, "include_meta"),
      BRIMLET_KNOB(T, EqualRADeltaRatioThreshold, "rebuilt_assembled_ratio_threshold"),
      BRIMLET_KNOB(T, EqualWRDeltaRatioThreshold, "written_rebuilt_ratio_threshold"),
      BRIMLET_KNOB(T, DialTimeout, "dial_timeout"),
      BRIMLET_KNOB(T, ReportFile, "report_file"),
      BRIMLET_KNOB(T, BroadcatFile, "broadcast_file"),
      BRIMLET_KNOB(T, TransferInsecureServer, "insecure_server"),
      BRIMLET_KNOB(T, TransferVerifyHostname, "verify_hostname"),
      BRIMLET_KNOB(T, TransferCA, "ca"),
  });
  return t;
}

const RecordType& KnobTable(const TransferSettings*) {
  using T = TransferSettings;
  // The embedded record comes first, so block_size is written before max_block_size and
  // min_block_size. Values and their limits share one JSON object, and the max_ and min_ prefixes
  // are what tells them apart.
  static const RecordType t("TransferSettings", {
      BRIMLET_EMBED(T, TransferSpecSettings),
      BRIMLET_KNOB(T, MaxEqualTransferLogLevel, "max_log_level"),
      BRIMLET_KNOB(T, MinEqualTransferLogLevel, "min_log_level"),
      BRIMLET_KNOB(T, MaxEqualBlockSize, "max_block_size"),
      BRIMLET_KNOB(T, MinEqualBlockSize, "min_block_size"),
      BRIMLET_KNOB(T, MaxEqualParallelFileSizeThreshold, "max_parallel_file_size_threshold"),
      BRIMLET_KNOB(T, MinEqualParallelFileSizeThreshold, "min_parallel_file_size_threshold"),
      BRIMLET_KNOB(T, MaxEqualSessionRetries, "max_retries"),
      BRIMLET_KNOB(T, MaxEqualSessionRetryDelay, "max_retry_delay"),
      BRIMLET_KNOB(T, MaxDialTimeout, "max_dial_timeout"),
      BRIMLET_KNOB(T, MinDialTimeout, "min_dial_timeout"),
      BRIMLET_KNOB(T, MaxNumberofFinders, "max_number_of_finders"),
      BRIMLET_KNOB(T, NumberofFinders, "number_of_finders"),
      BRIMLET_KNOB(T, MaxNumberofSmallFileReaders, "max_number_of_small_file_readers"),
      BRIMLET_KNOB(T, NumberofSmallFileReaders, "number_of_small_file_readers"),
      BRIMLET_KNOB(T, MaxNumberofBigFileReaders, "max_number_of_big_file_readers"),
      BRIMLET_KNOB(T, NumberofBigFileReaders, "number_of_big_file_readers"),
      BRIMLET_KNOB(T, MaxNumberofSmallFileWriters, "max_number_of_small_file_writers"),
      BRIMLET_KNOB(T, NumberofSmallFileWriters, "number_of_small_file_writers"),
      BRIMLET_KNOB(T, MaxNumberofBigFileWriters, "max_number_of_big_file_writers"),
      BRIMLET_KNOB(T, NumberofBigFileWriters, "number_of_big_file_writers"),
      BRIMLET_KNOB(T, MaxNumberofRemoverThreads, "max_number_of_removers"),
      BRIMLET_KNOB(T, NumberofRemoverThreads, "number_of_removers"),
      BRIMLET_KNOB(T, MaxSocketTimeout, "max_socket_timeout"),
      BRIMLET_KNOB(T, MinSocketTimeout, "min_socket_timeout"),
      BRIMLET_KNOB(T, SocketTimeout, "socket_timeout"),
      BRIMLET_KNOB(T, AllowSync, "allow_sync"),
      BRIMLET_KNOB(T, MaxEqualSyncDuration, "max_sync_duration"),
      BRIMLET_KNOB(T, EqualSyncDuration, "sync_duration"),
      BRIMLET_KNOB(T, MaxEqualSyncInterval, "max_sync_interval"),
      BRIMLET_KNOB(T, MinEqualSyncInterval, "min_sync_interval"),
      BRIMLET_KNOB(T, EqualSyncInterval, "sync_interval"),
      BRIMLET_KNOB(T, AllowResumeSize, "allow_resume_size"),
      BRIMLET_KNOB(T, AllowResumeAttr, "allow_resume_attr"),
      BRIMLET_KNOB(T, AllowResumePartial, "allow_resume_partial"),
      BRIMLET_KNOB(T, AllowRemoveAfter, "allow_remove_after"),
      BRIMLET_KNOB(T, AllowParallelSessions, "allow_parallel"),
      BRIMLET_KNOB(T, MaxNumberofParallelSessions, "max_number_of_parallel_sessions"),
      BRIMLET_KNOB(T, MaxEqualRADeltaRatioThreshold, "max_rebuilt_assembled_ratio_threshold"),
      BRIMLET_KNOB(T, MinEqualRADeltaRatioThreshold, "min_rebuilt_assembled_ratio_threshold"),
      BRIMLET_KNOB(T, MaxEqualWRDeltaRatioThreshold, "max_written_rebuilt_ratio_threshold"),
      BRIMLET_KNOB(T, MinEqualWRDeltaRatioThreshold, "min_written_rebuilt_ratio_threshold"),
  });
  return t;
}

const RecordType& KnobTable(const GlobalTransferSettings*) {
  using T = GlobalTransferSettings;
  // The embedded settings come last, so the service-wide knobs lead the transfer object. Here
  // ca_path is a different knob from ca in TransferSpecSettings, and insecure_client from
  // insecure_server. The key retention_Period is spelt with a capital P in the encoded tree.
  static const RecordType t("GlobalTransferSettings", {
      BRIMLET_KNOB(T, NumberofServices, "number_of_services"),
      BRIMLET_KNOB(T, SessionSpinDelay, "session_spin_delay"),
      BRIMLET_KNOB(T, AllowTransfer, "allow_transfer"),
      BRIMLET_KNOB(T, MaxConcurrentSessions, "max_concurrent_sessions"),
      BRIMLET_KNOB(T, AllowFollowTransferProgress, "allow_follow_transfer_progress"),
      BRIMLET_KNOB(T, StatusTimeout, "status_timeout"),
      BRIMLET_KNOB(T, StatusInterval, "status_interval"),
      BRIMLET_KNOB(T, SessionRetryTimeout, "retry_timeout"),
      BRIMLET_KNOB(T, TransferRetentionPeriod, "retention_Period"),
      BRIMLET_KNOB(T, TransferRetentionInterval, "retention_interval"),
      BRIMLET_KNOB(T, TransferRetentionBatchSize, "retention_batch_size"),
      BRIMLET_KNOB(T, TransferInsecureClient, "insecure_client"),
      BRIMLET_KNOB(T, TransferCAPath, "ca_path"),
      BRIMLET_EMBED(T, TransferSettings),
  });
  return t;
}

const RecordType& KnobTable(const SearchJobSettings*) {
  // Empty table: the record can be present in JobSettings without showing in the JSON.
  static const RecordType t("SearchJobSettings", {});
  return t;
}

const RecordType& KnobTable(const RMJobSettings*) {
  static const RecordType t("RMJobSettings", {});
  return t;
}

const RecordType& KnobTable(const JobSettings*) {
  using T = JobSettings;
  // The two embedded records have empty tables and add no keys for now; a knob given to either
  // would appear directly in the job object, so its key must differ from those listed here.
  static const RecordType t("JobSettings", {
      BRIMLET_KNOB(T, AllowFileJob, "allow_file_job"),
      BRIMLET_KNOB(T, AllowRepeatFileJob, "allow_repeat"),
      BRIMLET_KNOB(T, MaxBiggerJobRepeatInterval, "max_repeat_interval"),
      BRIMLET_KNOB(T, MinBiggerJobRepeatInterval, "min_repeat_interval"),
      BRIMLET_KNOB(T, BiggerJobRepeatInterval, "repeat_interval"),
      BRIMLET_KNOB(T, MaxJobRepeatDuration, "max_repeat_duration"),
      BRIMLET_KNOB(T, MinJobRepeatDuration, "min_repeat_duration"),
      BRIMLET_KNOB(T, JobRepeatDuration, "repeat_duration"),
      BRIMLET_EMBED(T, SearchJobSettings),
      BRIMLET_EMBED(T, RMJobSettings),
  });
  return t;
}

const RecordType& KnobTable(const GlobalJobSettings*) {
  using T = GlobalJobSettings;
  // The retention keys are the same as in the transfer table, which works because job and transfer
  // are separate JSON objects. The member names do differ, JobRetentionPeriod against
  // TransferRetentionPeriod, so a look-up by name stays unambiguous.
  static const RecordType t("GlobalJobSettings", {
      BRIMLET_KNOB(T, JobRetentionInterval, "retention_interval"),
      BRIMLET_KNOB(T, JobRetentionPeriod, "retention_Period"),
      BRIMLET_KNOB(T, JobRetentionBatchSize, "retention_batch_size"),
      BRIMLET_EMBED(T, JobSettings),
  });
  return t;
}

const RecordType& KnobTable(const FileSettings*) {
  using T = FileSettings;
  static const RecordType t("FileSettings", {
      BRIMLET_KNOB(T, NumberofFilesInResponse, "number_of_files_in_response"),
  });
  return t;
}

const RecordType& KnobTable(const GlobalFileSettings*) {
  using T = GlobalFileSettings;
  // The limit and the embedded default both land in the file object, the limit first.
  static const RecordType t("GlobalFileSettings", {
      BRIMLET_KNOB(T, MaxNumberofFilesInResponse, "max_number_of_files_in_response"),
      BRIMLET_EMBED(T, FileSettings),
  });
  return t;
}

const RecordType& KnobTable(const GlobalEventSettings*) {
  using T = GlobalEventSettings;
  // Shares its two keys with the transfer and job tables but has no batch size.
  static const RecordType t("GlobalEventSettings", {
      BRIMLET_KNOB(T, EventRetentionInterval, "retention_interval"),
      BRIMLET_KNOB(T, EventRetentionPeriod, "retention_Period"),
  });
  return t;
}

const RecordType& KnobTable(const GlobalSettings*) {
  using T = GlobalSettings;
  // The root of the tree: apart from version, each entry is a group with a JSON object of its own,
  // so groups may reuse a key. The kAlways flag writes version even when it is empty, whereas an
  // unset group is left out.
  static const RecordType t("GlobalSettings", {
      BRIMLET_KNOB(T, Version, "version", kAlways),
      BRIMLET_KNOB(T, GeneralSettings, "general"),
      BRIMLET_KNOB(T, GlobalDBSettings, "db"),
      BRIMLET_KNOB(T, GlobalAuthSettings, "auth"),
      BRIMLET_KNOB(T, GlobalUserSettings, "user"),
      BRIMLET_KNOB(T, GlobalStorageSettings, "storage"),
      BRIMLET_KNOB(T, GobalShareSettings, "share"),
      BRIMLET_KNOB(T, GlobalPolicySettings, "policy"),
      BRIMLET_KNOB(T, GlobalTransferSettings, "transfer"),
      BRIMLET_KNOB(T, GlobalJobSettings, "job"),
      BRIMLET_KNOB(T, GlobalFileSettings, "file"),
      BRIMLET_KNOB(T, GlobalEventSettings, "event"),
  });
  return t;
}

// --- processors ------------------------------------------------------------------

int CountUsableProcessors() {
  // The affinity mask, so that a process limited to some processors (by
  // taskset or a container) sizes its workers by what it may use.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    // The kernel rejects a mask smaller than its own with EINVAL, so the size doubles from
    // CPU_SETSIZE, 1024 in glibc, up to 65536. That makes seven tries at most.
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    // The size is in bytes and rounded up to whole mask words. The _S macros and sched_getaffinity
    // need this figure, not the processor count n.
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    // Process id 0 means the calling thread, so the result reflects the affinity of whichever
    // thread gets here first.
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      // The mask is released on both ways out of the call, and only after it has been counted.
      CPU_FREE(set);
      if (count > 0) return count;
      break;
    }
    CPU_FREE(set);
    // Only EINVAL can be cured by a larger mask; any other error ends the loop and leaves the
    // answer to sysconf.
    if (errno != EINVAL) break;
  }
  // The fallback counts the processors online in the system and knows nothing of affinity. sysconf
  // returns -1 on failure, so the result is raised to 1 and the callers never see zero or less.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int UsableProcessors() {
  // Counted once and kept for the life of the process, so a later change of affinity is not
  // noticed. Initialising a local static is thread-safe, and concurrent first callers wait for the
  // one count.
  static const int count = CountUsableProcessors();
  return count;
}

namespace {

// The largest int64_t stands for "no limit", so a plain comparison needs no special case. It shows
// in JSON as 9223372036854775807.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
// The units are int64_t because a product such as 5 * kGiB, 5368709120, does not fit in 32 bits.
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// Processors(1, 5) gives 1 on one processor, 4 on four and 5 on sixty-four. The bounds must
// satisfy lo <= hi, as std::clamp is undefined otherwise.
int64_t Processors(int64_t lo, int64_t hi) {
  return std::clamp<int64_t>(UsableProcessors(), lo, hi);
}

}  // namespace

// --- defaults ----------------------------------------------------------------------

TransferSpecSettings DefaultTransferSpecSettings() {
  // EqualTransferLogPath, IncludeMetaFile and TransferCA get no value here, so code that reads the
  // defaults must be ready to find them unset.
  TransferSpecSettings s;
  s.EqualTransferLogLevel = logger::LogLevel::Info;
  s.MaxRate = Rate(1'000'000'000'000LL);
  // 16 MiB lies between the 5 MiB and 5 GiB limits in DefaultTransferSettings. The limits live in
  // another function, so check both when either changes; the 256 MiB threshold below likewise sits
  // between 16 MiB and 1 GiB.
  s.EqualBlockSize = 16 * kMiB;
  s.MaxNumberofBlocks = 10000;
  s.EqualParallelFileSizeThreshold = 256 * kMiB;
  // An explicit 0, like the false values below, gives the member a value, which is not the same as
  // leaving it unset.
  s.EqualSessionRetries = 0;
  s.EqualSessionRetryDelay = Duration(3s);
  s.EqualRADeltaRatioThreshold = 0.7;
  s.EqualWRDeltaRatioThreshold = 0.7;
  s.DialTimeout = Duration(15s);
  s.ReportFile = false;
  s.BroadcatFile = false;
  s.TransferInsecureServer = false;
  s.TransferVerifyHostname = false;
  return s;
}

TransferSettings DefaultTransferSettings() {
  TransferSettings s;
  // Installs the whole embedded record first; the limits that follow belong to this outer record
  // and do not alter those values.
  s.TransferSpecSettings = DefaultTransferSpecSettings();
  s.MaxEqualTransferLogLevel = logger::LogLevel::Disabled;
  s.MinEqualTransferLogLevel = logger::LogLevel::Trace;
  s.MaxEqualBlockSize = 5 * kGiB;
  s.MinEqualBlockSize = 5 * kMiB;
  s.MaxEqualParallelFileSizeThreshold = kGiB;
  s.MinEqualParallelFileSizeThreshold = 16 * kMiB;
  s.MaxEqualSessionRetries = 15;
  s.MaxEqualSessionRetryDelay = Duration(1h);
  s.MaxDialTimeout = Duration(5min);
  s.MinDialTimeout = Duration(5s);
  // The limit is left open while the default follows the machine, so a settings file may ask for
  // more workers than the default would ever give.
  s.MaxNumberofFinders = kNoLimit;
  s.NumberofFinders = Processors(1, 5);
  s.MaxNumberofSmallFileReaders = kNoLimit;
  s.NumberofSmallFileReaders = Processors(1, 5);
  s.MaxNumberofBigFileReaders = kNoLimit;
  // Workers for big files stop at 3 where those for small files go up to 5: eight processors give
  // 3 and 5, two processors give 2 and 2.
  s.NumberofBigFileReaders = Processors(1, 3);
  s.MaxNumberofSmallFileWriters = kNoLimit;
  s.NumberofSmallFileWriters = Processors(1, 5);
  s.MaxNumberofBigFileWriters = kNoLimit;
  s.NumberofBigFileWriters = Processors(1, 3);
  s.MaxNumberofRemoverThreads = kNoLimit;
  s.NumberofRemoverThreads = Processors(1, 5);
  s.MaxSocketTimeout = Duration(15min);
  s.MinSocketTimeout = Duration(15s);
  // Lies between the 15 second and 15 minute limits just above.
  s.SocketTimeout = Duration(90s);
  s.AllowSync = true;
  // 262800 hours are 10950 days, or 30 years of 365 days; the default of 720 hours below is 30
  // days.
  s.MaxEqualSyncDuration = Duration(262800h);
  s.EqualSyncDuration = Duration(720h);
  s.MaxEqualSyncInterval = Duration(24h);
  s.MinEqualSyncInterval = Duration(15s);
  s.EqualSyncInterval = Duration(1min);
  s.AllowResumeSize = true;
  s.AllowResumeAttr = true;
  s.AllowResumePartial = true;
  s.AllowRemoveAfter = true;
  s.AllowParallelSessions = true;
  // This limit follows the processors as well: 2 on two processors, 4 on sixteen.
  s.MaxNumberofParallelSessions = Processors(1, 4);
  // Both ratio limits run from 0.1 to 1.0, around the 0.7 that DefaultTransferSpecSettings sets.
  s.MaxEqualRADeltaRatioThreshold = 1.0;
  s.MinEqualRADeltaRatioThreshold = 0.1;
  s.MaxEqualWRDeltaRatioThreshold = 1.0;
  s.MinEqualWRDeltaRatioThreshold = 0.1;
  return s;
}

GlobalTransferSettings DefaultGlobalTransferSettings() {
  // TransferCAPath stays unset. The other knobs of this record are set here, and the embedded
  // levels come from the call at the end.
  GlobalTransferSettings s;
  s.NumberofServices = 100;
  s.SessionSpinDelay = Duration(20ms);
  s.AllowTransfer = true;
  s.MaxConcurrentSessions = 100;
  s.AllowFollowTransferProgress = true;
  s.StatusTimeout = Duration(2min);
  s.StatusInterval = Duration(1min);
  s.SessionRetryTimeout = Duration(30min);
  s.TransferRetentionPeriod = Duration(720h);
  s.TransferRetentionInterval = Duration(1h);
  s.TransferRetentionBatchSize = 50;
  s.TransferInsecureClient = true;
  // DefaultTransferSettings in turn fills TransferSpecSettings, so the result has all three levels
  // present.
  s.TransferSettings = DefaultTransferSettings();
  return s;
}

StorageSettings DefaultStorageSettings() {
  StorageSettings s;
  s.MaxEqualContentLength = 64 * kMiB;
  s.MinEqualContentLength = 0;
  // 8 MiB, inside the range of 0 to 64 MiB set above.
  s.EqualContentLength = 8 * kMiB;
  s.MaxStorageNumberofRetries = 15;
  s.MinStorageNumberofRetries = 1;
  s.StorageNumberofRetries = 3;
  s.MaxStorageRetryInterval = Duration(1s);
  s.MinStorageRetryInterval = Duration(100ms);
  // The default equals the lower limit, so raising MinStorageRetryInterval alone would put the
  // default out of range.
  s.StorageRetryInterval = Duration(100ms);
  return s;
}

GlobalStorageSettings DefaultGlobalStorageSettings() {
  GlobalStorageSettings s;
  s.MaxNumberofStorages = kNoLimit;
  s.AllowedStorageTypes = {StorageTypeEnum::Block, StorageTypeEnum::S3};
  PrefixMapItem paths;
  // Assigning {} creates the entry with nothing in it, so both storage names are present in the
  // map although neither lists a prefix.
  paths.Prefixes["block"] = {};
  paths.Prefixes["s3"] = {};
  s.GlobalStoragePrefixes = std::move(paths);
  s.StorageSettings = DefaultStorageSettings();
  return s;
}

JobSettings DefaultJobSettings() {
  JobSettings s;
  s.AllowFileJob = true;
  s.AllowRepeatFileJob = false;
  s.MaxBiggerJobRepeatInterval = Duration(720h);
  s.MinBiggerJobRepeatInterval = Duration(1s);
  // One day, between the limits of 1 second and 720 hours, which is 30 days.
  s.BiggerJobRepeatInterval = Duration(24h);
  s.MaxJobRepeatDuration = Duration(262800h);
  s.MinJobRepeatDuration = Duration(1h);
  s.JobRepeatDuration = Duration(720h);
  // Both records have no knobs, but emplace makes them present rather than absent. The JSON looks
  // the same either way.
  s.SearchJobSettings.emplace();
  s.RMJobSettings.emplace();
  return s;
}

GlobalJobSettings DefaultGlobalJobSettings() {
  GlobalJobSettings s;
  // Job retention has the same three values as transfer retention: an hour, 720 hours and 50. They
  // are separate knobs, so a change to one does not carry over.
  s.JobRetentionInterval = Duration(1h);
  s.JobRetentionPeriod = Duration(720h);
  s.JobRetentionBatchSize = 50;
  s.JobSettings = DefaultJobSettings();
  return s;
}

GlobalSettings DefaultGlobalSettings() {
  GlobalSettings g;
  g.Version = std::string(kSettingsVersion);

  // emplace creates the group inside g and returns a reference to it, and the blocks below repeat
  // this pattern. A group that is not created stays absent from the defaults and from their
  // printed form.
  auto& general = g.GeneralSettings.emplace();
  general.MaxNumberofRecordsInResponse = 1000;
  general.NumberofRecordsInResponse = 50;
  general.League = false;

  // The user name, password and the three certificate and key paths are left without a value here.
  auto& db = g.GlobalDBSettings.emplace();
  db.DBType = DBKind::Self;
  db.DBLogLevel = DBLogLevel::Error;
  db.DBEndpoints = {"http://127.0.0.1:2379"};
  db.DBInsecure = true;
  db.DBTimeout = Duration(30s);
  db.DBDir = "brimlet.db";
  db.DBConnectionPoolSize = 1000;
  db.DBAutoCompactionMode = "periodic";
  // This is a text, so a settings file has to write "72" in quotes; a bare number would be refused
  // by the decoder's string check.
  db.DBAutoCompactionRetention = "72";

  auto& auth = g.GlobalAuthSettings.emplace();
  auth.MaxBearerTokenDuration = Duration(24h);
  // Half an hour, well below the 24 hour maximum above.
  auth.BearerTokenDuration = Duration(30min);
  auth.AllowTokenWithPermissions = true;
  auth.AllowTokenExpiresAt = true;

  auto& user = g.GlobalUserSettings.emplace();
  user.MaxNumberofUsers = kNoLimit;
  // emplace returns the new embedded record, so its only knob can be set in the same statement.
  user.UserSettings.emplace().MaxNumberofAuthorizedKeysPerUser = kNoLimit;

  g.GlobalStorageSettings = DefaultGlobalStorageSettings();

  auto& share = g.GobalShareSettings.emplace();
  share.MaxNumberofShares = kNoLimit;
  auto& knobs = share.ShareSettings.emplace();
  // This is the decimal number 644, not the octal constant 0644, which would be 420.
  knobs.LocalSettings.emplace().LocalFileMode = 644;
  knobs.AMZSettings.emplace().AMZStorageClass = "STANDARD";

  auto& policy = g.GlobalPolicySettings.emplace();
  policy.MaxNumberofPolicies = kNoLimit;
  // Creates the knobless record so that it is present like the other embedded ones.
  policy.PolicySettings.emplace();

  // These two groups are built by functions of their own, which return them complete with their
  // embedded records.
  g.GlobalTransferSettings = DefaultGlobalTransferSettings();
  g.GlobalJobSettings = DefaultGlobalJobSettings();

  auto& file = g.GlobalFileSettings.emplace();
  file.MaxNumberofFilesInResponse = kNoLimit;
  // The default of 50 matches NumberofRecordsInResponse, but here the maximum is open, where
  // records stop at 1000.
  file.FileSettings.emplace().NumberofFilesInResponse = 50;

  auto& event = g.GlobalEventSettings.emplace();
  event.EventRetentionInterval = Duration(1h);
  event.EventRetentionPeriod = Duration(720h);
  return g;
}

// --- operations of the records --------------------------------------------------------

void TransferSpecSettings::Pop(Layers layers) { SetValues(*this, layers); }

// Only the embedded TransferSpecSettings takes values from the layers; the limits and worker
// counts of this record are not touched.
void TransferSettings::Pop(Layers layers) {
  // An absent record is created first, because it could not be dereferenced below; an existing one
  // is kept and filled in place.
  if (!TransferSpecSettings) TransferSpecSettings.emplace();
  TransferSpecSettings->Pop(layers);
}

void GlobalTransferSettings::Pop(Layers layers) {
  if (!TransferSettings) TransferSettings.emplace();
  TransferSettings->Pop(layers);
}

// Each level hands the layers one step down, from GlobalTransferSettings through TransferSettings
// to TransferSpecSettings, where SetValues does the work. The other groups, such as storage and
// job, are left alone.
void GlobalSettings::Pop(Layers layers) {
  if (!GlobalTransferSettings) GlobalTransferSettings.emplace();
  GlobalTransferSettings->Pop(layers);
}

// Overwrites whatever version the record held, so read the old value first if it is still needed.
void GlobalSettings::Versionize() { Version = std::string(kSettingsVersion); }

// The type of this selects the table at compile time. The result is JSON indented by two spaces,
// or the text of the error if encoding fails, so callers should not assume that it parses.
std::string TransferSpecSettings::String() const { return RecordString(this, KnobTable(this)); }
std::string TransferSettings::String() const { return RecordString(this, KnobTable(this)); }
std::string GlobalTransferSettings::String() const { return RecordString(this, KnobTable(this)); }
std::string GlobalSettings::String() const { return RecordString(this, KnobTable(this)); }

}  // namespace brimlet::settings
