// Entry information made up in memory, for the engine's own tests.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "xfer/partree/ffile.h"

namespace brimlet::xfer::partree::testinfo {

inline FileInfoPtr Entry(std::string path, uint32_t mode, int64_t size, db::FileTypeEnum type) {
  FileInfoFields f;
  // Taken before path is moved from. "/d/f" gives "f"; without a slash, npos + 1 wraps to 0 and
  // the whole path is the name.
  f.Name = path.substr(path.rfind('/') + 1);
  f.Path = std::move(path);
  f.Mode = mode;
  f.Size = f.TotalSize = size;
  f.Type = type;
  return std::make_shared<StaticFileInfo>(std::move(f));
}

// The default path stays "/f" even when a test files the entry under another name, such as "/bad".
inline FileInfoPtr File(int64_t size, std::string path = "/f") {
  return Entry(std::move(path), S_IFREG | 0644, size, db::FileTypeEnum::kFile);
}
inline FileInfoPtr Dir(std::string path = "/d") {
  // The type bits in the mode and the type enum must name the same kind.
  return Entry(std::move(path), S_IFDIR | 0755, 4096, db::FileTypeEnum::kFolder);
}
inline FileInfoPtr Link(int64_t size, std::string path = "/l") {
  return Entry(std::move(path), S_IFLNK | 0777, size, db::FileTypeEnum::kLink);
}
inline FileInfoPtr Pipe(std::string path = "/p") {
  return Entry(std::move(path), S_IFIFO | 0644, 0, db::FileTypeEnum::kIrregular);
}

}  // namespace brimlet::xfer::partree::testinfo
