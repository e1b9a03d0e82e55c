// An entry information made up in memory, for the engine's own tests.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "xfer/partree/ffile.h"

namespace brimlet::xfer::partree::testinfo {

class Info : public FFileInfo {
 public:
  Info(std::string path, uint32_t mode, int64_t size) : path_(std::move(path)), mode_(mode), size_(size) {}
  db::FileClassEnum Class() const override { return db::FileClassEnum::kNone; }
  bool IsDir() const override { return S_ISDIR(mode_); }
  Result<bool> IsEmpty() const override { return size_ == 0; }
  std::optional<TimePoint> LastUploadedTime() const override { return std::nullopt; }
  TimePoint ModTime() const override { return {}; }
  uint32_t Mode() const override { return mode_; }
  std::string Name() const override { return path_.substr(path_.rfind('/') + 1); }
  std::string Path() const override { return path_; }
  int64_t Size() const override { return size_; }
  std::any Sys() const override { return {}; }
  std::string Target() const override { return {}; }
  int64_t TotalSize() const override { return size_; }
  db::FileTypeEnum Type() const override { return db::FileTypeEnum::kFile; }
  std::string UploadID() const override { return {}; }

 private:
  std::string path_;
  uint32_t mode_;
  int64_t size_;
};

inline FileInfoPtr File(int64_t size, std::string path = "/f") {
  return std::make_shared<Info>(std::move(path), S_IFREG | 0644, size);
}
inline FileInfoPtr Dir(std::string path = "/d") {
  return std::make_shared<Info>(std::move(path), S_IFDIR | 0755, 4096);
}
inline FileInfoPtr Link(int64_t size, std::string path = "/l") {
  return std::make_shared<Info>(std::move(path), S_IFLNK | 0777, size);
}
inline FileInfoPtr Pipe(std::string path = "/p") {
  return std::make_shared<Info>(std::move(path), S_IFIFO | 0644, 0);
}

}  // namespace brimlet::xfer::partree::testinfo
