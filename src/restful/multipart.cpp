#include "restful/multipart.h"

#include <algorithm>
#include <cctype>

namespace brimlet::restful {
namespace {

constexpr size_t kMaxPartHead = 16 * 1024;
constexpr size_t kChunk = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HeaderParam(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos) {
    std::string_view rest = value.substr(i + 1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return {};
    const std::string key = Lower(Trim(rest.substr(0, eq)));
    rest = Trim(rest.substr(eq + 1));
    std::string v;
    size_t used = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t k = 1;
      for (; k < rest.size() && rest[k] != '"'; ++k) {
        if (rest[k] == '\\' && k + 1 < rest.size()) ++k;
        v += rest[k];
      }
      used = std::min(k + 1, rest.size());
    } else {
      used = std::min(rest.find(';'), rest.size());
      v = std::string(Trim(rest.substr(0, used)));
    }
    if (key == name) return v;
    size_t next = rest.substr(used).find(';');
    if (next == std::string_view::npos) return {};
    i = static_cast<size_t>(rest.data() - value.data()) + used + next;
  }
  return {};
}

Result<std::unique_ptr<MultipartReader>> MultipartReader::New(std::string_view content_type, Source src) {
  const std::string media = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  if (media != "multipart/form-data" && media != "multipart/mixed") {
    return Status(400, "request Content-Type isn't multipart/form-data");
  }
  const std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) return Status(400, "no multipart boundary param in Content-Type");
  return std::unique_ptr<MultipartReader>(new MultipartReader(boundary, std::move(src)));
}

// The body begins with the delimiter's own line: a line end put in front
// lets one search find the first delimiter and every later one.
MultipartReader::MultipartReader(std::string boundary, Source src)
    : src_(std::move(src)), delim_("\r\n--" + boundary), buf_("\r\n") {}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = src_(buf_.data() + old, kChunk);
  if (!n.ok()) {
    buf_.resize(old);
    return n.status();
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

Result<size_t> MultipartReader::Read(char* out, size_t n) {
  if (!in_part_ || n == 0) return size_t{0};
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    const size_t at = avail.find(delim_);
    if (at == 0) {
      pos_ += delim_.size();
      in_part_ = false;
      return size_t{0};
    }
    // Bytes that cannot be the start of a delimiter are the part's.
    size_t safe = at != std::string_view::npos ? at
                  : avail.size() >= delim_.size() ? avail.size() - delim_.size() + 1
                                                  : 0;
    if (safe > 0) {
      const size_t k = std::min(safe, n);
      std::copy_n(avail.data(), k, out);
      pos_ += k;
      return k;
    }
    auto more = fill();
    if (!more.ok()) return more.status();
    if (!*more) return Status(400, "multipart: NextPart: unexpected EOF");
  }
}

Result<bool> MultipartReader::NextPart() {
  if (done_) return false;
  char sink[8192];
  while (in_part_) {
    auto n = Read(sink, sizeof sink);
    if (!n.ok()) return n.status();
  }
  if (!started_) {
    started_ = true;
    // Before the first part: skip a preamble up to the first delimiter.
    in_part_ = true;
    while (in_part_) {
      auto n = Read(sink, sizeof sink);
      if (!n.ok()) return n.status();
    }
  }
  // After a delimiter: "--" ends the body, else blanks and a line end.
  while (buf_.size() - pos_ < 2) {
    auto more = fill();
    if (!more.ok()) return more.status();
    if (!*more) return Status(400, "multipart: NextPart: unexpected EOF");
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    return false;
  }
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    const size_t end = avail.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      std::string_view head = avail.substr(0, end);
      const size_t first = head.find("\r\n");
      std::string_view first_line = first == std::string_view::npos ? head : head.substr(0, first);
      if (!Trim(first_line).empty()) return Status(400, "multipart: NextPart: bad delimiter line");
      head = first == std::string_view::npos ? std::string_view() : head.substr(first + 2);
      header_ = http::Headers();
      while (!head.empty()) {
        const size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Status(400, "multipart: malformed MIME header line: " + std::string(line));
        header_.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
      }
      pos_ += end + 4;
      in_part_ = true;
      return true;
    }
    if (avail.size() > kMaxPartHead) return Status(400, "multipart: message too large");
    auto more = fill();
    if (!more.ok()) return more.status();
    if (!*more) return Status(400, "multipart: NextPart: unexpected EOF");
  }
}

std::string MultipartReader::FileName() const { return HeaderParam(header_.Get("Content-Disposition"), "filename"); }

}  // namespace brimlet::restful
