/*
 * Serves reads, listings and uploads of files, and defines the path and storage helpers the other
 * handlers share. A handler first has SelectStorage authorise the user and build a back-end, then
 * turns the route path into a back-end path, checks it against the token, the root and the hidden
 * folder, and only then touches the entry. Reads go through ServeContent; uploads go through
 * UploadTo, fed by a paced reader over the body or a multipart part. Downloads and multipart
 * uploads queue their byte count as usage. FileHandler picks the handler for a route and passes
 * what it does not know on to ChangeHandler.
 */
#include "restful/files.h"
#include "restful/file_changes.h"
#include "restful/file_common.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <istream>
#include <vector>

#include "authauth/access.h"
#include "authauth/authorize.h"
#include "bwlimit/bwlimit.h"
#include "db/files.h"
#include "restful/helpers.h"
#include "restful/multipart.h"
#include "restful/restful.h"
#include "restful/storage_system.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "xfer/partree/partree.h"
#include "xfer/storage/paths.h"

namespace brimlet::restful {
namespace {

using db::PermissionEnum;
using xfer::storage::StorageI;
namespace partree = xfer::partree;
using xfer::partree::IsNotExist;

// The route path, decoded when the client sent it as URL-safe Base64.
Result<std::string> DecodedPath(const http::Request& r, std::string path) {
  // The header is trimmed and lower-cased before the compare, so " Base64 " counts as base64.
  std::string enc = r.Header.Get("Content-Encoding");
  enc.erase(0, enc.find_first_not_of(" \t"));
  // For a blank header both searches give npos; the first erase has then emptied the string, and
  // npos + 1 wraps to 0, so this erase is harmless.
  enc.erase(enc.find_last_not_of(" \t") + 1);
  std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) { return std::tolower(c); });
  if (BadPathBytes(path)) return Status(400, "invalid path");
  // The root and an empty path carry no encoded text and pass through as they are, even when the
  // header announces Base64.
  if (enc != "base64" || path == "/" || path.empty()) return path;
  // The leading slash belongs to the route and not to the encoded text, so it is cut off first:
  // "/L2EvYg" carries "L2EvYg", which spells "/a/b".
  auto d = structs::Base64URLDecode(std::string_view(path).substr(1));
  if (!d.ok()) return Status(400, d.error());
  Status v = validateUrl(*d);
  if (!v.ok()) return v;
  // Base64 can carry a NUL that the check on the encoded text could not see, so the decoded path
  // is checked again.
  if (BadPathBytes(*d)) return Status(400, "invalid path");
  return *d;
}

