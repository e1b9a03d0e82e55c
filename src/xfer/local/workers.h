// The local back-end's session workers, made by LocalStorage's Get*.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "db/session.h"
#include "filters/filters.h"
#include "structs/alist.h"
#include "structs/amap.h"
#include "xfer/local/local.h"
#include "xfer/storage/frame.h"
#include "xfer/storage/remover.h"

namespace brimlet::xfer::local {

using storage::Bar;
using storage::CompiledFilters;
using storage::FilterPath;
using storage::MetaPath;
using storage::PeerPathCheck;
// A worker count knob over the storage's and share's transfer settings;
// below 1 it is 1, with a warning on the session's log.
int64_t WorkerCount(const LocalStorage& st, std::string_view knob);
// What the workers of the storage's session count with.
storage::WorkerBase BaseOf(const LocalStorage& st);

// Parts of split files. The part of session `session_id` of the file at
// dst (relative to the CD) lies at <partial folder>/<session id><dst>; its
// completion mark at <partial folder>/<session id>.done<dst> ties it to
// this run of the transfer and to its place in the file, so parts of an
// earlier run, or of a run that cut the file differently, never count.
std::string PartialOf(std::string_view folder, std::string_view session_id, std::string_view dst);
std::string DoneMarkOf(std::string_view folder, std::string_view session_id, std::string_view dst);
// The run of the transfer the session belongs to.
std::string RunToken(const LocalStorage& st);
std::string DoneMarkText(std::string_view run, int64_t offset, int64_t size, int64_t total,
                         TimePoint mtime);
Status WriteDoneMark(LocalStorage& st, std::string_view path, std::string_view text);
// Whether the mark at path holds exactly text.
bool DoneMarkIs(const LocalStorage& st, std::string_view path, std::string_view text);

class Finder final : public storage::FinderFrame {
 public:
  explicit Finder(std::shared_ptr<LocalStorage> st);
  ~Finder() override { Stop(); }

 private:
  int64_t PageSize() const override { return 10000; }
  std::string ChildSRC(std::string_view folder, const partree::FFileInfo& fi) const override;
  storage::Portion Share(const partree::PathPair& pp) const override;
  Status PathErr(std::string_view op, std::string_view path,
                 std::string_view cause) const override;

  std::shared_ptr<LocalStorage> st_;
};

class Reader final : public storage::ReaderFrame {
 public:
  explicit Reader(std::shared_ptr<LocalStorage> st);
  ~Reader() override { Stop(); }

 private:
  void LinkTarget(partree::Block& b, const partree::PartINode& node) override;
  int OpenFlags() const override;
  Status PathErr(std::string_view op, std::string_view path,
                 std::string_view cause) const override;

  std::shared_ptr<LocalStorage> st_;
};

class Writer final : public storage::WriterFrame {
 public:
  explicit Writer(std::shared_ptr<LocalStorage> st);
  ~Writer() override { Stop(); }

 private:
  Status Prepare() override;
  // One big-file writer: the parts of a file go in order.
  int64_t BigWriters() const override { return 1; }
  Route Dispatch(partree::Block& b) override;
  Done Write(partree::Block& b) override;
  Status createZero(partree::Block& b);
  Status trunc(partree::Block& b);
  Result<std::string> dst(partree::Block& b);
  Status checkDst(const partree::PartINode& node, std::string* path) const;
  Done mergeAll(partree::Block& b, const std::string& dest);
  bool split(const partree::Range& r) const;
  std::string partialOf(int64_t idx, std::string_view dst) const;
  std::string doneMarkOf(int64_t idx, std::string_view dst) const;
  std::shared_ptr<db::Session> sess() const { return w_.sess; }

  std::shared_ptr<LocalStorage> st_;
  std::string partial_path_, partial_folder_, cd_;
  std::optional<uint32_t> file_mode_;
  int64_t parallel_ = 0;
};

class Remover final : public storage::RemoverFrame {
 public:
  Remover(std::shared_ptr<LocalStorage> st, storage::TreeMap trees,
          std::shared_ptr<storage::ReportQueue> out);

 private:
  std::string CleanupFrom(std::string_view src) const override;
  bool Kept(const partree::PartINode& node, const Status& removed) override;

  // The back-end the frame removes through, held as long as the remover.
  std::shared_ptr<LocalStorage> st_;
};

class PathChecker final : public storage::CheckerFrame {
 public:
  explicit PathChecker(std::shared_ptr<LocalStorage> st);
  ~PathChecker() override { Stop(); }

 private:
  partree::Error DoCheck(int64_t i, partree::CheckPathInfo& info) override;
  // One destination path: its bits, the offset and size still to send,
  // and the error of its look-up.
  struct Checked {
    int64_t bits = 0, offset = 0, size = 0;
    partree::Error err;
  };
  Checked checkIt(partree::CheckPathInfo& info, const std::string& path, int64_t offset,
                  int64_t expected);

  std::shared_ptr<LocalStorage> st_;
  std::string partial_path_;
  int64_t parallel_ = 0;
};

}  // namespace brimlet::xfer::local
