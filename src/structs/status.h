// The result vocabulary of every component: a web status code with an error
// text, a value with its status, and the path error form.
#pragma once

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brimlet {

// Status of an operation: 200 and an empty error on success. Record
// operations pass the code on to REST callers unchanged, so the code carries
// meaning even when the error is empty (304 "nothing to change"). A status
// is never dropped unseen: a caller that means to ignore one casts it to
// void and says why.
struct [[nodiscard]] Status {
  int code = 200;
  std::string error;

  Status() = default;
  Status(int c, std::string e) : code(c), error(std::move(e)) {}

  static Status OK() { return {}; }
  // A failure that only has a text: code 500.
  static Status Err(std::string e) { return {500, std::move(e)}; }

  // A 4xx or 5xx code fails even without a text (a bare 404 of a read).
  bool ok() const { return error.empty() && code < 400; }
  explicit operator bool() const { return ok(); }

  // "prefix: error" with the same code; an empty error stays empty.
  Status Wrap(std::string_view prefix) const {
    if (error.empty()) return *this;
    return {code, std::string(prefix) + ": " + error};
  }

  bool operator==(const Status&) const = default;
};

// "op path: cause"; with an empty path "op : cause".
inline std::string PathError(std::string_view op, std::string_view path,
                             std::string_view cause) {
  std::string s;
  s.reserve(op.size() + path.size() + cause.size() + 3);
  s.append(op).append(" ").append(path).append(": ").append(cause);
  return s;
}

// The system's text for an errno value: the C library's message with its
// first letter in lower case ("no such file or directory"), as the system's
// errors read; a leading acronym stays ("I/O error").
inline std::string ErrnoText(int e) {
  char buf[256];
  std::string s = strerror_r(e, buf, sizeof buf);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

// A value together with the status of the operation that made it. An ok
// result always holds its value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT: implicit by design
  // A status without a value. A success status passed here (a 304, say)
  // keeps its code for the caller, but the result does not read as ok:
  // there is no value to use.
  Result(Status s) : status_(std::move(s)) {}
  Result(T v, Status s) : value_(std::move(v)), status_(std::move(s)) {}

  bool ok() const { return status_.ok() && value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  int code() const { return status_.code; }
  const std::string& error() const { return status_.error; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  bool has_value() const { return value_.has_value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace brimlet