// RFC 5987 value characters kept, every other byte %XX.
std::string PctEncode(std::string_view s) {
  // Works on bytes and not on characters: "a b" becomes "a%20b", and a letter that UTF-8 writes as
  // two bytes becomes two escapes, as in "%C3%A9".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Turns a back-end's file info into the JSON entry that a listing returns. MTime is in
// milliseconds since the epoch and keeps its default when the back-end gave no time, and Target is
// read for links alone.
db::FileInfoJSO EntryOf(const partree::FFileInfo& fi) {
  db::FileInfoJSO e;
  e.Name = fi.Name();
  e.Type = fi.Type();
  e.Class = fi.Class();
  e.Size = fi.Size();
  const auto mt = fi.ModTime();
  if (mt != partree::TimePoint{}) {
    e.MTime = std::chrono::duration_cast<std::chrono::milliseconds>(mt.time_since_epoch()).count();
  }
  if (fi.Type() == db::FileTypeEnum::kLink) e.Target = fi.Target();
  return e;
}

// Bytes per second a transfer may use, from the MaxRate settings of the storage and, if there is
// one, the share. The setting counts bits, so 8000000 gives 1000000; a rate that is not positive
// gives -1.
int64_t ByteRate(const Backend& be) {
  settings::Rate rate;
  if (be.share) {
    rate = settings::GetMinRate("MaxRate", {be.storage->Settings, be.share->Settings});
  } else {
    rate = settings::GetMinRate("MaxRate", {be.storage->Settings});
  }
  return rate.bps > 0 ? rate.bps / 8 : -1;
}

// ---- range-aware serving ---------------------------------------------------

std::optional<std::time_t> ParseHTTPDate(const std::string& s) {
  // Reads the one form "Sun, 06 Nov 1994 08:49:37 GMT". Other forms, or text after GMT, give
  // nullopt, and the callers then treat the condition as not met or not sent.
  if (s.empty()) return std::nullopt;
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the time by the server's own zone.
  return timegm(&tm);
}

// A stretch of the file in bytes. A length of -1 marks a range that cannot be satisfied, which
// ServeContent answers with 416.
struct Range {
  int64_t start = 0, length = 0;
};

// One "bytes=" range over a size; nullopt when the header asks for none
// that this server serves alone (absent, several, or malformed: the whole
// file); a range past the end is unsatisfiable (length -1).
std::optional<Range> ParseRange(const std::string& h, int64_t size) {
  // The unit is compared as written, in lower case and without blanks; anything else means the
  // whole file.
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = h.substr(6);
  if (spec.find(',') != std::string::npos) return std::nullopt;
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto num = [](const std::string& t) -> std::optional<int64_t> {
    // Eighteen digits always fit an int64_t, so stoll cannot throw here. A longer number makes the
    // header malformed, and the whole file is served.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(t);
  };
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  Range r;
  // No first number means a suffix, the last n bytes: "bytes=-500" over 2000 bytes starts at 1500
  // with length 500. A suffix longer than the file is cut to the file's size, so the start does
  // not go below 0.
  if (a.empty()) {
    auto n = num(b);
    if (!n) return std::nullopt;
    if (*n == 0) return Range{0, -1};
    r.length = std::min(*n, size);
    r.start = size - r.length;
    return r;
  }
  auto s = num(a);
  if (!s) return std::nullopt;
  // Offsets count from 0, so a start equal to the size already lies past the last byte:
  // "bytes=500-" over 500 bytes is unsatisfiable.
  if (*s >= size) return Range{0, -1};
  int64_t e = size - 1;
  if (!b.empty()) {
    auto eb = num(b);
    // An end before the start is a malformed header, not an unsatisfiable range, so it leads to
    // the whole file and not to 416.
    if (!eb || *eb < *s) return std::nullopt;
    e = std::min(*eb, size - 1);
  }
  r.start = *s;
  // Both ends are inclusive, hence the + 1: "bytes=100-199" over 150 bytes ends at 149 and gives a
  // length of 50.
  r.length = e - *s + 1;
  return r;
}

// Serves the open file; returns the bytes read from it.
int64_t ServeContent(http::ResponseWriter& w, http::Request& r, partree::FFileI& f, const partree::FFileInfo& fi,
                     int64_t byte_rate) {
  const int64_t size = fi.Size();
  const auto mtime = fi.ModTime();
  // Whole seconds, since HTTP dates carry no fraction. With the fraction kept, a file would look
  // newer than the Last-Modified value the client got for it and sends back.
  const std::time_t msec = std::chrono::system_clock::to_time_t(mtime);
  // A back-end may give no time. Then no Last-Modified is sent, the date conditions are skipped,
  // and an If-Range cannot hold.
  const bool have_time = mtime != partree::TimePoint{};
  auto& h = w.Header();
  if (have_time) h.Set("Last-Modified", http::FormatHTTPDate(mtime));
  h.Set("Accept-Ranges", "bytes");
  if (have_time) {
    if (auto ius = ParseHTTPDate(r.Header.Get("If-Unmodified-Since")); ius && msec > *ius) {
      w.WriteHeader(412);
      return 0;
    }
    // HTTP lets If-None-Match take precedence, so its mere presence switches the date check off.
    // The tag itself is not compared, and the file is served.
    if (r.Header.Get("If-None-Match").empty()) {
      if (auto ims = ParseHTTPDate(r.Header.Get("If-Modified-Since"));
          ims && msec <= *ims && (r.Method == "GET" || r.Method == "HEAD")) {
        h.Del("Content-Type");
        w.WriteHeader(304);
        return 0;
      }
    }
  }
  std::optional<Range> range;
  const std::string rh = r.Header.Get("Range");
  if (!rh.empty()) {
    bool use = true;
    const std::string ir = r.Header.Get("If-Range");
    // If-Range asks for the part only when the file is unchanged since the date. An entity tag
    // does not parse as a date, so the Range is dropped and the client gets the whole file instead
    // of a piece that may not fit what it holds.
    if (!ir.empty()) {
      auto t = ParseHTTPDate(ir);
      use = have_time && t && msec <= *t;
    }
    if (use) range = ParseRange(rh, size);
  }
  int64_t start = 0, length = size;
  if (range) {
    if (range->length < 0) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      Rerror(w, 416, "invalid range: failed to overlap");
      return 0;
    }
    start = range->start;
    length = range->length;
    h.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                               std::to_string(size));
    w.WriteHeader(206);
  }
  h.Set("Content-Length", std::to_string(length));
  if (r.Method == "HEAD" || length == 0) {
    w.WriteHeader(range ? 206 : 200);
    return 0;
  }
  if (start > 0) {
    auto s = f.Seek(start, SEEK_SET);
    if (!s.ok()) {
      h.Del("Content-Range");
      h.Del("Content-Length");
      Rerror(w, 500, s.error());
      return 0;
    }
  }
  // The reader refers to f by reference, so f must stay open until the loop below is done. Pacing
  // sits on the read side, and the request's lifetime is handed to it as well.
  bwlimit::Reader reader([&f](std::span<uint8_t> b) { return f.Read(b); }, byte_rate, r.Lifetime());
  std::vector<uint8_t> buf(256 * 1024);
  int64_t left = length, count = 0;
  while (left > 0) {
    // Asks for no more than the range still needs, so bytes after its end are not sent. A length
    // of 600000 is read in steps of at most 262144, 262144 and 75712.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = reader.Read(std::span<uint8_t>(buf.data(), want));
    const int64_t got = n.has_value() ? *n : 0;
    if (got > 0) {
      // Counted before the write, so the result is what was read from the store, including a last
      // block the client did not take.
      count += got;
      left -= got;
      if (!w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got))).ok()) {
        break;
      }
    }
    // Checked after the block is written, so bytes that came before an error or an early end still
    // reach the client. A file that shrank since the Stat ends the loop here instead of spinning
    // on empty reads.
    if (!n.ok() || got == 0) break;
  }
  return count;
}

