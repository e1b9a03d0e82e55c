// What every back-end's session workers share that is not about the
// store itself: the session's progress record, worker counts from the
// transfer knobs, the check of a path the peer sent, a counter of running
// tasks.
//
//   const int64_t n = storage::WorkerCount(sto, sha, sess, "NumberofBigFileWriters");
//   if (Status s = storage::PeerPathCheck(node.DST); !s.ok()) return s;
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <optional>

#include "db/transfer.h"
#include "db/progress.h"
#include "filters/filters.h"
#include "db/share.h"
#include "db/storage.h"
#include "structs/packet.h"
#include "structs/status.h"
#include "xfer/storage/storage.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::storage {

// The session's progress record (the accounting record's when running).
db::ProgressBar* Bar(const db::Session* s);

// A worker count knob over the storage's and share's transfer settings;
// below 1 it is 1, with a warning on the session's log.
int64_t WorkerCount(const db::Storage* sto, const db::Share* sha, const db::Session* sess,
                    std::string_view knob);

// A path the peer sent, relative to the CD: 400 "scope <path>: out of
// scope" for an element "." or "..", an empty element inside it, a NUL
// or no element at all, and for a path into a hidden folder ".brimlet":
// the partial files, meta files and trash there are the system's own,
// written by the workers themselves and never at a peer's word.
Status PeerPathCheck(std::string_view dst);

// Every path a spec names (the source cd, paths and path pairs, the
// destination path): the same 400 for one with a ".." element or a NUL,
// so that no spec climbs above the folder it starts from.
Status SpecPathsCheck(const db::Spec& spec);

// The check state bits a resume check answers; 72 is complete.
inline constexpr int64_t kCheckAbsent = 0x4, kCheckSameSize = 0x8, kCheckSmaller = 0x10,
                         kCheckLarger = 0x20, kCheckSameTime = 0x40, kCheckOlder = 0x80,
                         kCheckNewer = 0x100, kCheckNotObject = 0x200, kCheckNotLink = 0x400,
                         kCheckNotFolder = 0x800;
inline constexpr int64_t kCheckComplete = kCheckSameSize | kCheckSameTime;

// Counts running tasks; Wait returns once all have ended.
class TaskCount {
 public:
  void Add(int64_t n) { n_.fetch_add(n); }
  void Done() {
    if (n_.fetch_sub(1) == 1) n_.notify_all();
  }
  void Wait() const {
    for (int64_t v = n_.load(); v > 0; v = n_.load()) n_.wait(v);
  }

 private:
  std::atomic<int64_t> n_{0};
};

}  // namespace brimlet::xfer::storage

namespace brimlet::xfer::storage {
// The spec's source filters, compiled; nothing without filters. A filter
// that does not compile: its 400.
Result<std::optional<filters::FileFilters>> CompiledFilters(
    const std::optional<filters::FileFilters>& f);
// The entry's path for the filters: without leading and trailing "/", the
// CD's text cut from its start.
std::string FilterPath(std::string_view path, std::string_view cd);
// The meta file of a file: its folder, ".brimlet", the share, ".meta",
// its name.
std::string MetaPath(std::string_view path, std::string_view share);
// Whether remove-after may remove a source path: inside the current
// folder (never the folder itself) and with no ".brimlet" element below
// it. Every remover asks this before it removes anything: the report that
// names the path comes from the peer.
bool RemovableSource(std::string_view src, std::string_view cd);
// Whether a report may make a remover act at all: a file of the main tree
// that the destination holds whole (Merged), or a path the resume check
// judged identical (tree 34).
bool RemovableReport(const structs::ReportPacket& r);
// A folder is reported before the files in it: a removal that failed while
// the folder still holds entries is left to the clean-up that follows
// theirs, and is no failure.
bool KeptFolder(StorageI& st, const partree::PartINode& node, const Status& removed);
}  // namespace brimlet::xfer::storage
