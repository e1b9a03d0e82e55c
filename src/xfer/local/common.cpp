#include <fcntl.h>
#include <unistd.h>

#include "db/share.h"
#include "db/transfer.h"
#include "structs/timefmt.h"
#include "db/storage.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::local {

storage::WorkerBase BaseOf(const LocalStorage& st) {
  return {st.Session(), st.StorageRecord().get(), st.ShareRecord().get()};
}

int64_t WorkerCount(const LocalStorage& st, std::string_view knob) { return BaseOf(st).count(knob); }

std::string PartialOf(std::string_view folder, std::string_view session_id, std::string_view dst) {
  return storage::Join(storage::Join(folder, session_id), dst);
}

std::string DoneMarkOf(std::string_view folder, std::string_view session_id, std::string_view dst) {
  return storage::Join(storage::Join(folder, std::string(session_id) + ".done"), dst);
}

// One run of a transfer: the sessions enqueued together share their
// enqueue time, on both nodes (the served side has it from the request).
// The transfer record's own times are no part of it: its progress
// read-back moves them while the run goes on, and on the served side each
// session has a transfer record of its own.
std::string RunToken(const LocalStorage& st) {
  const db::Session* s = st.Session().get();
  if (!s) return "@";
  return s->TransferID + "@" + structs::FormatRFC3339Nano(s->LastEnqueuedAt);
}

std::string DoneMarkText(std::string_view run, int64_t offset, int64_t size, int64_t total,
                         TimePoint mtime) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  std::string out(run);
  out += " " + std::to_string(offset) + " " + std::to_string(size) + " " + std::to_string(total) +
         " " + std::to_string(ns) + "\n";
  return out;
}

Status WriteDoneMark(LocalStorage& st, std::string_view path, std::string_view text) {
  if (Status m = st.Mkdir(storage::Dir(path), 0777, true); !m.ok()) return m;
  Result<int> fd = st.OpenFd("Create", path, O_WRONLY | O_CREAT | O_TRUNC, 0644, false);
  if (!fd.ok()) return fd.status();
  const ssize_t n = ::write(*fd, text.data(), text.size());
  const int err = errno;
  ::close(*fd);
  if (n != ssize_t(text.size())) return st.WrapErrno("Write", path, n < 0 ? err : EIO);
  return {};
}

bool DoneMarkIs(const LocalStorage& st, std::string_view path, std::string_view text) {
  Result<int> fd = st.OpenFd("Open", path, O_RDONLY, 0, false);
  if (!fd.ok()) return false;
  std::string buf(text.size() + 1, '\0');
  const ssize_t n = ::pread(*fd, buf.data(), buf.size(), 0);
  ::close(*fd);
  return n == ssize_t(text.size()) && std::string_view(buf).substr(0, text.size()) == text;
}

}  // namespace brimlet::xfer::local