// Queues one usage record with the bytes of a transfer, stamped with the current time in
// milliseconds. The token's source share is added as the channel only when the caller asks for it
// and a token is present.
void PushUsage(const db::User& user, const db::User& authorizer, const std::optional<db::JWTToken>& claims,
               int64_t count, bool with_channel) {
  db::HTTPUsage u;
  u.TeamID = user.Domain;
  u.AuthorizedBy = authorizer.ID;
  u.Throughput = count;
  u.ThroughputUpdateat = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (with_channel && claims) u.ChannelID = claims->Source.Share;
  httpUsageQueue().Push(std::move(u));
}

// ---- handlers --------------------------------------------------------------

void adminGetfileContent(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                         const db::User& authorizer, const std::string&, const std::optional<db::JWTToken>& claims) {
  // Sends one file's content as a download. Permissions, token paths and the hidden folder are
  // settled before the Stat, so a refused caller does not learn whether the entry exists.
  std::string share = r.QueryValues.Get("share");
  if (share.empty()) share = r.Header.Get("Brimlet-Share");
  auto be = SelectStorage(r, user, authorizer, claims, share, {PermissionEnum::kRead, PermissionEnum::kStat});
  if (!be.ok()) return Rerror(w, be.status());
  StorageI& fs = *be->fs;
  auto path = DecodedPath(r, ParamValue(ps, "filePath"));
  if (!path.ok()) return Rerror(w, path.status());
  const std::string target = FullPath(fs, *path);
  if (NotBelowRoot(fs, target)) return Rerror(w, 400, "invalid path");
  if (!jwtPathsAccess(w, claims, fs, *path)) return;
  if (Hidden(*path)) return Rerror(w, 404);
  auto fi = fs.Stat(target);
  if (!fi.ok()) {
    if (IsNotExist(fi.status())) return Rerror(w, 404);
    return FileFailure(w, fi.status());
  }
  // A Stat can succeed and yet carry no entry; that counts as missing, and the check keeps the
  // lines below from dereferencing null.
  if (!*fi) return Rerror(w, 404);
  if ((*fi)->IsDir()) return Rerror(w, 405, "path is folder");
  if ((*fi)->Type() == db::FileTypeEnum::kIrregular) return Rerror(w, 400, "invalid type");
  // The client picks the type it wants to receive through the accept value that led here; the
  // store's own type is not consulted.
  w.Header().Set("Content-Type", r.QueryValues.Get("accept"));
  // The content is the caller's, not the API's: a browser must neither
  // sniff it into a page nor show it in the API's origin.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition",
                 "attachment; filename*=UTF-8''" + PctEncode((*fi)->Name()));
  auto f = fs.OpenFile(target, 1 << 20, O_RDONLY, 0, *fi);
  if (!f.ok()) {
    // The headers set for the file must not stay on an error reply, whose body is the API's JSON
    // and not a download.
    w.Header().Set("Content-Type", std::string(kJSONContentType));
    w.Header().Del("Content-Disposition");
    w.Header().Del("X-Content-Type-Options");
    return FileFailure(w, f.status());
  }
  const int64_t count = ServeContent(w, r, **f, **fi, ByteRate(*be));
  PushUsage(user, authorizer, claims, count, true);
  (void)(*f)->Close();
}

