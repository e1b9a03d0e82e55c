// A streaming reader of multipart/form-data and multipart/mixed bodies:
// one part at a time, its content read in pieces, never the whole body
// in memory.
//
//   auto mr = MultipartReader::New(r.Header.Get("Content-Type"), body_fn);
//   if (!mr.ok()) return PlainError(w, 400, mr.error());
//   while (true) {
//     auto more = (*mr)->NextPart();            // false after the last part
//     ...; auto n = (*mr)->Read(buf, size);     // 0 at the part's end
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "restful/http/http.h"
#include "structs/status.h"

namespace brimlet::restful {

class MultipartReader {
 public:
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;

  // 400 "request Content-Type isn't multipart/form-data" for another media
  // type, 400 "no multipart boundary param in Content-Type" without one.
  static Result<std::unique_ptr<MultipartReader>> New(std::string_view content_type, Source src);

  // Skips what is left of the current part, then reads the next part's
  // head. False after the closing delimiter.
  Result<bool> NextPart();
  const http::Headers& PartHeader() const { return header_; }
  // The filename parameter of the part's Content-Disposition, "" if none.
  std::string FileName() const;
  // Up to n bytes of the current part, 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  MultipartReader(std::string boundary, Source src);
  // Reads more of the body into the buffer; false at the body's end.
  Result<bool> fill();

  Source src_;
  std::string delim_;  // "\r\n--" boundary
  std::string buf_;
  size_t pos_ = 0;
  bool in_part_ = false;
  bool done_ = false;
  bool eof_ = false;
  bool started_ = false;
  http::Headers header_;
};

// A header parameter ("filename" of `attachment; filename="a b"`), "" when
// absent; quoted values are unquoted.
std::string HeaderParam(std::string_view value, std::string_view name);

}  // namespace brimlet::restful
