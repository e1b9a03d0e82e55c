// The progress record of a transfer session (ProgressBar) and the
// per-session accounting record of a running session (AD).
//
// The stages of a session update the counters from their own threads with
// atomic adds and stores while status tasks encode them; a reader may see
// counters of slightly different moments, never a torn one.
//
//   auto ad = NewAD();
//   ad->ProgressBar.WrittenBytes += n;
//   ad->ProgressBar.ComputeProgress();
//   log.Info().RawJSON("progress", ad->String()).Msg("");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/files.h"
#include "settings/values.h"
#include "structs/blocking_list.h"
#include "structs/status.h"

namespace brimlet::db {

// The finished-file list of a session: one record per file reported over
// the report tunnel; closed at the end of the report stream.
using FileListQueue = structs::BlockingList<TransferFile>;

struct ProgressBar {
  // JSON members in this order; the marked ones are left out when 0.
  std::atomic<int64_t> FoundBytes{0};          // "found_bytes"
  std::atomic<int64_t> IdenticalBytes{0};      // "identical_bytes"
  std::atomic<int64_t> ExpectedBytes{0};       // "expected_bytes"
  std::atomic<int64_t> ReloadedBytes{0};       // "reloaded_bytes" (left out when 0)
  std::atomic<int64_t> ReadBytes{0};           // "read_bytes"
  std::atomic<int64_t> AssembledBytes{0};      // "assembled_bytes" (left out when 0)
  std::atomic<int64_t> RebuiltBytes{0};        // "rebuilt_bytes" (left out when 0)
  std::atomic<int64_t> WrittenBytes{0};        // "written_bytes"
  std::atomic<int64_t> TransferredBytes{0};    // "transferred_bytes"
  std::atomic<int64_t> RetransferredBytes{0};  // "retransferred_bytes"
  std::atomic<int64_t> FoundFiles{0};          // "found_files"
  std::atomic<int64_t> IdenticalFiles{0};      // "identical_files"
  std::atomic<int64_t> ExpectedFiles{0};       // "expected_files"
  std::atomic<int64_t> WrittenFiles{0};        // "written_files"
  std::atomic<int64_t> FoundLinks{0};          // "found_links"
  std::atomic<int64_t> ExpectedLinks{0};       // "expected_links"
  std::atomic<int64_t> WrittenLinks{0};        // "written_Links" (capital L)
  std::atomic<int64_t> FoundFolders{0};        // "found_folders"
  std::atomic<int64_t> ExpectedFolders{0};     // "expected_folders"
  std::atomic<int64_t> MadeFolders{0};         // "made_folders" (left out when 0)
  std::atomic<int64_t> DeletedFiles{0};        // "deleted_files" (left out when 0)
  std::atomic<settings::Duration> RTT{};       // "rtt" (left out when 0)
  std::atomic<settings::Rate> BPS{};           // "bps": rate text, 0 as ""
  std::atomic<double> Progress{0};             // "progress" (left out when 0)
  // Never encoded.
  std::atomic<double> RADeltaRatio{0};  // rebuilt to assembled flow ratio
  std::atomic<double> WRDeltaRatio{0};  // written to rebuilt flow ratio
  std::shared_ptr<FileListQueue> FileList;

  ProgressBar() = default;
  // Copies take each counter once (the list is shared, not copied).
  ProgressBar(const ProgressBar& o);
  ProgressBar& operator=(const ProgressBar& o);

  // The JSON text; "" if it cannot be encoded.
  std::string String() const;
  // The same JSON as bytes.
  std::string Json() const { return String(); }

  // Progress = 100 x (written files + bytes + links + made folders) /
  // (expected files + bytes + links + folders), only when the divisor is
  // above 0; otherwise Progress keeps its value.
  void ComputeProgress();

  // At a control acknowledgement: RTT in seconds (at least 0.1), the send
  // rate in bits per second and the largest block size give
  //   RADeltaRatio = (Rebuilt + rtt*rate/8 + block) / Assembled  (Assembled > 0)
  //   WRDeltaRatio = (Written + rtt*rate/8 + block) / Rebuilt    (Rebuilt > 0)
  // each capped at 1; a ratio whose divisor is 0 keeps its value.
  void UpdateDeltaRatios(std::chrono::nanoseconds rtt, double rate_bps, int64_t block_size);
};

// JSON (decoding: names in any case, unknown members ignored; "rtt" and
// "bps" in their text or number forms). Decoding failures throw.
void to_json(nlohmann::json& j, const ProgressBar& p);
void to_json(nlohmann::ordered_json& j, const ProgressBar& p);
void from_json(const nlohmann::json& j, ProgressBar& p);
void from_json(const nlohmann::ordered_json& j, ProgressBar& p);
// The Status form: 400 and the decoder's text.
Status DecodeProgressBar(std::string_view text, ProgressBar& out);

// The accounting record of a running session; never encoded. Groups in
// order: exit, progress, sender, writer, reliability, decryption, report
// tick, totals, keep-alive, termination.
struct AD {
  std::atomic<int> ExitCode{0};

  db::ProgressBar ProgressBar;

  std::atomic<int64_t> Reloaded{0};  // sender: source loaded ahead up to here

  std::atomic<uint8_t> WriteDone{0};  // writers' done mark

  // Packet ids of the reliability layer.
  std::atomic<int64_t> RMCID{0};
  std::atomic<int64_t> MCID{-1};
  std::atomic<int64_t> MRID{0};
  std::atomic<int64_t> RLID{0};
  std::atomic<int64_t> LID{-2};
  std::atomic<int64_t> LSID{0};
  std::atomic<int64_t> DupBytes{0};

  std::atomic<int64_t> GarbageBytes{0};  // unusable received bytes

  std::atomic<std::chrono::steady_clock::time_point> LastReportTime{};
  std::atomic<std::chrono::steady_clock::time_point> LastSentTime{};
  std::atomic<int64_t> ReplayExpireControlAck{0};

  std::atomic<int64_t> SentTotal{0};
  std::atomic<int64_t> SentTotalByRTT{0};

  std::atomic<bool> Keepalive{false};
  std::atomic<std::chrono::nanoseconds> ReportInterval{};

  std::atomic<bool> PeerTermed{false};
  std::atomic<bool> TimeoutTermed{false};

  // A new record: MCID -1, LID -2, a fresh open FileList, all else zero.
  AD();
  AD(const AD&) = delete;
  AD& operator=(const AD&) = delete;

  std::string String() const { return ProgressBar.String(); }
  std::string Json() const { return ProgressBar.Json(); }
};

std::shared_ptr<AD> NewAD();

}  // namespace brimlet::db