void adminGetfiles(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                   const db::User& authorizer, const std::string& credential,
                   const std::optional<db::JWTToken>& claims) {
  // An accept value in the query asks for the content of the file; without it the reply describes
  // entries. HEAD and GET share this choice.
  if (!r.QueryValues.Get("accept").empty()) {
    return adminGetfileContent(w, r, ps, user, authorizer, credential, claims);
  }
  std::string share = r.QueryValues.Get("share");
  if (share.empty()) share = r.Header.Get("Brimlet-Share");
  // The back-end keeps its own copy of the storage record, so the flag
  // goes on the record before it is built.
  const std::string with = r.QueryValues.Get("Brimlet-With");
  const bool with_meta = with == "META" || with == "Meta" || with == "meta";
  auto be = SelectStorage(r, user, authorizer, claims, share, {PermissionEnum::kList, PermissionEnum::kStat},
                          with_meta);
  if (!be.ok()) return Rerror(w, be.status());
  const bool no_sort = r.Header.Get("Brimlet-No-Sort") == "true";
  const bool no_cache = r.Header.Get("Brimlet-No-Cache") == "true";
  if (!r.Header.Get("Brimlet-Search").empty()) return search(w, r, ps, user, credential, claims, *be);
  auto limit = parseLimit(r, settings::GetMinInt64("MaxNumberofFilesInResponse"));
  if (!limit.ok()) return Rerror(w, limit.status());
  const std::string route = ParamValue(ps, "filePath");
  // Taken from the route before Clean, which drops the trailing slash. The slash is what tells a
  // listing of a folder from the entry of the folder itself.
  const bool listing = !route.empty() && route.back() == '/';
  auto path = DecodedPath(r, Clean(route));
  if (!path.ok()) return Rerror(w, path.status());
  std::string p = *path;
  StorageI& fs = *be->fs;
  // The token check wants the path as the client sees it, relative to the current folder, so it
  // comes before p is replaced by the back-end's full path.
  if (!jwtPathsAccess(w, claims, fs, p)) return;
  p = FullPath(fs, p);
  if (fs.OutofScope(p)) return Rerror(w, 403, "out of scope path");
  if (Hidden(*path)) return Rerror(w, 404);
  if (r.Header.Get("Brimlet-Symlink") == "follow") {
    auto res = fs.EvalSymlink(p);
    if (!res.ok()) {
      if (IsNotExist(res.status())) return Rerror(w, 404);
      return FileFailure(w, res.status());
    }
    if (!res->FI) return Rerror(w, 404);
    if (fs.OutofScope(res->Path)) return Rerror(w, 403, "out of scope symlink");
    p = res->Path;
    // The resolved path need not end in a slash, so the one that asks for a listing is put back.
    if (listing && (p.empty() || p.back() != '/')) p += "/";
  }
  auto token = getKorvelNextToken(r);
  if (!token.ok()) return Rerror(w, token.status());
  auto fi = fs.Stat(p);
  if (!fi.ok() || !*fi) {
    if (!fi.ok() && !IsNotExist(fi.status())) return FileFailure(w, fi.status());
    return Rerror(w, 404);
  }
  if (listing && (*fi)->Type() == db::FileTypeEnum::kLink) {
    // A slash after a link asks for the folder it leads to, which must be
    // in scope like any other.
    auto res = fs.EvalSymlink(p);
    if (!res.ok() || !res->FI) {
      if (!res.ok() && !IsNotExist(res.status())) return FileFailure(w, res.status());
      return Rerror(w, 404);
    }
    // The target is judged before p moves to it: a link inside the share must not open a folder
    // outside it.
    if (fs.OutofScope(res->Path)) return Rerror(w, 403, "out of scope symlink");
    p = res->Path;
    fi = res->FI;
  }
  w.Header().Set("Brimlet-File-Type", std::string(db::String((*fi)->Type())));
  w.Header().Set("Content-Type", std::string(kJSONContentType));
  // A slash after a plain file does not fail; the code falls through and describes the file as a
  // single entry.
  if (listing && (*fi)->IsDir()) {
    std::string body;
    int64_t count = 0, total = 0;
    std::string marker = *token, next;
    for (bool first = true;; first = false) {
      // Each further round asks just for the places still free. With a limit of 100, a page of 99
      // entries and the hidden folder leaves count at 99, so the next call asks for 1.
      auto page = fs.ReadDir(p, marker, *limit - count, no_sort, no_cache);
      if (page.status().code != 200) return FileFailure(w, page.status());
      if (first) total = page->Total;
      int64_t hidden = 0;
      for (const auto& e : page->Entries) {
        if (e.Name == xfer::storage::kDotFolder) {
          ++hidden;
          if (total > 0) --total;
          continue;
        }
        // The first entry opens the array and later ones are preceded by a comma; the closing
        // bracket is added when the body is written.
        body += count++ ? "," : "[";
        body += e.ToJSON();
      }
      next = page->Next;
      // The hidden folder's place on the page goes to the entries after
      // it: a page of it alone would read as the end of the listing.
      if (hidden == 0 || next.empty() || count >= *limit) break;
      // The next token is Base64 while ReadDir takes the plain marker, so it is decoded before the
      // next round. If it does not decode, the page goes out short, still with its token.
      auto after = structs::Base64StdDecode(next);
      if (!after.ok()) break;
      marker = *after;
    }
    w.Header().Set("X-Total-Count", std::to_string(total));
    w.Header().Set("X-Count", std::to_string(count));
    // The headers go before the body, since they can no longer be added once it has begun. An
    // empty listing writes no body, and X-Count is then 0.
    if (!next.empty()) w.Header().Set("Brimlet-Next-Token", next);
    if (count > 0) (void)w.Write(body + "]");
    return;
  }
  // A file, or a folder asked for without the slash, is sent as an array of one, so the client
  // parses the same shape as for a listing.
  w.Header().Set("X-Total-Count", "1");
  w.Header().Set("X-Count", "1");
  (void)w.Write("[" + EntryOf(**fi).ToJSON() + "]");
}

// Copies the reader into the file to its end; count holds what was read.
Status CopyInto(bwlimit::Reader& reader, partree::FFileI& f, int64_t& count) {
  // One block is read, counted and then written before the next is read, so memory stays at 256
  // KiB whatever the size. As the count comes first, a block whose write fails is included.
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = reader.Read(buf);
    if (!n.ok()) return n.status();
    if (*n == 0) return Status::OK();
    count += *n;
    auto wr = f.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(*n)));
    if (!wr.ok()) return wr.status();
  }
}

// A part as the source of a copy, paced at the byte rate.
bwlimit::ReadFn PartSource(MultipartReader& mr) {
  // The lambda holds mr by reference, so the part's reader must outlive the function returned here
  // and every bwlimit::Reader built on it.
  return [&mr](std::span<uint8_t> b) -> Result<int64_t> {
    auto n = mr.Read(reinterpret_cast<char*>(b.data()), b.size());
    if (!n.ok()) return n.status();
    return static_cast<int64_t>(*n);
  };
}

