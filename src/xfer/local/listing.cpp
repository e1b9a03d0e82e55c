// Paged folder listings and meta files of the local back-end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "structs/encoding.h"
#include "xfer/local/local.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::local {

using storage::Base;
using storage::Dir;
using storage::Join;

namespace {

// Every name of a folder, in one pass; 404 for a missing folder or a
// path that is no folder, 500 otherwise.
Result<std::vector<std::string>> readdirnames(const LocalStorage& st, std::string_view folder,
                                              bool no_sort, bool no_cache) {
  // The codes are folded into two: 404 tells the caller that there is no such folder, 500 stands
  // for the rest.
  Result<int> fd = st.OpenFd("Open", folder, O_RDONLY, 0, true);
  if (!fd.ok()) return Status{IsNotExist(fd.status()) ? 404 : 500, fd.error()};
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    // errno is saved because close may overwrite it.
    const int err = errno;
    ::close(*fd);
    Status s = st.WrapErrno("Readdirnames", folder, err);
    // WrapErrno gives 400 for ENOTDIR, which is replaced here: a plain file opens without trouble
    // and fails at fdopendir, and a listing should call that a missing folder.
    s.code = err == ENOTDIR ? 404 : 500;
    return s;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    Status s = st.WrapErrno("Readdirnames", folder, err);
    s.code = err == ENOTDIR ? 404 : 500;
    return s;
  }
  if (!no_sort) std::sort(names.begin(), names.end());
  // The list is cached in the order it has here, which is the order of reading when no_sort is
  // set.
  if (!no_cache && names.size() > storage::StorageCache::kCacheMinNames) {
    storage::ProcessStorageCache().Put(folder, names);
  }
  return names;
}

}  // namespace

// Lists the names after marker and looks each one up. The marker is a plain name, while Next is
// that name in Base64, so a caller decodes the token before it passes it back.
Result<partree::DirPage> LocalStorage::ReadDir(std::string_view folder, std::string_view marker,
                                               int64_t limit, bool no_sort, bool no_cache) {
  std::shared_ptr<const std::vector<std::string>> names;
  // A first page has no marker and so reads the folder anew; the cache serves continuations.
  if (!marker.empty() && !no_cache) names = storage::ProcessStorageCache().Get(folder);
  if (!names) {
    auto r = readdirnames(*this, folder, no_sort, no_cache);
    if (!r.ok()) return r.status();
    names = std::make_shared<const std::vector<std::string>>(std::move(*r));
  }
  const std::vector<std::string>& all = *names;
  size_t start = 0;
  if (!marker.empty()) {
    // A linear search, because the names may be unsorted. A marker that is not found leaves start
    // at 0.
    auto it = std::find(all.begin(), all.end(), marker);
    if (it != all.end()) start = size_t(it - all.begin()) + 1;
  }
  partree::DirPage page;
  // Total counts what lies after the marker: of five names with the marker at the second, 3.
  page.Total = int64_t(all.size() - start);
  // One descriptor for the folder: every entry is looked at beneath it.
  std::string leaf;
  Result<int> dfd = OpenFd("Lstat", folder, O_PATH | O_DIRECTORY, 0, true);
  int64_t described = 0;
  for (size_t i = start; i < all.size(); ++i) {
    db::FileInfoJSO e;
    e.Name = all[i];
    struct stat st;
    // A folder that can no longer be opened does not fail the page; its names are listed with this
    // error in each.
    if (!dfd.ok()) {
      e.Err = dfd.error();
    } else if (::fstatat(*dfd, all[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      e.Err = WrapErrno("Lstat", Join(folder, all[i]), errno).error;
    } else {
      LocalFileInfo fi(st, all[i], std::string());
      e.Size = st.st_size;
      e.MTime = fi.ModTimeNs() / 1000000;
      e.Type = fi.Type();
      ++described;
    }
    page.Entries.push_back(std::move(e));
    // Entries whose look-up failed do not count, so a page can be longer than its limit.
    if (limit > 0 && described >= limit && page.Entries.back().Err.empty()) {
      if (i + 1 <= all.size()) page.Next = structs::Base64StdEncode(all[i]);
      break;
    }
  }
  if (dfd.ok()) ::close(*dfd);
  return page;
}

std::map<std::string, std::string> LocalStorage::ReadMeta(std::string_view share_id,
                                                          std::string_view path) {
  // For the share s1, the meta file of /srv/s/d/f is /srv/s/d/.brimlet/s1/.meta/f.
  const std::string meta = Join(Join(Join(Join(Dir(path), storage::kDotFolder), share_id), ".meta"),
                                Base(path));
  auto fi = Stat(meta);
  if (!fi.ok()) return {};
  auto f = OpenFile(meta, 64000, O_RDONLY, 0, nullptr);
  if (!f.ok()) return {};
  std::vector<uint8_t> buf(size_t(std::max<int64_t>((*fi)->Size(), 0)));
  auto n = (*f)->Read(buf);
  (void)(*f)->Close();  // only read: the read's result is what counts
  if (!n.ok() && !partree::IsEOF(n.status())) return {};
  try {
    const auto j = nlohmann::json::parse(buf.begin(), buf.end());
    if (!j.is_object()) return {};
    std::map<std::string, std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      // One value that is not a string voids the whole file; no partial map is returned.
      if (!it.value().is_string()) return {};
      out[it.key()] = it.value().get<std::string>();
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace brimlet::xfer::local