// The paced source as a stream for a back-end's streamed upload; counts
// what it hands out. A failed read puts the stream in its bad state (the
// exception is caught by the stream), so the upload is abandoned, never
// completed short.
class SourceStream : public std::streambuf {
 public:
  // Keeps references to the reader and the count, which must therefore outlive the stream.
  SourceStream(bwlimit::Reader& r, int64_t& count) : r_(r), count_(count), buf_(256 * 1024) {}
  // The reason a read failed. The istream swallows the exception and shows only its bad state, so
  // UploadTo looks here for the text.
  Status failure;

 protected:
  int_type underflow() override {
    auto n = r_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
    if (!n.ok()) {
      failure = n.status();
      throw std::runtime_error(failure.error);
    }
    if (*n <= 0) return traits_type::eof();
    count_ += *n;
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    // to_int_type maps the byte to a value that is never eof; a plain char of 0xFF could turn into
    // -1 and end the upload early.
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  bwlimit::Reader& r_;
  int64_t& count_;
  std::vector<char> buf_;
};

// The name of an upload while it is written, beside its target so that
// the move stays on one file system.
constexpr std::string_view kUploadPrefix = ".brimlet-upload-";

// Writes the source to path, so that path holds either what it held or
// the whole new content: a local back-end writes a file beside it and
// moves it over path once written and closed (the file is removed on any
// failure); S3 streams the object, which appears only when the upload is
// complete. Without replace, an entry that appeared at path meanwhile is
// kept and the answer is 409.
Status UploadTo(StorageI& fs, const std::string& path, bwlimit::Reader& reader, int64_t& count, bool replace) {
  if (fs.GetType() == settings::StorageTypeEnum::S3) {
    auto f = fs.OpenFileForWrite(path, 0, O_WRONLY | O_CREAT | O_TRUNC, 0666, nullptr);
    if (!f.ok()) return f.status();
    SourceStream sb(reader, count);
    std::istream in(&sb);
    Status up = (*f)->Upload(in);
    // The source's own failure is the cause and replaces whatever the upload reported about its
    // broken stream.
    if (!sb.failure.ok()) up = Status(500, sb.failure.error);
    Status c = (*f)->Close();
    return up.ok() ? c : up;
  }
  const std::string id = NewId();
  if (id.empty()) return Status(500, "no random id");
  // The random id gives each upload its own file, so two uploads to the same path do not write
  // into each other; the later move decides between them.
  const std::string temp = xfer::storage::Join(xfer::storage::Dir(path), std::string(kUploadPrefix) + id);
  auto f = fs.Create(temp, std::chrono::system_clock::now());
  if (!f.ok()) {
    // The caller asked for path: its error names path, not the name of
    // the write beside it.
    Status st = f.status();
    // Swaps only the name inside the text, so an ending such as ": out of scope", which
    // FileFailure looks for, stays intact.
    const std::string tmp_name = xfer::storage::Base(temp);
    if (auto at = st.error.find(tmp_name); at != std::string::npos) {
      st.error.replace(at, tmp_name.size(), xfer::storage::Base(path));
    }
    return st;
  }
  Status st = CopyInto(reader, **f, count);
  // A body that breaks off keeps its 4xx; a write that fails is the store's.
  if (!st.ok() && (st.code < 400 || st.code >= 500)) st = Status(500, st.error);
  // Closed even after a failed copy, and before the move, since a close can still report that data
  // was not stored. The first error is the one kept.
  Status c = (*f)->Close();
  if (st.ok()) st = c;
  // Reached only when the copy and the close both succeeded. An entry that must not be replaced
  // shows up as a 409, which the callers handle apart from other failures.
  if (st.ok()) st = fs.Rename(temp, path, replace);
  if (!st.ok()) (void)fs.Remove(temp);
  return st;
}

// Writes one part on a Block store and answers OK untouched on other types, so the caller can try
// this and writeMultipartS3File in turn and just one does the work. Usage is pushed even when the
// upload fails, for the bytes already read.
Status writeMultipartFile(MultipartReader& mr, const std::string& path, Backend& be, int64_t rate,
                          const db::User& user, const db::User& authorizer,
                          const std::optional<db::JWTToken>& claims, http::Request& r, bool replace) {
  if (be.fs->GetType() != settings::StorageTypeEnum::Block) return Status::OK();
  bwlimit::Reader reader(PartSource(mr), rate, r.Lifetime());
  int64_t count = 0;
  Status st = UploadTo(*be.fs, path, reader, count, replace);
  PushUsage(user, authorizer, claims, count, true);
  return st;
}

// The S3 counterpart of writeMultipartFile, with the same OK for a store type that is not its own.
// Its usage record carries no channel.
Status writeMultipartS3File(MultipartReader& mr, const std::string& path, Backend& be, int64_t rate,
                            const db::User& user, const db::User& authorizer,
                            const std::optional<db::JWTToken>& claims, http::Request& r, bool replace) {
  if (be.fs->GetType() != settings::StorageTypeEnum::S3) return Status::OK();
  bwlimit::Reader reader(PartSource(mr), rate, r.Lifetime());
  int64_t count = 0;
  Status st = UploadTo(*be.fs, path, reader, count, replace);
  PushUsage(user, authorizer, claims, count, false);
  return st;
}

// Stores each part of a multipart body as a file in folder. Parts are handled one by one as they
// arrive, so files stored before a failing part stay in place.
void saveMultipartFiles(http::ResponseWriter& w, http::Request& r, const std::string& folder, Backend& be,
                        const db::User& user, const db::User& authorizer, const std::optional<db::JWTToken>& claims) {
  // The body is pulled through the callback as parts are read and is not held in memory first; r
  // must outlive the reader.
  auto mr = MultipartReader::New(r.Header.Get("Content-Type"), [&r](char* b, size_t n) { return r.ReadBody(b, n); });
  if (!mr.ok()) return PlainError(w, 400, mr.error());
  StorageI& fs = *be.fs;
  auto dir = fs.Stat(folder);
  if (!dir.ok() && !IsNotExist(dir.status())) return FileFailure(w, dir.status());
  // The folder must exist already; an upload does not create it.
  if (!dir.ok() || !*dir || !(*dir)->IsDir()) return PlainError(w, 400, "not a directory");
  const bool overwrite = r.Header.Get("Brimlet-Overwrite") == "true";
  const int64_t rate = ByteRate(be);
  for (;;) {
    auto more = (*mr)->NextPart();
    // A body that breaks off or is no multipart body is the client's.
    if (!more.ok()) return PlainError(w, more.code() >= 500 ? 500 : 400, more.error());
    if (!*more) return;
    // Only the last element of the sent name counts: "a/b.txt" is stored as "b.txt", so a part
    // cannot choose another folder.
    std::string name = xfer::storage::Base((*mr)->FileName());
    // A name that is no entry of the folder is no name at all.
    if ((*mr)->FileName().empty() || name == "." || name == ".." || name == "/" ||
        name == xfer::storage::kDotFolder) {
      return PlainError(w, 400, "file name is required");
    }
    const std::string path = xfer::storage::Join(folder, name);
    auto fi = fs.Stat(path);
    if (!fi.ok() && !IsNotExist(fi.status())) return FileFailure(w, fi.status());
    if (fi.ok() && *fi) {
      if ((*fi)->IsDir()) return PlainError(w, 400, "folder is uploaded through /transfers");
      if ((*fi)->Type() == db::FileTypeEnum::kIrregular) return PlainError(w, 400, "invalid type");
      // Without the overwrite header an existing file is kept and the next part is taken, with no
      // error for the client. A single-file upload answers 400 in the same case.
      if (!overwrite) continue;
    }
    Status st = writeMultipartFile(**mr, path, be, rate, user, authorizer, claims, r, overwrite);
    if (st.ok()) st = writeMultipartS3File(**mr, path, be, rate, user, authorizer, claims, r, overwrite);
    // A file that appeared since the look is left alone, as one found.
    if (st.code == 409) continue;
    if (!st.ok()) return FileFailure(w, st);
  }
}

// Takes an upload in one of two forms: a multipart body, for which the route names the folder, or
// a raw body, for which it names the file.
void adminUploadfile(http::ResponseWriter& w, http::Request& r, const Params& ps, db::User& user,
                     const db::User& authorizer, const std::string&, const std::optional<db::JWTToken>& claims) {
  auto be = SelectStorage(r, user, authorizer, claims, r.Header.Get("Brimlet-Share"),
                          {PermissionEnum::kWrite, PermissionEnum::kStat});
  if (!be.ok()) return Rerror(w, be.status());
  StorageI& fs = *be->fs;
  if (!fs.IsShareDir()) return Rerror(w, 400, "not directory");
  const std::string route = ParamValue(ps, "filePath");
  if (BadPathBytes(route)) return Rerror(w, 400, "invalid path");
  const std::string cd = RootOf(fs);
  const std::string target = FullPath(fs, route);
  // The root itself counts as not below the root, yet it is a valid folder for a multipart upload,
  // so it is let through here and refused later for a raw body.
  if (target != cd && NotBelowRoot(fs, target)) return Rerror(w, 400, "invalid path");
  if (!jwtPathsAccess(w, claims, fs, route)) return;
  if (Hidden(route)) return Rerror(w, 404);
  std::string ctype = r.Header.Get("Content-Type");
  // Media types ignore case, so "Multipart/Form-Data" must take the multipart branch too.
  std::transform(ctype.begin(), ctype.end(), ctype.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ctype.rfind("multipart/", 0) == 0) return saveMultipartFiles(w, r, target, *be, user, authorizer, claims);
  const bool overwrite = r.Header.Get("Brimlet-Overwrite") == "true";
  if (target == cd) return Rerror(w, 400, "invalid path");
  auto fi = fs.Stat(target);
  if (!fi.ok() && !IsNotExist(fi.status())) return FileFailure(w, fi.status());
  if (fi.ok() && *fi) {
    if ((*fi)->IsDir()) return PlainError(w, 400, "folder is uploaded through /transfers");
    if ((*fi)->Type() == db::FileTypeEnum::kIrregular) return Rerror(w, 400, "invalid type");
    if (!overwrite) return Rerror(w, 400, "file exists");
  }
  bwlimit::Reader reader(
      [&r](std::span<uint8_t> b) -> Result<int64_t> {
        auto n = r.ReadBody(reinterpret_cast<char*>(b.data()), b.size());
        if (!n.ok()) return n.status();
        return static_cast<int64_t>(*n);
      },
      ByteRate(*be), r.Lifetime());
  int64_t count = 0;
  Status st = UploadTo(fs, target, reader, count, overwrite);
  // A file that appeared between the Stat and the move gets the same answer as one the Stat had
  // found.
  if (st.code == 409) return Rerror(w, 400, "file exists");
  if (!st.ok()) return FileFailure(w, st);
}

}  // namespace

std::string Clean(std::string_view p) { return partree::CleanPath(p); }

std::string FullPath(const StorageI& fs, std::string_view path) {
  // For a bucket's root "/a/b" becomes "a/b", and both "/" and "." become "". With any other
  // current folder the joined path is kept as it is.
  const std::string cd = fs.GetCD();
  std::string full = xfer::storage::Join(cd, path);
  if (cd.empty() && fs.GetType() == settings::StorageTypeEnum::S3) {
    while (!full.empty() && full.front() == '/') full.erase(0, 1);
    if (full == ".") full.clear();
  }
  return full;
}

std::string RootOf(const StorageI& fs) {
  const std::string cd = fs.GetCD();
  // Cleaned so that it can be compared with full paths, which a trailing slash in the stored
  // folder would prevent.
  if (!cd.empty()) return Clean(cd);
  return fs.GetType() == settings::StorageTypeEnum::S3 ? "" : "/";
}

bool NotBelowRoot(const StorageI& fs, std::string_view full) {
  const std::string root = RootOf(fs);
  return full == root || full.empty() || full.rfind(root, 0) != 0;
}

// A path is hidden when one of its elements is the share's own folder.
bool Hidden(std::string_view path) {
  // Whole elements are compared, so a name that merely starts like the hidden folder is not
  // hidden. The loop also runs for i equal to the size, where substr is still valid: "a/" is read
  // as "a" and an empty element, then i passes the end.
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == xfer::storage::kDotFolder) return true;
    i = j + 1;
  }
  return false;
}

// The local back-end refuses a path that a link leads out of its folders;
// to the caller that is a link out of scope.
bool LeftScope(const Status& s) { return s.code == 400 && s.error.find(": out of scope") != std::string::npos; }

// Recognised by code and by the end of the text, so an entry whose name merely contains the phrase
// does not match.
bool Irregular(const Status& s) {
  return s.code == 400 && s.error.ends_with(": " + std::string(xfer::storage::kIrregularFile));
}

// A NUL ends the name where the file system reads it: what was asked
// for is not what would be reached.
bool BadPathBytes(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The two special cases carry code 400 themselves, so they must be tested before the general 4xx
// branch, which would send their raw text and, for links, the wrong code.
void FileFailure(http::ResponseWriter& w, const Status& s) {
  if (LeftScope(s)) return Rerror(w, 403, "out of scope symlink");
  if (Irregular(s)) return Rerror(w, 400, "invalid type");
  if (s.code >= 400 && s.code < 500) return Rerror(w, s.code, s.error);
  Rerror(w, 500, s.error);
}

// The storage and share a request addresses, its back-end built.
Result<Backend> SelectStorage(http::Request& r, db::User& user, const db::User& authorizer,
                              const std::optional<db::JWTToken>& claims, std::string share_name,
                              std::vector<PermissionEnum> perms, bool with_meta) {
  // The token is bound to its share, so a share the client names elsewhere in the request cannot
  // replace it.
  if (claims && !claims->Source.Share.empty()) share_name = claims->Source.Share;
  const std::string storage_name = r.Header.Get("Brimlet-Storage");
  const std::string custom = replaceEnv(r.Header.Get("Brimlet-Custom-Storage"), "", "");
  const bool super = user.Role == db::UserRole::kSuper;
  // Everyone but a super user has to name a share, or a storage if at least an admin. A super user
  // who names neither gets the local folder from the custom header, as a storage record made for
  // this request without Authorize.
  if (!super || !storage_name.empty()) {
    if (share_name.empty()) {
      if (user.Role < db::UserRole::kAdmin) return Status(400, "share is required");
      if (storage_name.empty()) return Status(400, "storage/share is required");
    }
  } else if (share_name.empty()) {
    auto st = std::make_shared<db::Storage>();
    st->ID = "custom_" + NewId();
    st->StoreType = settings::StorageTypeEnum::Block;
    db::LocalStorage local;
    local.Path = custom;
    st->Store = local;
    return getStorageSystem(st, nullptr);
  }
  // The listed permissions are demanded of regular users alone; other roles go to Authorize with
  // an empty list.
  if (user.Role != db::UserRole::kRegular) perms.clear();
  // The storage name is passed on only when there is no share, so with both given the share
  // decides.
  auto a = authauth::Authorize(share_name.empty() ? storage_name : std::string(), share_name, true, perms, user,
                               authorizer);
  if (!a.ok()) return a.status();
  if (!a->storage) return Status(500, "authorize: no storage");
  // A copy is marked, not the record Authorize returned, so the flag stays with this request. It
  // must be set before getStorageSystem, whose back-end takes its own copy.
  auto storage = std::make_shared<db::Storage>(*a->storage);
  storage->WithMeta = with_meta;
  std::shared_ptr<db::Share> share;
  if (a->share) share = std::make_shared<db::Share>(*a->share);
  return getStorageSystem(storage, share);
}

bool jwtPathsAccess(http::ResponseWriter& w, const std::optional<db::JWTToken>& claims, std::string_view path) {
  if (!claims) return true;
  // The check takes a pointer it may write through, so it gets a copy and the caller's claims stay
  // as they are.
  db::JWTToken c = *claims;
  Status s = authauth::JWTPathsAccessPathForBrowse(&c, path);
  if (s.ok()) return true;
  Rerror(w, 403, s.error);
  return false;
}

namespace {

// Links followed by hand in one resolution before it is given up; this ends a chain of links that
// leads back to itself.
constexpr int kMaxResolveHops = 40;

// The full path as the storage resolves it: every link followed, a tail
// that does not exist (yet) kept as written; a dangling link leads to
// where it points, since a create through it lands there.
Result<std::string> ResolvedOnStorage(StorageI& fs, const std::string& root, std::string full, int& hops) {
  // With /srv/a linking to /data and no "new" in it, /srv/a/new/x is not found, nor is /srv/a/new.
  // /srv/a then resolves to /data, and the missing names are joined back on the way out:
  // /data/new, then /data/new/x.
  for (;;) {
    const std::string clean = Clean(full);
    if (clean == root || clean == "." || clean.empty()) return clean;
    auto res = fs.EvalSymlink(clean);
    if (res.ok()) return Clean(res->Path);
    // Only a missing entry is worked around. Any other failure is returned, so a path that could
    // not be resolved is not taken as admitted.
    if (!IsNotExist(res.status())) return res.status();
    auto fi = fs.Stat(clean);
    if (fi.ok() && *fi && (*fi)->Type() == db::FileTypeEnum::kLink && !(*fi)->Target().empty()) {
      // hops is shared by the loop and the recursion, so the limit holds for the whole path and
      // not per element. The 41st link fails.
      if (++hops > kMaxResolveHops) return Status(400, "too many links");
      full = (*fi)->Target();
      continue;
    }
    const std::string dir = xfer::storage::Dir(clean);
    // A path that is its own parent cannot be shortened further; without this the recursion would
    // not end.
    if (dir == clean) return clean;
    auto parent = ResolvedOnStorage(fs, root, dir, hops);
    if (!parent.ok()) return parent;
    return Clean(xfer::storage::Join(*parent, xfer::storage::Base(clean)));
  }
}

}  // namespace

bool jwtPathsAccess(http::ResponseWriter& w, const std::optional<db::JWTToken>& claims, StorageI& fs,
                    std::string_view path) {
  if (!jwtPathsAccess(w, claims, path)) return false;
  // A token without path limits admits the whole share, so the calls to the storage for resolving
  // are spared.
  if (!claims || claims->Source.Paths.empty() && claims->Source.PathPairs.empty()) return true;
  const std::string root = RootOf(fs);
  int hops = 0;
  auto resolved = ResolvedOnStorage(fs, root, FullPath(fs, path), hops);
  if (!resolved.ok()) {
    FileFailure(w, resolved.status());
    return false;
  }
  // Back to a path of the current folder, as the token's paths read.
  const std::string& r = *resolved;
  std::string rel;
  if (root == "/") {
    rel = r;
  } else if (root.empty()) {
    // A bucket's keys have no leading slash while the token's paths do: "a/b" is judged as "/a/b",
    // and the root as "/".
    rel = "/" + (r == "." ? std::string() : r);
  } else if (r == root) {
    rel = "/";
  } else if (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/') {
    rel = r.substr(root.size());
  } else {
    Rerror(w, 403, "path access is not authorized");
    return false;
  }
  // The second judgement, on the place the path really leads to. Both must pass, so neither a
  // link's name nor its target alone gives access.
  return jwtPathsAccess(w, claims, rel);
}


// Plain-text errors of the upload paths.
void PlainError(http::ResponseWriter& w, int status, std::string_view text) {
  // Headers have to be set before WriteHeader sends them. The type also replaces a JSON one set
  // earlier in the request.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// Matches the route pattern, not the path of a request. GET and HEAD share a handler, and a pair
// unknown here gets ChangeHandler's answer, which may be none.
restHandler FileHandler(std::string_view method, std::string_view path) {
  if ((method == "GET" && (path == "/files" || path == "/files/*filePath")) ||
      (method == "HEAD" && path == "/files/*filePath")) {
    return adminGetfiles;
  }
  if (method == "PUT" && path == "/files/*filePath") return adminUploadfile;
  return ChangeHandler(method, path);
}

}  // namespace brimlet::restful
